#include "ui/main_window.h"

#include "app/morvak_app.h"

namespace morvak {

bool MainWindow::_populate_server_list(const std::optional<std::vector<RemoteFileEntry>>& entries,
                                       const std::optional<std::string>& err) {
    _clear_list_area();
    if (err) {
        auto* label = Gtk::manage(new Gtk::Label("Could not load files: " + *err));
        label->set_xalign(0);
        label->set_opacity(0.6);
        label->set_line_wrap(true);
        progress_box.pack_start(*label, false, false, 4);
        set_status("Failed to load files from server");
    } else if (!entries) {
        auto* label = Gtk::manage(new Gtk::Label("This backend can't list files"));
        label->set_xalign(0);
        label->set_opacity(0.5);
        progress_box.pack_start(*label, false, false, 4);
        set_status("Ready");
    } else if (entries->empty()) {
        progress_box.pack_start(no_uploads_label, false, false, 4);
        set_status("No files on the server");
    } else {
        for (const auto& entry : *entries) {
            progress_box.pack_start(*_make_server_row(entry), false, false, 0);
        }
        set_status(std::to_string(entries->size()) + " file(s) on the server");
    }
    progress_box.show_all();
    return false;
}

void MainWindow::_refresh_server_list() {
    set_status("Loading files from server\u2026");
    app.refresh_all();
}

Gtk::Widget* MainWindow::_make_server_row(const RemoteFileEntry& entry) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    auto* name =
        Gtk::manage(new Gtk::Label(entry.display.empty() ? entry.filename : entry.display));
    name->set_xalign(0);
    name->get_style_context()->add_class("upload-filename");
    name->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    row->pack_start(*name, true, true, 0);
    return row;
}

void MainWindow::_on_copy_server_link(const std::string&) {}

void MainWindow::_on_delete_server_file(const RemoteFileEntry&) {}

bool MainWindow::_after_delete(const RemoteFileEntry&, bool, const std::string&) {
    return false;
}

} // namespace morvak
