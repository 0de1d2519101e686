#include "gui/main_window_access.h"
#include "gui/window_fixture.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "session/main_loop.h"
#include "support/fake_tools.h"
#include "support/scripted_services.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gdk/gdkx.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/types.h>
#include <unistd.h>

namespace morvak {
namespace {

using namespace std::chrono_literals;
using test::pump_until;
using test::ScopedEnv;
using test::ScreencastPortal;
using test::ScreenshotPortal;
using test::ToolDir;
using Args = std::vector<std::string>;

class Capture : public test::WindowTest {
protected:
    // The image or video behind the history's newest entry, as it was captured.
    std::string captured(const std::string& prefix, const std::string& ext) {
        if (!wait_for_uploads(1)) {
            ADD_FAILURE() << "nothing was uploaded; status: " << win->status_text();
            return {};
        }
        const std::string name = history()[0]["filename"];
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - ext.size()), ext) << name;
        return test::read_file(uploaded_path(history()[0]));
    }
    bool wait_status(const std::string& text) {
        return pump_until([&] { return win->status_text() == text; }, 40s);
    }
};

TEST_F(Capture, FullScreenWithRealScrotUploadsThePng) {
    ToolDir tools;
    if (!tools.real("scrot")) {
        GTEST_SKIP() << "scrot is not installed";
    }
    win->show();
    test::window_parts(*win).full_btn.clicked();
    EXPECT_EQ(win->status_text(), "Capturing full screenshot...");
    const std::string png = captured("screenshot_", ".png");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(saw_status_starting("Screenshot saved: screenshot_"));
    EXPECT_TRUE(win->get_visible());
}

TEST_F(Capture, FullScreenWithRealImportAndTheJpgFormat) {
    ToolDir tools;
    if (!tools.real("import")) {
        GTEST_SKIP() << "ImageMagick's import is not installed";
    }
    app->config().set({"general", "screenshot_format"}, "jpg");
    win->take_screenshot("full");
    const std::string jpg = captured("screenshot_", ".jpg");
    EXPECT_EQ(jpg.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(Capture, WindowModeUsesTheFirstProgramAndItsWindowOption) {
    ToolDir tools;
    tools.fake("gnome-screenshot");
    tools.fake("scrot");
    ScopedEnv w("FAKE_GNOME_SCREENSHOT_WRITE", "window image");
    test::window_parts(*win).window_btn.clicked();
    EXPECT_EQ(win->status_text(), "Capturing window screenshot...");
    EXPECT_EQ(captured("screenshot_", ".png"), "window image");
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.back(), "-w");
}

// X11 capture programs take the window that has the focus, which is ours right after the click:
// the window must be off the screen when the program runs. The stand-in for scrot writes, in
// place of an image, what the X server says of our window at that moment.
TEST_F(Capture, WindowModeOnX11RunsTheProgramOnlyOnceOurWindowIsUnmapped) {
    if (!process::find_program("/usr/bin/xwininfo")) {
        GTEST_SKIP() << "xwininfo is not installed (scripts/install-deps test installs x11-utils)";
    }
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    const std::vector<std::pair<std::string, std::function<void()>>> entries{
        {"the Window button",
         [&] {
             test::window_parts(*win).window_btn.clicked();
         }},
        // The tray's action brings the window forward first.
        {"the tray's action",
         [&] {
             win->present();
             win->take_screenshot("window");
         }},
    };
    size_t uploads = 0;
    for (const auto& [entry, start] : entries) {
        ToolDir tools;
        test::write_file(tools.path() / "scrot",
                         "#!/bin/sh\n/usr/bin/xwininfo -id \"$MORVAK_TEST_XID\" | "
                         "/bin/sed -n 's/.*Map State: //p' >\"$2\"\n");
        std::filesystem::permissions(tools.path() / "scrot", std::filesystem::perms::owner_all);
        win->show();
        ASSERT_TRUE(
            pump_until([&] { return win->get_window() && win->get_window()->is_viewable(); }, 10s))
            << entry;
        ScopedEnv xid("MORVAK_TEST_XID",
                      std::to_string(gdk_x11_window_get_xid(win->get_window()->gobj())));
        start();
        ASSERT_TRUE(wait_for_uploads(++uploads)) << entry << ": " << win->status_text();
        EXPECT_EQ(test::read_file(uploaded_path(history()[0])), "IsUnMapped\n") << entry;
        // And back once the capture is done.
        EXPECT_TRUE(pump_until([&] { return win->get_window()->is_viewable(); }, 10s)) << entry;
    }
}

TEST_F(Capture, FailedCaptureRestoresTheWindowAndSaysSo) {
    ToolDir tools; // no capture program at all
    win->show();
    test::window_parts(*win).area_btn.clicked();
    EXPECT_EQ(win->status_text(), "Capturing area screenshot...");
    ASSERT_TRUE(wait_status("Screenshot capture failed or cancelled"));
    EXPECT_TRUE(win->get_visible());
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

TEST_F(Capture, WaylandPortalImageIsUploadedACancelSaysSoAnErrorIsNamed) {
    if (test::env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) {
        GTEST_SKIP() << "no private session bus (dbus-daemon is not installed)";
    }
    ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    test::TempDir source;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "portal image";
    test::write_file(source / "shot.png", png);
    win->show();
    {
        ScreenshotPortal portal(0, (source / "shot.png").string());
        ASSERT_TRUE(portal.ready());
        ToolDir tools;
        tools.fake("scrot");
        ScopedEnv black("FAKE_SCROT_WRITE", "black XWayland root");
        test::window_parts(*win).area_btn.clicked();
        EXPECT_EQ(captured("screenshot_", ".png"), png);
        EXPECT_TRUE(saw_status_starting("Screenshot saved: screenshot_"));
        EXPECT_TRUE(tools.calls().empty());
        // The window was minimised out of the picture, and the portal's dialog would go with it.
        ASSERT_EQ(portal.calls().size(), 1u);
        EXPECT_EQ(portal.calls()[0]["parent"], "");
    }
    for (const auto& [response, status] : std::vector<std::pair<int, std::string>>{
             {1, "Screenshot cancelled"},
             {2, "Screenshot failed: the desktop's screenshot service reported an error"}}) {
        ScreenshotPortal portal(response, (source / "shot.png").string());
        ASSERT_TRUE(portal.ready());
        ToolDir tools;
        test::window_parts(*win).window_btn.clicked();
        ASSERT_TRUE(wait_status(status)) << win->status_text();
        // The desktop's dialog is kept above the window (an X11 one here).
        ASSERT_EQ(portal.calls().size(), 1u);
        const std::string parent = portal.calls()[0]["parent"];
        EXPECT_EQ(parent.rfind("x11:", 0), 0u) << parent;
        EXPECT_TRUE(win->get_visible());
        test::pump_for(200ms);
        EXPECT_EQ(history().size(), 1u) << "nothing more is uploaded";
    }
    // An answer that names one of the person's documents: it stays, and is not uploaded.
    test::write_file(source / "letter.txt", "the person's letter");
    auto portal = ScreenshotPortal::answering("file://" + (source / "letter.txt").string());
    ASSERT_TRUE(portal->ready());
    ToolDir tools;
    test::window_parts(*win).full_btn.clicked();
    ASSERT_TRUE(wait_status("Screenshot failed: the desktop's answer is not a PNG or JPEG image"))
        << win->status_text();
    EXPECT_EQ(test::read_file(source / "letter.txt"), "the person's letter");
    test::pump_for(200ms);
    EXPECT_EQ(history().size(), 1u) << "the document was uploaded";
}

TEST_F(Capture, HostileFormatSettingCannotLeaveTheTemporaryFolder) {
    ToolDir tools;
    tools.fake("scrot");
    ScopedEnv w("FAKE_SCROT_WRITE", "img");
    app->config().set({"general", "screenshot_format"}, "png/../../escaped");
    win->take_screenshot("full");
    captured("screenshot_", ".png");
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(std::filesystem::path(tools.calls()[0].args.back()).parent_path(),
              fs::private_temp_dir());
}

TEST_F(Capture, RecordingWithRealFfmpegIsStoppedAndUploaded) {
    ToolDir tools;
    if (!tools.real("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    test::window_parts(*win).record_btn.clicked();
    ASSERT_TRUE(test::window_parts(*win).recording_proc) << win->status_text();
    EXPECT_EQ(test::window_parts(*win).record_btn.get_label(), "Stop Recording");
    EXPECT_TRUE(has_class(test::window_parts(*win).record_btn, "recording-active"));
    EXPECT_EQ(win->status_text(), "Recording... click Stop to finish");
    const std::string path = *test::window_parts(*win).recording_path;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), fs::private_temp_dir());
    // Let a few frames be written.
    pump_until([&] { return std::filesystem::file_size(path) > 0; }, 5s);
    test::pump_for(1s);

    statuses.clear();
    test::window_parts(*win).record_btn.clicked();
    EXPECT_FALSE(test::window_parts(*win).recording_proc);
    EXPECT_FALSE(test::window_parts(*win).recording_path);
    EXPECT_EQ(test::window_parts(*win).record_btn.get_label(), "Record Screen");
    EXPECT_FALSE(has_class(test::window_parts(*win).record_btn, "recording-active"));
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "Recording stopped");
    EXPECT_EQ(statuses[1], "Uploading " + text::base_name(path) + "...");
    const std::string video = captured("recording_", ".mp4");
    ASSERT_GT(video.size(), 8u);
    EXPECT_EQ(video.substr(4, 4), "ftyp");
}

TEST_F(Capture, WithoutFfmpegTheButtonStaysIdle) {
    ToolDir tools;
    test::window_parts(*win).record_btn.clicked();
    EXPECT_EQ(win->status_text(), "Recording failed - ffmpeg not found");
    EXPECT_EQ(test::window_parts(*win).record_btn.get_label(), "Record Screen");
    EXPECT_FALSE(has_class(test::window_parts(*win).record_btn, "recording-active"));
    EXPECT_FALSE(test::window_parts(*win).recording_proc);
}

TEST_F(Capture, ARecorderThatEndsByItselfIsNoticedAndUploadsNothing) {
    struct Case {
        std::string what;
        bool real;          // the installed ffmpeg, with a display that does not exist
        std::string stderr; // what the stand-in prints
        std::string status; // exact, or the start of it with `contains`
        std::string contains;
    };
    for (const auto& c : std::vector<Case>{
             {"real ffmpeg without a display", true, "", "Recording failed: ", ":987"},
             {"the last of several lines", false,
              "ffmpeg version 5.1\r\nframe=  1 fps=0.0\rCannot open the screen  \n",
              "Recording failed: Cannot open the screen", ""},
             {"a last line without a line feed", false, "starting\nno such device",
              "Recording failed: no such device", ""},
             {"control characters stay on one line", false, "bad \x1b[1mdevice\x07\n",
              "Recording failed: bad \\x1b[1mdevice\\x07", ""},
             {"nothing said", false, "", "Recording failed", ""},
         }) {
        ToolDir tools;
        if (c.real && !tools.real("ffmpeg")) {
            std::cout << "[ SKIPPED  ] " << c.what << ": ffmpeg is not installed\n";
            continue;
        }
        if (!c.real) {
            tools.fake("ffmpeg");
        }
        ScopedEnv display("DISPLAY", ":987");
        ScopedEnv fail("FAKE_FFMPEG_STATUS", "1");
        ScopedEnv said("FAKE_FFMPEG_STDERR", c.stderr);
        auto parts = test::window_parts(*win);
        parts.record_btn.clicked();
        ASSERT_TRUE(parts.recording_proc) << c.what << ": " << win->status_text();
        const std::string path = *parts.recording_path;
        // Noticed without anyone pressing Stop.
        ASSERT_TRUE(pump_until([&] { return !parts.recording_proc.has_value(); }, 30s))
            << c.what << ": " << win->status_text();
        const std::string status = win->status_text();
        if (c.contains.empty()) {
            EXPECT_EQ(status, c.status) << c.what;
        } else {
            EXPECT_EQ(status.substr(0, c.status.size()), c.status) << c.what;
            EXPECT_NE(status.find(c.contains), std::string::npos) << c.what << ": " << status;
        }
        EXPECT_FALSE(parts.recording_path) << c.what;
        EXPECT_EQ(parts.record_btn.get_label(), "Record Screen") << c.what;
        EXPECT_FALSE(has_class(parts.record_btn, "recording-active")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": the placeholder is left";
    }
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

TEST_F(Capture, QuittingStopsARunningRecorder) {
    ToolDir tools;
    tools.fake("ffmpeg");
    ScopedEnv hang("FAKE_FFMPEG_SLEEP", "hang");
    test::window_parts(*win).record_btn.clicked();
    ASSERT_TRUE(test::window_parts(*win).recording_proc);
    const int pid = test::window_parts(*win).recording_proc->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
    win->stop_recording_on_exit();
    EXPECT_FALSE(test::window_parts(*win).recording_proc);
    EXPECT_NE(::kill(pid, 0), 0) << "the recorder outlived the program";
}

Args lines_of(const std::string& text) {
    Args lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A program's command line, as the kernel shows it.
Args command_line_of(int pid) {
    const std::string raw = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    Args args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

// The real slop, driven through the X server as a person drags an area. slop takes the corner
// from where the pointer is when it reads the press, and shows the area it will answer as the
// shape of its overlay, which is read back before the button is let go.
class SlopHand {
public:
    explicit SlopHand(ToolDir& tools) : tools_(tools) {}
    bool available() {
        return tools_.real("slop") && tools_.real("xdotool") && tools_.real("xwininfo");
    }

    // slop's overlay window, once it is up; empty before.
    std::string overlay() const {
        for (const auto& line : lines_of(run({"xwininfo", "-root", "-tree"}))) {
            if (line.find("(\"slop\" \"slop\")") != std::string::npos) {
                const std::string t = text::trim(line);
                return t.substr(0, t.find(' '));
            }
        }
        return {};
    }
    // The rectangle that the overlay shows, as "WxH+X+Y" with its one-pixel border.
    std::string shown(const std::string& window) const {
        const std::string key = "Window shape extents:";
        for (const auto& line : lines_of(run({"xwininfo", "-id", window, "-shape"}))) {
            if (const auto at = line.find(key); at != std::string::npos) {
                return text::trim(line.substr(at + key.size()));
            }
        }
        return {};
    }
    // Drags from (x, y) over w x h pixels once slop is up; false when slop did not show that
    // area (it read the press late), in which case it was cancelled with Escape.
    bool drag(int x, int y, int w, int h) {
        std::string window;
        if (!pump_until([&] { return !(window = overlay()).empty(); }, 30s)) {
            ADD_FAILURE() << "slop's overlay did not come up";
            return false;
        }
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
        // A hand that holds the button a moment before it moves: slop reads the press on its
        // next frame. A late read is seen below and the drag done again.
        test::pump_for(300ms);
        xdotool({"mousemove", std::to_string(x + w - 1), std::to_string(y + h - 1)});
        const std::string want = std::to_string(w + 2) + "x" + std::to_string(h + 2) + "+" +
                                 std::to_string(x - 1) + "+" + std::to_string(y - 1);
        if (!pump_until([&] { return shown(window) == want; }, 10s)) {
            std::cout << "slop shows " << shown(window) << ", not " << want << "; again\n";
            // Cancelled before the button goes up, which would answer the wrong area.
            escape([&] { return overlay().empty(); });
            xdotool({"mouseup", "1"});
            return false;
        }
        xdotool({"mouseup", "1"});
        return true;
    }
    // Escape, until `done`: slop takes the keyboard a moment after its overlay shows.
    bool escape(const std::function<bool()>& done) {
        if (!pump_until([&] { return !overlay().empty(); }, 30s)) {
            return false;
        }
        return pump_until(
            [&] {
                if (done()) {
                    return true;
                }
                xdotool({"key", "Escape"});
                return done();
            },
            30s);
    }

private:
    std::string run(const Args& argv) const {
        process::Options opt;
        opt.timeout = 10s;
        opt.capture_output = true;
        const auto r = process::run(argv, opt);
        return r.ok() ? r.output : std::string();
    }
    void xdotool(Args args) const {
        args.insert(args.begin(), "xdotool");
        process::Options opt;
        opt.timeout = 10s;
        opt.quiet = true;
        process::run(args, opt);
    }
    ToolDir& tools_;
};

// A quit while the real slop or scrot -s waits for the person's drag: the picker goes at once,
// no recorder starts, and nothing is uploaded or left of the capture (scrot's claimed name).
TEST_F(Capture, QuittingEndsAPickerThatWaits) {
    struct Case {
        std::string what;
        std::string picker;
        std::function<void(MainWindow&)> start;
        std::function<bool(MainWindow&)> ended; // the window has heard the capture's end
    };
    for (const auto& c : std::vector<Case>{
             {"an area to record", "slop",
              [](MainWindow& w) { test::window_parts(w).record_area_btn.clicked(); },
              [](MainWindow& w) {
                  return test::window_parts(w).record_area_btn.get_sensitive();
              }},
             {"an area screenshot", "scrot", [](MainWindow& w) { w.take_screenshot("area"); },
              [](MainWindow& w) {
                  return w.status_text() == "Screenshot cancelled";
              }},
         }) {
        SCOPED_TRACE(c.what);
        ToolDir tools;
        if (!tools.real(c.picker)) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << c.picker << " is not installed\n";
            continue;
        }
        tools.fake("ffmpeg");
        tools.fake("import");
        ScopedEnv x11("XDG_SESSION_TYPE", "x11");
        // A window of its own: the one before has quit.
        win = std::make_unique<MainWindow>(app->config(), app->history(), app->session());
        auto parts = test::window_parts(*win);
        win->show();
        c.start(*win);
        int pid = -1;
        ASSERT_TRUE(pump_until(
            [&] {
                const auto found = test::children_running(::getpid(), c.picker);
                pid = found.empty() ? -1 : found.front();
                return pid > 0;
            },
            30s));
        const Args argv = command_line_of(pid);
        win->stop_recording_on_exit();
        const bool ended = pump_until([&] { return !test::process_alive(pid); }, 10s);
        EXPECT_TRUE(ended) << c.picker << " is still up";
        if (!ended) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(pump_until([&] { return c.ended(*win); }, 30s)) << win->status_text();
        EXPECT_FALSE(parts.recording_proc);
        EXPECT_TRUE(parts.uploads_box.get_children().empty()) << "an upload started";
        EXPECT_TRUE(tools.calls().empty()) << "ffmpeg or import was started";
        if (c.picker == "scrot") {
            ASSERT_FALSE(argv.empty());
            const std::filesystem::path image = argv.back();
            for (const auto& name : test::names_in(image.parent_path())) {
                EXPECT_EQ(name.find(image.filename().string()), std::string::npos)
                    << name << " is left";
            }
        }
    }
    EXPECT_TRUE(history().empty());
}

// An image taken just before the quit, whose answer the main loop never delivers: the quit
// removes it.
TEST_F(Capture, QuittingRemovesAScreenshotNotYetReceived) {
    ToolDir tools;
    tools.fake("scrot");
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    ScopedEnv image("FAKE_SCROT_WRITE", "taken");
    win->take_screenshot("full");
    ASSERT_TRUE(pump_until([&] { return tools.calls().size() == 1; }, 30s));
    // Without the loop: the capture's answer waits in it, undelivered.
    ASSERT_TRUE(main_loop::wait_for_background_work(30s));
    const std::string path = tools.calls()[0].args.back();
    ASSERT_EQ(test::read_file(path), "taken");
    win->stop_recording_on_exit();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the screenshot is left";
    ASSERT_TRUE(wait_status("Screenshot cancelled"));
    EXPECT_TRUE(test::window_parts(*win).uploads_box.get_children().empty()) << "an upload started";
    EXPECT_TRUE(history().empty());
}

TEST_F(Capture, AreaRecordingWithRealFfmpegGrabsThePickedAreaAtAnEvenSize) {
    ToolDir tools;
    SlopHand hand(tools);
    if (!tools.real("ffmpeg") || !tools.real("ffprobe") || !hand.available()) {
        GTEST_SKIP() << "ffmpeg, slop, xdotool or xwininfo is not installed";
    }
    win->show();
    auto parts = test::window_parts(*win);
    bool dragged = false;
    for (int attempt = 0; attempt < 5 && !dragged; ++attempt) {
        parts.record_area_btn.clicked();
        EXPECT_EQ(win->status_text(), "Select the area to record...");
        EXPECT_FALSE(parts.record_btn.get_sensitive());
        EXPECT_FALSE(parts.record_area_btn.get_sensitive());
        dragged = hand.drag(10, 20, 161, 121);
        if (!dragged) {
            ASSERT_TRUE(wait_status("Recording cancelled"));
            ASSERT_FALSE(parts.recording_proc);
        }
    }
    ASSERT_TRUE(dragged);
    ASSERT_TRUE(pump_until([&] { return parts.recording_proc.has_value(); }, 30s))
        << win->status_text();
    EXPECT_EQ(win->status_text(), "Recording... click Stop to finish");
    EXPECT_EQ(parts.record_btn.get_label(), "Stop Recording");
    EXPECT_TRUE(parts.record_btn.get_sensitive());
    EXPECT_FALSE(parts.record_area_btn.get_sensitive()) << "one recording at a time";
    const Args argv = command_line_of(parts.recording_proc->pid());
    const auto size = std::find(argv.begin(), argv.end(), "-video_size");
    ASSERT_NE(size, argv.end()) << "the whole screen is grabbed";
    ASSERT_LT(size + 3, argv.end());
    EXPECT_EQ(*(size + 1), "160x120") << "even, for H.264";
    EXPECT_EQ(*(size + 2), "-i");
    EXPECT_EQ(*(size + 3), test::env_or_empty("DISPLAY") + "+10,20");
    // Frames written, as the recorder's progress line says.
    ASSERT_TRUE(pump_until(
        [&] {
            int frames = 0;
            return std::sscanf(parts.recorder_last_line.c_str(), "frame=%d", &frames) == 1 &&
                   frames >= 3;
        },
        60s))
        << parts.recorder_last_line;
    parts.record_btn.clicked();
    EXPECT_TRUE(parts.record_area_btn.get_sensitive());
    const std::string video = captured("recording_", ".mp4");
    ASSERT_FALSE(video.empty());
    process::Options opt;
    opt.timeout = 60s;
    opt.capture_output = true;
    const auto probe =
        process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height", "-of", "csv=p=0", uploaded_path(history()[0])},
                     opt);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(text::trim(probe.output), "160,120");
}

TEST_F(Capture, AreaRecordingCancelledOrWithoutItsToolsStartsNoRecorder) {
    struct Case {
        std::string what;
        Args fakes;     // stand-ins installed
        bool real_slop; // the installed slop, cancelled with Escape
        std::string slop_status;
        std::string status;
        Args called;
    };
    for (const auto& c : std::vector<Case>{
             {"slop cancelled", {"ffmpeg", "slop"}, false, "1", "Recording cancelled", {"slop"}},
             {"Escape in the real slop", {"ffmpeg"}, true, "", "Recording cancelled", {}},
             {"no slop", {"ffmpeg"}, false, "", "Recording failed - slop not found", {}},
             {"no ffmpeg", {"slop"}, false, "", "Recording failed - ffmpeg not found", {}},
             {"an answer that is no area",
              {"ffmpeg", "slop"},
              false,
              "0",
              "Recording failed: slop gave no area",
              {"slop"}},
             {"a line one pixel high",
              {"ffmpeg", "slop"},
              false,
              "0",
              "Recording failed: the area is too small",
              {"slop"}},
         }) {
        ToolDir tools;
        SlopHand hand(tools);
        if (c.real_slop && !hand.available()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": slop, xdotool or xwininfo is missing\n";
            continue;
        }
        for (const auto& f : c.fakes) {
            tools.fake(f);
        }
        ScopedEnv status("FAKE_SLOP_STATUS", c.slop_status);
        ScopedEnv said("FAKE_SLOP_STDOUT", c.what == "a line one pixel high"       ? "0 0 300 1"
                                           : c.what == "an answer that is no area" ? "?"
                                                                                   : "");
        auto parts = test::window_parts(*win);
        parts.record_area_btn.clicked();
        if (c.real_slop) {
            EXPECT_TRUE(hand.escape([&] { return parts.record_area_btn.get_sensitive(); }))
                << win->status_text();
        }
        EXPECT_TRUE(wait_status(c.status)) << c.what << ": " << win->status_text();
        EXPECT_FALSE(parts.recording_proc) << c.what;
        EXPECT_EQ(parts.record_btn.get_label(), "Record Screen") << c.what;
        EXPECT_TRUE(parts.record_btn.get_sensitive()) << c.what;
        EXPECT_TRUE(parts.record_area_btn.get_sensitive()) << c.what;
        EXPECT_EQ(tools.names_called(), c.called) << c.what;
    }
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

// The descriptors a process holds, each with what it points at.
std::map<int, std::string> open_fds(int pid) {
    std::map<int, std::string> fds;
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        fds[std::stoi(e.path().filename().string())] =
            std::filesystem::read_symlink(e.path(), ec).string();
    }
    return fds;
}

class WaylandRecording : public Capture {
protected:
    void SetUp() override {
        Capture::SetUp();
        if (test::env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) {
            GTEST_SKIP() << "no private session bus (dbus-daemon is not installed)";
        }
    }
    ScopedEnv wayland_{"XDG_SESSION_TYPE", "wayland"};
};

TEST_F(WaylandRecording, SharedScreenGoesToTheRecorderAsItsOnlyExtraDescriptor) {
    ScreencastPortal portal("", 0, 57);
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    tools.fake("gst-launch-1.0");
    ScopedEnv hang("FAKE_GST_LAUNCH_1_0_SLEEP", "hang");
    auto parts = test::window_parts(*win);
    parts.record_btn.clicked();
    // The desktop's dialog is open: no recording state yet, and no second request.
    EXPECT_EQ(win->status_text(), "Waiting for the desktop to share the screen...");
    EXPECT_FALSE(parts.record_btn.get_sensitive());
    EXPECT_EQ(parts.record_btn.get_label(), "Record Screen");
    EXPECT_FALSE(parts.recording_proc);
    ASSERT_TRUE(pump_until([&] { return parts.recording_proc.has_value(); }, 20s))
        << win->status_text();
    EXPECT_TRUE(parts.record_btn.get_sensitive());
    EXPECT_EQ(parts.record_btn.get_label(), "Stop Recording");
    EXPECT_TRUE(has_class(parts.record_btn, "recording-active"));
    EXPECT_EQ(win->status_text(), "Recording... click Stop to finish");

    const auto calls = portal.calls();
    ASSERT_EQ(portal.methods(),
              (Args{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
    const Json session = calls[1]["args"][0];
    EXPECT_EQ(session.get<std::string>().rfind("/org/freedesktop/portal/desktop/session/", 0), 0u)
        << session;
    const Json& sources = calls[1]["args"][1];
    EXPECT_EQ(sources["types"], 1);
    EXPECT_EQ(sources["multiple"], false);
    EXPECT_EQ(sources["cursor_mode"], 2) << "the pointer is drawn into the video";
    EXPECT_EQ(calls[2]["args"][0], session);
    EXPECT_EQ(calls[3]["args"][0], session);

    ASSERT_TRUE(test::pump_calls_until(tools, 1));
    const Args argv = tools.calls()[0].args;
    const std::string path = *parts.recording_path;
    for (const std::string a : {"-e", "pipewiresrc", "fd=3", "path=57", "mp4mux"}) {
        EXPECT_NE(std::find(argv.begin(), argv.end(), a), argv.end()) << a;
    }
    EXPECT_EQ(argv.back(), "location=\"" + path + "\"");
    // The stand-in's shell holds descriptors of its own until it has become sleep, and so
    // does the loader of sleep until sleep waits.
    const int pid = parts.recording_proc->pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(pump_until(
        [&] {
            return test::read_file(proc + "/comm") == "sleep\n" &&
                   test::read_file(proc + "/status").find("\nState:\tS") != std::string::npos;
        },
        10s));
    const auto fds = open_fds(pid);
    std::set<int> numbers;
    std::string described;
    for (const auto& [fd, target] : fds) {
        numbers.insert(fd);
        described += std::to_string(fd) + " -> " + target + "\n";
    }
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3})) << described;
    EXPECT_EQ(fds.count(3) ? fds.at(3) : "", portal.remote_link());

    // A recorder ended by the signal rather than by finishing its file: an error, no upload,
    // and the sharing ends with it.
    parts.record_btn.clicked();
    EXPECT_EQ(win->status_text(), "Recording failed - the recorder did not finish the video");
    EXPECT_EQ(parts.record_btn.get_label(), "Record Screen");
    EXPECT_FALSE(has_class(parts.record_btn, "recording-active"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(portal.methods().back(), "Close");
    EXPECT_EQ(portal.calls().back()["path"], session);
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

TEST_F(WaylandRecording, CancelErrorOrNoServiceSayGoesAndClosesTheSession) {
    struct Case {
        std::string fail_at;
        int response;
        bool screencast;    // a ScreenCast portal at all (else a Screenshot-only one)
        std::string status; // exact, or the start of it
        Args methods;       // what the portal was asked
    };
    const std::string no_service = "Recording failed: the desktop offers no screen sharing (";
    for (const auto& c : std::vector<Case>{
             {"start",
              1,
              true,
              "Recording cancelled",
              {"CreateSession", "SelectSources", "Start", "Close"}},
             {"select",
              2,
              true,
              "Recording failed: the desktop's screen sharing reported an error",
              {"CreateSession", "SelectSources", "Close"}},
             {"create", 1, true, "Recording cancelled", {"CreateSession"}},
             {"", 0, false, no_service, {}},
         }) {
        std::optional<ScreencastPortal> portal;
        std::optional<ScreenshotPortal> screenshot_only;
        if (c.screencast) {
            portal.emplace(c.fail_at, c.response);
            ASSERT_TRUE(portal->ready());
        } else {
            screenshot_only.emplace(0);
            ASSERT_TRUE(screenshot_only->ready());
        }
        ToolDir tools;
        tools.fake("gst-launch-1.0");
        auto parts = test::window_parts(*win);
        parts.record_btn.clicked();
        ASSERT_TRUE(pump_until([&] { return parts.record_btn.get_sensitive(); }, 20s)) << c.fail_at;
        EXPECT_EQ(win->status_text().substr(0, c.status.size()), c.status) << c.fail_at;
        if (portal) {
            // Closing is asked before the reply reaches the window; the script logs it then.
            pump_until([&] { return portal->methods().size() >= c.methods.size(); }, 5s);
            EXPECT_EQ(portal->methods(), c.methods) << c.fail_at;
        } else {
            EXPECT_TRUE(screenshot_only->calls().empty());
        }
        EXPECT_EQ(parts.record_btn.get_label(), "Record Screen");
        EXPECT_FALSE(parts.recording_proc);
        EXPECT_TRUE(tools.calls().empty()) << "a recorder was started";
    }
    // No portal on the bus at all.
    ToolDir tools;
    tools.fake("gst-launch-1.0");
    test::window_parts(*win).record_btn.clicked();
    ASSERT_TRUE(
        pump_until([&] { return test::window_parts(*win).record_btn.get_sensitive(); }, 30s));
    EXPECT_EQ(win->status_text().substr(0, no_service.size()), no_service);
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

// The area is picked first, then the desktop shares the monitor it lies on, placed at
// 1920,0 in the layout: the recorder scales the stream to the monitor's 1280x720 and cuts the
// even part of the area out of it.
TEST_F(WaylandRecording, AnAreaIsCutFromTheSharedMonitorInTheRecordersPipeline) {
    ScreencastPortal portal("", 0, 57, "1920,0,1280,720");
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    tools.fake("gst-launch-1.0");
    tools.fake("slurp");
    ScopedEnv picked("FAKE_SLURP_STDOUT", "1930,110 321x241\n");
    ScopedEnv hang("FAKE_GST_LAUNCH_1_0_SLEEP", "hang");
    auto parts = test::window_parts(*win);
    parts.record_area_btn.clicked();
    EXPECT_EQ(win->status_text(), "Select the area to record...");
    EXPECT_FALSE(parts.record_btn.get_sensitive());
    EXPECT_FALSE(parts.record_area_btn.get_sensitive());
    ASSERT_TRUE(pump_until([&] { return parts.recording_proc.has_value(); }, 20s))
        << win->status_text();
    EXPECT_TRUE(saw_status_starting("Waiting for the desktop to share the screen..."));
    EXPECT_EQ(win->status_text(), "Recording... click Stop to finish");
    EXPECT_EQ(parts.record_btn.get_label(), "Stop Recording");
    EXPECT_FALSE(parts.record_area_btn.get_sensitive());
    EXPECT_EQ(portal.methods(),
              (Args{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));

    ASSERT_TRUE(test::pump_calls_until(tools, 2));
    EXPECT_EQ(tools.names_called(), (Args{"slurp", "gst-launch-1.0"}));
    const Args argv = tools.calls()[1].args;
    const auto scale = std::find(argv.begin(), argv.end(), "videoscale");
    ASSERT_NE(scale, argv.end());
    const Args cut{"!",         "video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1",
                   "!",         "videocrop",
                   "left=10",   "top=110",
                   "right=950", "bottom=370"};
    ASSERT_LT(scale + 2 + cut.size(), argv.end());
    EXPECT_EQ(Args(scale + 2, scale + 2 + cut.size()), cut);
    EXPECT_LT(scale, std::find(argv.begin(), argv.end(), "x264enc"));

    parts.record_btn.clicked();
    EXPECT_FALSE(parts.recording_proc);
    EXPECT_TRUE(parts.record_area_btn.get_sensitive());
    EXPECT_EQ(portal.methods().back(), "Close");
}

TEST_F(WaylandRecording, AreaCancelledOffTheSharedScreenOrUnplacedStartsNoRecorder) {
    struct Case {
        std::string what;
        bool slurp;
        std::string slurp_status;
        std::string place; // where the portal says the shared monitor is
        std::string status;
        Args methods; // what the portal was asked
    };
    const Args shared{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote", "Close"};
    for (const auto& c : std::vector<Case>{
             {"slurp cancelled", true, "1", "0,0,1280,720", "Recording cancelled", {}},
             {"no slurp", false, "", "0,0,1280,720", "Recording failed - slurp not found", {}},
             {"off the shared monitor", true, "0", "1920,0,1280,720",
              "Recording failed: the area is not on the shared screen", shared},
             {"a monitor that the desktop does not place", true, "0", "",
              "Recording failed: the desktop did not say where the shared screen is", shared},
         }) {
        ScreencastPortal portal("", 0, 57, c.place);
        ASSERT_TRUE(portal.ready());
        ToolDir tools;
        tools.fake("gst-launch-1.0");
        if (c.slurp) {
            tools.fake("slurp");
        }
        ScopedEnv picked("FAKE_SLURP_STDOUT", "10,10 100x100");
        ScopedEnv status("FAKE_SLURP_STATUS", c.slurp_status);
        auto parts = test::window_parts(*win);
        parts.record_area_btn.clicked();
        ASSERT_TRUE(pump_until([&] { return parts.record_area_btn.get_sensitive(); }, 20s))
            << c.what;
        EXPECT_EQ(win->status_text(), c.status) << c.what;
        // The sharing is closed once the reply has gone; the script logs it then.
        pump_until([&] { return portal.methods().size() >= c.methods.size(); }, 5s);
        EXPECT_EQ(portal.methods(), c.methods) << c.what;
        EXPECT_FALSE(parts.recording_proc) << c.what;
        EXPECT_TRUE(parts.record_btn.get_sensitive()) << c.what;
        EXPECT_EQ(parts.record_btn.get_label(), "Record Screen") << c.what;
        EXPECT_EQ(tools.names_called(), c.slurp ? Args{"slurp"} : Args{}) << c.what;
    }
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

TEST_F(WaylandRecording, WithoutTheRecorderThePortalIsNotAsked) {
    ScreencastPortal portal;
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    test::window_parts(*win).record_btn.clicked();
    EXPECT_EQ(win->status_text(), "Recording failed - gst-launch-1.0 not found");
    EXPECT_TRUE(test::window_parts(*win).record_btn.get_sensitive());
    test::pump_for(200ms);
    EXPECT_TRUE(portal.calls().empty());
}

} // namespace
} // namespace morvak
