#pragma once

#include <glibmm/main.h>
#include <gtk/gtk.h>

#include <memory>

namespace morvak::ui {

// Hides an owned dialog and lets it go once the main loop is idle: its owner may show a new one
// at once, and a dialog is never destroyed inside its own signal handler. Its response handlers
// are blocked (not disconnected: one of them may be running), so a second answer before it is
// gone reaches nobody, not even an owner that has gone meanwhile.
template <typename Dialog> void close_later(std::unique_ptr<Dialog>& dialog) {
    if (!dialog) {
        return;
    }
    g_signal_handlers_block_matched(dialog->gobj(), G_SIGNAL_MATCH_ID,
                                    g_signal_lookup("response", GTK_TYPE_DIALOG), 0, nullptr,
                                    nullptr, nullptr);
    dialog->hide();
    Dialog* released = dialog.release();
    Glib::signal_idle().connect_once([released] { delete released; });
}

} // namespace morvak::ui
