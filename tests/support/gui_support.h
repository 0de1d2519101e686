#pragma once

#include <chrono>
#include <functional>

namespace morvak::test {

// Runs the GTK main loop until `done` holds or the time runs out; returns `done()`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs pending main-loop work for a short while.
void pump_for(std::chrono::milliseconds duration);

} // namespace morvak::test
