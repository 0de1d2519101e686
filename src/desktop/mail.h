#pragma once

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace morvak {

enum class MailHandoff {
    Started, // xdg-email or xdg-open was started (what it does next is not watched)
    Opened,  // the desktop's handler for mailto: URIs took it
    Failed,  // no way worked
};

// Opens the desktop's handler for a URI; true when it took it.
using UriOpener = std::function<bool(const std::string& uri)>;

// The desktop's default handler for a URI, launched on `parent`'s display (may be null).
UriOpener gtk_uri_opener(GtkWindow* parent);

// Hands a new message carrying a file's name and link to the user's mail program: xdg-email with
// the plain subject and body, else xdg-open with a mailto: URI, else `open_uri` with that URI.
// Never waits for a started tool. UI thread.
MailHandoff hand_off_mail(const std::string& filename, const std::string& url,
                          const UriOpener& open_uri);

} // namespace morvak
