// The desktop portal as the last capture method of a Wayland session, against a scripted portal
// on this process's private session bus.

#include "desktop/capture.h"
#include "support/fake_tools.h"
#include "support/scripted_services.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScreenshotPortal;
using test::TempDir;
using test::ToolDir;
using Args = std::vector<std::string>;

class PortalCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) {
            GTEST_SKIP() << "no private session bus (dbus-daemon is not installed)";
        }
        test::write_file(image_, "\x89PNG portal image");
    }
    ScopedEnv wayland_{"XDG_SESSION_TYPE", "wayland"};
    TempDir out_;
    TempDir source_;
    std::filesystem::path image_ = source_ / "shot.png";
};

TEST_F(PortalCapture, ImageIsMovedToTheScreenshotNameAndPickersOnlyForWindowAndArea) {
    for (const auto& [mode, interactive] : std::vector<std::pair<std::string, bool>>{
             {"full", false}, {"window", true}, {"area", true}}) {
        ScreenshotPortal portal(0, image_.string());
        ASSERT_TRUE(portal.ready());
        ToolDir tools; // no capture program installed
        auto result = capture_screenshot(mode, 0, out_.path().string(), "png");
        ASSERT_TRUE(result.path) << mode << ": " << result.error;
        EXPECT_TRUE(result.error.empty());
        EXPECT_EQ(std::filesystem::path(*result.path).parent_path(), out_.path());
        const std::string name = std::filesystem::path(*result.path).filename().string();
        EXPECT_EQ(name.rfind("screenshot_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".png");
        EXPECT_EQ(test::read_file(*result.path), "\x89PNG portal image");
        // Moved, not copied: nothing is left in the person's pictures folder.
        EXPECT_TRUE(std::filesystem::is_empty(portal.pictures()));
        const auto calls = portal.calls();
        ASSERT_EQ(calls.size(), 1u) << mode;
        EXPECT_EQ(calls[0]["parent"], "");
        EXPECT_EQ(calls[0]["options"]["interactive"], interactive) << mode;
        const std::string token = calls[0]["options"]["handle_token"];
        EXPECT_FALSE(token.empty());
        EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos)
            << token;
    }
}

TEST_F(PortalCapture, CancelErrorAndAnOldPortalsOwnHandlePath) {
    struct Case {
        int response;
        bool own_path;
        bool saved;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {1, false, false, ""},
             {2, false, false, "the desktop's screenshot service reported an error"},
             {0, true, true, ""},
         }) {
        TempDir out;
        ScreenshotPortal portal(c.response, image_.string(), c.own_path);
        ASSERT_TRUE(portal.ready());
        ToolDir tools;
        auto result = capture_screenshot("area", 0, out.path().string(), "jpg");
        EXPECT_EQ(result.path.has_value(), c.saved) << c.response;
        EXPECT_EQ(result.error, c.error) << c.response;
        if (!c.saved) {
            EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "a claim or file was left";
        } else {
            EXPECT_EQ(result.path->substr(result.path->size() - 4), ".jpg");
        }
        EXPECT_EQ(portal.calls().size(), 1u);
    }
}

TEST_F(PortalCapture, X11ProgramsAreNotRunInAWaylandSessionTheyWouldSeeOnlyXWayland) {
    ScreenshotPortal portal(0, image_.string());
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    tools.fake("scrot");
    tools.fake("import");
    tools.fake("gnome-screenshot");
    ScopedEnv black("FAKE_SCROT_WRITE", "black XWayland root");
    ScopedEnv black2("FAKE_IMPORT_WRITE", "black XWayland root");
    ScopedEnv gnome_fails("FAKE_GNOME_SCREENSHOT_STATUS", "1");
    auto result = capture_screenshot("full", 0, out_.path().string(), "png");
    ASSERT_TRUE(result.path);
    EXPECT_EQ(test::read_file(*result.path), "\x89PNG portal image");
    EXPECT_EQ(tools.names_called(), Args{"gnome-screenshot"});
    EXPECT_EQ(portal.calls().size(), 1u);
}

TEST_F(PortalCapture, WaylandDisplayWithoutASessionTypeCountsAsWayland) {
    ScopedEnv no_type("XDG_SESSION_TYPE", std::nullopt);
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-9");
    ScreenshotPortal portal(0, image_.string());
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    tools.fake("scrot");
    ScopedEnv black("FAKE_SCROT_WRITE", "black");
    auto result = capture_screenshot("full", 0, out_.path().string(), "png");
    ASSERT_TRUE(result.path);
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(portal.calls().size(), 1u);
}

TEST_F(PortalCapture, X11SessionNeverAsksThePortal) {
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-9"); // a nested compositor's, say
    ScreenshotPortal portal(0, image_.string());
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    auto result = capture_screenshot("full", 0, out_.path().string(), "png");
    EXPECT_FALSE(result.path);
    EXPECT_TRUE(result.error.empty());
    EXPECT_TRUE(portal.calls().empty());
}

TEST_F(PortalCapture, NoPortalOnTheBusIsLikeNoProgramInstalled) {
    ToolDir tools;
    const auto start = std::chrono::steady_clock::now();
    auto result = capture_screenshot("full", 0, out_.path().string(), "png", "", 5s);
    EXPECT_FALSE(result.path);
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

} // namespace
} // namespace morvak
