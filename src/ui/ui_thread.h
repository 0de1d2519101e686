#pragma once

#include <functional>

namespace morvak::ui {

// Runs `fn` once on the UI thread from the main loop. Callbacks run in the order posted. This is
// the only way for a worker thread to reach a widget or a store.
void post(std::function<void()> fn);

} // namespace morvak::ui
