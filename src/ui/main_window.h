#pragma once

#include "backends/base.h"
#include "platform/json_file.h"
#include "session/server_session.h"
#include "ui/capture_controller.h"
#include "ui/server_list_view.h"
#include "ui/upload_chooser.h"
#include "upload/upload_task.h"

#include <gtkmm.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
class UploadHistory;
class PreferencesDialog;
class HistoryDialog;

namespace test {
struct MainWindowAccess;
}

// The style rules shared by every window of the process.
extern const char* const MAIN_CSS;

// An icon-only button of the window's style. `action` is its accessible name; the tooltip adds
// the keyboard shortcut when there is one (an accelerator string such as "<Primary>comma").
void set_icon_button(Gtk::Button& b, const char* icon, const std::string& action,
                     const char* accel = nullptr);

// "Preferences (Ctrl+,)": a text followed by the shortcut as GTK shows it in menus.
std::string with_shortcut(const std::string& text, const char* accel);

// One upload's row in the window's Uploads section. It stays after its upload has ended, with
// the link or the error, until the person dismisses it; the server list's refresh leaves it be.
struct UploadRow {
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 2};
    Gtk::Label name_label;
    Gtk::ProgressBar progress_bar;
    Gtk::Box link_box{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Image error_icon;          // shown only beside an error
    Gtk::Label url_label;           // the link, or the error that stopped the upload
    Gtk::Label note_label;          // a secondary message under the link (a failed Dropbox copy)
    Gtk::Button cancel_btn;         // while the upload runs
    Gtk::Button retry_btn{"Retry"}; // after it failed or was cancelled
    Gtk::Button dismiss_btn;        // once it has ended
    // A link to the uploaded file that expires, where the backend signs such links.
    Gtk::MenuButton* expiring_btn = nullptr;
    bool finished = false;
    // Ended without the file getting there (failed or cancelled): only then may it start again.
    bool retryable = false;
    int id = 0;
    std::string local_path;
    // The backend the current attempt uploads to, and the link it handed back.
    std::string backend_id;
    std::string link;
    // The file is a capture or a bundle that the program made in its private temporary folder:
    // removed once uploaded or once the row goes, kept while a Retry may still need it.
    bool temp_product = false;
    // Each start of the upload in this row; reports of an earlier one are not this one's.
    int attempt = 0;
    // Stopped by a quit with its partial kept for the next start to offer: not cancelled.
    bool left_for_later = false;
    std::unique_ptr<UploadTask> task;
};

// An upload that an earlier run of the program left unfinished (a crash, a kill, a reboot),
// offered at start with Resume and Discard until the person picks one.
struct UnfinishedRow {
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 2};
    Gtk::Box line{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Label name_label;
    Gtk::Label where_label;
    Gtk::Button resume_btn{"Resume"};
    Gtk::Button discard_btn{"Discard"};
    std::string local_path;
    // Its destination is the configured one: an upload of the same file there goes on with it.
    bool here = false;
};

class MainWindow : public Gtk::ApplicationWindow {
public:
    // Shows and acts on the server's files through `session`, and follows its listings and
    // reports for as long as it lives.
    MainWindow(Config& config, UploadHistory& history, ServerSession& session);
    ~MainWindow() override;

    // The single entry for uploads: adds a row and starts an UploadTask. Returns at once.
    void upload_file(const std::string& local_path);
    // One file as it is, several as one bundle; `announce_bundle` first says what was packed.
    void upload_paths(const std::vector<std::string>& paths, bool announce_bundle = true);

    void set_status(const std::string& text);
    std::string status_text() const;

    // Rebuilds the list area from a listing: the files, or the error that stopped it.
    void show_server_files(const Listing& entries, const std::optional<std::string>& err);

    // "full", "window" or "area"; the capture runs after the configured delay, and opens in the
    // editor first with `edit` or the setting.
    void take_screenshot(const std::string& mode, bool edit = false) {
        capture_.take_screenshot(mode, edit);
    }
    // Starts a recording, or stops the one running and uploads it.
    void toggle_recording() { capture_.toggle_recording(); }
    // Starts a recording of an area the person picks, or stops the one running.
    void toggle_area_recording() { capture_.toggle_area_recording(); }
    // Stops the running recording, if any, and uploads it.
    void stop_recording() { capture_.stop_recording(); }
    bool recording() const { return capture_.recording(); }
    sigc::signal<void()>& signal_recording_changed() { return capture_.signal_recording_changed(); }
    // An image as a PNG, copied files as dropped ones, text as a .txt; read off the UI thread.
    void upload_clipboard();
    // At quit: stops a running recorder without uploading what it wrote, and ends the area and
    // window pickers that still wait, uploading nothing of theirs.
    void stop_recording_on_exit() { capture_.stop_on_exit(); }

    // Preferences and history, each shown once: asking again brings the open one forward.
    void show_preferences();
    void show_history();

    // The file chooser of the Browse button; asking again brings the open one forward.
    void choose_files();

    // Uploads that have not ended yet, those being cancelled included.
    int running_uploads() const;
    // Running uploads that a quit now would leave for the next start to go on with.
    int resumable_uploads() const;
    // At quit: asks every running upload to stop. One that a later start can go on with leaves
    // its partial on the server, offered then among the unfinished uploads; any other (and one
    // of a capture or bundle, whose file goes at quit) removes what it wrote, as a cancel does.
    // Each row ends once its upload has stopped. Returns at once.
    void stop_uploads();
    // Stops every upload as stop_uploads() does and waits until each has ended; ends that were
    // not reported yet (a link finished after all) are handled before it returns.
    void stop_all_uploads();
    // Runs the end reports that upload threads have left, in the order they ended.
    void deliver_upload_ends();
    // Removes the captures and bundles that ended rows still keep for a Retry (at quit, once
    // the uploads have stopped).
    void remove_temp_products();

protected:
    // Closing the window ends the application; while uploads run, that is asked first.
    bool on_delete_event(GdkEventAny* event) override;

private:
    friend struct test::MainWindowAccess;

    void build_ui();
    // Keyboard shortcuts of the window's own buttons; Ctrl+Q belongs to the application.
    void add_shortcuts();
    UploadRow* find_row(int id);
    void clear_list_area();
    void add_upload_row(const std::string& local_path, bool temp_product);
    // Takes an ended row out of the Uploads section, with the temporary file it kept.
    void dismiss_row(int id);
    // Dismisses every row whose upload completed; failed and cancelled ones keep their Retry.
    void clear_finished_rows();
    // The section shows while it has rows; Clear Finished is there for completed ones.
    void update_uploads_section();
    // Removes the row's file when it is the program's own temporary product.
    static void remove_temp_product(UploadRow& row);
    // The section of unfinished uploads, filled from the journal once at start.
    void build_unfinished_section();
    void show_unfinished_uploads();
    // Resume: the row becomes an upload row, whose upload goes on with what the server holds.
    void resume_unfinished(const std::string& id);
    // Discard: removes what the upload left on the server (off the UI thread), then the row.
    void discard_unfinished(const std::string& id);
    void remove_unfinished_row(const std::string& id);
    // Keeps a one-shot timer or idle callback to disconnect with the window; ones that have run
    // are forgotten.
    void keep_timer(sigc::connection c);

    void on_upload_complete(const std::string& filename, const UploadResult& result,
                            UploadRow& row);
    void on_upload_error(const std::string& filename, const std::string& error_msg, UploadRow& row);
    void on_upload_cancelled(const std::string& filename, UploadRow& row);
    // Starts (or starts again) the upload of the row's file.
    void start_upload(int id);
    void cancel_upload(int id);
    void retry_upload(int id);
    // The Retry of a failed upload's notification: as the row's own button while the row is
    // there; a dismissed row has given up its Retry. Only the attempt that failed is retried,
    // and only once.
    void retry_from_notification(int id, int attempt);
    // Opens a link with the desktop's opener, not waited for.
    static void open_link(const std::string& url);

    void refresh_server_list();

    // File intake: drop zone and chooser.
    void on_drag_data(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                      const Gtk::SelectionData& data, guint info, guint time);
    bool on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time);
    void on_drag_leave(const Glib::RefPtr<Gdk::DragContext>& context, guint time);

    Config& config_;
    UploadHistory& history_;
    ServerSession& session_;

    Glib::RefPtr<Gtk::AccelGroup> accels_;
    Gtk::HeaderBar header_;
    Gtk::Button prefs_btn_;
    Gtk::Button history_btn_;
    Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
    Gtk::Frame drop_frame_;
    Gtk::Box drop_box_{Gtk::ORIENTATION_VERTICAL, 8};
    Gtk::Image drop_icon_;
    Gtk::Label drop_label_{"Drag & drop files here to upload"};
    Gtk::Button browse_btn_{"Or click to browse..."};
    Gtk::Label shots_label_{"Screenshots"};
    Gtk::Box shots_box_{Gtk::ORIENTATION_HORIZONTAL, 6};
    Gtk::Button full_btn_{"Full Screen"};
    Gtk::Button window_btn_{"Window"};
    Gtk::Button area_btn_{"Area"};
    Gtk::Button record_btn_{"Record Screen"};
    Gtk::Button record_area_btn_{"Record Area"};
    Gtk::Box uploads_header_{Gtk::ORIENTATION_HORIZONTAL, 6};
    Gtk::Label uploads_label_{"Uploads"};
    Gtk::Button clear_finished_btn_{"Clear Finished"};
    Gtk::ScrolledWindow uploads_scroller_;
    Gtk::Box uploads_box_{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Label unfinished_label_{"Unfinished uploads"};
    Gtk::Box unfinished_box_{Gtk::ORIENTATION_VERTICAL, 4};
    std::map<std::string, std::unique_ptr<UnfinishedRow>> unfinished_;
    Gtk::Box list_header_{Gtk::ORIENTATION_HORIZONTAL, 6};
    Gtk::Label list_label_{"Files on server"};
    Gtk::Button refresh_btn_;
    Gtk::ScrolledWindow scroller_;
    Gtk::Box progress_box_{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Label no_uploads_label_{"No files on the server"};
    Gtk::Label statusbar_{"Ready"};

    std::unique_ptr<PreferencesDialog> preferences_;
    std::unique_ptr<HistoryDialog> history_dialog_;
    UploadChooser chooser_{[this](const std::vector<std::string>& paths) {
        upload_paths(paths);
    }};
    ServerListView server_list_{session_, *this, [this](const std::string& s) {
                                    set_status(s);
                                }};
    CaptureController capture_{*this,
                               record_btn_,
                               record_area_btn_,
                               config_,
                               [this](const std::string& s) { set_status(s); },
                               [this](const std::string& path) {
                                   add_upload_row(path, true);
                               }};
    std::vector<sigc::connection> session_links_;

    int next_row_id_ = 0;
    std::map<int, std::unique_ptr<UploadRow>> rows_;
    // Dismissed rows wait here for the main loop: a row's own Dismiss button is inside it.
    std::vector<std::unique_ptr<UploadRow>> dismissed_;
    // An upload's completion, failure or cancel, handed over by its thread.
    struct UploadEnd {
        int row = 0;
        int attempt = 0;
        std::function<void(UploadRow&)> report;
    };
    struct UploadEnds {
        std::mutex mutex;
        std::deque<UploadEnd> waiting;
    };
    // Shared with the upload threads, which may still hand over an end while the window goes.
    std::shared_ptr<UploadEnds> ends_ = std::make_shared<UploadEnds>();
    std::vector<sigc::connection> timers_;
    sigc::connection icon_on_map_;
    // Posted reports hold it weakly: one that arrives after the window is gone finds it expired.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace morvak
