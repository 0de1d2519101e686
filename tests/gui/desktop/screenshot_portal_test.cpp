// The desktop portal as the last capture method of a Wayland session, against a scripted portal
// on this process's private session bus.

#include "desktop/capture.h"
#include "support/fake_tools.h"
#include "support/scripted_services.h"
#include "support/test_support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace morvak {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScreenshotPortal;
using test::TempDir;
using test::ToolDir;
using Args = std::vector<std::string>;

// A real PNG of `width` x `height`, as the desktop writes it.
void write_png(const std::filesystem::path& path, int width, int height) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // The colour is packed as red, green, blue and alpha bytes; the alpha byte has no effect on an
    // image without an alpha channel.
    gdk_pixbuf_fill(image, 0x204080ff);
    ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
}

// Percent-encodes the absolute path, and copies the result so that GLib's string can be freed
// here.
std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
}

// Puts each test in a Wayland session, with a sample image kept outside the output directory so
// that a listing of out_ shows just what the capture wrote.
class PortalCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) {
            GTEST_SKIP() << "no private session bus (dbus-daemon is not installed)";
        }
        write_png(image_, 4, 3);
        // Kept as raw bytes, so tests can tell an exact copy from an image that was encoded again.
        png_ = test::read_file(image_);
    }
    ScopedEnv wayland_{"XDG_SESSION_TYPE", "wayland"};
    TempDir out_;
    TempDir source_;
    // Built from source_, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path image_ = source_ / "shot.png";
    std::string png_;
};

TEST_F(PortalCapture, ImageIsCopiedToTheScreenshotNameAndPickersOnlyForWindowAndArea) {
    // The flag is the portal's "interactive" option: a full capture needs no choice from the user,
    // while a window or an area has to be picked in the desktop's own dialog.
    for (const auto& [mode, interactive] : std::vector<std::pair<std::string, bool>>{
             {"full", false}, {"window", true}, {"area", true}}) {
        // Response 0 is the portal protocol's code for success; 1 means the user cancelled and 2
        // that the request ended in some other way.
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
        EXPECT_EQ(test::read_file(*result.path), png_);
        // Copied: the desktop's file stays where the desktop put it.
        const auto kept = test::names_in(portal.pictures());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(test::read_file(portal.pictures() / kept[0]), png_);
        const auto calls = portal.calls();
        ASSERT_EQ(calls.size(), 1u) << mode;
        EXPECT_EQ(calls[0]["parent"], "");
        EXPECT_EQ(calls[0]["options"]["interactive"], interactive) << mode;
        const std::string token = calls[0]["options"]["handle_token"];
        EXPECT_FALSE(token.empty());
        // The token becomes the last element of a D-Bus object path, where only ASCII letters,
        // digits and underscores are allowed. A dash or dot in it would make the path invalid.
        EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos)
            << token;
    }
}

// Cancelling is the user's own decision, so response 1 yields neither a path nor an error text,
// while response 2 has to give a reason. The last case has the portal answer on a handle path of
// its own choosing, and the capture must still receive that answer.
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
            // The output name may be reserved before the portal answers, so a capture without an
            // image has to remove that reservation as well.
            EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "a claim or file was left";
        } else {
            // The desktop's PNG becomes the JPEG the name promises.
            EXPECT_EQ(result.path->substr(result.path->size() - 4), ".jpg");
            // A JPEG file starts with the bytes FF D8 FF, so this proves a conversion and not just
            // a changed extension.
            EXPECT_EQ(test::read_file(*result.path).substr(0, 3), "\xFF\xD8\xFF");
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
    // Had either X11 program been run, this text would have become the screenshot and the
    // comparison with png_ would fail.
    ScopedEnv black("FAKE_SCROT_WRITE", "black XWayland root");
    ScopedEnv black2("FAKE_IMPORT_WRITE", "black XWayland root");
    // gnome-screenshot does work on Wayland, so it is tried before the portal. Its failure is what
    // moves the capture on to the portal.
    ScopedEnv gnome_fails("FAKE_GNOME_SCREENSHOT_STATUS", "1");
    auto result = capture_screenshot("full", 0, out_.path().string(), "png");
    ASSERT_TRUE(result.path);
    EXPECT_EQ(test::read_file(*result.path), png_);
    EXPECT_EQ(tools.names_called(), Args{"gnome-screenshot"});
    EXPECT_EQ(portal.calls().size(), 1u);
}

TEST_F(PortalCapture, WaylandDisplayWithoutASessionTypeCountsAsWayland) {
    // With the fixture's session type removed, WAYLAND_DISPLAY is the only sign of a Wayland
    // session. The faked scrot must still not be run.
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

// An answer naming anything but a fresh image file: nothing of the person's is moved, changed or
// taken, and the capture fails with the reason.
TEST_F(PortalCapture, AnAnswerNamingThePersonsOwnThingsTakesNothing) {
    TempDir home;
    // Everything the portal could wrongly name is built once, and its content is remembered. The
    // checks after the loop then cover the effects of all cases together.
    const auto document = home / "Documents" / "report.odt";
    std::filesystem::create_directories(document.parent_path());
    test::write_file(document, "the person's report");
    const auto album = home / "Pictures" / "Holiday";
    std::filesystem::create_directories(album);
    write_png(album / "beach.png", 2, 2);
    const std::string beach = test::read_file(album / "beach.png");
    // A link in the pictures folder to a private image elsewhere.
    const auto secret = home / "private" / "id-card.png";
    std::filesystem::create_directories(secret.parent_path());
    write_png(secret, 3, 3);
    const std::string id_card = test::read_file(secret);
    const auto link = home / "Pictures" / "Screenshot.png";
    std::filesystem::create_symlink(secret, link);
    const auto fifo = home / "Pictures" / "pipe.png";
    // Opening a fifo for reading blocks until a writer comes, so the capture has to look at the
    // file's type before it opens it. A device such as /dev/zero would never reach an end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string no_image = "the desktop's answer names no image file";
    struct Case {
        std::string what, uri, error;
    };
    // The document is a regular file and is refused for its content. The folder, link, fifo and
    // device are refused for their type, and the web address because it names no local path.
    for (const auto& c : std::vector<Case>{
             {"a document", file_uri(document), "the desktop's answer is not a PNG or JPEG image"},
             {"a folder", file_uri(album), no_image},
             {"a symbolic link", file_uri(link), no_image},
             {"a fifo", file_uri(fifo), no_image},
             {"a device", "file:///dev/zero", no_image},
             {"no local file", "https://127.0.0.1/shot.png",
              "the desktop's answer names no local file"},
         }) {
        TempDir out;
        auto portal = ScreenshotPortal::answering(c.uri);
        ASSERT_TRUE(portal->ready());
        ToolDir tools;
        auto result = capture_screenshot("full", 0, out.path().string(), "png");
        EXPECT_FALSE(result.path) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(out.path())) << c.what;
        EXPECT_EQ(portal->calls().size(), 1u) << c.what;
    }
    // A portal screenshot is normally a file the capture may take over, so these checks make sure
    // that a refused answer led to no move, deletion or rewrite.
    EXPECT_EQ(test::read_file(document), "the person's report");
    EXPECT_EQ(test::names_in(album), std::vector<std::string>{"beach.png"});
    EXPECT_EQ(test::read_file(album / "beach.png"), beach);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::read_file(secret), id_card);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(PortalCapture, X11SessionNeverAsksThePortal) {
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    // An explicit session type outweighs WAYLAND_DISPLAY, the reverse of the test in which the
    // type is missing.
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-9"); // a nested compositor's, say
    ScreenshotPortal portal(0, image_.string());
    ASSERT_TRUE(portal.ready());
    ToolDir tools;
    auto result = capture_screenshot("full", 0, out_.path().string(), "png");
    EXPECT_FALSE(result.path);
    // Neither a path nor an error is the result for "no capture method available", as opposed to a
    // method that was tried and failed.
    EXPECT_TRUE(result.error.empty());
    EXPECT_TRUE(portal.calls().empty());
}

TEST_F(PortalCapture, NoPortalOnTheBusIsLikeNoProgramInstalled) {
    ToolDir tools;
    const auto start = std::chrono::steady_clock::now();
    auto result = capture_screenshot("full", 0, out_.path().string(), "png", "", 5s);
    EXPECT_FALSE(result.path);
    EXPECT_TRUE(result.error.empty()) << result.error;
    // The limit passed to the capture is also 5 s, so finishing sooner shows that the missing
    // service was noticed and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

} // namespace
} // namespace morvak
