#include "app/morvak_app.h"
#include "platform/process.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <thread>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

const std::string ID = MorvakApp::APPLICATION_ID;

std::string output_of(const std::vector<std::string>& argv) {
    process::Options opt;
    opt.capture_output = true;
    opt.quiet = true;
    opt.timeout = 20s;
    return process::run(argv, opt).output;
}

using Pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

Pixbuf load_png(const std::filesystem::path& path) {
    return Pixbuf(gdk_pixbuf_new_from_file(path.c_str(), nullptr), g_object_unref);
}

// The icons of a _NET_WM_ICON property: width, height, then that many ARGB pixels, repeated.
struct WindowIcon {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint32_t> argb;
};

std::vector<WindowIcon> window_icons(const std::string& window) {
    const std::string text = output_of(
        {"xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+", "_NET_WM_ICON"});
    std::vector<std::uint32_t> values;
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        return {};
    }
    std::istringstream in(text.substr(eq + 1));
    std::string item;
    while (std::getline(in, item, ',')) {
        values.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    }
    std::vector<WindowIcon> icons;
    for (size_t i = 0; i + 2 <= values.size();) {
        WindowIcon icon{values[i], values[i + 1], {}};
        const size_t n = size_t(icon.width) * icon.height;
        if (i + 2 + n > values.size()) {
            break;
        }
        icon.argb.assign(values.begin() + i + 2, values.begin() + i + 2 + n);
        icons.push_back(std::move(icon));
        i += 2 + n;
    }
    return icons;
}

// The largest difference of one channel between the window's icon and the PNG, over all pixels
// (colour counted only where a pixel is not fully transparent).
int largest_difference(const WindowIcon& icon, const Pixbuf& png) {
    int worst = 0;
    const int channels = gdk_pixbuf_get_n_channels(png.get());
    for (unsigned y = 0; y < icon.height; ++y) {
        const guint8* row =
            gdk_pixbuf_read_pixels(png.get()) + y * gdk_pixbuf_get_rowstride(png.get());
        for (unsigned x = 0; x < icon.width; ++x) {
            const guint8* p = row + x * channels;
            const std::uint32_t v = icon.argb[y * icon.width + x];
            const int a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
            const int png_a = channels == 4 ? p[3] : 255;
            worst = std::max(worst, std::abs(a - png_a));
            if (a > 0 && png_a > 0) {
                worst =
                    std::max({worst, std::abs(r - p[0]), std::abs(g - p[1]), std::abs(b - p[2])});
            }
        }
    }
    return worst;
}

} // namespace

// Installed under one prefix and then moved, as a package's files are: the program finds its icon
// through the icon theme by name, and its window names the desktop entry.
TEST(InstalledApp, MovedInstallShowsItsOwnIconAndNamesItsEntry) {
    MORVAK_REQUIRE_DISPLAY();
    for (const char* tool : {"xprop", "xdotool", "cmake"}) {
        if (!process::find_program(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    TempDir tmp;
    process::Options quiet;
    quiet.quiet = true;
    quiet.timeout = 120s;
    ASSERT_TRUE(
        process::run(
            {"cmake", "--install", MORVAK_BUILD_DIR, "--prefix", (tmp / "staged").string()}, quiet)
            .ok());
    std::filesystem::rename(tmp / "staged", tmp / "moved");
    const auto prefix = tmp / "moved";
    const auto share = prefix / "share";

    EXPECT_TRUE(std::filesystem::is_regular_file(share / "applications" / (ID + ".desktop")));
    EXPECT_TRUE(std::filesystem::is_regular_file(share / "metainfo" / (ID + ".metainfo.xml")));
    EXPECT_TRUE(std::filesystem::is_regular_file(share / "man" / "man1" / "morvak.1"));
    EXPECT_TRUE(std::filesystem::is_regular_file(share / "icons" / "hicolor" / "scalable" / "apps" /
                                                 (ID + ".svg")));
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        const auto png = share / "icons" / "hicolor" / dim / "apps" / (ID + ".png");
        SCOPED_TRACE(png.string());
        ASSERT_TRUE(std::filesystem::is_regular_file(png));
        const Pixbuf pixbuf = load_png(png);
        ASSERT_TRUE(pixbuf);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), size);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), size);
    }
    const std::string entry = read_file(share / "applications" / (ID + ".desktop"));
    EXPECT_NE(entry.find("\nStartupWMClass=" + ID + "\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=" + ID + "\n"), std::string::npos);

    TempDir home;
    std::filesystem::create_directories(home / ".config" / "morvak");
    write_file(home.path() / ".config" / "morvak" / "config.json",
               R"({"general": {"start_minimized": false, "notification": false}})");
    const auto env = environment_for_child(
        {"HOME", "XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME"},
        {"HOME=" + home.path().string(), "XDG_DATA_DIRS=" + share.string() + ":/usr/share"});
    auto app = process::Child::start({(prefix / "bin" / "morvak").string()}, true, env);

    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        window = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Morvak$"});
        window = window.substr(0, window.find('\n'));
        if (window.empty()) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_FALSE(window.empty()) << "the installed program shows no window";

    EXPECT_NE(output_of({"xprop", "-id", window, "WM_CLASS"}).find("\"" + ID + "\""),
              std::string::npos);

    const auto icons = window_icons(window);
    ASSERT_FALSE(icons.empty()) << "the window has no icon";
    int compared = 0;
    for (const auto& icon : icons) {
        if (icon.width != icon.height || icon.argb.empty()) {
            continue;
        }
        const std::string dim = std::to_string(icon.width) + "x" + std::to_string(icon.width);
        const auto png = share / "icons" / "hicolor" / dim / "apps" / (ID + ".png");
        if (!std::filesystem::exists(png)) {
            continue;
        }
        SCOPED_TRACE(dim);
        const Pixbuf expected = load_png(png);
        ASSERT_TRUE(expected);
        ASSERT_EQ(gdk_pixbuf_get_width(expected.get()), int(icon.width));
        EXPECT_LE(largest_difference(icon, expected), 2)
            << "the window's icon is not the program's own";
        ++compared;
    }
    EXPECT_GT(compared, 0) << "no icon of the window has a size the theme holds";
    app.stop(3s);
}
