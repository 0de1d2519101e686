/*
 * Drives the tray's menu, upload chooser and drop target through real GTK widgets, after plain
 * checks of the size and label formatting. The `Tray` fixture builds stores in a temporary home,
 * then a session on them, then a tray on top, and runs each of its tests as a status icon and as
 * an application indicator. Tests find menu items by label and activate them; application actions
 * come back as lines in `calls`, session actions as entries in `reports`. Fake command-line tools
 * record what would reach the clipboard, notifications or mail. Dialogs are answered by a
 * `DialogWatch` while `pump_until` turns the main loop, so a watch has to exist before the dialog
 * opens.
 */
#include "gui/dialog_watch.h"
#include "session/server_session.h"
#include "store/config.h"
#include "store/history.h"
#include "store/passwords.h"
#include "support/fake_tools.h"
#include "support/gui_support.h"
#include "support/test_support.h"
#include "ui/capture_controller.h"
#include "ui/drop_target.h"
#include "ui/tray_icon.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace morvak {

namespace test {

// The tray's upload path and its open upload chooser.
struct TrayIconAccess {
    // Reaches the common path of drops and chosen files directly, so the split between one and
    // several files can be tested without a drag or a dialog.
    static void upload_paths(TrayIcon& tray, const std::vector<std::string>& paths) {
        tray.upload_paths(paths);
    }
    // Null while no chooser is open, which is how the tests see that the tray has taken an answer
    // and let go of the dialog.
    static Gtk::FileChooserDialog* chooser(const TrayIcon& tray) { return tray.chooser_.dialog(); }
};

} // namespace test

namespace {

using namespace std::chrono_literals;
using test::DialogWatch;
using test::pump_for;
using test::pump_until;
using test::SeenDialog;
using test::TempDir;
using test::ToolDir;
using test::TrayIconAccess;
using Strings = std::vector<std::string>;

// One code point but three bytes in UTF-8; the truncation limit counts it as one.
const std::string ELLIPSIS = "\u2026";
const std::string DASH = "  \u2014  ";

// A string counts only if it is a whole number, spaces around it allowed, so "1.5" is unknown
// while the number 1023.99 is accepted. Negative sizes become zero. The unit is picked before
// rounding: one byte less than a megabyte is still below 1024 KB, and only its printing rounds it
// to "1024.0 KB". TB is the last unit, so larger values just grow in digits, even those beyond 64
// bits.
TEST(TrayFormatSize, EdgeCases) {
    // The 64-bit type carries the products: TB is 2^40 and the largest case, TB * KB * 10, is
    // above 2^53, both too large for 32 bits.
    const std::uint64_t KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), "unknown"},
        {Json("abc"), "unknown"},
        {Json("12abc"), "unknown"},
        {Json("1.5"), "unknown"},
        {Json(""), "unknown"},
        {Json(true), "unknown"},
        {Json::array({1}), "unknown"},
        {Json("2048"), "2.0 KB"},
        {Json(" 17 "), "17 B"},
        {Json("-5"), "0 B"},
        {Json(-1), "0 B"},
        {Json(-0.5), "0 B"},
        {Json(0), "0 B"},
        {Json(1023), "1023 B"},
        {Json(1023.99), "1023 B"}, // cut toward zero, not rounded up into KB
        {Json(1024), "1.0 KB"},
        {Json(1280), "1.2 KB"}, // 1.25 exactly: the tie goes to the even digit
        {Json(1536), "1.5 KB"},
        {Json(MB - 1), "1024.0 KB"},
        {Json(MB), "1.0 MB"},
        {Json(GB - 1), "1024.0 MB"},
        {Json(GB), "1.0 GB"},
        {Json(TB - 1), "1024.0 GB"},
        {Json(TB), "1.0 TB"},
        {Json(TB * KB), "1024.0 TB"},
        {Json(std::to_string(TB * KB * 10)), "10240.0 TB"},
        {Json("99999999999999999999999"), "90949470177.3 TB"},
    };
    for (const auto& [size, expected] : cases) {
        // The failing value is printed as JSON, which keeps the string "2048" apart from the
        // number 2048.
        EXPECT_EQ(format_size(size), expected) << size.dump();
    }
    // File entries carry their size as an optional integer, which takes this overload; an absent
    // value reads like JSON null.
    EXPECT_EQ(format_size(std::optional<std::uint64_t>()), "unknown");
    EXPECT_EQ(format_size(std::optional<std::uint64_t>(1024)), "1.0 KB");
}

TEST(TrayTruncate, CountsCodePoints) {
    // In UTF-8 these 30 code points are 2 + 28 + 3 = 33 bytes, so a limit counted in bytes would
    // wrongly cut the text.
    const std::string thirty = "\u00e9" + std::string(28, 'a') + "\u5199"; // 30 code points
    // The limit includes the ellipsis: 31 code points at limit 30 keep the first 29 and add it,
    // and at limit 1 nothing but the ellipsis is left. Text exactly at the limit stays whole.
    const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
        {"", 30, ""},
        {"short", 30, "short"},
        {thirty, 30, thirty},
        {thirty + "z", 30, "\u00e9" + std::string(28, 'a') + ELLIPSIS},
        {"\u5199\u771f\u5199\u771f", 3, "\u5199\u771f" + ELLIPSIS},
        {"abcd", 4, "abcd"},
        {"abcde", 1, ELLIPSIS},
    };
    for (const auto& [text, max_len, expected] : cases) {
        EXPECT_EQ(truncate_label(text, max_len), expected) << text << " / " << max_len;
    }
    // Without a second argument the limit is 30, the one the file labels use.
    EXPECT_EQ(truncate_label(std::string(31, 'x')), std::string(29, 'x') + ELLIPSIS);
}

// A menu as the user reads it: one line per item, "---" for a separator.
Strings labels(Gtk::Menu* menu) {
    Strings out;
    for (Gtk::Widget* w : menu->get_children()) {
        // A separator is itself a kind of menu item in GTK, so it has to be tested for first or it
        // would be listed as an ordinary entry.
        if (dynamic_cast<Gtk::SeparatorMenuItem*>(w)) {
            out.push_back("---");
        } else if (auto* item = dynamic_cast<Gtk::MenuItem*>(w)) {
            out.push_back(item->get_label());
        }
    }
    return out;
}

// The index counts separators too. Past the end the result is null.
Gtk::MenuItem* item_at(Gtk::Menu* menu, size_t index) {
    auto children = menu->get_children();
    return index < children.size() ? dynamic_cast<Gtk::MenuItem*>(children[index]) : nullptr;
}

// Returns the first match in menu order and does not look into submenus. Null means no such entry,
// which the tests also use to check that a choice is not offered.
Gtk::MenuItem* find_item(Gtk::Menu* menu, const std::string& label) {
    for (Gtk::Widget* w : menu->get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(w);
        if (item && !dynamic_cast<Gtk::SeparatorMenuItem*>(w) && item->get_label() == label) {
            return item;
        }
    }
    return nullptr;
}

// The ten lines below the file entries, beginning with the separator that divides the two. Only
// the drop target's switch changes its text, so the caller passes it in; a caller that just needs
// the count may pass an empty one.
Strings fixed_entries(const std::string& switch_label) {
    return {"---",
            "Upload File" + ELLIPSIS,
            "Take Screenshot",
            "Upload Clipboard",
            "---",
            switch_label,
            "Preferences" + ELLIPSIS,
            "Show Main Window",
            "---",
            "Quit"};
}

// Name, remote name and key differ on purpose, so a test can tell which one was used: for "o.txt"
// the menu shows "o.txt", the server name is "r-o.txt", and passwords are stored under
// "up/r-o.txt". The link ends in the display name.
RemoteFileEntry entry(const std::string& name, std::optional<std::uint64_t> size = 10,
                      bool is_protected = false) {
    RemoteFileEntry e;
    e.filename = "r-" + name;
    e.display = name;
    e.key = "up/r-" + name;
    e.url = "https://s.example/" + name;
    e.size = size;
    e.is_protected = is_protected;
    return e;
}

// The menu the indicator was last given, read through the library's own getter.
GtkMenu* indicator_menu(GObject* indicator) {
    using GetMenu = GtkMenu* (*)(GObject*);
    for (const auto& name : TrayIcon::INDICATOR_LIBRARIES) {
        // RTLD_NOLOAD gives a handle only to a library that is already in the process, so this
        // finds the one the tray loaded and brings in no second one. Closing the handle drops just
        // the reference taken here; the library stays loaded and the function pointer stays valid.
        if (void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            auto get = reinterpret_cast<GetMenu>(::dlsym(lib, "app_indicator_get_menu"));
            ::dlclose(lib);
            if (get) {
                return get(indicator);
            }
        }
    }
    // This failure does not end the test; the null returned makes the caller's comparison with a
    // real menu fail as well.
    ADD_FAILURE() << "no loaded indicator library has app_indicator_get_menu";
    return nullptr;
}

// The parameter is true for the indicator and false for the status icon. A test whose steps differ
// between the two asks `indicator_wanted()`.
class Tray : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        const auto paths = Paths::from_home(home.path());
        config = std::make_unique<Config>(paths);
        history = std::make_unique<UploadHistory>(paths);
        passwords = std::make_unique<PasswordStore>(paths);
        session = std::make_unique<ServerSession>(*config, *passwords);
        // Connected before the tray exists, so no report caused by a menu item can be missed.
        session->signal_report().connect([this](const ActionReport& r) { reports.push_back(r); });
        tray = make_tray(callbacks());
        // The tray falls back to a status icon when no indicator library loads. Going on would
        // test that presentation twice under the wrong name, so the indicator run is skipped
        // instead.
        if (indicator_wanted() && !tray->is_indicator()) {
            GTEST_SKIP() << "no application indicator library can be loaded here";
        }
    }
    void TearDown() override {
        // The pointer may already be null, when the set-up was skipped early or the test ended the
        // tray itself; resetting it then does nothing.
        tray.reset();
        // The file chooser (through dconf) opens the shared session-bus connection, which by
        // default raises SIGTERM in this process when the test bus is stopped at exit.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            // GLib hands out one shared connection per process, so the setting also reaches the
            // one the chooser uses. The call returns a reference of our own, given back right
            // after; with no bus there is nothing to set.
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }

    bool indicator_wanted() const { return GetParam(); }

    std::unique_ptr<TrayIcon> make_tray(TrayActions actions) {
        // A library name that cannot be loaded forces the status icon even on a machine where an
        // indicator library is installed.
        const Strings libraries =
            indicator_wanted() ? TrayIcon::INDICATOR_LIBRARIES : Strings{"libmorvak-no-such.so.1"};
        return std::make_unique<TrayIcon>(*config, *history, *session, std::move(actions),
                                          libraries);
    }

    // Every action records its name and argument.
    TrayActions callbacks() {
        // The two recording callbacks stay unset here, and the menu then has no "Stop Recording"
        // entry; the recording test fills them in on its own copy.
        TrayActions cb;
        cb.upload_file = [this](const std::string& p) {
            calls.push_back("upload_file " + p);
        };
        cb.upload_files = [this](const Strings& ps) {
            // The paths are joined by single spaces without quoting, so "/a" and "/b b" read as
            // "upload_files /a /b b".
            std::string line = "upload_files";
            for (const auto& p : ps) {
                line += " " + p;
            }
            calls.push_back(line);
        };
        cb.show_preferences = [this] {
            calls.push_back("show_preferences");
        };
        cb.show_window = [this] {
            calls.push_back("show_window");
        };
        cb.take_screenshot = [this](const std::string& m) {
            calls.push_back("screenshot " + m);
        };
        cb.upload_clipboard = [this] {
            calls.push_back("upload_clipboard");
        };
        cb.quit = [this] {
            calls.push_back("quit");
        };
        return cb;
    }

    // Counts from the top of the menu: with files listed, index 0 is the first file. With none,
    // the "No files" line, a separator and "Upload File" come first, so index 3 is "Take
    // Screenshot". Null if there is no such item or it has no submenu.
    Gtk::Menu* submenu_of(size_t index) {
        auto* item = item_at(tray->menu(), index);
        return item ? item->get_submenu() : nullptr;
    }

    // Members are destroyed from the bottom up, so the session goes before the stores it was
    // given, and the home directory goes last. `calls` and `reports` would go before the tray that
    // writes to them, which is why TearDown ends the tray first.
    TempDir home;
    std::unique_ptr<Config> config;
    std::unique_ptr<UploadHistory> history;
    std::unique_ptr<PasswordStore> passwords;
    std::unique_ptr<ServerSession> session;
    std::unique_ptr<TrayIcon> tray;
    Strings calls;
    std::vector<ActionReport> reports; // what the session said, in order
};

// The suffix lets a test filter pick one presentation by name instead of by parameter number.
INSTANTIATE_TEST_SUITE_P(BothPresentations, Tray, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Indicator" : "StatusIcon"; });

TEST_P(Tray, EmptyListShowsOneInsensitiveLineAboveTheFixedEntries) {
    // No list at all and an empty list have to read the same. The error text passed along appears
    // nowhere in the menu, as the comparison of the whole menu shows.
    for (const auto& files : {std::optional<std::vector<RemoteFileEntry>>(),
                              std::optional<std::vector<RemoteFileEntry>>({})}) {
        tray->set_files(files, std::string("Could not list"));
        Strings expected = {"No files on the server"};
        for (const auto& s : fixed_entries("Show Drop Target")) {
            expected.push_back(s);
        }
        EXPECT_EQ(labels(tray->menu()), expected);
        EXPECT_FALSE(item_at(tray->menu(), 0)->get_sensitive());
        EXPECT_EQ(labels(submenu_of(3)), (Strings{"Full Screen", "Window", "Area"}));
        // Index 2 is "Upload File", which stays usable although nothing could be listed.
        EXPECT_TRUE(item_at(tray->menu(), 2)->get_sensitive());
    }
}

TEST_P(Tray, ShowsTheFirstTwentyFilesInOrderWithTheirLabels) {
    std::vector<RemoteFileEntry> files;
    for (int i = 0; i < 25; ++i) {
        // Sizes run from 0 B for the first file through 1.0 KB for the second, so each label is
        // distinct in its size as well as its name.
        files.push_back(entry("file" + std::to_string(i) + ".txt", 1024 * i));
    }
    tray->set_files(files, std::nullopt);
    const Strings menu = labels(tray->menu());
    // Twenty files and ten fixed lines make 30. The check is fatal because the lines below index
    // into the list. The tray still keeps all 25 files; only the menu is cut.
    ASSERT_EQ(menu.size(), 20u + fixed_entries("").size());
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(menu[i],
                  "file" + std::to_string(i) + ".txt" + DASH + format_size(Json(1024 * i)));
    }
    EXPECT_EQ(menu[20], "---");
    EXPECT_EQ(tray->files().size(), 25u);

    // Names: the display name, else the remote name, else "unknown"; cut to 30 code points.
    const std::string thirty = std::string(27, 'n') + "\u00e9\u5199\u771f";
    // Without a display name the label falls back to the remote name, and with neither to the word
    // "unknown".
    RemoteFileEntry remote_only = entry("x", std::nullopt);
    remote_only.display.clear();
    RemoteFileEntry nameless = entry("y", 3);
    nameless.display.clear();
    nameless.filename.clear();
    tray->set_files(std::vector<RemoteFileEntry>{entry(thirty, 0), entry(thirty + "!", 0),
                                                 remote_only, nameless},
                    std::nullopt);
    const Strings named = labels(tray->menu());
    EXPECT_EQ(named[0], thirty + DASH + "0 B");
    // At 31 code points the name keeps its first 29, the 27 n's and two more, and gains the
    // ellipsis. Only the name is cut; the size is added afterwards and does not count.
    EXPECT_EQ(named[1], std::string(27, 'n') + "\u00e9\u5199" + ELLIPSIS + DASH + "0 B");
    // Here "unknown" is the missing size, while in the next line it is the missing name.
    EXPECT_EQ(named[2], "r-x" + DASH + "unknown");
    EXPECT_EQ(named[3], "unknown" + DASH + "3 B");
}

TEST_P(Tray, FileSubmenusFollowProtectionAndStoredPassword) {
    // Passwords are looked up by the entry's key, so these have to match what `entry` builds.
    // Protection and a stored password decide the middle of the submenu: protected with a password
    // offers copying it, protected without one offers nothing, and an open file offers protection.
    passwords->set("up/r-stored.txt", "Pw12345678ab");
    passwords->set("up/r-blank.txt", "");
    tray->set_files(std::vector<RemoteFileEntry>{entry("stored.txt", 1, true),
                                                 entry("other-machine.txt", 1, true),
                                                 entry("blank.txt", 1, true), entry("open.txt")},
                    std::nullopt);
    const Strings copy_email = {"Copy Link", "Email Link" + ELLIPSIS};
    // Wraps the entries that vary in those that each file has here: two link items above, a
    // separator and "Delete" below.
    auto with = [&](Strings middle) {
        Strings s = copy_email;
        s.insert(s.end(), middle.begin(), middle.end());
        s.push_back("---");
        s.push_back("Delete");
        return s;
    };
    EXPECT_EQ(labels(submenu_of(0)), with({"Copy Password"}));
    EXPECT_EQ(labels(submenu_of(1)), with({}));
    EXPECT_EQ(labels(submenu_of(2)), with({})) << "an empty stored password is no password";
    EXPECT_EQ(labels(submenu_of(3)), with({"Protect with Password"}));

    // The red applies to the Delete label alone.
    auto colour = [](Gtk::MenuItem* item) {
        auto* label = dynamic_cast<Gtk::Label*>(item->get_child());
        EXPECT_NE(label, nullptr);
        return label ? label->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL) : Gdk::RGBA();
    };
    const Gdk::RGBA red = colour(find_item(submenu_of(3), "Delete"));
    // 0xcc is 204, so red is 0.8. The tolerance of 0.001 is smaller than one step of an 8-bit
    // channel, about 0.004, and so admits no neighbouring colour.
    EXPECT_NEAR(red.get_red(), 0xcc / 255.0, 1e-3);
    EXPECT_NEAR(red.get_green(), 0, 1e-3);
    EXPECT_NEAR(red.get_blue(), 0, 1e-3);
    EXPECT_NE(colour(find_item(submenu_of(3), "Copy Link")).to_string(), red.to_string());
}

TEST_P(Tray, EveryItemCallsItsActionWithItsArgument) {
    Gtk::Menu* menu = tray->menu();
    Gtk::Menu* modes = find_item(menu, "Take Screenshot")->get_submenu();
    // Activated in another order than the menu shows, so a mode taken from an item's position
    // instead of its own argument would be noticed. "Full Screen" is passed on as "full".
    for (const char* mode : {"Area", "Full Screen", "Window"}) {
        find_item(modes, mode)->activate();
    }
    find_item(menu, "Upload Clipboard")->activate();
    find_item(menu, "Preferences" + ELLIPSIS)->activate();
    find_item(menu, "Show Main Window")->activate();
    find_item(menu, "Quit")->activate();
    EXPECT_EQ(calls, (Strings{"screenshot area", "screenshot full", "screenshot window",
                              "upload_clipboard", "show_preferences", "show_window", "quit"}));
    EXPECT_EQ(menu, tray->menu()) << "no action rebuilds the menu by itself";
}

// A real recorder behind the tray's entry: offered only while it records, and stopping it from
// the menu uploads what it wrote. The menu is rebuilt after the item's own signal, not inside it.
TEST_P(Tray, StopRecordingIsOfferedWhileARecordingRunsAndStopsIt) {
    ToolDir tools;
    if (!tools.real("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    Gtk::Window window;
    Gtk::Button record_button, area_button;
    Strings uploaded;
    CaptureController capture(
        window, record_button, area_button, *config, [](const std::string&) {},
        [&uploaded](const std::string& path) { uploaded.push_back(path); });
    TrayActions actions = callbacks();
    actions.recording = [&capture] {
        return capture.recording();
    };
    actions.stop_recording = [this, &capture] {
        calls.push_back("stop_recording");
        capture.stop_recording();
    };
    // The tray from the set-up knows no recording callbacks, so it is replaced. The new one is
    // built before the assignment destroys the old one.
    tray = make_tray(std::move(actions));
    // The change can be signalled while the "Stop Recording" item is still being activated.
    // Rebuilding the menu at once would replace it under its own item, so the rebuild is only
    // asked for here. The lambda reads `tray` when it runs and thus reaches the current one.
    capture.signal_recording_changed().connect([this] { tray->refresh_menu_soon(); });
    // The menu a person sees next: the indicator's is rebuilt by the change itself, the status
    // icon's when it pops up.
    const auto next_menu = [this](Gtk::Menu* before) -> Gtk::Menu* {
        if (indicator_wanted()) {
            EXPECT_TRUE(pump_until([&] { return tray->menu() != before; }, 5s));
            EXPECT_EQ(indicator_menu(tray->indicator()), tray->menu()->gobj());
        } else {
            // The signal carries a mouse button and a time, as a right click would. The menu it
            // opens is closed again at once, so it does not stay up during the next steps.
            g_signal_emit_by_name(tray->status_icon(), "popup-menu", 3u,
                                  static_cast<guint32>(GDK_CURRENT_TIME));
            tray->menu()->popdown();
        }
        return tray->menu();
    };
    EXPECT_EQ(find_item(tray->menu(), "Stop Recording"), nullptr);

    Gtk::Menu* idle_menu = tray->menu();
    capture.toggle_recording();
    ASSERT_TRUE(capture.recording());
    Gtk::Menu* recording_menu = next_menu(idle_menu);
    Strings want = fixed_entries("Show Drop Target");
    // The new entry belongs directly after "Upload Clipboard". That label has to be in the list,
    // since one past the end would not be a valid place to insert.
    want.insert(std::find(want.begin(), want.end(), "Upload Clipboard") + 1, "Stop Recording");
    want.insert(want.begin(), "No files on the server");
    EXPECT_EQ(labels(recording_menu), want);
    // Copied while the recording runs, because the path is needed for the checks after it has
    // stopped.
    const std::string video = *capture.recording_path();
    // Waits until the recorder has written something, so the stop meets a recording that is really
    // under way.
    ASSERT_TRUE(pump_until([&] { return std::filesystem::file_size(video) > 0; }, 30s));

    find_item(recording_menu, "Stop Recording")->activate();
    // The test does not turn the main loop between the activation and these checks: the recording
    // has to be stopped and its file handed over when the item returns, while the menu is still
    // the old one.
    EXPECT_EQ(calls, Strings{"stop_recording"});
    EXPECT_FALSE(capture.recording());
    EXPECT_EQ(tray->menu(), recording_menu) << "the menu went inside its own item's signal";
    ASSERT_EQ(uploaded, Strings{video});
    // An MP4 file begins with a box whose first four bytes are its length and whose next four are
    // its type, so "ftyp" at offset 4 shows that a real video was written.
    EXPECT_EQ(test::read_file(video).substr(4, 4), "ftyp");
    EXPECT_EQ(find_item(next_menu(recording_menu), "Stop Recording"), nullptr);
    std::filesystem::remove(video);
}

TEST_P(Tray, FileItemsActThroughTheSessionAndDeleteAsksFirst) {
    // The fake tools record the input of each call, and `input` counts calls from 1.
    test::FakeTools tools({"wl-copy", "notify-send"});
    passwords->set("up/r-p.txt", "Pw12345678ab");
    tray->set_files(std::vector<RemoteFileEntry>{entry("p.txt", 1, true), entry("o.txt")},
                    std::nullopt);

    find_item(submenu_of(0), "Copy Password")->activate();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].action, ActionReport::Action::CopyPassword);
    EXPECT_EQ(reports[0].origin, Origin::Tray);
    EXPECT_EQ(tools.input("wl-copy", 1), "Pw12345678ab");

    // The local folder cannot protect: the session says so once the background work is done.
    int listings = 0;
    // Connected before the next item is activated, so the listing that follows it is counted.
    session->signal_listing().connect(
        [&listings](const Listing&, const std::optional<std::string>&) { ++listings; });
    find_item(submenu_of(1), "Protect with Password")->activate();
    ASSERT_TRUE(pump_until([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports[1].action, ActionReport::Action::Protect);
    EXPECT_EQ(reports[1].status, "Protect failed: The Local Directory backend can't set passwords");
    // Every action lists the server again afterwards; the local folder lists nothing.
    ASSERT_TRUE(pump_until([&] { return listings == 1; }));
    EXPECT_TRUE(tray->files().empty());
    // The listing has reached the tray and emptied its files, so the entries are put back for the
    // deletions below.
    tray->set_files(std::vector<RemoteFileEntry>{entry("p.txt", 1, true), entry("o.txt")},
                    std::nullopt);

    // A file deleted from the menu is gone for good: the tray asks first, naming the file as the
    // menu shows it and as the server knows it, and a cancel deletes nothing. The tray's delete
    // also takes the mirror's copy, which shows here, where the local folder deletes nothing.
    TempDir dropbox;
    config->set(
        {"dropbox"},
        Json{{"enabled", true}, {"folder_path", dropbox.path().string()}, {"subfolder", "M"}});
    std::filesystem::create_directories(dropbox / "M");
    // The mirror's copy lies in the configured subfolder under the remote name, "r-o.txt", not
    // under the name the menu shows.
    test::write_file(dropbox / "M" / "r-o.txt", "o");
    {
        // The block ends this watch before the next one, which gives the opposite answer, begins.
        DialogWatch cancel(GTK_RESPONSE_CANCEL);
        find_item(submenu_of(1), "Delete")->activate();
        ASSERT_TRUE(pump_until([&] { return !cancel.seen.empty(); }));
        const SeenDialog& q = cancel.seen.front();
        EXPECT_EQ(q.text, "Delete \u201co.txt\u201d from the server?");
        EXPECT_EQ(q.secondary_text, "Its name on the server is \u201cr-o.txt\u201d. This "
                                    "permanently removes the file. The share link will stop "
                                    "working.");
        EXPECT_EQ(q.labels, (Strings{"Delete", "Cancel"}));
        EXPECT_EQ(q.type, GTK_MESSAGE_WARNING);
    }
    // Something that must not happen cannot be waited for, so the main loop gets a moment in which
    // a deletion started by mistake would show itself.
    pump_for(100ms);
    EXPECT_EQ(reports.size(), 2u) << "a cancelled question starts no deletion";
    EXPECT_TRUE(std::filesystem::exists(dropbox / "M" / "r-o.txt"));
    {
        DialogWatch ok(GTK_RESPONSE_OK);
        find_item(submenu_of(1), "Delete")->activate();
        ASSERT_TRUE(pump_until([&] { return reports.size() == 3; }));
    }
    EXPECT_EQ(reports[2].action, ActionReport::Action::Delete);
    EXPECT_EQ(reports[2].origin, Origin::Tray);
    EXPECT_FALSE(std::filesystem::exists(dropbox / "M" / "r-o.txt"));
    EXPECT_TRUE(calls.empty()) << "no file item reaches the application's own actions";
}

TEST_P(Tray, ExpiringLinkChoicesFollowTheBackendAndPassTheirLifetime) {
    test::FakeTools tools({"wl-copy", "notify-send"});
    // S3 signs links locally: no server is asked.
    config->set({"backend"}, "s3");
    config->set({"s3"}, Json{{"bucket", "b"},
                             {"region", "us-east-1"},
                             {"access_key", "AK"},
                             {"secret_key", "SK"},
                             {"endpoint_url", "http://127.0.0.1:9"},
                             {"prefix", "up/"},
                             {"base_url", ""}});
    tray->set_files(std::vector<RemoteFileEntry>{entry("a.txt"), entry("b.txt", 1, true)},
                    std::nullopt);
    for (size_t i = 0; i < 2; ++i) {
        const Strings sub = labels(submenu_of(i));
        ASSERT_GE(sub.size(), 2u);
        EXPECT_EQ(sub[0], "Copy Link");
        EXPECT_EQ(sub[1], "Copy Link Valid For") << "beside the lasting link";
        EXPECT_EQ(labels(find_item(submenu_of(i), "Copy Link Valid For")->get_submenu()),
                  (Strings{"1 hour", "1 day", "7 days"}));
    }
    Gtk::Menu* lifetimes = find_item(submenu_of(0), "Copy Link Valid For")->get_submenu();
    // Chosen out of menu order, so each link has to take its lifetime from the item that was
    // activated and not from a count of clicks.
    for (const char* label : {"1 day", "1 hour", "7 days"}) {
        find_item(lifetimes, label)->activate();
    }
    find_item(find_item(submenu_of(1), "Copy Link Valid For")->get_submenu(), "1 day")->activate();
    ASSERT_EQ(tools.calls("wl-copy").size(), 4u);
    // Lifetimes in seconds, in the order of the clicks: a day is 24 * 3600 = 86400 and seven days
    // are 604800, which is also the longest a signed link of this kind may last. A protected file
    // gets such links too.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"r-a.txt", "86400"}, {"r-a.txt", "3600"}, {"r-a.txt", "604800"}, {"r-b.txt", "86400"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string link = tools.input("wl-copy", static_cast<int>(i + 1));
        // The link is made from the remote name under the prefix, not from the entry's ready-made
        // URL, and the question mark shows that the signed query follows directly.
        EXPECT_NE(link.find("/up/" + expected[i].first + "?"), std::string::npos) << link;
        EXPECT_NE(link.find("X-Amz-Expires=" + expected[i].second), std::string::npos) << link;
    }
    // Each copy is said in a notification too: the window is often hidden while the tray is used.
    ASSERT_EQ(reports.size(), 4u);
    // The clipboard has all four links when the items return, but the notifications run in the
    // background and have to be waited for.
    EXPECT_TRUE(pump_until([&] { return tools.calls("notify-send").size() == 4u; }));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix;
    // the time that follows differs from run to run.
    EXPECT_EQ(reports[0].status.rfind("Link copied, valid until ", 0), 0u) << reports[0].status;

    // A backend without such links (asked again at each rebuild) gets no choice.
    config->set({"backend"}, "local");
    // Rebuilds from the files the tray already holds, so only the backend differs from the menu
    // before.
    tray->refresh_menu();
    EXPECT_EQ(find_item(submenu_of(0), "Copy Link Valid For"), nullptr);
    EXPECT_EQ(labels(submenu_of(0)), (Strings{"Copy Link", "Email Link" + ELLIPSIS,
                                              "Protect with Password", "---", "Delete"}));
}

TEST_P(Tray, CopyLinkGoesToTheClipboard) {
    test::FakeTools tools({"wl-copy"});
    // A file without a link still runs the copy, with empty input, which makes two calls in all.
    RemoteFileEntry linkless = entry("none.txt");
    linkless.url.clear();
    tray->set_files(std::vector<RemoteFileEntry>{entry("caf\u00e9.txt"), linkless}, std::nullopt);
    find_item(submenu_of(0), "Copy Link")->activate();
    find_item(submenu_of(1), "Copy Link")->activate();
    ASSERT_EQ(tools.calls("wl-copy").size(), 2u);
    // The accented letter arrives as it stands in the URL, without being escaped on the way.
    EXPECT_EQ(tools.input("wl-copy", 1), "https://s.example/caf\u00e9.txt");
    EXPECT_EQ(tools.input("wl-copy", 2), "");
    EXPECT_TRUE(calls.empty());
}

TEST_P(Tray, EmailLinkHandsTheWholeNameToTheMailClient) {
    test::ToolDir tools;
    tools.fake("xdg-email");
    // 45 code points, so the menu label is cut at 30 while the mail has to carry the name in full.
    const std::string long_name = std::string(40, 'l') + "\u00e9.txt";
    tray->set_files(std::vector<RemoteFileEntry>{entry(long_name)}, std::nullopt);
    find_item(submenu_of(0), "Email Link" + ELLIPSIS)->activate();
    // The mail client is started without waiting for it, so its call may be recorded only after
    // the item has returned.
    ASSERT_TRUE(test::pump_calls_until(tools, 1));
    const auto call = tools.calls().at(0);
    EXPECT_EQ(call.name, "xdg-email");
    EXPECT_EQ(call.args, (Strings{"--subject", "Shared file: " + long_name, "--body",
                                  "Here is the file \"" + long_name + "\":\n\nhttps://s.example/" +
                                      long_name + "\n"}));
}

TEST_P(Tray, DroppedOrChosenFilesGoToTheUploadActions) {
    // An empty list calls nothing, a single path takes the one-file action, and more go together
    // in one call. The path with a space stays a single argument.
    TrayIconAccess::upload_paths(*tray, {});
    EXPECT_TRUE(calls.empty());
    TrayIconAccess::upload_paths(*tray, {"/a"});
    TrayIconAccess::upload_paths(*tray, {"/a", "/b b", "/c"});
    EXPECT_EQ(calls, (Strings{"upload_file /a", "upload_files /a /b b /c"}));
}

// Selects `path` in the chooser, again until its folder has loaded and it reports the file.
void select_in_chooser(GtkDialog* dialog, const std::string& path) {
    // A folder loads in the background, and a selection made before that may not take, so it is
    // repeated on each round until the chooser reports the file. If the wait runs out nothing is
    // said here; the caller's own checks then fail.
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_select_filename(chooser, path.c_str());
    pump_until([&] {
        // The caller owns both the list and its strings, so the comparison is done before they are
        // freed. The list is null while nothing is selected, and freeing null is allowed.
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        const bool ready = names && path == static_cast<const char*>(names->data);
        g_slist_free_full(names, g_free);
        if (!ready) {
            gtk_file_chooser_select_filename(chooser, path.c_str());
        }
        return ready;
    });
}

// The upload chooser's window, shown or not, while it exists.
int chooser_windows() {
    // Looks among all windows by title, because the tray drops its pointer to an answered chooser
    // before the window itself is gone.
    int n = 0;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        n += w->get_title() == "Choose files to upload";
    }
    return n;
}

TEST_P(Tray, UploadChooserUploadsTheChosenFile) {
    TempDir files;
    test::write_file(files / "one.txt", "1");
    const std::string chosen = (files / "one.txt").string();
    // Selects the file once the chooser shows its folder, then answers "Upload".
    test::DialogWatch watch([&](GtkDialog* dialog, const test::SeenDialog&) {
        // The main loop turns inside this handler, so the folder goes on loading while the answer
        // is held back.
        select_in_chooser(dialog, chosen);
        return GTK_RESPONSE_OK;
    });
    find_item(tray->menu(), "Upload File" + ELLIPSIS)->activate();
    ASSERT_NE(TrayIconAccess::chooser(*tray), nullptr);
    EXPECT_TRUE(TrayIconAccess::chooser(*tray)->get_visible());
    EXPECT_TRUE(calls.empty()) << "the item returns while the chooser is open";
    ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
    ASSERT_EQ(watch.seen.size(), 1u);
    const auto& d = watch.seen[0];
    EXPECT_EQ(d.title, "Choose files to upload");
    EXPECT_TRUE(d.is_chooser);
    EXPECT_EQ(d.chooser_action, GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(d.modal);
    EXPECT_EQ(d.transient_for, nullptr);
    EXPECT_EQ(d.labels, (Strings{"Upload", "Cancel"}));
    EXPECT_EQ(calls, Strings{"upload_file " + chosen});
    EXPECT_EQ(TrayIconAccess::chooser(*tray), nullptr);
    EXPECT_TRUE(pump_until([] { return chooser_windows() == 0; }));
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        EXPECT_NE(w->get_title(), "Choose files to upload") << "the chooser is destroyed";
    }
}

TEST_P(Tray, UploadChooserHandsSeveralFilesOverInOneCall) {
    TempDir files;
    test::write_file(files / "a.txt", "a");
    test::write_file(files / "b c.txt", "b");
    const std::string a = (files / "a.txt").string(), bc = (files / "b c.txt").string();
    // One file opens the folder; once it is listed, Ctrl+A adds the other.
    test::DialogWatch watch([&](GtkDialog* dialog, const test::SeenDialog&) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        select_in_chooser(dialog, a);
        gtk_file_chooser_select_all(chooser);
        pump_until([&] {
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            // Waits for both files, since answering earlier could hand over only the first.
            const bool ready = g_slist_length(names) == 2;
            g_slist_free_full(names, g_free);
            return ready;
        });
        return GTK_RESPONSE_OK;
    });
    tray->choose_files_to_upload();
    ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    // The chooser promises no order among several files, so both orders are accepted. What matters
    // is that one call carries both.
    EXPECT_TRUE(calls[0] == "upload_files " + a + " " + bc ||
                calls[0] == "upload_files " + bc + " " + a)
        << calls[0];
}

// A server refresh can arrive while the chooser is open and replace the menu whose item opened
// it.
TEST_P(Tray, MenuReplacedWhileTheChooserIsOpen) {
    TempDir files;
    test::write_file(files / "one.txt", "1");
    const std::string chosen = (files / "one.txt").string();
    // After the replacement below this pointer serves only for comparison, as the old menu may no
    // longer exist.
    Gtk::Menu* opened_from = tray->menu();
    test::DialogWatch watch([&](GtkDialog* dialog, const test::SeenDialog&) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
        pump_until([&] {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            const bool ready = names != nullptr;
            g_slist_free_full(names, g_free);
            return ready;
        });
        return GTK_RESPONSE_OK;
    });
    find_item(opened_from, "Upload File" + ELLIPSIS)->activate();
    ASSERT_NE(TrayIconAccess::chooser(*tray), nullptr);
    // Replaces the menu while its item's chooser is still waiting. The chooser belongs to the tray
    // and not to that menu, so its answer still has to arrive.
    tray->set_files(std::vector<RemoteFileEntry>{entry("new.txt")}, std::nullopt);
    EXPECT_NE(tray->menu(), opened_from);
    EXPECT_EQ(labels(tray->menu())[0], "new.txt" + DASH + "10 B");
    ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
    EXPECT_EQ(watch.seen.size(), 1u);
    EXPECT_EQ(calls, Strings{"upload_file " + chosen});
}

TEST_P(Tray, CancelledUploadChooserDoesNothing) {
    using Answer = test::DialogWatch::Answer;
    const std::vector<std::pair<std::string, Answer>> answers = {
        {"Cancel",
         [](GtkDialog*, const test::SeenDialog&) {
             return int(GTK_RESPONSE_CANCEL);
         }},
        {"window closed",
         [](GtkDialog* dialog, const test::SeenDialog&) {
             // Closing the window is itself the answer here, so the handler adds none of its own.
             gtk_window_close(GTK_WINDOW(dialog));
             return int(GTK_RESPONSE_NONE);
         }},
    };
    for (const auto& [how, answer] : answers) {
        SCOPED_TRACE(how);
        // A new watch for each case starts with an empty record, so exactly one dialog is expected
        // every time.
        test::DialogWatch watch(answer);
        tray->choose_files_to_upload();
        ASSERT_TRUE(pump_until([&] { return TrayIconAccess::chooser(*tray) == nullptr; }));
        ASSERT_EQ(watch.seen.size(), 1u);
    }

    // The chooser itself refuses "Upload" with nothing chosen and stays open.
    test::DialogWatch nothing_chosen(GTK_RESPONSE_OK);
    tray->choose_files_to_upload();
    ASSERT_TRUE(pump_until([&] { return nothing_chosen.seen.size() == 1u; }));
    ASSERT_EQ(nothing_chosen.seen.size(), 1u);
    // Gives the chooser time to close, which it must not do: with nothing selected, "Upload"
    // leaves it open and still held by the tray.
    pump_for(100ms);
    Gtk::FileChooserDialog* open = TrayIconAccess::chooser(*tray);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->get_visible());
    // The answer is handled within this call, so the tray's pointer is null on the next line
    // without turning the main loop.
    open->response(Gtk::RESPONSE_CANCEL);
    EXPECT_EQ(TrayIconAccess::chooser(*tray), nullptr);
    // It lives on until an idle callback; a repeated answer meanwhile reaches nothing.
    open->response(Gtk::RESPONSE_CANCEL);

    EXPECT_TRUE(pump_until([] { return chooser_windows() == 0; }));
    EXPECT_TRUE(calls.empty());
}

// The chooser is the tray's: asking again brings the open one forward, and it goes with the tray.
TEST_P(Tray, OneChooserAtATimeEndingWithTheTray) {
    tray->choose_files_to_upload();
    Gtk::FileChooserDialog* open = TrayIconAccess::chooser(*tray);
    ASSERT_NE(open, nullptr);
    pump_for(50ms);
    find_item(tray->menu(), "Upload File" + ELLIPSIS)->activate();
    // The same dialog object, so the second request neither opened another nor replaced the first.
    EXPECT_EQ(TrayIconAccess::chooser(*tray), open);
    EXPECT_EQ(chooser_windows(), 1);
    EXPECT_TRUE(open->get_visible());

    // Ending the tray takes the window away at once, unlike an answer, after which it lives on
    // until the main loop is idle.
    tray->destroy();
    EXPECT_EQ(TrayIconAccess::chooser(*tray), nullptr);
    EXPECT_EQ(chooser_windows(), 0);

    // An ended tray can still open a chooser. This second one shows that the destructor cleans up
    // too, not just an explicit `destroy()`.
    tray->choose_files_to_upload();
    pump_for(50ms);
    EXPECT_EQ(chooser_windows(), 1);
    tray.reset();
    EXPECT_EQ(chooser_windows(), 0);
    pump_for(50ms);
    EXPECT_TRUE(calls.empty());
}

TEST_P(Tray, DropTargetSwitchActsOnTheWindowNotOnItsLabel) {
    EXPECT_EQ(tray->drop_target(), nullptr);
    // The window is made on first showing, and hiding must not make one.
    tray->hide_drop_target(); // nothing to hide yet
    EXPECT_EQ(tray->drop_target(), nullptr);

    find_item(tray->menu(), "Show Drop Target")->activate();
    ASSERT_NE(tray->drop_target(), nullptr);
    EXPECT_TRUE(tray->drop_target()->get_visible());
    EXPECT_TRUE(tray->drop_target_visible());
    // The switch's text is set when the menu is built, so it changes only with a rebuild.
    tray->refresh_menu();
    EXPECT_NE(find_item(tray->menu(), "Hide Drop Target"), nullptr);

    // A label left stale by a change made elsewhere still toggles the window's real state.
    tray->hide_drop_target();
    DropTargetWindow* target = tray->drop_target();
    // The window is hidden while the item still says "Hide". Acting on the label would leave it
    // hidden; acting on the window shows it.
    find_item(tray->menu(), "Hide Drop Target")->activate();
    EXPECT_TRUE(target->get_visible());
    tray->refresh_menu();
    // Now the reverse: the menu is rebuilt while the window is hidden and says "Show", then the
    // window is shown behind its back, so the item has to hide it.
    tray->hide_drop_target();
    tray->refresh_menu();
    tray->show_drop_target();
    find_item(tray->menu(), "Show Drop Target")->activate();
    EXPECT_FALSE(target->get_visible());
    EXPECT_EQ(tray->drop_target(), target) << "hidden, kept for later";
}

TEST_P(Tray, DestroyEndsTheDropTargetAndHidesTheStatusIcon) {
    tray->show_drop_target();
    pump_for(50ms);
    GtkStatusIcon* icon = tray->status_icon();
    if (icon) {
        // A reference of our own keeps the icon alive after the tray gives it up, so its
        // visibility can still be asked. An indicator has no such icon and skips this.
        g_object_ref(icon);
    }
    tray->destroy();
    EXPECT_EQ(tray->drop_target(), nullptr);
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        EXPECT_NE(w->get_title(), "Morvak Drop Target");
    }
    EXPECT_EQ(tray->status_icon(), nullptr);
    if (icon) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        EXPECT_FALSE(gtk_status_icon_get_visible(icon));
#pragma GCC diagnostic pop
        g_object_unref(icon);
    }
    EXPECT_EQ(tray->is_indicator(), indicator_wanted()) << "the indicator stays with the process";
    tray->destroy(); // a second time finds nothing to do
}

// Quitting ends the tray from inside the menu's own item.
TEST_P(Tray, QuitMayEndTheTrayFromItsOwnItem) {
    TrayActions cb = callbacks();
    // The lambda goes on using its captured `this` after the tray is gone. That works only if the
    // tray keeps the running function alive apart from its own members, and touches none of them
    // once the action returns.
    cb.quit = [this] {
        tray->destroy();
        tray.reset();
        calls.push_back("quit");
    };
    tray = make_tray(std::move(cb));
    tray->show_drop_target();
    Gtk::MenuItem* quit = find_item(tray->menu(), "Quit");
    Gtk::MenuShell* shell = tray->menu();
    // Activates the item through its menu, as a click does, so GTK still handles the menu and the
    // item after the handler has ended the tray. Calling `activate()` on the item alone would not
    // go through that.
    gtk_menu_shell_activate_item(shell->gobj(), GTK_WIDGET(quit->gobj()), TRUE);
    EXPECT_EQ(tray, nullptr);
    EXPECT_EQ(calls, Strings{"quit"});
    // Runs whatever was still queued, so a late callback that reached for the ended tray would
    // show up within this test.
    pump_for(50ms);
}

TEST_P(Tray, PresentationAndTheMenuItShows) {
    EXPECT_EQ(tray->is_indicator(), indicator_wanted());
    GtkStatusIcon* icon = tray->status_icon();
    EXPECT_EQ(icon != nullptr, !indicator_wanted()) << "exactly one presentation";
    if (indicator_wanted()) {
        // Each rebuilt menu is handed over; the indicator holds its own reference to it.
        Gtk::Menu* first = tray->menu();
        EXPECT_EQ(indicator_menu(tray->indicator()), first->gobj());
        tray->set_files(std::vector<RemoteFileEntry>{entry("n.txt")}, std::nullopt);
        ASSERT_NE(tray->menu(), first);
        EXPECT_EQ(indicator_menu(tray->indicator()), tray->menu()->gobj());
        EXPECT_EQ(labels(tray->menu())[0], "n.txt" + DASH + "10 B");
        pump_for(100ms);
        // What follows concerns the status icon's tooltip and clicks, which an indicator does not
        // have.
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // GTK returns a copy of the text, which the caller has to free.
    gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
    EXPECT_STREQ(tooltip, "Morvak");
    g_free(tooltip);
    EXPECT_TRUE(gtk_status_icon_get_visible(icon));
#pragma GCC diagnostic pop

    // Both clicks rebuild the menu before it pops up, so the switch's label is current.
    for (const char* signal : {"popup-menu", "activate"}) {
        SCOPED_TRACE(signal);
        tray->hide_drop_target();
        tray->refresh_menu();
        Gtk::Menu* before = tray->menu();
        tray->show_drop_target();
        // Proves that the old menu is out of date: the window was shown after the rebuild, so only
        // another rebuild on the click can bring "Hide Drop Target".
        ASSERT_NE(find_item(before, "Show Drop Target"), nullptr);
        // The two signals take different arguments, none for "activate" but a button and a time
        // for "popup-menu", and an emission by name has to pass exactly those.
        if (std::string(signal) == "activate") {
            g_signal_emit_by_name(icon, signal);
        } else {
            g_signal_emit_by_name(icon, signal, 3u, static_cast<guint32>(GDK_CURRENT_TIME));
        }
        ASSERT_NE(tray->menu(), before);
        EXPECT_NE(find_item(tray->menu(), "Hide Drop Target"), nullptr);
        // Closes the menu before the next round, which compares against a freshly built one.
        tray->menu()->popdown();
        pump_for(50ms);
    }
}

} // namespace
} // namespace morvak
