#pragma once

#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

// How long one capture program (or slurp's selection) may take before it is killed.
inline constexpr std::chrono::milliseconds CAPTURE_TIMEOUT{30000};

// A Wayland session: XDG_SESSION_TYPE says "wayland", or, when it names neither "wayland" nor
// "x11" (a compositor started from a console), WAYLAND_DISPLAY is set. X11 capture programs see
// only XWayland's clients there, so they are not run; GDK's backend does not matter for this.
bool is_wayland_session();

struct ScreenshotResult {
    std::optional<std::string> path; // the image, when one was taken
    std::string error;               // why the capture failed, when a reason is known
    bool cancelled = false;          // the person cancelled a picker or the desktop's dialog
};

// The reason given where no program can capture a single window.
inline constexpr const char* WINDOW_CAPTURE_UNAVAILABLE =
    "Window capture is not available in this session";

// Takes one screenshot ("full", "window" or "area") with the first installed capture program
// that succeeds, after `delay` seconds, into "screenshot_{timestamp}.{fmt}" in `output_dir` (by
// default the private temporary folder). In a Wayland session the desktop portal is asked last,
// its dialog parented to `parent_window` (a portal window handle, or empty); the image it
// names is copied to that name (converted to `fmt` when it is the other kind), and only when it
// is a regular PNG or JPEG file. A picker or dialog the person cancels ends the capture as
// cancelled; no other program is tried then. "window" under Wayland is a window the person picks
// (with slurp among sway's windows, or in the portal's dialog), never the whole screen. Blocks;
// never throws.
ScreenshotResult capture_screenshot(const std::string& mode, int delay,
                                    const std::optional<std::string>& output_dir,
                                    const std::string& fmt, const std::string& parent_window = "",
                                    std::chrono::milliseconds timeout = CAPTURE_TIMEOUT);

// Whether an "area" capture lets the person choose the area. A Wayland session with grim and
// without slurp has no picker: grim would take the whole screen.
bool area_picker_available();

// A recorder's standard error comes through its process's error_fd(), which the caller keeps
// reading: a full pipe would hold the recording.
struct ScreenRecording {
    std::optional<process::Child> process; // absent when no recorder could be started
    std::optional<std::string> path;       // the video it writes
};

// Starts ffmpeg grabbing the X11 display into "recording_{timestamp}.mp4" in `output_dir` (by
// default the private temporary folder), for `duration` seconds when given and not zero, else
// until stopped. Returns at once; never throws.
ScreenRecording capture_screen_recording(const std::optional<std::string>& output_dir = {},
                                         std::optional<int> duration = {});

// The recorder of a screen shared through the desktop portal (a Wayland session).
inline constexpr const char* SCREENCAST_RECORDER = "gst-launch-1.0";

// Starts gst-launch-1.0 recording PipeWire node `node`, reached through `pipewire_fd` (which the
// recorder gets as its descriptor 3), as H.264 in "recording_{timestamp}.mp4" in `output_dir`
// (by default the private temporary folder). Stopped with SIGINT: the recorder then ends the
// stream and finishes the MP4; one killed instead leaves an unplayable file. Returns at once;
// never throws.
ScreenRecording record_screencast(int pipewire_fd, std::uint32_t node,
                                  const std::optional<std::string>& output_dir = {});

// The Wayland recorder's argument vector: the stream comes in on descriptor 3.
std::vector<std::string> screencast_recording_argv(std::uint32_t node, const std::string& path);

// Milliseconds from a screenshot request to the capture: the window that gets out of the way
// ("full", "area") is given half a second to disappear; "window" waits at least a moment.
int screenshot_timer_ms(const std::string& mode, int delay);

// The recorder's argument vector for a display and an output file.
std::vector<std::string> recording_argv(const std::string& display, const std::string& path,
                                        std::optional<int> duration);

} // namespace morvak
