#pragma once

#include <glibmm/main.h>

#include <memory>

namespace morvak::ui {

// Hides an owned dialog and lets it go once the main loop is idle: its owner may show a new one
// at once, and a dialog is never destroyed inside its own signal handler.
template <typename Dialog> void close_later(std::unique_ptr<Dialog>& dialog) {
    if (!dialog) {
        return;
    }
    dialog->hide();
    Dialog* released = dialog.release();
    Glib::signal_idle().connect_once([released] { delete released; });
}

} // namespace morvak::ui
