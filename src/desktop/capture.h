#pragma once

#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <memory>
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
// (with slurp among sway's windows, or in the portal's dialog), never the whole screen. A
// `stop` stopped from another thread ends the program that runs and the capture as cancelled,
// leaving no image. Blocks; never throws.
ScreenshotResult capture_screenshot(const std::string& mode, int delay,
                                    const std::optional<std::string>& output_dir,
                                    const std::string& fmt, const std::string& parent_window = "",
                                    std::chrono::milliseconds timeout = CAPTURE_TIMEOUT,
                                    const std::shared_ptr<process::Stopper>& stop = {});

// Whether an "area" capture lets the person choose the area. A Wayland session with grim and
// without slurp has no picker: grim would take the whole screen.
bool area_picker_available();

// A recorder's standard error comes through its process's error_fd(), which the caller keeps
// reading: a full pipe would hold the recording.
struct ScreenRecording {
    std::optional<process::Child> process; // absent when no recorder could be started
    std::optional<std::string> path;       // the video it writes
};

// A rectangle of the screen, in the coordinates of the display (X11) or of the compositor's
// layout (Wayland).
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenArea&) const = default;
};

// The program that lets the person pick an area to record: slop on X11, slurp on Wayland.
const char* area_picker_program();

struct AreaPick {
    std::optional<ScreenArea> area; // what the person picked
    bool cancelled = false;         // the picker ended without an area
    std::string error;              // why no picker ran (it is not installed)
};

// Lets the person drag an area with the session's picker. Blocks for at most `timeout`, after
// which the picker is ended and the pick counts as cancelled, as it does when `stop` is stopped
// from another thread; never throws.
AreaPick pick_screen_area(std::chrono::milliseconds timeout = CAPTURE_TIMEOUT,
                          const std::shared_ptr<process::Stopper>& stop = {});

// slop's "%x %y %w %h" or slurp's "X,Y WxH"; absent for anything else or an empty area.
std::optional<ScreenArea> parse_area(const std::string& text);

// The area with its width and height cut to even numbers (H.264 in 4:2:0 needs them); absent
// when less than two pixels would be left either way.
std::optional<ScreenArea> even_area(const ScreenArea& area);

// Starts ffmpeg grabbing the X11 display, or only `area` of it, into
// "recording_{timestamp}.mp4" in `output_dir` (by default the private temporary folder), for
// `duration` seconds when given and not zero, else until stopped. The area is made even
// first. Returns at once; never throws.
ScreenRecording capture_screen_recording(const std::optional<std::string>& output_dir = {},
                                         std::optional<int> duration = {},
                                         const std::optional<ScreenArea>& area = {});

// The recorder of a screen shared through the desktop portal (a Wayland session).
inline constexpr const char* SCREENCAST_RECORDER = "gst-launch-1.0";

// A part of a shared monitor: the stream is scaled to the monitor's size in the compositor's
// layout (`monitor_width` x `monitor_height`), then cut to `area`, which is relative to the
// monitor's corner.
struct StreamCrop {
    int monitor_width = 0;
    int monitor_height = 0;
    ScreenArea area;
    bool operator==(const StreamCrop&) const = default;
};

// The part of `monitor` (in the layout) that `area` covers, made even; absent when the area
// lies off the monitor.
std::optional<StreamCrop> crop_on_monitor(const ScreenArea& area, const ScreenArea& monitor);

// Starts gst-launch-1.0 recording PipeWire node `node`, reached through `pipewire_fd` (which the
// recorder gets as its descriptor 3), as H.264 in "recording_{timestamp}.mp4" in `output_dir`
// (by default the private temporary folder), cut to `crop` when given. Stopped with SIGINT: the
// recorder then ends the stream and finishes the MP4; one killed instead leaves an unplayable
// file. Returns at once; never throws.
ScreenRecording record_screencast(int pipewire_fd, std::uint32_t node,
                                  const std::optional<std::string>& output_dir = {},
                                  const std::optional<StreamCrop>& crop = {});

// The Wayland recorder's argument vector: the stream comes in on descriptor 3.
std::vector<std::string> screencast_recording_argv(std::uint32_t node, const std::string& path,
                                                   const std::optional<StreamCrop>& crop = {});

// Milliseconds from a screenshot request to the capture: the window that gets out of the way
// ("full", "area") is given half a second to disappear; "window" waits at least a moment.
int screenshot_timer_ms(const std::string& mode, int delay);

// The recorder's argument vector for a display (or an even `area` of it) and an output file.
std::vector<std::string> recording_argv(const std::string& display, const std::string& path,
                                        std::optional<int> duration,
                                        const std::optional<ScreenArea>& area = {});

} // namespace morvak
