#include "utils/mail.h"

#include "platform/mail_message.h"
#include "platform/process.h"

#include <gtk/gtk.h>

namespace morvak {

UriOpener gtk_uri_opener(GtkWindow* parent) {
    return [parent](const std::string& uri) {
        GError* error = nullptr;
        const gboolean ok =
            gtk_show_uri_on_window(parent, uri.c_str(), gtk_get_current_event_time(), &error);
        if (error) {
            g_error_free(error);
        }
        return ok == TRUE;
    };
}

MailHandoff hand_off_mail(const std::string& filename, const std::string& url,
                          const UriOpener& open_uri) {
    const std::string subject = mail::subject(filename);
    const std::string body = mail::body(filename, url);
    // The tools inherit our streams; a missing one is skipped like one that cannot start.
    if (process::find_program("xdg-email") &&
        process::spawn_detached({"xdg-email", "--subject", subject, "--body", body})) {
        return MailHandoff::Started;
    }
    const std::string uri = mail::mailto_uri(subject, body);
    if (process::find_program("xdg-open") && process::spawn_detached({"xdg-open", uri})) {
        return MailHandoff::Started;
    }
    try {
        if (open_uri && open_uri(uri)) {
            return MailHandoff::Opened;
        }
    } catch (...) {
    }
    return MailHandoff::Failed;
}

} // namespace morvak
