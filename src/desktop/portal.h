#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct _GVariant GVariant; // as GLib declares it, without its headers here

namespace morvak::portal {

// The desktop portal on the session bus, and the interface of the requests it answers.
inline constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";

// How long the desktop's own screenshot dialog may stay open before the request is given up.
inline constexpr std::chrono::milliseconds SCREENSHOT_ANSWER_TIMEOUT{300000};

struct ScreenshotReply {
    enum class Outcome {
        Saved,       // `uri` names the image the desktop wrote
        Cancelled,   // the person closed the desktop's dialog
        Failed,      // the service answered with an error; `message` says so
        Unavailable, // no screenshot service on the session bus (`message` has the bus's reason)
    };
    Outcome outcome = Outcome::Unavailable;
    std::string uri;
    std::string message;
};

// Asks the desktop portal (org.freedesktop.portal.Screenshot on the session bus) for one
// screenshot and waits for its answer. `interactive` lets the desktop show its own picker;
// `parent_window` is a portal window handle ("x11:XID", "wayland:HANDLE") or empty. The method
// call itself may take `call_timeout`, the answer `answer_timeout`. Blocks; any thread; never
// throws.
ScreenshotReply request_screenshot(bool interactive, const std::string& parent_window,
                                   std::chrono::milliseconds call_timeout,
                                   std::chrono::milliseconds answer_timeout);

// How long the desktop's screen-sharing dialog may stay open before the request is given up.
inline constexpr std::chrono::milliseconds SCREENCAST_ANSWER_TIMEOUT{300000};

// A screen being shared by the desktop portal: one monitor as a PipeWire stream. The stream
// lives as long as the portal's session, which the destructor closes.
class ScreenCast {
public:
    ~ScreenCast();
    ScreenCast(const ScreenCast&) = delete;
    ScreenCast& operator=(const ScreenCast&) = delete;

    // A connection to PipeWire that may open only this stream (close-on-exec, owned here).
    int pipewire_fd() const;
    // The stream's PipeWire node.
    std::uint32_t node() const;
    // Where the shared monitor lies in the compositor's layout, and its size there; absent when
    // the desktop did not say.
    struct Place {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    std::optional<Place> place() const;
    // Ends the sharing (org.freedesktop.portal.Session.Close); also done by the destructor.
    void close();

    struct State;
    explicit ScreenCast(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

struct ScreenCastReply {
    enum class Outcome {
        Started,     // `cast` shares the screen
        Cancelled,   // the person closed the desktop's dialog
        Failed,      // the service answered with an error; `message` says so
        Unavailable, // no screen-sharing service on the session bus; `message` says why
    };
    Outcome outcome = Outcome::Unavailable;
    std::string message;
    std::unique_ptr<ScreenCast> cast;
};

// Asks the desktop portal (org.freedesktop.portal.ScreenCast) to share one monitor, with the
// pointer drawn in when the desktop can, and waits for each of its answers: CreateSession,
// SelectSources, Start (the desktop's dialog, parented to `parent_window`, a portal window handle
// or empty), then OpenPipeWireRemote. Each call may take `call_timeout`, each answer
// `answer_timeout`. Blocks; any thread; never throws.
ScreenCastReply request_screencast(const std::string& parent_window,
                                   std::chrono::milliseconds call_timeout,
                                   std::chrono::milliseconds answer_timeout);

// The object path on which the portal answers a request made with `handle_token` by the
// connection named `unique_name` (":1.42" gives "1_42").
std::string request_path(const std::string& unique_name, const std::string& handle_token);

// The session bus's address as the environment gives it; empty where there is none. GIO's own
// lookup would fall back to autolaunching a bus through X11, which a program must never do for a
// portal it may not even have.
std::string session_bus_address();

// A fresh handle_token (or session_handle_token) for a request to the portal.
std::string new_token();

// The parameters of a CreateSession call, `(a{sv})` with the two tokens, as a floating
// reference for g_dbus_connection_call.
GVariant* create_session_parameters(const std::string& handle_token,
                                    const std::string& session_token);

} // namespace morvak::portal
