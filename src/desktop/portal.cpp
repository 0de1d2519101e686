#include "desktop/portal.h"

#include "platform/c_ptr.h"
#include "platform/crypto.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak::portal {

namespace {

using Connection = c_ptr<GDBusConnection, g_object_unref>;
using ErrorPtr = c_ptr<GError, g_error_free>;
using Variant = c_ptr<GVariant, g_variant_unref>;

} // namespace

std::string session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
        return a;
    }
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        const std::string socket = std::string(dir) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            const c_ptr<gchar, g_free> escaped(g_dbus_address_escape_value(socket.c_str()));
            return std::string("unix:path=") + escaped.get();
        }
    }
    return {};
}

namespace {

// The thread's own main context while a request waits, so that the answer is dispatched here
// and not on the UI thread's loop.
class ThreadContext {
public:
    ThreadContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_.get());
    }
    ~ThreadContext() { g_main_context_pop_thread_default(context_.get()); }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    GMainContext* get() const { return context_.get(); }

private:
    c_ptr<GMainContext, g_main_context_unref> context_;
};

struct Waiting {
    bool answered = false;
    guint32 response = 2;
    Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &waiting->response, &results);
    waiting->results.reset(results);
    waiting->answered = true;
}

guint subscribe(GDBusConnection* bus, const std::string& path, Waiting& waiting) {
    return g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, REQUEST_INTERFACE, "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &waiting, nullptr);
}

// A connection of its own: subscriptions and answers stay on the calling thread, and the bus
// forgets both (and any portal session of ours) when the connection closes.
Connection open_bus(std::string& why) {
    const std::string address = session_bus_address();
    if (address.empty()) {
        why = "no session bus";
        return nullptr;
    }
    ErrorPtr error;
    Connection bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, c_out(error)));
    if (!bus) {
        why = error ? error->message : "the session bus cannot be reached";
    }
    return bus;
}

} // namespace

std::string new_token() {
    return "morvak_" + crypto::uuid4_hex();
}

GVariant* create_session_parameters(const std::string& handle_token,
                                    const std::string& session_token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    return g_variant_new("(a{sv})", &options);
}

namespace {

// One call of the portal's Request/Response pattern, answered by a signal on the path that
// `token` (the handle_token in `parameters`) predicts.
struct Answer {
    bool called = false;
    std::string call_error; // why the call itself failed
    bool answered = false;
    guint32 response = 2;
    Variant results;
};

Answer ask(GDBusConnection* bus, GMainContext* context, const char* interface, const char* method,
           GVariant* parameters, const std::string& token, std::chrono::milliseconds call_timeout,
           std::chrono::milliseconds answer_timeout) {
    Answer answer;
    const std::string predicted = request_path(g_dbus_connection_get_unique_name(bus), token);
    Waiting waiting;
    // Subscribed before the call: a quick portal may answer before the call returns.
    guint subscription = subscribe(bus, predicted, waiting);
    ErrorPtr error;
    Variant handle(g_dbus_connection_call_sync(
        bus, PORTAL_NAME, PORTAL_PATH, interface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(call_timeout.count()), nullptr, c_out(error)));
    if (!handle) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (error) {
            g_dbus_error_strip_remote_error(error.get());
        }
        answer.call_error = error ? error->message : "no answer from the portal";
        return answer;
    }
    answer.called = true;
    const gchar* returned = nullptr;
    g_variant_get(handle.get(), "(&o)", &returned);
    const std::string request = returned ? returned : predicted;
    if (request != predicted && !waiting.answered) {
        // Portals older than handle_token answer on a path of their own choosing.
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = subscribe(bus, request, waiting);
    }

    bool timed_out = false;
    const c_ptr<GSource, g_source_unref> timer(
        g_timeout_source_new(static_cast<guint>(answer_timeout.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer.get(), context);
    while (!waiting.answered && !timed_out) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timer.get());
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (!waiting.answered) {
        // Takes the desktop's dialog away rather than leaving it to a program that has gone.
        g_dbus_connection_call_sync(bus, PORTAL_NAME, request.c_str(), REQUEST_INTERFACE, "Close",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                    nullptr);
        return answer;
    }
    answer.answered = true;
    answer.response = waiting.response;
    answer.results = std::move(waiting.results);
    return answer;
}

std::string lookup_string(const Answer& answer, const char* key) {
    const gchar* value = nullptr;
    if (answer.results && g_variant_lookup(answer.results.get(), key, "&s", &value) && value) {
        return value;
    }
    return {};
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

constexpr const char* SCREENCAST_INTERFACE = "org.freedesktop.portal.ScreenCast";
constexpr guint32 SOURCE_MONITOR = 1;
constexpr guint32 CURSOR_EMBEDDED = 2;

ScreenCastReply screencast_reply(ScreenCastReply::Outcome outcome, const std::string& message) {
    ScreenCastReply reply;
    reply.outcome = outcome;
    reply.message = message;
    return reply;
}

// The reply for a step that did not give a plain success; absent when it did.
std::optional<ScreenCastReply> screencast_failure(const Answer& answer) {
    using Outcome = ScreenCastReply::Outcome;
    if (!answer.called) {
        return screencast_reply(Outcome::Unavailable, answer.call_error);
    }
    if (!answer.answered) {
        return screencast_reply(Outcome::Failed, "the desktop's screen sharing did not answer");
    }
    if (answer.response == 1) {
        return screencast_reply(Outcome::Cancelled, "");
    }
    if (answer.response != 0) {
        return screencast_reply(Outcome::Failed, "the desktop's screen sharing reported an error");
    }
    return std::nullopt;
}

// The pointer modes the desktop offers; absent when it offers no screen sharing at all.
std::optional<guint32> cursor_modes(GDBusConnection* bus, std::chrono::milliseconds timeout,
                                    std::string& why) {
    ErrorPtr error;
    Variant reply(g_dbus_connection_call_sync(
        bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", SCREENCAST_INTERFACE, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, c_out(error)));
    if (!reply) {
        if (error) {
            g_dbus_error_strip_remote_error(error.get());
        }
        why = error ? error->message : "no screen-sharing service";
        return std::nullopt;
    }
    GVariant* inner = nullptr; // g_variant_get's outputs pass through "...", where c_out cannot
    g_variant_get(reply.get(), "(v)", &inner);
    const Variant value(inner);
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)
               ? g_variant_get_uint32(value.get())
               : 0;
}

} // namespace

struct ScreenCast::State {
    Connection bus;
    std::string session; // the portal's session object, once there is one
    int fd = -1;
    std::uint32_t node = 0;
    std::optional<ScreenCast::Place> place;

    void close() {
        if (bus && !session.empty()) {
            g_dbus_connection_call_sync(bus.get(), PORTAL_NAME, session.c_str(),
                                        "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        }
        session.clear();
        if (bus) {
            g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
            bus.reset();
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~State() { close(); }
};

ScreenCast::ScreenCast(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScreenCast::~ScreenCast() = default;

int ScreenCast::pipewire_fd() const {
    return state_->fd;
}

std::uint32_t ScreenCast::node() const {
    return state_->node;
}

std::optional<ScreenCast::Place> ScreenCast::place() const {
    return state_->place;
}

void ScreenCast::close() {
    state_->close();
}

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
        ThreadContext context;
        std::string why;
        Connection bus = open_bus(why);
        if (!bus) {
            return unavailable(why);
        }
        const std::string token = new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
        const Answer answer =
            ask(bus.get(), context.get(), "org.freedesktop.portal.Screenshot", "Screenshot",
                g_variant_new("(sa{sv})", parent_window.c_str(), &options), token, call_timeout,
                answer_timeout);
        ScreenshotReply reply;
        const std::string uri = lookup_string(answer, "uri");
        if (!answer.called) {
            reply = unavailable(answer.call_error);
        } else if (!answer.answered) {
            reply = failed("the desktop's screenshot service did not answer");
        } else if (answer.response == 1) {
            reply.outcome = ScreenshotReply::Outcome::Cancelled;
        } else if (answer.response != 0) {
            reply = failed("the desktop's screenshot service reported an error");
        } else if (uri.empty()) {
            reply = failed("the desktop's screenshot service returned no image");
        } else {
            reply.outcome = ScreenshotReply::Outcome::Saved;
            reply.uri = uri;
        }
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        return reply;
    } catch (const std::exception& e) {
        return unavailable(e.what());
    }
}

ScreenCastReply request_screencast(const std::string& parent_window,
                                   std::chrono::milliseconds call_timeout,
                                   std::chrono::milliseconds answer_timeout) {
    using Outcome = ScreenCastReply::Outcome;
    try {
        ThreadContext context;
        std::string why;
        auto state = std::make_unique<ScreenCast::State>();
        state->bus = open_bus(why);
        if (!state->bus) {
            return screencast_reply(Outcome::Unavailable, why);
        }
        GDBusConnection* bus = state->bus.get();
        const auto modes = cursor_modes(bus, call_timeout, why);
        if (!modes) {
            return screencast_reply(Outcome::Unavailable, why);
        }

        std::string token = new_token();
        const std::string session_token = new_token();
        Answer answer = ask(bus, context.get(), SCREENCAST_INTERFACE, "CreateSession",
                            create_session_parameters(token, session_token), token, call_timeout,
                            answer_timeout);
        if (auto failure = screencast_failure(answer)) {
            return std::move(*failure);
        }
        state->session = lookup_string(answer, "session_handle");
        if (state->session.empty() || !g_variant_is_object_path(state->session.c_str())) {
            return screencast_reply(Outcome::Failed,
                                    "the desktop's screen sharing opened no session");
        }
        const char* session = state->session.c_str();

        token = new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_MONITOR));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        if (*modes & CURSOR_EMBEDDED) {
            g_variant_builder_add(&options, "{sv}", "cursor_mode",
                                  g_variant_new_uint32(CURSOR_EMBEDDED));
        }
        answer =
            ask(bus, context.get(), SCREENCAST_INTERFACE, "SelectSources",
                g_variant_new("(oa{sv})", session, &options), token, call_timeout, answer_timeout);
        if (auto failure = screencast_failure(answer)) {
            return std::move(*failure);
        }

        token = new_token();
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        answer = ask(bus, context.get(), SCREENCAST_INTERFACE, "Start",
                     g_variant_new("(osa{sv})", session, parent_window.c_str(), &options), token,
                     call_timeout, answer_timeout);
        if (auto failure = screencast_failure(answer)) {
            return std::move(*failure);
        }
        const Variant streams(answer.results
                                  ? g_variant_lookup_value(answer.results.get(), "streams",
                                                           G_VARIANT_TYPE("a(ua{sv})"))
                                  : nullptr);
        if (!streams || g_variant_n_children(streams.get()) == 0) {
            return screencast_reply(Outcome::Failed, "the desktop shared no screen");
        }
        GVariant* properties = nullptr; // through "...", where c_out cannot
        g_variant_get_child(streams.get(), 0, "(u@a{sv})", &state->node, &properties);
        const Variant stream(properties);
        ScreenCast::Place place;
        if (stream && g_variant_lookup(stream.get(), "position", "(ii)", &place.x, &place.y) &&
            g_variant_lookup(stream.get(), "size", "(ii)", &place.width, &place.height) &&
            place.width > 0 && place.height > 0) {
            state->place = place;
        }

        ErrorPtr error;
        c_ptr<GUnixFDList, g_object_unref> fd_list;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        Variant remote(g_dbus_connection_call_with_unix_fd_list_sync(
            bus, PORTAL_NAME, PORTAL_PATH, SCREENCAST_INTERFACE, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session, &options), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(call_timeout.count()), nullptr,
            c_out(fd_list), nullptr, c_out(error)));
        if (!remote || !fd_list) {
            return screencast_reply(Outcome::Failed,
                                    std::string("no PipeWire connection for the shared screen") +
                                        (error ? ": " + std::string(error->message) : ""));
        }
        gint32 index = -1;
        g_variant_get(remote.get(), "(h)", &index);
        state->fd = g_unix_fd_list_get(fd_list.get(), index, c_out(error));
        if (state->fd < 0) {
            return screencast_reply(Outcome::Failed,
                                    "no PipeWire connection for the shared screen");
        }
        ScreenCastReply reply;
        reply.outcome = Outcome::Started;
        reply.cast = std::make_unique<ScreenCast>(std::move(state));
        return reply;
    } catch (const std::exception& e) {
        return screencast_reply(Outcome::Unavailable, e.what());
    }
}

} // namespace morvak::portal
