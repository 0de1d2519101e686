#pragma once

#include "platform/process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

// How long one capture program (or slurp's selection) may take before it is killed.
inline constexpr std::chrono::milliseconds CAPTURE_TIMEOUT{30000};

// Takes one screenshot ("full", "window" or "area") with the first installed capture program
// that succeeds, after `delay` seconds, into "screenshot_{timestamp}.{fmt}" in `output_dir` (by
// default the private temporary folder). Returns the image's path, or absent when no program
// produced it. Blocks; never throws.
std::optional<std::string> capture_screenshot(const std::string& mode = "full", int delay = 0,
                                              const std::optional<std::string>& output_dir = {},
                                              const std::string& fmt = "png",
                                              std::chrono::milliseconds timeout = CAPTURE_TIMEOUT);

struct ScreenRecording {
    std::optional<process::Child> process; // absent when no recorder could be started
    std::optional<std::string> path;       // the video it writes
};

// Starts ffmpeg grabbing the X11 display into "recording_{timestamp}.mp4" in `output_dir` (by
// default the private temporary folder), for `duration` seconds when given and not zero, else
// until stopped. Returns at once; never throws.
ScreenRecording capture_screen_recording(const std::optional<std::string>& output_dir = {},
                                         std::optional<int> duration = {});

// Milliseconds from a screenshot request to the capture: the window that gets out of the way
// ("full", "area") is given half a second to disappear; "window" waits at least a moment.
int screenshot_timer_ms(const std::string& mode, int delay);

// The recorder's argument vector for a display and an output file.
std::vector<std::string> recording_argv(const std::string& display, const std::string& path,
                                        std::optional<int> duration);

} // namespace morvak
