#pragma once

// A main window on its own application object, in a temporary home, for the tests of its parts.

#include "app/morvak_app.h"
#include "gui/main_window_access.h"
#include "store/config.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/test_support.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

namespace morvak::test {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        // This test's home, not the first one the process saw (Paths::current() is kept).
        app = MorvakApp::create(Paths::from_home(home.path()));
        // A notification or clipboard tool would only slow the uploads down here.
        app->config().set({"general", "notification"}, false);
        app->config().set({"general", "copy_to_clipboard"}, false);
        win = std::make_unique<MainWindow>(app->config(), app->history(), app->session());
        test::window_parts(*win).statusbar.property_label().signal_changed().connect(
            [this] { statuses.push_back(test::window_parts(*win).statusbar.get_text()); });
    }
    void TearDown() override {
        win.reset();
        // The file chooser (through dconf) opens the shared session-bus connection, which by
        // default raises SIGTERM in this process when the test bus is stopped at exit.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }

    std::vector<Json> history() const { return app->history().get_all(); }

    bool wait_for_uploads(size_t n) {
        return pump_until([&] { return history().size() >= n; }, std::chrono::seconds(30));
    }

    // The local file an upload went to ("file://" links of the local backend).
    static std::string uploaded_path(const Json& entry) {
        const std::string url = entry["url"];
        return url.rfind("file://", 0) == 0 ? url.substr(7) : url;
    }

    size_t list_children() const {
        return test::window_parts(*win).progress_box.get_children().size();
    }

    bool has_class(Gtk::Widget& w, const char* name) const {
        return w.get_style_context()->has_class(name);
    }

    bool saw_status_starting(const std::string& prefix) const {
        for (const auto& s : statuses) {
            if (s.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    TempHome home;
    Glib::RefPtr<MorvakApp> app;
    std::unique_ptr<MainWindow> win;
    std::vector<std::string> statuses; // every text the status bar showed, in order
};

} // namespace morvak::test
