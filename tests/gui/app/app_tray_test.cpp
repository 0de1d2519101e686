// The tray and the drop target as the application's first activation sets them up, and quitting
// from the tray menu during a real run of the application.

#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/dialog_watch.h"
#include "gui/main_window_access.h"
#include "store/config.h"
#include "support/fake_tools.h"
#include "support/gui_support.h"
#include "support/scripted_services.h"
#include "support/test_support.h"
#include "ui/drop_target.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

Gtk::MenuItem* item_labelled(Gtk::Menu& menu, const std::string& label) {
    for (auto* child : menu.get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        if (item && item->get_label() == label) {
            return item;
        }
    }
    return nullptr;
}

class AppTray : public ::testing::Test {
protected:
    void SetUp() override { MORVAK_REQUIRE_DISPLAY(); }

    void make_app(bool show_drop_target) {
        paths = Paths::from_home(home.path());
        app = app_with_settings(
            paths,
            Json{{"general", {{"start_minimized", true}, {"show_drop_target", show_drop_target}}}});
    }

    void first_activation_then_toggle(bool wanted) {
        make_app(wanted);
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        TrayIcon* tray = app->tray();
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->drop_target_visible(), wanted);
        EXPECT_FALSE(app->window()->get_visible()) << "started minimised";
        tray->toggle_drop_target();
        EXPECT_EQ(tray->drop_target_visible(), !wanted);
        tray->toggle_drop_target();
        EXPECT_EQ(tray->drop_target_visible(), wanted);
    }

    TempHome home;
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
};

// The X11 system tray of the test's X server, gone for one test.
class NoX11Tray {
public:
    NoX11Tray() { set_system_tray(false); }
    ~NoX11Tray() { set_system_tray(true); }
    NoX11Tray(const NoX11Tray&) = delete;
    NoX11Tray& operator=(const NoX11Tray&) = delete;
};

class NoTray : public AppTray {
protected:
    // The first activation with start_minimized on; true when it left the window hidden.
    bool first_activation_hides_the_window() {
        make_app(false);
        EXPECT_TRUE(app->register_application());
        app->do_activate();
        return !app->window()->get_visible();
    }
};

} // namespace

TEST_F(NoTray, WithNeitherAnX11TrayNorAStatusNotifierHostTheWindowShowsAndSaysWhy) {
    NoX11Tray no_x11_tray;
    std::optional<StatusNotifierWatcher> watcher;
    watcher.emplace(false); // a watcher with no host draws nothing either
    ASSERT_TRUE(watcher->ready());
    EXPECT_FALSE(first_activation_hides_the_window());
    MainWindow* window = app->window();
    EXPECT_TRUE(pump_until([&] { return window->status_text() == MorvakApp::NO_TRAY_TEXT; }))
        << window->status_text();
    // Once: a later listing sets its own status.
    app->session().refresh();
    EXPECT_TRUE(pump_until([&] { return window->status_text() != MorvakApp::NO_TRAY_TEXT; }));
}

TEST_F(NoTray, AStatusNotifierHostShowsTheIndicator) {
    NoX11Tray no_x11_tray;
    StatusNotifierWatcher watcher(true);
    ASSERT_TRUE(watcher.ready());
    const bool hidden = first_activation_hides_the_window();
    if (app->tray()->is_indicator()) {
        EXPECT_TRUE(hidden) << "the indicator has a host to show it";
    } else {
        // The plain status icon needs an X11 tray, whatever the bus offers.
        EXPECT_FALSE(hidden);
    }
}

TEST_F(NoTray, AnX11TrayAloneKeepsTheWindowHidden) {
    EXPECT_TRUE(first_activation_hides_the_window());
    EXPECT_TRUE(app->tray()->tray_available());
    test::pump_for(std::chrono::milliseconds(300));
    EXPECT_NE(app->window()->status_text(), MorvakApp::NO_TRAY_TEXT);
}

TEST_F(AppTray, FirstActivationShowsTheDropTargetWhenTheSettingAsks) {
    first_activation_then_toggle(true);
}

TEST_F(AppTray, FirstActivationLeavesTheDropTargetHiddenButTheTrayCanShowIt) {
    first_activation_then_toggle(false);
}

TEST_F(AppTray, QuitFromTheTrayMenuEndsTheRunAndTakesTheTrayDown) {
    make_app(true);
    bool had_target = false, had_quit_item = false, timed_out = false;
    app->signal_activate().connect(
        [&] {
            Glib::signal_timeout().connect_once(
                [&] {
                    TrayIcon* tray = app->tray();
                    had_target = tray && tray->drop_target() && tray->drop_target()->get_visible();
                    Gtk::MenuItem* quit = tray ? item_labelled(*tray->menu(), "Quit") : nullptr;
                    had_quit_item = quit != nullptr;
                    if (quit) {
                        quit->activate();
                    }
                },
                300);
        },
        true);
    auto guard = Glib::signal_timeout().connect_seconds(
        [&] {
            timed_out = true;
            app->quit();
            return false;
        },
        30);
    char arg0[] = "morvak";
    char* argv[] = {arg0, nullptr};
    const int status = app->run(1, argv);
    guard.disconnect();

    EXPECT_EQ(status, 0);
    EXPECT_FALSE(timed_out) << "Quit did not end the run";
    EXPECT_TRUE(had_target);
    EXPECT_TRUE(had_quit_item);
    ASSERT_NE(app->tray(), nullptr);
    EXPECT_EQ(app->tray()->drop_target(), nullptr) << "the drop target is destroyed";
    EXPECT_EQ(app->tray()->status_icon(), nullptr);
}

TEST_F(AppTray, MenuItemsThatNeedTheWindowBringItForward) {
    make_app(false);
    ASSERT_TRUE(app->register_application());
    app->do_activate();
    MainWindow* window = app->window();
    Gtk::Menu& menu = *app->tray()->menu();
    ASSERT_FALSE(window->get_visible());

    item_labelled(menu, "Show Main Window")->activate();
    EXPECT_TRUE(window->get_visible());
    window->hide();

    {
        DialogWatch cancel(GTK_RESPONSE_CANCEL, true);
        item_labelled(menu, "Preferences\u2026")->activate();
        ASSERT_TRUE(test::pump_until([&] { return !cancel.seen.empty(); }));
        ASSERT_EQ(cancel.seen.size(), 1u);
        EXPECT_EQ(cancel.seen[0].title, "Morvak Preferences");
        EXPECT_EQ(cancel.seen[0].transient_for, GTK_WINDOW(window->gobj()));
    }
    EXPECT_TRUE(window->get_visible());
    window->hide();

    // No capture tool here: only the start of the window's screenshot flow is looked at.
    test::ToolDir no_tools;
    std::vector<std::string> statuses;
    test::window_parts(*window).statusbar.property_label().signal_changed().connect(
        [&] { statuses.push_back(window->status_text()); });
    auto* shot = item_labelled(menu, "Take Screenshot");
    ASSERT_NE(shot, nullptr);
    item_labelled(*shot->get_submenu(), "Area")->activate();
    EXPECT_TRUE(window->get_visible());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0], "Capturing area screenshot...");
}

TEST_F(AppTray, TheTrayFollowsTheWindowsRecordingAndStopsIt) {
    make_app(false);
    ASSERT_TRUE(app->register_application());
    app->do_activate();
    TrayIcon* tray = app->tray();
    MainWindow* window = app->window();
    ASSERT_EQ(item_labelled(*tray->menu(), "Stop Recording"), nullptr);

    test::ToolDir tools;
    tools.fake("ffmpeg");
    test::ScopedEnv hang("FAKE_FFMPEG_SLEEP", "hang");
    app->toggle_recording();
    auto parts = test::window_parts(*window);
    ASSERT_TRUE(parts.recording_proc);
    const int pid = parts.recording_proc->pid();
    ASSERT_TRUE(test::pump_calls_until(tools, 1));
    // The indicator's menu is not rebuilt at each look: the change itself brings it.
    ASSERT_TRUE(test::pump_until(
        [&] { return item_labelled(*tray->menu(), "Stop Recording") != nullptr; }, 5s));

    std::vector<std::string> statuses;
    parts.statusbar.property_label().signal_changed().connect(
        [&] { statuses.push_back(window->status_text()); });
    item_labelled(*tray->menu(), "Stop Recording")->activate();
    EXPECT_FALSE(parts.recording_proc);
    EXPECT_NE(::kill(pid, 0), 0) << "the recorder still runs";
    EXPECT_EQ(parts.record_btn.get_label(), "Record Screen");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0], "Recording stopped");
    ASSERT_TRUE(test::pump_until(
        [&] { return item_labelled(*tray->menu(), "Stop Recording") == nullptr; }, 5s));
    // A stale entry finds nothing to stop, and starts nothing.
    window->stop_recording();
    EXPECT_FALSE(parts.recording_proc);
    EXPECT_EQ(tools.calls().size(), 1u);
}
