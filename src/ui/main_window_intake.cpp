#include "ui/main_window.h"

#include "platform/text.h"
#include "ui/drop_data.h"
#include "upload/bundle.h"

namespace morvak {

void MainWindow::on_drag_data(const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                              const Gtk::SelectionData& data, guint, guint time) {
    drop_frame_.get_style_context()->remove_class("drop-zone-active");
    const auto paths = paths_from_drop_data(data);
    if (paths.empty()) {
        return; // the toolkit's default drop handling finishes the drag
    }
    upload_paths(paths);
    // Never delete: the source keeps its files whatever action it proposed.
    if (context) {
        context->drag_finish(true, false, time);
    }
}

bool MainWindow::on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                                guint time) {
    drop_frame_.get_style_context()->add_class("drop-zone-active");
    // Copy, whatever the source suggested, so that a drop never moves a file away.
    if (context) {
        context->drag_status(Gdk::ACTION_COPY, time);
    }
    return true;
}

void MainWindow::on_drag_leave(const Glib::RefPtr<Gdk::DragContext>&, guint) {
    drop_frame_.get_style_context()->remove_class("drop-zone-active");
}

void MainWindow::choose_files() {
    chooser_.open(this);
}

void MainWindow::upload_paths(const std::vector<std::string>& paths, bool announce_bundle) {
    if (paths.empty()) {
        return;
    }
    if (paths.size() == 1) {
        upload_file(paths.front());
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
    add_upload_row(archive, true);
}

} // namespace morvak
