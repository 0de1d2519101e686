#include "desktop/capture.h"
#include "platform/json_file.h"
#include "platform/process.h"
#include "platform/temp_names.h"
#include "support/fake_tools.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using test::ToolDir;
using Args = std::vector<std::string>;

std::string stamp_now() {
    return fs::compact_timestamp(std::time(nullptr));
}

// A capture's file name is screenshot_{stamp}.{fmt}, with the stamp of the call's start.
void expect_screenshot_name(const std::string& path, const TempDir& dir, const std::string& fmt,
                            const std::string& stamp_before) {
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
    EXPECT_EQ(name.rfind("screenshot_", 0), 0u) << name;
    const std::string stamp = name.substr(11, 15);
    EXPECT_GE(stamp, stamp_before);
    EXPECT_LE(stamp, stamp_now());
    EXPECT_EQ(name.substr(26), "." + fmt) << name;
}

// scrot and import run only outside a Wayland session, and the portal is never asked there: the
// tests that use them do not depend on the desktop they are run from.
struct X11Session {
    ScopedEnv type{"XDG_SESSION_TYPE", "x11"};
};

TEST(CaptureScreenshot, EachProgramGetsTheArgumentsOfItsMode) {
    struct Case {
        const char* program;
        const char* mode;
        Args before_path, after_path;
        const char* session; // grim runs only under Wayland, scrot and import only under X11
    };
    const std::vector<Case> cases = {
        {"gnome-screenshot", "full", {"-f"}, {}, "wayland"},
        {"gnome-screenshot", "window", {"-f"}, {"-w"}, "wayland"},
        {"gnome-screenshot", "area", {"-f"}, {"-a"}, "x11"},
        {"scrot", "full", {}, {}, "x11"},
        {"scrot", "window", {"-u"}, {}, "x11"},
        {"scrot", "area", {"-s"}, {}, "x11"},
        {"grim", "full", {}, {}, "wayland"},
        {"grim", "area", {}, {}, "wayland"}, // no slurp installed: the whole screen
        {"import", "full", {"-window", "root"}, {}, "x11"},
        {"import", "window", {}, {}, "x11"},
        {"import", "area", {}, {}, "x11"},
    };
    for (const auto& c : cases) {
        ScopedEnv session("XDG_SESSION_TYPE", c.session);
        TempDir out;
        ToolDir tools;
        tools.fake(c.program);
        const std::string env = std::string("FAKE_") +
                                (std::string(c.program) == "gnome-screenshot" ? "GNOME_SCREENSHOT"
                                 : std::string(c.program) == "scrot"          ? "SCROT"
                                 : std::string(c.program) == "grim"           ? "GRIM"
                                                                              : "IMPORT") +
                                "_WRITE";
        ScopedEnv write(env, "image");
        auto path = capture_screenshot(c.mode, 0, out.path().string(), "png").path;
        ASSERT_TRUE(path) << c.program << " " << c.mode;
        Args want = c.before_path;
        want.push_back(*path);
        want.insert(want.end(), c.after_path.begin(), c.after_path.end());
        const auto calls = tools.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, c.program);
        EXPECT_EQ(calls[0].args, want) << c.program << " " << c.mode;
        EXPECT_EQ(test::read_file(*path), "image");
    }
}

TEST(CaptureScreenshot, FirstSuccessfulProgramWinsAndNamesFollowTheFormat) {
    X11Session x11;
    TempDir out;
    ToolDir tools;
    tools.fake("gnome-screenshot");
    tools.fake("scrot");
    tools.fake("import");
    ScopedEnv w1("FAKE_GNOME_SCREENSHOT_WRITE", "gnome");
    ScopedEnv w2("FAKE_SCROT_WRITE", "scrot");
    const std::string before = stamp_now();
    auto path = capture_screenshot("full", 0, out.path().string(), "jpg").path;
    ASSERT_TRUE(path);
    expect_screenshot_name(*path, out, "jpg", before);
    EXPECT_EQ(tools.names_called(), Args{"gnome-screenshot"});
    EXPECT_EQ(test::read_file(*path), "gnome");
}

TEST(CaptureScreenshot, FailuresHandOverToTheNextProgram) {
    TempDir out;
    ToolDir tools;
    tools.fake("gnome-screenshot");
    tools.fake("scrot");
    tools.fake("grim");
    tools.fake("import");
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    // gnome-screenshot: success without a file; scrot: a file but a failing status; grim:
    // installed but this is not Wayland; import: works.
    ScopedEnv w2("FAKE_SCROT_WRITE", "partial");
    ScopedEnv s2("FAKE_SCROT_STATUS", "1");
    ScopedEnv w3("FAKE_GRIM_WRITE", "grim");
    ScopedEnv w4("FAKE_IMPORT_WRITE", "import");
    auto path = capture_screenshot("full", 0, out.path().string(), "png").path;
    ASSERT_TRUE(path);
    EXPECT_EQ(tools.names_called(), (Args{"gnome-screenshot", "scrot", "import"}));
    EXPECT_EQ(test::read_file(*path), "import");
}

TEST(CaptureScreenshot, WaylandSessionRunsNoX11OnlyProgram) {
    // Through XWayland they would hand back a black or partial image as a success.
    ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    TempDir out;
    ToolDir tools;
    tools.fake("scrot");
    tools.fake("import");
    tools.fake("grim");
    ScopedEnv w1("FAKE_SCROT_WRITE", "black");
    ScopedEnv w2("FAKE_IMPORT_WRITE", "black");
    ScopedEnv w3("FAKE_GRIM_WRITE", "grim");
    ScopedEnv s3("FAKE_GRIM_STATUS", "1");
    auto result = capture_screenshot("full", 0, out.path().string(), "png");
    EXPECT_FALSE(result.path);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(tools.names_called(), Args{"grim"});
}

TEST(CaptureScreenshot, SessionTypeDecidesAndWaylandDisplayOnlyWhenItNamesNeither) {
    struct Case {
        std::optional<std::string> type, display;
        bool wayland;
    };
    for (const auto& c : std::vector<Case>{{"wayland", std::nullopt, true},
                                           {"wayland", "wayland-0", true},
                                           {"x11", "wayland-0", false},
                                           {"x11", std::nullopt, false},
                                           {"tty", "wayland-1", true},
                                           {std::nullopt, "wayland-1", true},
                                           {std::nullopt, "", false},
                                           {"", std::nullopt, false}}) {
        ScopedEnv type("XDG_SESSION_TYPE", c.type);
        ScopedEnv display("WAYLAND_DISPLAY", c.display);
        EXPECT_EQ(is_wayland_session(), c.wayland)
            << c.type.value_or("(unset)") << " / " << c.display.value_or("(unset)");
    }
}

TEST(CaptureScreenshot, HangingProgramIsKilledAtTheTimeOutAndTheNextTried) {
    X11Session x11;
    TempDir out;
    ToolDir tools;
    tools.fake("gnome-screenshot");
    tools.fake("scrot");
    ScopedEnv hang("FAKE_GNOME_SCREENSHOT_SLEEP", "hang");
    ScopedEnv w("FAKE_SCROT_WRITE", "scrot");
    const auto start = std::chrono::steady_clock::now();
    auto path = capture_screenshot("full", 0, out.path().string(), "png", "", 2s).path;
    ASSERT_TRUE(path);
    EXPECT_EQ(tools.names_called(), (Args{"gnome-screenshot", "scrot"}));
    EXPECT_EQ(test::read_file(*path), "scrot");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the hung program was waited for";
}

// No session bus: the desktop portal, asked last in a Wayland session, is not there.
struct WaylandWithoutPortal {
    ScopedEnv type{"XDG_SESSION_TYPE", "wayland"};
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnv no_runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST(CaptureScreenshot, WaylandAreaUsesSlurpsSelectionAndACancelEndsTheCapture) {
    WaylandWithoutPortal wayland;
    ScopedEnv w("FAKE_GRIM_WRITE", "grim");
    {
        TempDir out;
        ToolDir tools;
        tools.fake("grim");
        tools.fake("slurp");
        ScopedEnv geometry("FAKE_SLURP_STDOUT", "  10,20 300x400 \n");
        auto path = capture_screenshot("area", 0, out.path().string(), "png").path;
        ASSERT_TRUE(path);
        const auto calls = tools.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].name, "slurp");
        EXPECT_TRUE(calls[0].args.empty());
        EXPECT_EQ(calls[1].args, (Args{"-g", "10,20 300x400", *path}));
    }
    // Escape in slurp, or its time-out: no image at all, rather than the whole screen.
    for (const auto& [status, sleep] :
         std::vector<std::pair<std::string, std::string>>{{"1", ""}, {"0", "hang"}}) {
        TempDir out;
        ToolDir tools;
        tools.fake("grim");
        tools.fake("slurp");
        ScopedEnv cancelled("FAKE_SLURP_STATUS", status);
        ScopedEnv slow("FAKE_SLURP_SLEEP", sleep);
        ScopedEnv said("FAKE_SLURP_STDOUT", "selection cancelled");
        auto result = capture_screenshot("area", 0, out.path().string(), "png", "", 2s);
        EXPECT_FALSE(result.path) << status << sleep;
        EXPECT_TRUE(result.cancelled) << status << sleep;
        EXPECT_EQ(tools.names_called(), Args{"slurp"}) << status << sleep;
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
}

TEST(CaptureScreenshot, WaylandWindowIsPickedAmongSwaysVisibleWindows) {
    WaylandWithoutPortal wayland;
    // An output with a workspace holding a tiled window, a hidden tab and a floating window.
    const std::string tree = R"({"type":"root","rect":{"x":0,"y":0,"width":1920,"height":1080},
      "nodes":[{"type":"output","rect":{"x":0,"y":0,"width":1920,"height":1080},
        "nodes":[{"type":"workspace","visible":true,"rect":{"x":0,"y":0,"width":1920,"height":1080},
          "nodes":[{"type":"con","pid":11,"visible":true,
                    "rect":{"x":0,"y":30,"width":960,"height":1050}},
                   {"type":"con","layout":"tabbed","rect":{"x":960,"y":30,"width":960,"height":1050},
                    "nodes":[{"type":"con","pid":12,"visible":false,
                              "rect":{"x":960,"y":60,"width":960,"height":1020}},
                             {"type":"con","pid":13,"visible":true,
                              "rect":{"x":960,"y":60,"width":960,"height":1020}}]}],
          "floating_nodes":[{"type":"floating_con","pid":14,"visible":true,
                             "rect":{"x":100,"y":200,"width":320,"height":240}}]}]}]})";
    ScopedEnv listed("FAKE_SWAYMSG_STDOUT", tree);
    ScopedEnv reads("FAKE_SLURP_READ_STDIN", "1");
    ScopedEnv w("FAKE_GRIM_WRITE", "window");
    {
        TempDir out;
        ToolDir tools;
        tools.fake("grim");
        tools.fake("slurp");
        tools.fake("swaymsg");
        ScopedEnv chosen("FAKE_SLURP_STDOUT", "100,200 320x240\n");
        auto result = capture_screenshot("window", 0, out.path().string(), "png");
        ASSERT_TRUE(result.path) << result.error;
        const auto calls = tools.calls();
        ASSERT_EQ(tools.names_called(), (Args{"swaymsg", "slurp", "grim"}));
        EXPECT_EQ(calls[0].args, (Args{"-r", "-t", "get_tree"}));
        // Only the windows one can see, and only those: slurp lets no other rectangle be taken.
        EXPECT_EQ(calls[1].args, Args{"-r"});
        EXPECT_EQ(calls[1].input, "0,30 960x1050\n960,60 960x1020\n100,200 320x240\n");
        EXPECT_EQ(calls[2].args, (Args{"-g", "100,200 320x240", *result.path}));
        EXPECT_EQ(test::read_file(*result.path), "window");
    }
    {
        TempDir out;
        ToolDir tools;
        tools.fake("grim");
        tools.fake("slurp");
        tools.fake("swaymsg");
        ScopedEnv cancelled("FAKE_SLURP_STATUS", "1");
        auto result = capture_screenshot("window", 0, out.path().string(), "png");
        EXPECT_FALSE(result.path);
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(tools.names_called(), (Args{"swaymsg", "slurp"}));
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
}

TEST(CaptureScreenshot, WaylandWindowWithoutAWindowListNeverTakesTheScreen) {
    WaylandWithoutPortal wayland;
    ScopedEnv w("FAKE_GRIM_WRITE", "the whole screen");
    struct Case {
        std::string what;
        Args fakes;
        std::string swaymsg_status;
    };
    for (const auto& c : std::vector<Case>{
             {"not sway", {"grim", "slurp"}, "0"},
             {"sway's list refused", {"grim", "slurp", "swaymsg"}, "1"},
             {"no slurp", {"grim", "swaymsg"}, "0"},
         }) {
        TempDir out;
        ToolDir tools;
        for (const auto& f : c.fakes) {
            tools.fake(f);
        }
        ScopedEnv listed("FAKE_SWAYMSG_STDOUT", R"({"nodes":[{"pid":3,"visible":true,
            "rect":{"x":0,"y":0,"width":10,"height":10}}]})");
        ScopedEnv refused("FAKE_SWAYMSG_STATUS", c.swaymsg_status);
        auto result = capture_screenshot("window", 0, out.path().string(), "png");
        EXPECT_FALSE(result.path) << c.what;
        EXPECT_FALSE(result.cancelled) << c.what;
        EXPECT_EQ(result.error, WINDOW_CAPTURE_UNAVAILABLE) << c.what;
        for (const auto& call : tools.calls()) {
            EXPECT_NE(call.name, "grim") << c.what;
            EXPECT_NE(call.name, "slurp") << c.what;
        }
        EXPECT_TRUE(std::filesystem::is_empty(out.path())) << c.what;
    }
}

// A person who closes an X11 picker without choosing has cancelled: the next program would only
// ask again, or take what they did not choose.
TEST(CaptureScreenshot, X11PickerClosedWithoutAChoiceIsACancel) {
    X11Session x11;
    struct Case {
        std::string mode;
        Args fakes;
        std::string failing; // the picker that exits with status 1 (Escape), if one does
        Args called;
    };
    for (const auto& c : std::vector<Case>{
             {"area", {"gnome-screenshot", "scrot", "import"}, "", {"gnome-screenshot"}},
             {"area", {"scrot", "import"}, "FAKE_SCROT_STATUS", {"scrot"}},
             {"window", {"import"}, "FAKE_IMPORT_STATUS", {"import"}},
         }) {
        TempDir out;
        ToolDir tools;
        for (const auto& f : c.fakes) {
            tools.fake(f);
        }
        // What a program asked after the cancel would take.
        std::optional<ScopedEnv> next;
        if (c.fakes.back() != c.called.back()) {
            next.emplace("FAKE_IMPORT_WRITE", "what the next click hit");
        }
        std::optional<ScopedEnv> failing;
        if (!c.failing.empty()) {
            failing.emplace(c.failing, "1");
        }
        auto result = capture_screenshot(c.mode, 0, out.path().string(), "png");
        EXPECT_FALSE(result.path) << c.mode << " " << c.fakes[0];
        EXPECT_TRUE(result.cancelled) << c.mode << " " << c.fakes[0];
        EXPECT_EQ(tools.names_called(), c.called) << c.mode << " " << c.fakes[0];
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
}

TEST(CaptureScreenshot, NothingInstalledOrNothingWorkingGivesAbsent) {
    X11Session x11;
    TempDir out;
    {
        ToolDir tools;
        EXPECT_FALSE(capture_screenshot("full", 0, out.path().string(), "png").path);
    }
    {
        ToolDir tools;
        tools.fake("gnome-screenshot");
        tools.fake("scrot");
        ScopedEnv s("FAKE_GNOME_SCREENSHOT_STATUS", "1");
        EXPECT_FALSE(capture_screenshot("window", 0, out.path().string(), "png").path);
        EXPECT_EQ(tools.names_called(), (Args{"gnome-screenshot", "scrot"}));
    }
    // No claim markers or empty files stay behind.
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(CaptureScreenshot, CapturesInOneSecondGetNamesOfTheirOwn) {
    X11Session x11;
    TempDir out;
    ToolDir tools;
    tools.fake("scrot");
    ScopedEnv w("FAKE_SCROT_WRITE", "shot");
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto p = capture_screenshot("full", 0, out.path().string(), "png").path;
        ASSERT_TRUE(p);
        paths.push_back(*p);
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    EXPECT_NE(paths[0], paths[2]);
    for (const auto& p : paths) {
        EXPECT_EQ(test::read_file(p), "shot");
    }
}

TEST(ScreenshotTimer, FullAndAreaWaitForTheWindowWindowDoesNot) {
    struct Case {
        const char* mode;
        int delay;
        int ms;
    };
    for (const auto& c : std::vector<Case>{{"full", 0, 500},
                                           {"area", 0, 500},
                                           {"window", 0, 100},
                                           {"full", 3, 3500},
                                           {"area", 3, 3500},
                                           {"window", 3, 3000},
                                           {"window", 1, 1000}}) {
        EXPECT_EQ(screenshot_timer_ms(c.mode, c.delay), c.ms) << c.mode << " " << c.delay;
    }
}

TEST(CaptureScreenRecording, ArgumentVectorForDisplayAndDuration) {
    const Args head = {"ffmpeg", "-y",   "-f",      "x11grab", "-framerate", "30",   "-i",
                       ":5",     "-c:v", "libx264", "-preset", "ultrafast",  "-crf", "23"};
    Args plain = head;
    plain.push_back("/t/r.mp4");
    Args limited = head;
    limited.insert(limited.end(), {"-t", "10", "/t/r.mp4"});
    EXPECT_EQ(recording_argv(":5", "/t/r.mp4", std::nullopt), plain);
    EXPECT_EQ(recording_argv(":5", "/t/r.mp4", 0), plain);
    EXPECT_EQ(recording_argv(":5", "/t/r.mp4", 10), limited);
}

TEST(CaptureScreenRecording, StartsTheRecorderOnTheDisplayOrColonZero) {
    for (const std::optional<std::string>& display :
         {std::optional<std::string>(":7"), std::optional<std::string>()}) {
        TempDir out;
        ToolDir tools;
        tools.fake("ffmpeg");
        ScopedEnv d("DISPLAY", display);
        ScopedEnv hang("FAKE_FFMPEG_SLEEP", "hang");
        const std::string before = stamp_now();
        auto rec = capture_screen_recording(out.path().string(), 10);
        ASSERT_TRUE(rec.process);
        ASSERT_TRUE(rec.path);
        ASSERT_TRUE(test::pump_calls_until(tools, 1));
        Args want = recording_argv(display.value_or(":0"), *rec.path, 10);
        want.erase(want.begin()); // the stand-in records the arguments after its name
        EXPECT_EQ(tools.calls()[0].args, want);
        const std::string name = std::filesystem::path(*rec.path).filename().string();
        EXPECT_EQ(name.rfind("recording_", 0), 0u);
        EXPECT_GE(name.substr(10, 15), before);
        EXPECT_EQ(name.substr(25), ".mp4");
        EXPECT_TRUE(rec.process->running());
        rec.process->stop(2s);
        EXPECT_FALSE(rec.process->running());
    }
}

TEST(CaptureScreenRecording, WithoutFfmpegNothingStartsAndNothingIsLeft) {
    TempDir out;
    ToolDir tools;
    auto rec = capture_screen_recording(out.path().string());
    EXPECT_FALSE(rec.process);
    EXPECT_FALSE(rec.path);
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(CaptureArea, ThePickersFormsAreReadAndAnythingElseRefused) {
    const std::vector<std::pair<std::string, std::optional<ScreenArea>>> cases = {
        {"10 20 161 121", ScreenArea{10, 20, 161, 121}},     // slop, as asked
        {"  0 0 640 480\n", ScreenArea{0, 0, 640, 480}},     // blanks around it
        {"10,20 300x400", ScreenArea{10, 20, 300, 400}},     // slurp
        {"-1920,-5 100x50", ScreenArea{-1920, -5, 100, 50}}, // an output left of the first
        {"", std::nullopt},
        {"10 20 0 121", std::nullopt},     // nothing to record
        {"10,20 -3x4", std::nullopt},      // a negative size
        {"10 20 161", std::nullopt},       // short
        {"10 20 161 121 7", std::nullopt}, // trailing
        {"10,20 300x400 junk", std::nullopt},
        {"10 20,161 121", std::nullopt}, // the forms mixed
        {"161x121+10+20", std::nullopt}, // slop's default, which is not asked for
        {"99999999999 0 10 10", std::nullopt},
        {"a b c d", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(parse_area(text), want) << "\"" << text << "\"";
    }
}

TEST(CaptureArea, SizesAreMadeEvenAndCutToTheSharedMonitor) {
    EXPECT_EQ(even_area({10, 20, 161, 121}), (ScreenArea{10, 20, 160, 120}));
    EXPECT_EQ(even_area({0, 0, 2, 2}), (ScreenArea{0, 0, 2, 2}));
    EXPECT_EQ(even_area({0, 0, 1, 300}), std::nullopt);
    EXPECT_EQ(even_area({0, 0, 300, 1}), std::nullopt);

    const ScreenArea monitor{1920, 0, 1280, 720}; // the second of two, in the layout
    struct Case {
        const char* what;
        ScreenArea area;
        std::optional<StreamCrop> want;
    };
    for (const auto& c : std::vector<Case>{
             {"inside", {2000, 100, 321, 241}, StreamCrop{1280, 720, {80, 100, 320, 240}}},
             {"the whole monitor", monitor, StreamCrop{1280, 720, {0, 0, 1280, 720}}},
             {"across its left edge", {1900, 10, 120, 50}, StreamCrop{1280, 720, {0, 10, 100, 50}}},
             {"past its bottom right",
              {3100, 700, 200, 200},
              StreamCrop{1280, 720, {1180, 700, 100, 20}}},
             {"on the other monitor", {100, 100, 300, 300}, std::nullopt},
             {"touching it only", {1900, 0, 20, 100}, std::nullopt},
             {"one pixel on it", {1919, 0, 2, 100}, std::nullopt},
             {"below it", {2000, 720, 100, 100}, std::nullopt},
             {"far enough to overflow", {2147483000, 0, 2147483000, 100}, std::nullopt},
         }) {
        EXPECT_EQ(crop_on_monitor(c.area, monitor), c.want) << c.what;
    }
    EXPECT_EQ(crop_on_monitor({0, 0, 10, 10}, {0, 0, 0, 0}), std::nullopt) << "no monitor size";
}

TEST(CaptureScreenRecording, AnAreaIsGrabbedAtItsCornerAndItsEvenSize) {
    EXPECT_EQ(
        recording_argv(":5", "/t/r.mp4", std::nullopt, ScreenArea{10, 20, 160, 120}),
        (Args{"ffmpeg", "-y", "-f", "x11grab", "-framerate", "30", "-video_size", "160x120", "-i",
              ":5+10,20", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "/t/r.mp4"}));
    TempDir out;
    ToolDir tools;
    tools.fake("ffmpeg");
    ScopedEnv d("DISPLAY", ":7.0");
    ScopedEnv hang("FAKE_FFMPEG_SLEEP", "hang");
    auto rec =
        capture_screen_recording(out.path().string(), std::nullopt, ScreenArea{3, 4, 161, 121});
    ASSERT_TRUE(rec.process);
    ASSERT_TRUE(test::pump_calls_until(tools, 1));
    const Args args = tools.calls()[0].args;
    const auto size = std::find(args.begin(), args.end(), "-video_size");
    ASSERT_NE(size, args.end());
    ASSERT_LT(size + 3, args.end());
    EXPECT_EQ(*(size + 1), "160x120");
    EXPECT_EQ(*(size + 2), "-i") << "the size is an option of the input that follows";
    EXPECT_EQ(*(size + 3), ":7.0+3,4");
    rec.process->stop(2s);
}

TEST(PickScreenArea, ThePickerOfTheSessionGivesTheAreaOrACancel) {
    struct Case {
        const char* what;
        const char* session;
        const char* program;
        std::string stdout_text;
        std::string status;
        std::string sleep;
        std::optional<ScreenArea> area;
        bool cancelled;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"slop's pick", "x11", "slop", "10 20 161 121", "0", "", ScreenArea{10, 20, 161, 121},
              false, ""},
             {"slurp's pick", "wayland", "slurp", "5,6 70x80\n", "0", "", ScreenArea{5, 6, 70, 80},
              false, ""},
             {"Escape in slop", "x11", "slop", "", "1", "", std::nullopt, true, ""},
             {"slurp cancelled", "wayland", "slurp", "selection cancelled", "1", "", std::nullopt,
              true, ""},
             {"no pick in time", "x11", "slop", "", "0", "hang", std::nullopt, true, ""},
             {"an answer that is no area", "x11", "slop", "what?", "0", "", std::nullopt, false,
              "slop gave no area"},
         }) {
        ToolDir tools;
        tools.fake(c.program);
        ScopedEnv session("XDG_SESSION_TYPE", c.session);
        const std::string key =
            std::string("FAKE_") + (c.program == std::string("slop") ? "SLOP" : "SLURP");
        ScopedEnv out(key + "_STDOUT", c.stdout_text);
        ScopedEnv status(key + "_STATUS", c.status);
        ScopedEnv sleep(key + "_SLEEP", c.sleep);
        const AreaPick pick = pick_screen_area(2s);
        EXPECT_EQ(pick.area, c.area) << c.what;
        EXPECT_EQ(pick.cancelled, c.cancelled) << c.what;
        EXPECT_EQ(pick.error, c.error) << c.what;
        ASSERT_EQ(tools.calls().size(), 1u) << c.what;
        if (c.program == std::string("slop")) {
            EXPECT_EQ(tools.calls()[0].args, (Args{"-f", "%x %y %w %h"})) << c.what;
        } else {
            EXPECT_TRUE(tools.calls()[0].args.empty()) << c.what;
        }
    }
    // Only the session's own picker counts.
    ToolDir tools;
    tools.fake("slurp");
    ScopedEnv session("XDG_SESSION_TYPE", "x11");
    const AreaPick pick = pick_screen_area(2s);
    EXPECT_FALSE(pick.area);
    EXPECT_FALSE(pick.cancelled);
    EXPECT_EQ(pick.error, "slop not found");
    EXPECT_TRUE(tools.calls().empty());
}

// A monitor shown at twice its layout size: the stream is brought to the layout's size and cut
// to the area, whatever the stream's own pixels.
TEST(RecordScreencast, AnAreaIsScaledToTheLayoutAndCutFromTheStream) {
    for (const char* tool : {"gst-launch-1.0", "gst-inspect-1.0", "ffprobe"}) {
        if (!process::find_program(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps test installs it)";
        }
    }
    process::Options opt;
    opt.timeout = 60s;
    opt.quiet = true;
    for (const char* element : {"videotestsrc", "videoscale", "videocrop", "x264enc", "mp4mux"}) {
        if (!process::run({"gst-inspect-1.0", element}, opt).ok()) {
            GTEST_SKIP() << "the GStreamer element " << element << " is not installed";
        }
    }
    TempDir out;
    const std::string path = (out / "area.mp4").string();
    const StreamCrop crop{320, 240, {10, 20, 160, 120}};
    Args argv = screencast_recording_argv(7, path, crop);
    for (const std::string a :
         {"videoscale", "videocrop", "left=10", "top=20", "right=150", "bottom=100"}) {
        EXPECT_NE(std::find(argv.begin(), argv.end(), a), argv.end()) << a;
    }
    const auto after_source = std::find(argv.begin(), argv.end(), "!");
    ASSERT_NE(after_source, argv.end());
    argv.erase(argv.begin() + 2, after_source);
    argv.insert(argv.begin() + 2, {"videotestsrc", "num-buffers=15", "!",
                                   "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1"});
    ASSERT_TRUE(process::run(argv, opt).ok());
    opt.quiet = false;
    opt.capture_output = true;
    const auto probe =
        process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height", "-of", "json", path},
                     opt);
    ASSERT_TRUE(probe.ok()) << probe.output;
    const Json info = Json::parse(probe.output);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["width"], 160);
    EXPECT_EQ(info["streams"][0]["height"], 120);
}

// The shared screen's recorder with a test pattern in place of the PipeWire stream: the encoding
// half of its pipeline, and the quoting of the file's path in gst-launch's pipeline text.
TEST(RecordScreencast, PipelineWritesAPlayableH264Mp4AtAPathWithQuotesAndBlanks) {
    for (const char* tool : {"gst-launch-1.0", "gst-inspect-1.0", "ffprobe"}) {
        if (!process::find_program(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps test installs it)";
        }
    }
    process::Options opt;
    opt.timeout = 60s;
    opt.quiet = true;
    for (const char* element : {"videotestsrc", "x264enc", "mp4mux"}) {
        if (!process::run({"gst-inspect-1.0", element}, opt).ok()) {
            GTEST_SKIP() << "the GStreamer element " << element << " is not installed";
        }
    }
    TempDir out;
    const std::string path = (out / "rec \"1\" \\ a!b.mp4").string();
    Args argv = screencast_recording_argv(7, path);
    ASSERT_EQ(argv[2], "pipewiresrc");
    const auto after_source = std::find(argv.begin(), argv.end(), "!");
    ASSERT_NE(after_source, argv.end());
    // A screen's usual 4:4:4 format at a size that is no multiple of 16.
    argv.erase(argv.begin() + 2, after_source);
    argv.insert(argv.begin() + 2, {"videotestsrc", "num-buffers=45", "!",
                                   "video/x-raw,format=BGRx,width=322,height=242,framerate=30/1"});
    ASSERT_TRUE(process::run(argv, opt).ok());
    ASSERT_TRUE(std::filesystem::exists(path)) << "written elsewhere";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()),
                            std::filesystem::directory_iterator()),
              1);
    opt.quiet = false;
    opt.capture_output = true;
    const auto probe =
        process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,pix_fmt:format=duration", "-of", "json", path},
                     opt);
    ASSERT_TRUE(probe.ok()) << probe.output;
    const Json info = Json::parse(probe.output);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["pix_fmt"], "yuv420p") << "players want 4:2:0";
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.5, 0.2);
}

} // namespace
} // namespace morvak
