#include "support/gui_support.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <iostream>

namespace morvak::test {

namespace {

// GTK is initialised once for the whole binary; without a display every GUI test is skipped.
class GtkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) {
            std::cerr << "gui tests: no display (DISPLAY is '"
                      << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") << "')\n";
        }
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

} // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(2000);
        }
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(2000);
        }
    }
}

} // namespace morvak::test
