#include "ui/main_window.h"

#include "ui/dialog_owner.h"
#include "ui/history.h"
#include "ui/preferences.h"

namespace morvak {

void MainWindow::show_preferences() {
    if (preferences_) {
        preferences_->present();
        return;
    }
    // The dialog answers itself: a refused save (a bad port, a file that cannot be written) has
    // told the user why and keeps it open with the edits in place.
    preferences_ = std::make_unique<PreferencesDialog>(*this, config_, session_,
                                                       [this] { set_status("Preferences saved"); });
    preferences_->signal_hide().connect([this] { ui::close_later(preferences_); });
    preferences_->show();
}

void MainWindow::show_history() {
    if (history_dialog_) {
        history_dialog_->present();
        return;
    }
    history_dialog_ = std::make_unique<HistoryDialog>(*this, history_, &session_);
    history_dialog_->signal_hide().connect([this] { ui::close_later(history_dialog_); });
    history_dialog_->show();
}

} // namespace morvak
