#include "desktop/global_shortcuts.h"

#include "desktop/portal.h"
#include "platform/c_ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

namespace morvak {

namespace {

constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
// How a program outside a sandbox tells the portal which desktop entry it is; newer portals bind
// shortcuts only for a program they can name. Older ones lack it, which is no reason to stop.
constexpr const char* REGISTRY_INTERFACE = "org.freedesktop.host.portal.Registry";
constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

using ErrorPtr = c_ptr<GError, g_error_free>;
using Variant = c_ptr<GVariant, g_variant_unref>;

bool cancelled(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The reply of a finished call; null when it failed. A cancelled call (the object that made it
// may be gone) sets `gone`, and its user data must not be touched.
Variant call_result(GObject* source, GAsyncResult* result, bool& gone) {
    ErrorPtr error;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, c_out(error)));
    gone = cancelled(error.get());
    return reply;
}

} // namespace

// Every callback from GIO below gets this object as its user data. Calls are made with a
// cancellable that the destructor cancels, and their callbacks return at once when cancelled;
// signal subscriptions are dropped by the destructor, after which GDBus calls none of them.
struct GlobalShortcuts::State {
    using Answered = void (State::*)(guint32 response, GVariant* results);

    std::string app_id;
    std::vector<GlobalShortcut> shortcuts;
    std::function<void(const std::string&)> activated;

    GCancellable* life = g_cancellable_new();
    GCancellable* attempt = nullptr; // the binding with the portal's present owner
    GDBusConnection* bus = nullptr;
    guint owner_signal = 0;
    guint activated_signal = 0;
    std::string owner; // the portal's unique name on the bus, while there is one
    // The one request whose Response is awaited: the steps follow one another.
    guint response_signal = 0;
    std::string request;
    Answered on_answer = nullptr;
    std::string session;
    bool bound = false;

    State(std::string id, std::vector<GlobalShortcut> list,
          std::function<void(const std::string&)> run)
        : app_id(std::move(id)), shortcuts(std::move(list)), activated(std::move(run)) {}

    ~State() {
        g_cancellable_cancel(life);
        if (attempt) {
            g_cancellable_cancel(attempt);
            g_object_unref(attempt);
        }
        g_object_unref(life);
        if (bus) {
            forget_request();
            for (guint subscription : {owner_signal, activated_signal}) {
                if (subscription) {
                    g_dbus_connection_signal_unsubscribe(bus, subscription);
                }
            }
            // The portal ends our session when the connection goes.
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // A connection of our own: the portal takes the first program it hears from on one as the
    // one it names, and GTK may already have asked it something on the application's.
    void start() {
        const std::string address = portal::session_bus_address();
        if (address.empty()) {
            return;
        }
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, life, &State::connected, this);
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        ErrorPtr error;
        GDBusConnection* connection =
            g_dbus_connection_new_for_address_finish(result, c_out(error));
        if (!connection) {
            return; // no bus to be had, or this object is gone
        }
        auto* s = static_cast<State*>(data);
        s->bus = connection;
        s->owner_signal = g_dbus_connection_signal_subscribe(
            connection, BUS_NAME, BUS_NAME, "NameOwnerChanged", BUS_PATH, portal::PORTAL_NAME,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::owner_changed, s, nullptr);
        s->activated_signal = g_dbus_connection_signal_subscribe(
            connection, portal::PORTAL_NAME, SHORTCUTS_INTERFACE, "Activated", portal::PORTAL_PATH,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::pressed, s, nullptr);
        // Started as any call to it would start it, then followed by its name's owner.
        g_dbus_connection_call(connection, BUS_NAME, BUS_PATH, BUS_NAME, "StartServiceByName",
                               g_variant_new("(su)", portal::PORTAL_NAME, 0u), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, s->life, &State::started, s);
    }

    static void started(GObject* source, GAsyncResult* result, gpointer data) {
        bool gone = false;
        call_result(source, result, gone); // not startable: it may still be running
        if (gone) {
            return;
        }
        auto* s = static_cast<State*>(data);
        g_dbus_connection_call(s->bus, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner",
                               g_variant_new("(s)", portal::PORTAL_NAME), G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, s->life, &State::owner_found, s);
    }

    static void owner_found(GObject* source, GAsyncResult* result, gpointer data) {
        bool gone = false;
        const Variant reply = call_result(source, result, gone);
        if (gone || !reply) {
            return; // no portal now; its name's owner change says when there is one
        }
        const gchar* name = nullptr;
        g_variant_get(reply.get(), "(&s)", &name);
        static_cast<State*>(data)->follow(name ? name : "");
    }

    static void owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
            return;
        }
        const gchar* name = nullptr;
        const gchar* now = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &now);
        if (g_strcmp0(name, portal::PORTAL_NAME) == 0) {
            static_cast<State*>(data)->follow(now ? now : "");
        }
    }

    // A portal that went has forgotten our session; a new one is asked from the start.
    void follow(const std::string& new_owner) {
        if (new_owner == owner) {
            return;
        }
        owner = new_owner;
        if (attempt) {
            g_cancellable_cancel(attempt);
            g_object_unref(attempt);
        }
        attempt = g_cancellable_new();
        forget_request();
        session.clear();
        bound = false;
        if (owner.empty()) {
            return;
        }
        g_dbus_connection_call(
            bus, portal::PORTAL_NAME, portal::PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", SHORTCUTS_INTERFACE, "version"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, attempt, &State::probed, this);
    }

    static void probed(GObject* source, GAsyncResult* result, gpointer data) {
        bool gone = false;
        const Variant reply = call_result(source, result, gone);
        if (gone || !reply) {
            return; // a portal without global shortcuts: nothing to do, nothing to say
        }
        auto* s = static_cast<State*>(data);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_dbus_connection_call(s->bus, portal::PORTAL_NAME, portal::PORTAL_PATH, REGISTRY_INTERFACE,
                               "Register", g_variant_new("(sa{sv})", s->app_id.c_str(), &options),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, s->attempt, &State::registered,
                               s);
    }

    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        bool gone = false;
        call_result(source, result, gone);
        if (!gone) {
            static_cast<State*>(data)->create_session();
        }
    }

    void create_session() {
        const std::string token = portal::new_token();
        const std::string session_token = portal::new_token();
        ask("CreateSession", portal::create_session_parameters(token, session_token), token,
            &State::session_created);
    }

    void session_created(guint32 response, GVariant* results) {
        if (response != 0) {
            return;
        }
        // A string in the portals of today, an object path in the interface's description.
        const Variant handle(g_variant_lookup_value(results, "session_handle", nullptr));
        if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
            return;
        }
        const gchar* path = g_variant_get_string(handle.get(), nullptr);
        if (!g_variant_is_object_path(path)) {
            return;
        }
        session = path;

        // No preferred keys: the desktop asks the person, or keeps what they chose before.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& shortcut : shortcuts) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "description",
                                  g_variant_new_string(shortcut.description.c_str()));
            g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
        }
        const std::string token = portal::new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        ask("BindShortcuts",
            g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &options), token,
            &State::shortcuts_bound);
    }

    void shortcuts_bound(guint32 response, GVariant*) { bound = response == 0; }

    // One step of the portal's Request/Response pattern. Subscribed before the call, since a
    // quick portal may answer before the call returns, on the path that the handle_token
    // predicts (every portal with global shortcuts honours it).
    void ask(const char* method, GVariant* parameters, const std::string& token, Answered then) {
        forget_request();
        request = portal::request_path(g_dbus_connection_get_unique_name(bus), token);
        on_answer = then;
        response_signal = g_dbus_connection_signal_subscribe(
            bus, portal::PORTAL_NAME, portal::REQUEST_INTERFACE, "Response", request.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::answered, this, nullptr);
        g_dbus_connection_call(bus, portal::PORTAL_NAME, portal::PORTAL_PATH, SHORTCUTS_INTERFACE,
                               method, parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                               -1, attempt, &State::requested, this);
    }

    static void requested(GObject* source, GAsyncResult* result, gpointer data) {
        bool gone = false;
        const Variant reply = call_result(source, result, gone);
        if (!gone && !reply) {
            // Refused: no answer will come. The steps follow one another, so the request
            // awaited is still this one.
            static_cast<State*>(data)->forget_request();
        }
    }

    static void answered(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                         const gchar*, GVariant* parameters, gpointer data) {
        auto* s = static_cast<State*>(data);
        if (s->request != path || !s->on_answer ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            return;
        }
        guint32 response = 2;
        GVariant* raw = nullptr; // g_variant_get's outputs pass through "...", where c_out cannot
        g_variant_get(parameters, "(u@a{sv})", &response, &raw);
        const Variant results(raw);
        const Answered then = s->on_answer;
        s->forget_request();
        (s->*then)(response, results.get());
    }

    void forget_request() {
        if (response_signal) {
            g_dbus_connection_signal_unsubscribe(bus, response_signal);
            response_signal = 0;
        }
        request.clear();
        on_answer = nullptr;
    }

    static void pressed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
        auto* s = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
            return;
        }
        const gchar* from = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &from, &id, nullptr, nullptr);
        // Another program's session, or an id that is not ours: not for us.
        if (s->session.empty() || s->session != from ||
            std::none_of(s->shortcuts.begin(), s->shortcuts.end(),
                         [id](const GlobalShortcut& shortcut) { return shortcut.id == id; })) {
            return;
        }
        const std::string chosen = id;
        try {
            s->activated(chosen);
        } catch (...) {
            // a mode that fails says so in its own way; the shortcuts go on working
        }
    }
};

GlobalShortcuts::GlobalShortcuts(std::string app_id, std::vector<GlobalShortcut> shortcuts,
                                 std::function<void(const std::string& id)> activated)
    : state_(
          std::make_unique<State>(std::move(app_id), std::move(shortcuts), std::move(activated))) {
    state_->start();
}

GlobalShortcuts::~GlobalShortcuts() = default;

bool GlobalShortcuts::bound() const {
    return state_->bound;
}

} // namespace morvak
