#include "ui/main_window.h"

#include "ui/history.h"
#include "ui/preferences.h"

namespace morvak {

void MainWindow::_on_preferences() {
    PreferencesDialog dialog(*this, config);
    // A refused save (a bad port, a file that cannot be written) has told the user why and
    // keeps the dialog open with the edits in place.
    while (dialog.run() == Gtk::RESPONSE_OK) {
        if (dialog.save_settings()) {
            set_status("Preferences saved");
            break;
        }
    }
}

void MainWindow::_on_history() {
    HistoryDialog dialog(*this, history);
    dialog.run();
}

} // namespace morvak
