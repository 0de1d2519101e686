#pragma once

#include <chrono>
#include <functional>

namespace morvak::test {

// True when GTK has a display (a private Xvfb, or the one the environment names). Also readies
// gtkmm's wrappers for C objects, which a test that builds widgets without a Gtk::Application
// needs.
bool have_display();

// Runs the GTK main loop until `done` holds or the time runs out; returns `done()`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the X server has a system tray: the test process owns _NET_SYSTEM_TRAY_S0 (from the
// start, as most desktops have one) or lets it go. Programs started by the test see it too.
void set_system_tray(bool present);

// Runs pending main-loop work for a short while.
void pump_for(std::chrono::milliseconds duration);

// Polls `done`, without a main loop, until it holds or the time runs out; returns `done()`. For
// whole-program tests that watch another process.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Whether a window titled "Morvak" is mapped on the test's X server (another process's included).
bool morvak_window_mapped();

} // namespace morvak::test

// Skips a GUI test, with the reason printed, when there is no display; the one way GUI tests
// skip for that.
#define MORVAK_REQUIRE_DISPLAY()                                                                   \
    do {                                                                                           \
        if (!::morvak::test::have_display())                                                       \
            GTEST_SKIP() << "no X display (Xvfb not installed and DISPLAY not usable)";            \
    } while (0)
