#include "ui/main_window.h"

#include "platform/intake.h"
#include "platform/text.h"
#include "ui/drop_data.h"

namespace morvak {

void MainWindow::_on_drag_data(const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                               const Gtk::SelectionData& data, guint, guint time) {
    drop_frame.get_style_context()->remove_class("drop-zone-active");
    const auto paths = paths_from_drop_data(data);
    if (paths.empty()) {
        return; // the toolkit's default drop handling finishes the drag
    }
    _upload_paths(paths);
    // Never delete: the source keeps its files whatever action it proposed.
    if (context) {
        context->drag_finish(true, false, time);
    }
}

bool MainWindow::_on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                                 guint time) {
    drop_frame.get_style_context()->add_class("drop-zone-active");
    // Copy, whatever the source suggested, so that a drop never moves a file away.
    if (context) {
        context->drag_status(Gdk::ACTION_COPY, time);
    }
    return true;
}

void MainWindow::_on_drag_leave(const Glib::RefPtr<Gdk::DragContext>&, guint) {
    drop_frame.get_style_context()->remove_class("drop-zone-active");
}

void MainWindow::_on_browse_file() {
    Gtk::FileChooserDialog dialog(*this, "Choose files to upload", Gtk::FILE_CHOOSER_ACTION_OPEN);
    dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
    dialog.add_button("Upload", Gtk::RESPONSE_OK);
    dialog.set_select_multiple(true);
    const int response = dialog.run();
    if (response == Gtk::RESPONSE_OK) {
        std::vector<std::string> paths;
        for (const auto& f : dialog.get_filenames()) {
            paths.push_back(f);
        }
        _upload_paths(paths);
    }
}

void MainWindow::_upload_paths(const std::vector<std::string>& paths, bool announce_bundle) {
    if (paths.empty()) {
        return;
    }
    if (paths.size() == 1) {
        _upload_file(paths.front());
        return;
    }
    std::string archive;
    try {
        archive = build_upload_bundle(paths);
    } catch (const std::exception& e) {
        set_status(std::string("Failed to create zip: ") + e.what());
        return;
    }
    if (announce_bundle) {
        set_status("Compressed " + std::to_string(paths.size()) + " files into " +
                   text::base_name(archive));
    }
    _upload_file(archive);
}

} // namespace morvak
