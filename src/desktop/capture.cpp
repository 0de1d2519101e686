#include "desktop/capture.h"

#include "desktop/portal.h"
#include "platform/c_ptr.h"
#include "platform/fs.h"
#include "platform/temp_names.h"

#include <gio/gio.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morvak {

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path output_folder(const std::optional<std::string>& output_dir) {
    return output_dir ? std::filesystem::path(*output_dir) : fs::private_temp_dir();
}

std::vector<std::string> screenshot_argv(const std::string& program, const std::string& mode,
                                         const std::string& path,
                                         const std::optional<std::string>& geometry) {
    if (program == "gnome-screenshot") {
        std::vector<std::string> argv{program, "-f", path};
        if (mode == "window") {
            argv.push_back("-w");
        } else if (mode == "area") {
            argv.push_back("-a");
        }
        return argv;
    }
    if (program == "scrot") {
        if (mode == "window") {
            return {program, "-u", path};
        }
        if (mode == "area") {
            return {program, "-s", path};
        }
        return {program, path};
    }
    if (program == "grim") {
        if (geometry) {
            return {program, "-g", *geometry, path};
        }
        return {program, path};
    }
    // ImageMagick's import lets the user pick a window or drag an area unless told the root.
    if (mode == "window" || mode == "area") {
        return {program, path};
    }
    return {program, "-window", "root", path};
}

// slurp's selection as grim's geometry; absent when it is missing, cancelled or too slow.
std::optional<std::string> select_area(std::chrono::milliseconds timeout) {
    if (!process::find_program("slurp")) {
        return std::nullopt;
    }
    process::Options opt;
    opt.timeout = timeout;
    opt.capture_output = true;
    opt.quiet = true;
    auto r = process::run({"slurp"}, opt);
    if (!r.ok()) {
        return std::nullopt;
    }
    const auto first = r.output.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = r.output.find_last_not_of(" \t\r\n\v\f");
    return r.output.substr(first, last - first + 1);
}

// Moves the image the portal wrote (usually into the person's pictures folder) to the claimed
// name, so that it is uploaded and kept like any other capture.
bool take_portal_image(const std::string& uri, const std::string& path) {
    const c_ptr<GFile, g_object_unref> source(g_file_new_for_uri(uri.c_str()));
    const c_ptr<GFile, g_object_unref> target(g_file_new_for_path(path.c_str()));
    const bool moved = g_file_move(source.get(), target.get(), G_FILE_COPY_NONE, nullptr, nullptr,
                                   nullptr, nullptr) == TRUE;
    return moved && is_regular_file(path);
}

// A value in gst-launch's pipeline text, which it splits at blanks and "!" unless quoted.
std::string gst_quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

bool is_wayland_session() {
    const std::string session = env_or("XDG_SESSION_TYPE", "");
    if (session == "wayland") {
        return true;
    }
    if (session == "x11") {
        return false;
    }
    return !env_or("WAYLAND_DISPLAY", "").empty();
}

ScreenshotResult capture_screenshot(const std::string& mode, int delay,
                                    const std::optional<std::string>& output_dir,
                                    const std::string& fmt, const std::string& parent_window,
                                    std::chrono::milliseconds timeout) {
    ScreenshotResult result;
    try {
        const std::string stamp = fs::compact_timestamp(std::time(nullptr));
        const bool wayland = is_wayland_session();
        if (delay > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(delay));
        }
        // scrot will not replace an existing file, so the name is claimed rather than created.
        auto claim =
            fs::claim_unique_name(output_folder(output_dir), "screenshot_" + stamp, "." + fmt);
        const std::string path = claim.path().string();
        for (const char* program : {"gnome-screenshot", "scrot", "grim", "import"}) {
            const std::string name = program;
            // Through XWayland scrot and import see no Wayland window: a black or partial image
            // that would be uploaded as a success.
            const bool x11_only = name == "scrot" || name == "import";
            if (!process::find_program(name) || (name == "grim" && !wayland) ||
                (x11_only && wayland)) {
                continue;
            }
            std::optional<std::string> geometry;
            if (name == "grim" && mode == "area") {
                geometry = select_area(timeout);
            }
            process::Options opt;
            opt.timeout = timeout;
            opt.quiet = true;
            opt.on_timeout = process::OnTimeout::Kill;
            auto r = process::run(screenshot_argv(name, mode, path, geometry), opt);
            if (r.ok() && is_regular_file(path)) {
                result.path = path;
                return result;
            }
        }
        if (wayland) {
            const auto reply = portal::request_screenshot(mode != "full", parent_window, timeout,
                                                          portal::SCREENSHOT_ANSWER_TIMEOUT);
            using Outcome = portal::ScreenshotReply::Outcome;
            if (reply.outcome == Outcome::Saved) {
                if (take_portal_image(reply.uri, path)) {
                    result.path = path;
                } else {
                    result.error = "the image the desktop saved could not be read";
                }
            } else if (reply.outcome == Outcome::Failed) {
                result.error = reply.message;
            }
        }
    } catch (...) {
        // Capture errors stay here; the caller reports an absent result.
    }
    return result;
}

int screenshot_timer_ms(const std::string& mode, int delay) {
    if (mode == "window") {
        return delay > 0 ? delay * 1000 : 100;
    }
    return 500 + delay * 1000;
}

std::vector<std::string> recording_argv(const std::string& display, const std::string& path,
                                        std::optional<int> duration) {
    std::vector<std::string> argv{"ffmpeg",  "-y",        "-f",    "x11grab", "-framerate",
                                  "30",      "-i",        display, "-c:v",    "libx264",
                                  "-preset", "ultrafast", "-crf",  "23"};
    if (duration && *duration != 0) {
        argv.push_back("-t");
        argv.push_back(std::to_string(*duration));
    }
    argv.push_back(path);
    return argv;
}

namespace {

// Starts `program` through `start` on a new "recording_{timestamp}.mp4". The file is created here
// so that a second recording in the same second gets a name of its own; the recorder then writes
// over this empty placeholder.
ScreenRecording start_recorder(const char* program, const std::optional<std::string>& output_dir,
                               const std::function<process::Child(const std::string&)>& start) {
    ScreenRecording rec;
    try {
        if (!process::find_program(program)) {
            return rec;
        }
        const std::string stamp = fs::compact_timestamp(std::time(nullptr));
        const auto path =
            fs::create_unique_file(output_folder(output_dir), "recording_" + stamp, ".mp4");
        try {
            rec.process = start(path.string());
            rec.path = path.string();
        } catch (...) {
            ::unlink(path.c_str());
        }
    } catch (...) {
        rec.process.reset();
        rec.path.reset();
    }
    return rec;
}

} // namespace

ScreenRecording capture_screen_recording(const std::optional<std::string>& output_dir,
                                         std::optional<int> duration) {
    const std::string display = env_or("DISPLAY", ":0");
    return start_recorder("ffmpeg", output_dir, [&](const std::string& path) {
        return process::Child::start(recording_argv(display, path, duration), true);
    });
}

std::vector<std::string> screencast_recording_argv(std::uint32_t node, const std::string& path) {
    // Players want 4:2:0 H.264, which the baseline profile guarantees whatever the screen's
    // format. A still screen sends no frames: the last one, repeated, keeps the video as long as
    // the recording.
    return {SCREENCAST_RECORDER,
            "-e",
            "pipewiresrc",
            "fd=3",
            "path=" + std::to_string(node),
            "do-timestamp=true",
            "keepalive-time=500",
            "!",
            "videoconvert",
            "!",
            "video/x-raw,format=I420",
            "!",
            "x264enc",
            "speed-preset=ultrafast",
            "tune=zerolatency",
            "!",
            "video/x-h264,profile=baseline",
            "!",
            "mp4mux",
            "!",
            "filesink",
            "location=" + gst_quoted(path)};
}

ScreenRecording record_screencast(int pipewire_fd, std::uint32_t node,
                                  const std::optional<std::string>& output_dir) {
    return start_recorder(SCREENCAST_RECORDER, output_dir, [&](const std::string& path) {
        return process::Child::start(screencast_recording_argv(node, path), true, std::nullopt,
                                     pipewire_fd, SIGINT);
    });
}

} // namespace morvak
