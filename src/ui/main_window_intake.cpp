#include "ui/main_window.h"

namespace morvak {

void MainWindow::_on_drag_data(const Glib::RefPtr<Gdk::DragContext>&, int, int,
                               const Gtk::SelectionData&, guint, guint) {}

bool MainWindow::_on_drag_motion(const Glib::RefPtr<Gdk::DragContext>&, int, int, guint) {
    return false;
}

void MainWindow::_on_drag_leave(const Glib::RefPtr<Gdk::DragContext>&, guint) {}

void MainWindow::_on_browse_file() {}

void MainWindow::_upload_paths(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        _upload_file(p);
    }
}

} // namespace morvak
