#include "desktop/capture.h"

#include "desktop/portal.h"
#include "platform/c_ptr.h"
#include "platform/fs.h"
#include "platform/json_file.h"
#include "platform/temp_names.h"
#include "platform/text.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string_view>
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

// slurp's selection as grim's geometry; absent when the person cancelled it (or it took too
// long, or was stopped). `boxes`, one "X,Y WxH" a line, are the only choices when given.
std::optional<std::string> run_slurp(const std::optional<std::string>& boxes,
                                     std::chrono::milliseconds timeout,
                                     const std::shared_ptr<process::Stopper>& stop) {
    process::Options opt;
    opt.timeout = timeout;
    opt.stopper = stop;
    opt.capture_output = true;
    opt.quiet = true;
    std::vector<std::string> argv{"slurp"};
    if (boxes) {
        argv.push_back("-r");
        opt.input = *boxes;
    }
    auto r = process::run(argv, opt);
    if (!r.ok()) {
        return std::nullopt;
    }
    std::string geometry = text::trim(r.output);
    if (geometry.empty()) {
        return std::nullopt;
    }
    return geometry;
}

void collect_views(const Json& node, std::string& boxes) {
    if (!node.is_object()) {
        return;
    }
    const bool view = node.contains("pid") && node.value("visible", false);
    const auto rect = node.find("rect");
    if (view && rect != node.end() && rect->is_object()) {
        const int w = rect->value("width", 0);
        const int h = rect->value("height", 0);
        if (w > 0 && h > 0) {
            boxes += std::to_string(rect->value("x", 0)) + "," +
                     std::to_string(rect->value("y", 0)) + " " + std::to_string(w) + "x" +
                     std::to_string(h) + "\n";
        }
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        const auto children = node.find(key);
        if (children != node.end() && children->is_array()) {
            for (const auto& child : *children) {
                collect_views(child, boxes);
            }
        }
    }
}

// The rectangles of the windows on screen in a sway session, one "X,Y WxH" a line; absent where
// the compositor gives no such list.
std::optional<std::string> window_boxes(std::chrono::milliseconds timeout,
                                        const std::shared_ptr<process::Stopper>& stop) {
    if (!process::find_program("swaymsg")) {
        return std::nullopt;
    }
    process::Options opt;
    opt.timeout = timeout;
    opt.stopper = stop;
    opt.capture_output = true;
    opt.quiet = true;
    auto r = process::run({"swaymsg", "-r", "-t", "get_tree"}, opt);
    if (!r.ok()) {
        return std::nullopt;
    }
    const Json tree = Json::parse(r.output, nullptr, false);
    if (tree.is_discarded()) {
        return std::nullopt;
    }
    std::string boxes;
    collect_views(tree, boxes);
    if (boxes.empty()) {
        return std::nullopt;
    }
    return boxes;
}

// An X11 program that lets the person pick a window or drag an area.
bool is_interactive(const std::string& program, const std::string& mode) {
    if (mode == "area") {
        return program != "grim";
    }
    return mode == "window" && program == "import";
}

constexpr std::string_view PNG_MAGIC{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view JPEG_MAGIC{"\xff\xd8\xff", 3};

// "png", "jpg" or empty, by the first bytes of an image.
std::string image_kind(std::string_view head) {
    if (head.substr(0, PNG_MAGIC.size()) == PNG_MAGIC) {
        return "png";
    }
    if (head.substr(0, JPEG_MAGIC.size()) == JPEG_MAGIC) {
        return "jpg";
    }
    return {};
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The other image kind, decoded and encoded again: the desktop writes PNG whatever the person
// chose, and the name promises the chosen kind.
std::string convert_image(const std::string& bytes, const std::string& fmt,
                          const std::string& path) {
    const c_ptr<GInputStream, g_object_unref> in(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    c_ptr<GError, g_error_free> error;
    const c_ptr<GdkPixbuf, g_object_unref> image(
        gdk_pixbuf_new_from_stream(in.get(), nullptr, c_out(error)));
    if (!image) {
        return std::string("the desktop's image cannot be read") +
               (error ? ": " + std::string(error->message) : "");
    }
    const char* type = fmt == "jpg" ? "jpeg" : "png";
    if (!gdk_pixbuf_save(image.get(), path.c_str(), type, c_out(error), nullptr)) {
        return std::string("the image cannot be written") +
               (error ? ": " + std::string(error->message) : "");
    }
    return {};
}

// Copies the image the portal's answer names into `path`, as a `fmt` image; an empty text when
// it did. The answer is not trusted with the person's files: only a regular file, opened without
// following a link, that is a PNG or JPEG image is taken, and never moved or removed.
std::string copy_portal_image(const std::string& uri, const std::string& path,
                              const std::string& fmt) {
    c_ptr<GError, g_error_free> error;
    const c_ptr<gchar, g_free> local(g_filename_from_uri(uri.c_str(), nullptr, c_out(error)));
    if (!local) {
        return "the desktop's answer names no local file";
    }
    // O_NONBLOCK: a fifo must not hold the capture until someone writes to it.
    const fs::UniqueFd in(
        ::open(local.get(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return "the desktop's answer names no image file";
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return "the desktop's image cannot be read";
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    const std::string kind = image_kind(bytes);
    if (kind.empty()) {
        return "the desktop's answer is not a PNG or JPEG image";
    }
    std::string failure;
    if (kind != fmt) {
        failure = convert_image(bytes, fmt, path);
    } else {
        const fs::UniqueFd out(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0 || !write_all(out.fd, bytes.data(), bytes.size())) {
            failure = "the image cannot be written";
        }
    }
    if (!failure.empty()) {
        ::unlink(path.c_str());
    }
    return failure;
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
                                    std::chrono::milliseconds timeout,
                                    const std::shared_ptr<process::Stopper>& stop) {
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
            if (name == "grim" && mode == "area" && process::find_program("slurp")) {
                geometry = run_slurp(std::nullopt, timeout, stop);
                if (!geometry) {
                    result.cancelled = true;
                    return result;
                }
            } else if (name == "grim" && mode == "window") {
                // grim itself knows no windows: the person picks one of their rectangles.
                const auto boxes =
                    process::find_program("slurp") ? window_boxes(timeout, stop) : std::nullopt;
                if (stop && stop->stopped()) {
                    result.cancelled = true;
                    return result;
                }
                if (!boxes) {
                    continue;
                }
                geometry = run_slurp(boxes, timeout, stop);
                if (!geometry) {
                    result.cancelled = true;
                    return result;
                }
            }
            process::Options opt;
            opt.timeout = timeout;
            opt.quiet = true;
            opt.on_timeout = process::OnTimeout::Kill;
            opt.stopper = stop;
            auto r = process::run(screenshot_argv(name, mode, path, geometry), opt);
            // A quit: no other program asks, and an image taken all the same is not kept.
            if (r.stopped) {
                ::unlink(path.c_str());
                result.cancelled = true;
                return result;
            }
            if (r.ok() && is_regular_file(path)) {
                result.path = path;
                return result;
            }
            // A picker that ended without an image: the person cancelled it. The next program
            // would only ask again, or take what they did not choose.
            if (is_interactive(name, mode) && r.started && (r.exited || r.timed_out)) {
                ::unlink(path.c_str());
                result.cancelled = true;
                return result;
            }
        }
        if (wayland && !(stop && stop->stopped())) {
            const auto reply = portal::request_screenshot(mode != "full", parent_window, timeout,
                                                          portal::SCREENSHOT_ANSWER_TIMEOUT);
            using Outcome = portal::ScreenshotReply::Outcome;
            if (reply.outcome == Outcome::Saved) {
                result.error = copy_portal_image(reply.uri, path, fmt);
                if (result.error.empty()) {
                    result.path = path;
                }
            } else if (reply.outcome == Outcome::Cancelled) {
                result.cancelled = true;
            } else if (reply.outcome == Outcome::Failed) {
                result.error = reply.message;
            } else if (mode == "window") {
                result.error = WINDOW_CAPTURE_UNAVAILABLE;
            }
        }
    } catch (...) {
        // Capture errors stay here; the caller reports an absent result.
    }
    return result;
}

bool area_picker_available() {
    // X11 programs let the person drag an area; the desktop's portal shows its own dialog.
    if (!is_wayland_session() || process::find_program("gnome-screenshot").has_value() ||
        !process::find_program("grim").has_value()) {
        return true;
    }
    return process::find_program("slurp").has_value();
}

int screenshot_timer_ms(const std::string& mode, int delay) {
    if (mode == "window") {
        return delay > 0 ? delay * 1000 : 100;
    }
    return 500 + delay * 1000;
}

const char* area_picker_program() {
    return is_wayland_session() ? "slurp" : "slop";
}

std::optional<ScreenArea> parse_area(const std::string& text) {
    const std::string t = text::trim(text);
    const char* at = t.data();
    const char* const end = t.data() + t.size();
    const auto number = [&](int& out) {
        const auto [next, error] = std::from_chars(at, end, out);
        if (error != std::errc() || next == at) {
            return false;
        }
        at = next;
        return true;
    };
    const auto separator = [&](char c) {
        if (at == end || *at != c) {
            return false;
        }
        ++at;
        return true;
    };
    ScreenArea a;
    if (!number(a.x)) {
        return std::nullopt;
    }
    // slop's form, as asked for ("X Y W H"), or slurp's own ("X,Y WxH").
    const bool slurp_form = at != end && *at == ',';
    const bool parsed = slurp_form ? separator(',') && number(a.y) && separator(' ') &&
                                         number(a.width) && separator('x') && number(a.height)
                                   : separator(' ') && number(a.y) && separator(' ') &&
                                         number(a.width) && separator(' ') && number(a.height);
    if (!parsed || at != end || a.width <= 0 || a.height <= 0) {
        return std::nullopt;
    }
    return a;
}

std::optional<ScreenArea> even_area(const ScreenArea& area) {
    ScreenArea even = area;
    even.width &= ~1;
    even.height &= ~1;
    if (even.width < 2 || even.height < 2) {
        return std::nullopt;
    }
    return even;
}

AreaPick pick_screen_area(std::chrono::milliseconds timeout,
                          const std::shared_ptr<process::Stopper>& stop) {
    AreaPick pick;
    try {
        const std::string program = area_picker_program();
        if (!process::find_program(program)) {
            pick.error = program + " not found";
            return pick;
        }
        std::vector<std::string> argv{program};
        if (program == "slop") {
            argv.insert(argv.end(), {"-f", "%x %y %w %h"});
        }
        process::Options opt;
        opt.timeout = timeout;
        opt.capture_output = true;
        opt.quiet = true;
        opt.on_timeout = process::OnTimeout::Kill;
        opt.stopper = stop;
        const auto r = process::run(argv, opt);
        if (r.stopped) {
            pick.cancelled = true;
            return pick;
        }
        if (!r.started) {
            pick.error = program + " cannot be started";
            return pick;
        }
        // Escape, a right click, or no pick in time.
        if (!r.ok()) {
            pick.cancelled = true;
            return pick;
        }
        pick.area = parse_area(r.output);
        if (!pick.area) {
            pick.error = program + " gave no area";
        }
    } catch (...) {
        pick.area.reset();
        pick.error = "the area picker failed";
    }
    return pick;
}

std::vector<std::string> recording_argv(const std::string& display, const std::string& path,
                                        std::optional<int> duration,
                                        const std::optional<ScreenArea>& area) {
    std::vector<std::string> argv{"ffmpeg", "-y", "-f", "x11grab", "-framerate", "30"};
    if (area) {
        argv.push_back("-video_size");
        argv.push_back(std::to_string(area->width) + "x" + std::to_string(area->height));
        argv.push_back("-i");
        argv.push_back(display + "+" + std::to_string(area->x) + "," + std::to_string(area->y));
    } else {
        argv.push_back("-i");
        argv.push_back(display);
    }
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23"});
    if (duration && *duration != 0) {
        argv.push_back("-t");
        argv.push_back(std::to_string(*duration));
    }
    argv.push_back(path);
    return argv;
}

std::optional<StreamCrop> crop_on_monitor(const ScreenArea& area, const ScreenArea& monitor) {
    if (monitor.width <= 0 || monitor.height <= 0) {
        return std::nullopt;
    }
    // 64-bit sums: a hostile answer must not overflow into a plausible rectangle.
    const auto sum = [](int a, int b) {
        return static_cast<long long>(a) + b;
    };
    const long long left = std::max<long long>(area.x, monitor.x);
    const long long top = std::max<long long>(area.y, monitor.y);
    const long long right = std::min(sum(area.x, area.width), sum(monitor.x, monitor.width));
    const long long bottom = std::min(sum(area.y, area.height), sum(monitor.y, monitor.height));
    if (right - left < 2 || bottom - top < 2) {
        return std::nullopt;
    }
    const auto part =
        even_area({static_cast<int>(left - monitor.x), static_cast<int>(top - monitor.y),
                   static_cast<int>(right - left), static_cast<int>(bottom - top)});
    if (!part) {
        return std::nullopt;
    }
    return StreamCrop{monitor.width, monitor.height, *part};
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
                                         std::optional<int> duration,
                                         const std::optional<ScreenArea>& area) {
    const std::string display = env_or("DISPLAY", ":0");
    std::optional<ScreenArea> grabbed = area;
    if (area) {
        if (const auto even = even_area(*area)) {
            grabbed = even;
        }
    }
    return start_recorder("ffmpeg", output_dir, [&](const std::string& path) {
        return process::Child::start(recording_argv(display, path, duration, grabbed), true,
                                     std::nullopt, -1, SIGTERM, true);
    });
}

std::vector<std::string> screencast_recording_argv(std::uint32_t node, const std::string& path,
                                                   const std::optional<StreamCrop>& crop) {
    // Players want 4:2:0 H.264, which the baseline profile guarantees whatever the screen's
    // format. A still screen sends no frames: the last one, repeated, keeps the video as long as
    // the recording.
    std::vector<std::string> argv{SCREENCAST_RECORDER,
                                  "-e",
                                  "pipewiresrc",
                                  "fd=3",
                                  "path=" + std::to_string(node),
                                  "do-timestamp=true",
                                  "keepalive-time=500",
                                  "!",
                                  "videoconvert"};
    if (crop) {
        // The stream comes in the monitor's pixels, which a scaled output makes more than the
        // layout's: brought to the layout's size first, where the area was picked.
        const ScreenArea& a = crop->area;
        argv.insert(argv.end(),
                    {"!", "videoscale", "add-borders=false", "!",
                     "video/x-raw,width=" + std::to_string(crop->monitor_width) + ",height=" +
                         std::to_string(crop->monitor_height) + ",pixel-aspect-ratio=1/1",
                     "!", "videocrop", "left=" + std::to_string(a.x), "top=" + std::to_string(a.y),
                     "right=" + std::to_string(crop->monitor_width - a.x - a.width),
                     "bottom=" + std::to_string(crop->monitor_height - a.y - a.height), "!",
                     "videoconvert"});
    }
    argv.insert(argv.end(),
                {"!", "video/x-raw,format=I420", "!", "x264enc", "speed-preset=ultrafast",
                 "tune=zerolatency", "!", "video/x-h264,profile=baseline", "!", "mp4mux", "!",
                 "filesink", "location=" + gst_quoted(path)});
    return argv;
}

ScreenRecording record_screencast(int pipewire_fd, std::uint32_t node,
                                  const std::optional<std::string>& output_dir,
                                  const std::optional<StreamCrop>& crop) {
    return start_recorder(SCREENCAST_RECORDER, output_dir, [&](const std::string& path) {
        return process::Child::start(screencast_recording_argv(node, path, crop), true,
                                     std::nullopt, pipewire_fd, SIGINT, true);
    });
}

} // namespace morvak
