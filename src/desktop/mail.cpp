#include "desktop/mail.h"

#include "desktop/mail_message.h"
#include "platform/c_ptr.h"
#include "platform/process.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

namespace morvak {

UriOpener gtk_uri_opener(GtkWindow* parent) {
    // Also called after a started tool has failed, when the window may have gone.
    std::shared_ptr<GWeakRef> weak_parent(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(weak_parent.get(), parent);
    return [weak_parent](const std::string& uri) {
        const c_ptr<GtkWindow, g_object_unref> parent(
            static_cast<GtkWindow*>(g_weak_ref_get(weak_parent.get())));
        // The launch itself, with the window's display and the event time: given a parent,
        // gtk_show_uri_on_window hands the URI to a desktop portal and answers success before
        // anything has opened, so a missing mail program would never be reported.
        GdkDisplay* display =
            parent ? gtk_widget_get_display(GTK_WIDGET(parent.get())) : gdk_display_get_default();
        if (!display) {
            return false;
        }
        const c_ptr<GdkAppLaunchContext, g_object_unref> context(
            gdk_display_get_app_launch_context(display));
        gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
        if (parent) {
            gdk_app_launch_context_set_screen(context.get(), gtk_window_get_screen(parent.get()));
        }
        c_ptr<GError, g_error_free> error;
        return g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()),
                                                 c_out(error)) == TRUE;
    };
}

namespace {

struct Handoff {
    std::string subject;
    std::string body;
    std::string uri;
    UriOpener open_uri;
    MailReport later;
};

enum class Way { Email, Open, Handler };

// Tries the ways from `way` on. The tools inherit our streams; a missing one is skipped like one
// that cannot start.
MailHandoff try_from(const std::shared_ptr<Handoff>& h, Way way) {
    for (; way != Way::Handler; way = static_cast<Way>(static_cast<int>(way) + 1)) {
        const std::vector<std::string> argv =
            way == Way::Email
                ? std::vector<std::string>{"xdg-email", "--subject", h->subject, "--body", h->body}
                : std::vector<std::string>{"xdg-open", h->uri};
        if (!process::find_program(argv[0])) {
            continue;
        }
        const Way next = static_cast<Way>(static_cast<int>(way) + 1);
        const bool started = process::spawn_watched(argv, [h, next](std::optional<int> status) {
            // A signal is not the tool's answer: the mail program it started may have been
            // closed that way.
            if (!status || *status == 0) {
                return;
            }
            if (h->later) {
                h->later(MailHandoff::ToolFailed);
            }
            const MailHandoff outcome = try_from(h, next);
            if (outcome != MailHandoff::Started && h->later) {
                h->later(outcome);
            }
        });
        if (started) {
            return MailHandoff::Started;
        }
    }
    try {
        if (h->open_uri && h->open_uri(h->uri)) {
            return MailHandoff::Opened;
        }
    } catch (...) {
    }
    return MailHandoff::Failed;
}

} // namespace

MailHandoff hand_off_mail(const std::string& filename, const std::string& url,
                          const UriOpener& open_uri, const MailReport& later) {
    auto h = std::make_shared<Handoff>();
    h->subject = mail::subject(filename);
    h->body = mail::body(filename, url);
    h->uri = mail::mailto_uri(h->subject, h->body);
    h->open_uri = open_uri;
    h->later = later;
    return try_from(h, Way::Email);
}

} // namespace morvak
