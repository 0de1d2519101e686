#include "ui/main_window.h"

#include "ui/history.h"
#include "ui/preferences.h"

#include <memory>

namespace morvak {

namespace {

// The window holds each dialog it shows as object data, so a dialog never outlives the window it
// reports to, and lets go of it once it has hidden itself: from an idle callback, not inside the
// dialog's own signal. A second request while it is shown raises the one already open.
template <class Dialog, class Make>
void show_held(Gtk::Window& window, const char* name, Make make) {
    const Glib::Quark key(name);
    if (auto* open = static_cast<Dialog*>(window.get_data(key)); open && open->get_visible()) {
        open->present();
        return;
    }
    Dialog* dialog = make().release();
    window.set_data(key, dialog, [](void* d) { delete static_cast<Dialog*>(d); });
    dialog->signal_hide().connect([&window, key, dialog] {
        Glib::signal_idle().connect_once(sigc::track_obj(
            [&window, key, dialog] {
                if (window.get_data(key) == dialog) {
                    window.set_data(key, nullptr); // frees it
                }
            },
            window));
    });
    dialog->show();
}

} // namespace

void MainWindow::_on_preferences() {
    show_held<PreferencesDialog>(*this, "morvak-preferences-dialog", [this] {
        return std::make_unique<PreferencesDialog>(*this, config,
                                                   [this] { set_status("Preferences saved"); });
    });
}

void MainWindow::_on_history() {
    show_held<HistoryDialog>(*this, "morvak-history-dialog",
                             [this] { return std::make_unique<HistoryDialog>(*this, history); });
}

} // namespace morvak
