#include "desktop/mail.h"

#include "desktop/mail_message.h"
#include "platform/c_ptr.h"
#include "platform/process.h"

#include <gtk/gtk.h>

namespace morvak {

UriOpener gtk_uri_opener(GtkWindow* parent) {
    return [parent](const std::string& uri) {
        // The launch itself, with the window's display and the event time: given a parent,
        // gtk_show_uri_on_window hands the URI to a desktop portal and answers success before
        // anything has opened, so a missing mail program would never be reported.
        GdkDisplay* display =
            parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
        if (!display) {
            return false;
        }
        const c_ptr<GdkAppLaunchContext, g_object_unref> context(
            gdk_display_get_app_launch_context(display));
        gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
        if (parent) {
            gdk_app_launch_context_set_screen(context.get(), gtk_window_get_screen(parent));
        }
        c_ptr<GError, g_error_free> error;
        return g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()),
                                                 c_out(error)) == TRUE;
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
