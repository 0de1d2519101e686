#include "gui/main_window_access.h"
#include "gui/window_fixture.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "support/fake_tools.h"
#include "support/scripted_services.h"

#include <csignal>
#include <sys/types.h>

namespace morvak {
namespace {

using namespace std::chrono_literals;
using test::pump_until;
using test::ScopedEnv;
using test::ScreenshotPortal;
using test::ToolDir;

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
    test::write_file(source / "shot.png", "portal image");
    win->show();
    {
        ScreenshotPortal portal(0, (source / "shot.png").string());
        ASSERT_TRUE(portal.ready());
        ToolDir tools;
        tools.fake("scrot");
        ScopedEnv black("FAKE_SCROT_WRITE", "black XWayland root");
        test::window_parts(*win).area_btn.clicked();
        EXPECT_EQ(captured("screenshot_", ".png"), "portal image");
        EXPECT_TRUE(saw_status_starting("Screenshot saved: screenshot_"));
        EXPECT_TRUE(tools.calls().empty());
    }
    for (const auto& [response, status] : std::vector<std::pair<int, std::string>>{
             {1, "Screenshot capture failed or cancelled"},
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

TEST_F(Capture, StoppingARecorderThatAlreadyEndedUploadsNothing) {
    ToolDir tools;
    tools.fake("ffmpeg");
    ScopedEnv fail("FAKE_FFMPEG_STATUS", "1"); // as without an X display to grab
    test::window_parts(*win).record_btn.clicked();
    ASSERT_TRUE(test::window_parts(*win).recording_proc);
    const std::string path = *test::window_parts(*win).recording_path;
    ASSERT_TRUE(
        pump_until([&] { return !test::window_parts(*win).recording_proc->running(); }, 10s));
    test::window_parts(*win).record_btn.clicked();
    EXPECT_EQ(win->status_text(), "Recording stopped");
    EXPECT_EQ(test::window_parts(*win).record_btn.get_label(), "Record Screen");
    EXPECT_FALSE(std::filesystem::exists(path)) << "the empty placeholder is left behind";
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

} // namespace
} // namespace morvak
