#include "desktop/portal.h"

#include "platform/crypto.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace morvak::portal {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The session bus's address as the environment gives it. GIO's own lookup would fall back to
// autolaunching a bus through X11, which a capture thread must never do.
std::string session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
        return a;
    }
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        const std::string socket = std::string(dir) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

// The thread's own main context while a request waits, so that the answer is dispatched here
// and not on the UI thread's loop.
class ThreadContext {
public:
    ThreadContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

struct Waiting {
    bool answered = false;
    guint32 response = 2;
    std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &waiting->response, &results);
    const gchar* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri) {
        waiting->uri = uri;
    }
    g_variant_unref(results);
    waiting->answered = true;
}

guint subscribe(GDBusConnection* bus, const std::string& path, Waiting& waiting) {
    return g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, REQUEST_INTERFACE, "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &waiting, nullptr);
}

ScreenshotReply unavailable(const std::string& message) {
    ScreenshotReply reply;
    reply.outcome = ScreenshotReply::Outcome::Unavailable;
    reply.message = message;
    return reply;
}

ScreenshotReply failed(const std::string& message) {
    ScreenshotReply reply;
    reply.outcome = ScreenshotReply::Outcome::Failed;
    reply.message = message;
    return reply;
}

} // namespace

std::string request_path(const std::string& unique_name, const std::string& handle_token) {
    std::string sender = unique_name.rfind(':', 0) == 0 ? unique_name.substr(1) : unique_name;
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + handle_token;
}

ScreenshotReply request_screenshot(bool interactive, const std::string& parent_window,
                                   std::chrono::milliseconds call_timeout,
                                   std::chrono::milliseconds answer_timeout) {
    try {
        const std::string address = session_bus_address();
        if (address.empty()) {
            return unavailable("no session bus");
        }
        ThreadContext context;
        GError* raw_error = nullptr;
        // A connection of its own: the subscription and its answer stay on this thread, and the
        // bus forgets both when the connection closes, however the request ended.
        Connection bus(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error));
        ErrorPtr error(raw_error);
        if (!bus) {
            return unavailable(error ? error->message : "the session bus cannot be reached");
        }
        const std::string token = "morvak_" + crypto::uuid4_hex();
        const std::string predicted =
            request_path(g_dbus_connection_get_unique_name(bus.get()), token);
        Waiting waiting;
        // Subscribed before the call: a quick portal may answer before the call returns.
        guint subscription = subscribe(bus.get(), predicted, waiting);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
        raw_error = nullptr;
        Variant handle(g_dbus_connection_call_sync(
            bus.get(), PORTAL_NAME, PORTAL_PATH, "org.freedesktop.portal.Screenshot", "Screenshot",
            g_variant_new("(sa{sv})", parent_window.c_str(), &options), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(call_timeout.count()), nullptr, &raw_error));
        error.reset(raw_error);
        if (!handle) {
            g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
            g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
            return unavailable(error ? error->message : "no screenshot service");
        }
        const gchar* returned = nullptr;
        g_variant_get(handle.get(), "(&o)", &returned);
        const std::string request = returned ? returned : predicted;
        if (request != predicted && !waiting.answered) {
            // Portals older than handle_token answer on a path of their own choosing.
            g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
            subscription = subscribe(bus.get(), request, waiting);
        }

        bool timed_out = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(answer_timeout.count()));
        g_source_set_callback(
            timer,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timer, context.get());
        while (!waiting.answered && !timed_out) {
            g_main_context_iteration(context.get(), TRUE);
        }
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(bus.get(), subscription);

        ScreenshotReply reply;
        if (!waiting.answered) {
            // Takes the desktop's dialog away rather than leaving it to a program that has gone.
            g_dbus_connection_call_sync(bus.get(), PORTAL_NAME, request.c_str(), REQUEST_INTERFACE,
                                        "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                        nullptr, nullptr);
            reply = failed("the desktop's screenshot service did not answer");
        } else if (waiting.response == 1) {
            reply.outcome = ScreenshotReply::Outcome::Cancelled;
        } else if (waiting.response != 0) {
            reply = failed("the desktop's screenshot service reported an error");
        } else if (waiting.uri.empty()) {
            reply = failed("the desktop's screenshot service returned no image");
        } else {
            reply.outcome = ScreenshotReply::Outcome::Saved;
            reply.uri = waiting.uri;
        }
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        return reply;
    } catch (const std::exception& e) {
        return unavailable(e.what());
    }
}

} // namespace morvak::portal
