#include "desktop/notify.h"

#include "desktop/mail.h"
#include "platform/c_ptr.h"
#include "platform/process.h"
#include "platform/text.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace morvak {

namespace {

constexpr const char* SERVICE_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVICE_INTERFACE = "org.freedesktop.Notifications";
// As long as notify-send was ever given: a server that is there answers in milliseconds.
constexpr int CALL_TIMEOUT_MS = 5000;
// Servers that never say a notification closed must not make the lists grow for ever.
constexpr std::size_t MAX_WITH_ACTIONS = 64;
constexpr std::size_t MAX_OPEN = 64;

using ErrorPtr = c_ptr<GError, g_error_free>;
using Variant = c_ptr<GVariant, g_variant_unref>;

struct Shown {
    guint32 id = 0;
    std::vector<NotificationAction> actions;
};

// The notifications with buttons still on screen and the signals that say what became of them.
// UI thread only; never destroyed, since a signal may still come in as the process ends.
struct Service {
    GDBusConnection* bus = nullptr; // the one subscribed on, held
    guint invoked = 0;
    guint closed = 0;
    std::deque<Shown> shown;  // oldest first
    std::deque<guint32> open; // every one still on screen, oldest first
    std::string app_name;
    std::string desktop_entry;
    std::string icon;
};

Service& service() {
    static Service* s = new Service;
    return *s;
}

// Takes a notification's actions off the list: each notification acts at most once.
std::vector<NotificationAction> take_actions(guint32 id) {
    auto& shown = service().shown;
    const auto it =
        std::find_if(shown.begin(), shown.end(), [id](const Shown& s) { return s.id == id; });
    if (it == shown.end()) {
        return {};
    }
    auto actions = std::move(it->actions);
    shown.erase(it);
    return actions;
}

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    for (auto& action : take_actions(id)) {
        if (action.key == key && action.run) {
            try {
                action.run();
            } catch (...) {
                // a failed action has nowhere to report but its own handler
            }
            return;
        }
    }
}

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    take_actions(id);
    auto& open = service().open;
    open.erase(std::remove(open.begin(), open.end(), id), open.end());
}

// Listens on `bus` from now on; the notifications shown on an earlier bus are forgotten.
void follow(GDBusConnection* bus) {
    Service& s = service();
    if (s.bus == bus) {
        return;
    }
    if (s.bus) {
        g_dbus_connection_signal_unsubscribe(s.bus, s.invoked);
        g_dbus_connection_signal_unsubscribe(s.bus, s.closed);
        g_object_unref(s.bus);
    }
    s.shown.clear();
    s.open.clear();
    s.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    s.invoked = g_dbus_connection_signal_subscribe(
        bus, SERVICE_NAME, SERVICE_INTERFACE, "ActionInvoked", SERVICE_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, nullptr, nullptr);
    s.closed = g_dbus_connection_signal_subscribe(
        bus, SERVICE_NAME, SERVICE_INTERFACE, "NotificationClosed", SERVICE_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_closed, nullptr, nullptr);
}

Variant call(GDBusConnection* bus, const char* method, GVariant* parameters,
             const char* reply_type) {
    ErrorPtr error;
    return Variant(g_dbus_connection_call_sync(bus, SERVICE_NAME, SERVICE_PATH, SERVICE_INTERFACE,
                                               method, parameters, G_VARIANT_TYPE(reply_type),
                                               G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                               c_out(error)));
}

// The text as the server shows it: servers that read markup in bodies would take a "<" or "&"
// in a file name for some.
std::string body_text(const std::string& body, bool server_reads_markup) {
    const std::string valid = text::make_valid_utf8(body);
    if (!server_reads_markup) {
        return valid;
    }
    const c_ptr<gchar, g_free> escaped(g_markup_escape_text(valid.c_str(), -1));
    return escaped.get();
}

// False when no service answered.
bool notify_over_bus(const Notification& n) {
    GApplication* app = g_application_get_default();
    GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
    if (!bus) {
        return false;
    }
    const Variant caps = call(bus, "GetCapabilities", nullptr, "(as)");
    if (!caps) {
        return false;
    }
    bool markup = false;
    {
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps.get(), "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &cap)) {
            markup = markup || g_strcmp0(cap, "body-markup") == 0;
        }
        g_variant_iter_free(iter);
    }

    const Service& s = service();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& a : n.actions) {
        g_variant_builder_add(&actions, "s", text::make_valid_utf8(a.key).c_str());
        g_variant_builder_add(&actions, "s", text::make_valid_utf8(a.label).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!s.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(s.desktop_entry.c_str()));
    }
    const std::string app_name = s.app_name.empty() && g_get_application_name()
                                     ? std::string(g_get_application_name())
                                     : s.app_name;
    const Variant reply =
        call(bus, "Notify",
             g_variant_new("(susssasa{sv}i)", text::make_valid_utf8(app_name).c_str(), 0u,
                           s.icon.c_str(), text::make_valid_utf8(n.title).c_str(),
                           body_text(n.body, markup).c_str(), &actions, &hints, -1),
             "(u)");
    if (!reply) {
        return false;
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    follow(bus);
    auto& open = service().open;
    open.erase(std::remove(open.begin(), open.end(), id), open.end());
    open.push_back(id);
    while (open.size() > MAX_OPEN) {
        open.pop_front();
    }
    if (!n.actions.empty()) {
        auto& shown = service().shown;
        take_actions(id); // a server that numbers anew after a restart
        shown.push_back({id, n.actions});
        while (shown.size() > MAX_WITH_ACTIONS) {
            shown.pop_front();
        }
    }
    return true;
}

void notify_send(const Notification& n) {
    const std::vector<std::string> argv{"notify-send", "-i",    n.fallback_icon,
                                        "--",          n.title, n.body};
    try {
        if (n.wait_for_fallback) {
            process::Options opt;
            opt.timeout = std::chrono::seconds(5);
            opt.on_timeout = process::OnTimeout::Kill;
            process::run(argv, opt);
        } else {
            process::spawn_detached(argv);
        }
    } catch (...) {
    }
}

} // namespace

void set_notification_sender(const std::string& app_name, const std::string& desktop_entry,
                             const std::string& icon) {
    Service& s = service();
    s.app_name = app_name;
    s.desktop_entry = desktop_entry;
    s.icon = icon;
}

void send_notification(const Notification& notification) {
    if (!notify_over_bus(notification)) {
        notify_send(notification);
    }
}

void close_notifications() {
    Service& s = service();
    if (!s.bus) {
        return;
    }
    // Sent in order on one connection: once the last is answered the server has taken every
    // one off the screen, before the capture starts.
    for (std::size_t i = 0; i < s.open.size(); ++i) {
        GVariant* parameters = g_variant_new("(u)", s.open[i]);
        if (i + 1 < s.open.size()) {
            g_dbus_connection_call(s.bus, SERVICE_NAME, SERVICE_PATH, SERVICE_INTERFACE,
                                   "CloseNotification", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
        } else {
            call(s.bus, "CloseNotification", parameters, "()");
        }
        take_actions(s.open[i]);
    }
    s.open.clear();
}

void send_notification(const std::string& title, const std::string& body) {
    // One line each: a file name quoted in them stays on its own.
    Notification note;
    note.title = text::printable(title);
    note.body = text::printable(body);
    send_notification(note);
}

void email_link_from_tray(const std::string& filename, const std::string& url) {
    // Only the end of every way is said: a tool that fails is followed by the next one.
    const auto report = [](MailHandoff outcome) {
        if (outcome == MailHandoff::Failed) {
            send_notification("Morvak", "Could not open a mail client");
        }
    };
    report(hand_off_mail(filename, url, gtk_uri_opener(nullptr), report));
}

} // namespace morvak
