#pragma once

// The main window's and the application's private parts that the tests watch and drive.

#include "app/morvak_app.h"
#include "session/server_session.h"
#include "ui/main_window.h"

namespace morvak::test {

struct MainWindowAccess {
    explicit MainWindowAccess(MainWindow& w)
        : window(w), drop_frame(w.drop_frame_), browse_btn(w.browse_btn_), full_btn(w.full_btn_),
          window_btn(w.window_btn_), area_btn(w.area_btn_), record_btn(w.record_btn_),
          record_area_btn(w.record_area_btn_), refresh_btn(w.refresh_btn_), prefs_btn(w.prefs_btn_),
          history_btn(w.history_btn_), header(w.header_), drop_label(w.drop_label_),
          shots_label(w.shots_label_), list_label(w.list_label_), uploads_header(w.uploads_header_),
          uploads_label(w.uploads_label_), clear_finished_btn(w.clear_finished_btn_),
          uploads_box(w.uploads_box_), progress_box(w.progress_box_),
          no_uploads_label(w.no_uploads_label_), statusbar(w.statusbar_),
          recording_proc(w.capture_.recording_proc_), recording_path(w.capture_.recording_path_),
          recorder_last_line(w.capture_.recorder_last_line_) {}

    // The handlers a real drag or a server row's buttons reach.
    void on_drag_data(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                      const Gtk::SelectionData& data, guint info, guint time) {
        window.on_drag_data(context, x, y, data, info, time);
    }
    bool on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) {
        return window.on_drag_motion(context, x, y, time);
    }
    void on_drag_leave(const Glib::RefPtr<Gdk::DragContext>& context, guint time) {
        window.on_drag_leave(context, time);
    }
    void email_link(const std::string& filename, const std::string& url) {
        window.server_list_.email_link(filename, url);
    }
    // The window stops following the session's listings and reports.
    void stop_following_the_session() {
        for (auto& link : window.session_links_) {
            link.block();
        }
    }
    HistoryDialog* history_dialog() { return window.history_dialog_.get(); }
    // Rows of the section of unfinished uploads, by journal entry id.
    std::map<std::string, std::unique_ptr<UnfinishedRow>>& unfinished_rows() {
        return window.unfinished_;
    }
    Gtk::Label& unfinished_label() { return window.unfinished_label_; }
    // Upload rows the window still holds (until they are dismissed).
    size_t upload_rows() const { return window.rows_.size(); }
    // What each upload row's bar says, oldest row first.
    std::vector<std::string> upload_row_texts() const {
        std::vector<std::string> texts;
        for (const auto& [id, row] : window.rows_) {
            texts.push_back(row->progress_bar.get_text());
        }
        return texts;
    }
    Gtk::Widget* make_server_row(const RemoteFileEntry& entry) {
        return window.server_list_.make_row(entry, window.session_.offers_expiring_links());
    }

    MainWindow& window;
    Gtk::Frame& drop_frame;
    Gtk::Button& browse_btn;
    Gtk::Button& full_btn;
    Gtk::Button& window_btn;
    Gtk::Button& area_btn;
    Gtk::Button& record_btn;
    Gtk::Button& record_area_btn;
    Gtk::Button& refresh_btn;
    Gtk::Button& prefs_btn;
    Gtk::Button& history_btn;
    Gtk::HeaderBar& header;
    Gtk::Label& drop_label;
    Gtk::Label& shots_label;
    Gtk::Label& list_label;
    Gtk::Box& uploads_header;
    Gtk::Label& uploads_label;
    Gtk::Button& clear_finished_btn;
    Gtk::Box& uploads_box;  // the upload rows
    Gtk::Box& progress_box; // the server list
    Gtk::Label& no_uploads_label;
    Gtk::Label& statusbar;
    std::optional<process::Child>& recording_proc;
    std::optional<std::string>& recording_path;
    const std::string& recorder_last_line; // the recorder's latest line on standard error
};

inline MainWindowAccess window_parts(MainWindow& w) {
    return MainWindowAccess(w);
}

// A button anywhere under `root` by the name a screen reader reads, as a user finds it.
inline Gtk::Button* button_named(Gtk::Widget& root, const std::string& name) {
    if (auto* b = dynamic_cast<Gtk::Button*>(&root)) {
        auto accessible = b->get_accessible();
        if ((accessible && accessible->get_name() == name) || b->get_label() == name) {
            return b;
        }
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
        for (Gtk::Widget* child : c->get_children()) {
            if (auto* found = button_named(*child, name)) {
                return found;
            }
        }
    }
    return nullptr;
}

struct MorvakAppAccess {
    // One firing of the 60-second refresh timer; true while the timer goes on.
    static bool fire_refresh_timer(MorvakApp& app) { return app.session().on_refresh_timer(); }
    // The question Quit asks while uploads run; null when none is open.
    static Gtk::MessageDialog* quit_question(MorvakApp& app) { return app.quit_question_.get(); }
    // What the end of the application's main loop runs.
    static void shut_down(MorvakApp& app) { app.on_shutdown(); }
};

} // namespace morvak::test
