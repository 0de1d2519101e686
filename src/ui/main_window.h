#pragma once

#include "backends/base.h"
#include "platform/json_file.h"
#include "platform/process.h"

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
class UploadHistory;
class MorvakApp;

// The style rules shared by every window of the process.
extern const char* const MAIN_CSS;

// An icon-only button of the window's style.
void set_icon_button(Gtk::Button& b, const char* icon, const char* tooltip);

// The server list's short size text; empty for a value that is no number.
std::string _fmt_size(const Json& size);

// One upload's row in the list area. Not managed by its container: a refresh may take it out of
// the list while its upload still runs, and the completion still needs its widgets.
struct UploadRow {
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 2};
    Gtk::Label name_label;
    Gtk::ProgressBar progress_bar;
    Gtk::Label url_label;
    Gtk::Label note_label; // a secondary message under the link (a failed Dropbox copy)
    bool finished = false;
};

class MainWindow : public Gtk::ApplicationWindow {
public:
    explicit MainWindow(MorvakApp& app);
    ~MainWindow() override;

    // The single entry for uploads: adds a row and starts an UploadTask. Returns at once.
    void _upload_file(const std::string& local_path);

    void _on_upload_complete(const std::string& filename, const std::string& url,
                             std::uint64_t file_size, UploadRow& row,
                             const std::optional<std::string>& mirror_error);
    void _on_upload_error(const std::string& filename, const std::string& error_msg,
                          UploadRow& row);

    void set_status(const std::string& text);
    std::string status_text() const;

    // Server list (the list area rebuilt from a refresh result).
    bool _populate_server_list(const std::optional<std::vector<RemoteFileEntry>>& entries,
                               const std::optional<std::string>& err);
    void _refresh_server_list();
    Gtk::Widget* _make_server_row(const RemoteFileEntry& entry);
    void _on_copy_server_link(const std::string& link);
    void _on_delete_server_file(const RemoteFileEntry& entry);
    bool _after_delete(const RemoteFileEntry& entry, bool success, const std::string& message);

    // File intake: drop zone and chooser.
    void _on_drag_data(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                       const Gtk::SelectionData& data, guint info, guint time);
    bool _on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time);
    void _on_drag_leave(const Glib::RefPtr<Gdk::DragContext>& context, guint time);
    void _on_browse_file();
    // One file as it is, several as one bundle; `announce_bundle` first says what was packed.
    void _upload_paths(const std::vector<std::string>& paths, bool announce_bundle = true);

    // Capture controls.
    void _take_screenshot(const std::string& mode);
    bool _do_capture(const std::string& mode, const std::string& fmt);
    void _on_screenshot_done(const std::optional<std::string>& path);
    void _on_toggle_recording();
    void stop_recording_on_exit();

    // Mail hand-off of a link.
    void _on_email_link(const std::string& filename, const std::string& url);

    // Dialogs.
    void _on_preferences();
    void _on_history();

    // Widgets that tests and other parts of the program reach.
    Gtk::Frame drop_frame;
    Gtk::Button browse_btn{"Or click to browse..."};
    Gtk::Button full_btn{"Full Screen"};
    Gtk::Button window_btn{"Window"};
    Gtk::Button area_btn{"Area"};
    Gtk::Button record_btn{"Record Screen"};
    Gtk::Button refresh_btn;
    Gtk::Button prefs_btn;
    Gtk::Button history_btn;
    Gtk::Box progress_box{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Label no_uploads_label{"No files on the server"};
    Gtk::Label statusbar{"Ready"};

    MorvakApp& app;
    Config& config;
    UploadHistory& history;

    std::optional<process::Child> _recording_proc;
    std::optional<std::string> _recording_path;

private:
    void _build_ui();
    UploadRow* _row(int id);
    void _clear_list_area();

    Gtk::HeaderBar header_;
    Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
    Gtk::Box drop_box_{Gtk::ORIENTATION_VERTICAL, 8};
    Gtk::Image drop_icon_;
    Gtk::Label drop_label_{"Drag & drop files here to upload"};
    Gtk::Label shots_label_{"Screenshots"};
    Gtk::Box shots_box_{Gtk::ORIENTATION_HORIZONTAL, 6};
    Gtk::Box list_header_{Gtk::ORIENTATION_HORIZONTAL, 6};
    Gtk::Label list_label_{"Files on server"};
    Gtk::ScrolledWindow scroller_;

    int next_row_id_ = 0;
    std::map<int, std::unique_ptr<UploadRow>> rows_;
    std::vector<sigc::connection> timers_;
};

} // namespace morvak
