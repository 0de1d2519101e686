#pragma once

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace morvak {

enum class MailHandoff {
    Started,    // xdg-email or xdg-open was started
    ToolFailed, // a started tool ended with a failure, as when it found no mail program
    Opened,     // the desktop's handler for mailto: URIs took it
    Failed,     // no way worked
};

// Hears what becomes of a hand-off after it has returned.
using MailReport = std::function<void(MailHandoff)>;

// Opens the desktop's handler for a URI; true when it took it.
using UriOpener = std::function<bool(const std::string& uri)>;

// The desktop's default handler for a URI, launched on `parent`'s display (may be null; a parent
// gone by the time it is called counts as none).
UriOpener gtk_uri_opener(GtkWindow* parent);

// Hands a new message carrying a file's name and link to the user's mail program: xdg-email with
// the plain subject and body, else xdg-open with a mailto: URI, else `open_uri` with that URI.
// Returns how it began. A started tool is watched, not waited for: when it ends with a failure,
// `later` hears ToolFailed and the next way is tried, whose outcome `later` hears too (nothing
// more when a tool starts and succeeds). UI thread; `later` is called there.
MailHandoff hand_off_mail(const std::string& filename, const std::string& url,
                          const UriOpener& open_uri, const MailReport& later = {});

} // namespace morvak
