#include "ui/main_window.h"

#include "desktop/clipboard.h"
#include "desktop/clipboard_upload.h"
#include "desktop/notify.h"
#include "platform/c_ptr.h"
#include "platform/process.h"
#include "platform/stale_temps.h"
#include "platform/text.h"
#include "session/main_loop.h"
#include "store/backend_settings.h"
#include "store/config.h"
#include "store/history.h"
#include "ui/expiring_link_menu.h"
#include "ui/history.h"
#include "ui/icon.h"
#include "ui/preferences.h"
#include "upload/upload_task.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

namespace morvak {

// Colours come from the theme's named colours so that light and dark variants both read well;
// the mixes keep text at 4.5:1 or more against the window (the subtitle against the darker
// header bar) in Adwaita and Adwaita-dark. Font
// sizes are relative, so the desktop's text scale reaches every label.
const char* const MAIN_CSS = R"css(
@define-color morvak_dim_text mix(@theme_fg_color, @theme_bg_color, 0.25);
@define-color morvak_link_text mix(@theme_selected_bg_color, @theme_fg_color, 0.6);
@define-color morvak_error_text mix(@error_color, @theme_fg_color, 0.6);
.drop-zone {
    border: 3px dashed alpha(@theme_fg_color, 0.45);
    border-radius: 16px;
    background: alpha(@theme_selected_bg_color, 0.06);
    min-height: 160px;
}
.drop-zone-active {
    border-color: @theme_selected_bg_color;
    background: alpha(@theme_selected_bg_color, 0.15);
}
.drop-label {
    font-size: larger;
    color: @morvak_dim_text;
}
.dim-text {
    color: @morvak_dim_text;
}
.status-url {
    font-size: 0.9em;
    color: @morvak_link_text;
}
.upload-error {
    font-size: 0.9em;
    color: @morvak_error_text;
}
.upload-error-icon {
    color: @morvak_error_text;
}
.upload-filename {
    font-weight: bold;
}
.section-label {
    font-weight: bold;
    font-size: 1.1em;
}
.recording-active {
    color: @morvak_error_text;
    font-weight: bold;
}
.morvak-header .subtitle {
    opacity: 1;
    color: mix(@theme_fg_color, @theme_bg_color, 0.15);
}
)css";

namespace {

// The tallest the Uploads section grows before its rows scroll.
constexpr int UPLOADS_MAX_HEIGHT = 200;

} // namespace

std::string with_shortcut(const std::string& text, const char* accel) {
    guint key = 0;
    GdkModifierType mods{};
    if (accel) {
        gtk_accelerator_parse(accel, &key, &mods);
    }
    if (key == 0) {
        return text;
    }
    c_ptr<gchar, g_free> shown(gtk_accelerator_get_label(key, mods));
    return text + " (" + shown.get() + ")";
}

void set_icon_button(Gtk::Button& b, const char* icon, const std::string& action,
                     const char* accel) {
    b.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    b.set_tooltip_text(with_shortcut(action, accel));
    // Without a label a screen reader would only say "button".
    if (auto accessible = b.get_accessible()) {
        accessible->set_name(action);
    }
}

MainWindow::MainWindow(Config& config, UploadHistory& history, ServerSession& session)
    : config_(config), history_(history), session_(session) {
    set_title("Morvak");
    set_default_size(480, 620);
    set_position(Gtk::WIN_POS_CENTER);
    // Every size of the icon is read and decoded for the X11 window property; that waits until
    // the window is on screen. Wayland desktops take the icon from the desktop entry instead.
    if (GDK_IS_X11_DISPLAY(get_display()->gobj())) {
        icon_on_map_ = signal_map_event().connect(
            [this](GdkEventAny*) {
                icon_on_map_.disconnect();
                timers_.push_back(Glib::signal_idle().connect([this] {
                    if (const auto icons = app_window_icons(); !icons.empty()) {
                        set_icon_list(icons);
                    } else {
                        set_icon_name(app_icon_name());
                    }
                    return false;
                }));
                return false;
            },
            false);
    }

    auto css = Gtk::CssProvider::create();
    css->load_from_data(MAIN_CSS);
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    build_ui();
    // Children are made visible; the window itself waits for an activation to present it.
    show_all_children();
    update_uploads_section();
    show_unfinished_uploads();
    session_links_.push_back(
        session_.signal_listing().connect(sigc::mem_fun(*this, &MainWindow::show_server_files)));
    session_links_.push_back(session_.signal_report().connect([this](const ActionReport& report) {
        if (!report.status.empty()) {
            set_status(report.status);
        }
    }));
}

MainWindow::~MainWindow() {
    for (auto& c : timers_) {
        c.disconnect();
    }
    for (auto& c : session_links_) {
        c.disconnect();
    }
    // Every upload stops before the window goes; no thread reads the files removed after.
    for (auto& [id, row] : rows_) {
        row->task.reset();
    }
    for (auto& [id, row] : rows_) {
        remove_temp_product(*row);
    }
}

void MainWindow::keep_timer(sigc::connection c) {
    std::erase_if(timers_, [](const sigc::connection& t) { return !t.connected(); });
    timers_.push_back(std::move(c));
}

void MainWindow::build_ui() {
    header_.set_show_close_button(true);
    header_.set_title("Morvak");
    header_.set_subtitle("Drop files to upload");
    header_.get_style_context()->add_class("morvak-header");
    set_icon_button(prefs_btn_, "preferences-system-symbolic", "Preferences", "<Primary>comma");
    set_icon_button(history_btn_, "document-open-recent-symbolic", "Upload History", "<Primary>h");
    prefs_btn_.signal_clicked().connect([this] { show_preferences(); });
    history_btn_.signal_clicked().connect([this] { show_history(); });
    header_.pack_end(prefs_btn_);
    header_.pack_end(history_btn_);
    set_titlebar(header_);

    content_.set_margin_start(16);
    content_.set_margin_end(16);
    content_.set_margin_top(12);
    content_.set_margin_bottom(12);
    add(content_);

    // Drop zone.
    drop_frame_.get_style_context()->add_class("drop-zone");
    drop_box_.set_halign(Gtk::ALIGN_CENTER);
    drop_box_.set_valign(Gtk::ALIGN_CENTER);
    drop_icon_.set_from_icon_name("document-send-symbolic", Gtk::ICON_SIZE_DIALOG);
    drop_box_.pack_start(drop_icon_, false, false, 8);
    drop_label_.get_style_context()->add_class("drop-label");
    drop_box_.pack_start(drop_label_, false, false, 0);
    browse_btn_.set_halign(Gtk::ALIGN_CENTER);
    browse_btn_.set_tooltip_text(with_shortcut("Choose files to upload", "<Primary>o"));
    drop_box_.pack_start(browse_btn_, false, false, 4);
    drop_frame_.add(drop_box_);
    std::vector<Gtk::TargetEntry> targets = {
        Gtk::TargetEntry("text/uri-list", Gtk::TargetFlags(0), 0),
        Gtk::TargetEntry("text/plain", Gtk::TargetFlags(0), 1),
    };
    drop_frame_.drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY | Gdk::ACTION_MOVE);
    drop_frame_.signal_drag_data_received().connect(
        sigc::mem_fun(*this, &MainWindow::on_drag_data));
    drop_frame_.signal_drag_motion().connect(sigc::mem_fun(*this, &MainWindow::on_drag_motion),
                                             false);
    drop_frame_.signal_drag_leave().connect(sigc::mem_fun(*this, &MainWindow::on_drag_leave));
    browse_btn_.signal_clicked().connect([this] { choose_files(); });
    content_.pack_start(drop_frame_, true, true, 0);

    // Capture buttons.
    shots_label_.set_halign(Gtk::ALIGN_START);
    shots_label_.get_style_context()->add_class("section-label");
    content_.pack_start(shots_label_, false, false, 0);
    full_btn_.set_tooltip_text("Capture entire screen");
    window_btn_.set_tooltip_text("Capture active window");
    area_btn_.set_tooltip_text("Select area to capture");
    record_btn_.set_tooltip_text("Start/stop screen recording");
    record_area_btn_.set_tooltip_text("Record an area picked on the screen");
    full_btn_.signal_clicked().connect([this] { take_screenshot("full"); });
    window_btn_.signal_clicked().connect([this] { take_screenshot("window"); });
    area_btn_.signal_clicked().connect([this] { take_screenshot("area"); });
    record_btn_.signal_clicked().connect([this] { capture_.toggle_recording(); });
    record_area_btn_.signal_clicked().connect([this] { capture_.toggle_area_recording(); });
    for (Gtk::Button* b : {&full_btn_, &window_btn_, &area_btn_, &record_btn_, &record_area_btn_}) {
        shots_box_.pack_start(*b, true, true, 0);
    }
    content_.pack_start(shots_box_, false, false, 0);

    // Uploads: each row stays with its link or its error until it is dismissed.
    uploads_label_.set_halign(Gtk::ALIGN_START);
    uploads_label_.get_style_context()->add_class("section-label");
    uploads_header_.pack_start(uploads_label_, false, false, 0);
    clear_finished_btn_.set_tooltip_text("Remove the rows of completed uploads");
    clear_finished_btn_.set_relief(Gtk::RELIEF_NONE);
    clear_finished_btn_.signal_clicked().connect([this] { clear_finished_rows(); });
    uploads_header_.pack_end(clear_finished_btn_, false, false, 0);
    content_.pack_start(uploads_header_, false, false, 0);
    uploads_scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    // As tall as its rows up to a few of them; more scroll.
    uploads_scroller_.set_propagate_natural_height(true);
    uploads_scroller_.set_max_content_height(UPLOADS_MAX_HEIGHT);
    uploads_scroller_.add(uploads_box_);
    uploads_box_.set_focus_vadjustment(uploads_scroller_.get_vadjustment());
    content_.pack_start(uploads_scroller_, false, false, 0);
    build_unfinished_section();

    // Server list header and list area.
    list_label_.set_halign(Gtk::ALIGN_START);
    list_label_.get_style_context()->add_class("section-label");
    list_header_.pack_start(list_label_, false, false, 0);
    set_icon_button(refresh_btn_, "view-refresh-symbolic", "Refresh the list from the server",
                    "F5");
    refresh_btn_.set_relief(Gtk::RELIEF_NONE);
    refresh_btn_.signal_clicked().connect([this] { refresh_server_list(); });
    list_header_.pack_end(refresh_btn_, false, false, 0);
    content_.pack_start(list_header_, false, false, 0);

    scroller_.set_min_content_height(140);
    scroller_.set_max_content_height(260);
    scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller_.add(progress_box_); // wraps it in a viewport
    // A row's buttons reached with Tab scroll into view.
    progress_box_.set_focus_vadjustment(scroller_.get_vadjustment());
    content_.pack_start(scroller_, true, true, 0);

    no_uploads_label_.get_style_context()->add_class("dim-text");
    progress_box_.pack_start(no_uploads_label_, false, false, 4);

    statusbar_.set_halign(Gtk::ALIGN_START);
    statusbar_.get_style_context()->add_class("dim-text");
    statusbar_.set_ellipsize(Pango::ELLIPSIZE_END);
    content_.pack_start(statusbar_, false, false, 0);

    add_shortcuts();
    // Keyboard use starts at the one way in that needs no mouse: the chooser.
    set_focus(browse_btn_);
}

void MainWindow::add_shortcuts() {
    accels_ = Gtk::AccelGroup::create();
    add_accel_group(accels_);
    const struct {
        Gtk::Button& button;
        const char* accel;
    } shortcuts[] = {
        {browse_btn_, "<Primary>o"},  {prefs_btn_, "<Primary>comma"}, {prefs_btn_, "<Primary>p"},
        {history_btn_, "<Primary>h"}, {refresh_btn_, "F5"},           {refresh_btn_, "<Primary>r"},
    };
    for (const auto& s : shortcuts) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(s.accel, &key, &mods);
        s.button.add_accelerator("clicked", accels_, key, static_cast<Gdk::ModifierType>(mods),
                                 Gtk::ACCEL_VISIBLE);
    }
    // Ctrl+V uploads the clipboard, except where a text field takes the paste itself.
    signal_key_press_event().connect(
        [this](GdkEventKey* event) {
            const bool paste =
                (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V) &&
                (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
            if (!paste || dynamic_cast<Gtk::Editable*>(get_focus())) {
                return false;
            }
            upload_clipboard();
            return true;
        },
        false);
}

void MainWindow::upload_clipboard() {
    set_status("Reading the clipboard\u2026");
    main_loop::in_background<ClipboardUpload>(
        [] { return read_clipboard_for_upload(); },
        [this, alive = std::weak_ptr<char>(alive_)](std::optional<ClipboardUpload> got,
                                                    const std::string& error) {
            if (alive.expired()) {
                return;
            }
            if (!got) {
                set_status(error);
            } else if (got->kind == ClipboardUpload::Kind::Empty) {
                set_status(got->message);
            } else if (got->kind == ClipboardUpload::Kind::Files) {
                upload_paths(got->paths);
            } else {
                // The image or text was written for this upload, as a capture is.
                for (const auto& path : got->paths) {
                    add_upload_row(path, true);
                }
            }
        });
}

void MainWindow::set_status(const std::string& text) {
    // One line: a file name quoted in the status can neither break it nor start another.
    statusbar_.set_text(morvak::text::printable(text));
}

std::string MainWindow::status_text() const {
    return statusbar_.get_text();
}

UploadRow* MainWindow::find_row(int id) {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second.get();
}

void MainWindow::upload_file(const std::string& local_path) {
    add_upload_row(local_path, false);
}

void MainWindow::add_upload_row(const std::string& local_path, bool temp_product) {
    // The upload takes over what an earlier run left of this file there: its offer is done.
    std::vector<std::string> taken;
    for (const auto& [id, unfinished] : unfinished_) {
        if (unfinished->here && unfinished->local_path == local_path) {
            taken.push_back(id);
        }
    }
    for (const std::string& id : taken) {
        remove_unfinished_row(id);
    }
    const std::string filename = display_name(local_path);
    const int id = next_row_id_++;
    auto row = std::make_unique<UploadRow>();
    row->id = id;
    row->local_path = local_path;
    row->temp_product = temp_product;
    row->box.set_margin_start(4);
    row->box.set_margin_end(4);
    row->box.set_margin_top(2);
    row->box.set_margin_bottom(2);
    row->name_label.set_text(filename);
    row->name_label.set_halign(Gtk::ALIGN_START);
    row->name_label.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    row->name_label.get_style_context()->add_class("upload-filename");
    row->progress_bar.set_show_text(true);
    row->url_label.set_halign(Gtk::ALIGN_START);
    row->url_label.set_selectable(true);
    row->url_label.set_ellipsize(Pango::ELLIPSIZE_END);
    row->error_icon.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_MENU);
    row->error_icon.get_style_context()->add_class("upload-error-icon");
    set_icon_button(row->cancel_btn, "process-stop-symbolic", "Cancel upload of " + filename);
    row->cancel_btn.set_relief(Gtk::RELIEF_NONE);
    row->cancel_btn.signal_clicked().connect([this, id] { cancel_upload(id); });
    row->retry_btn.set_tooltip_text("Upload " + filename + " again");
    row->retry_btn.signal_clicked().connect([this, id] { retry_upload(id); });
    set_icon_button(row->dismiss_btn, "window-close-symbolic", "Dismiss");
    row->dismiss_btn.set_relief(Gtk::RELIEF_NONE);
    row->dismiss_btn.signal_clicked().connect([this, id] { dismiss_row(id); });
    row->expiring_btn = make_expiring_link_button(
        "Copy link to " + filename + " valid for\u2026",
        [this, id](std::chrono::seconds valid_for) {
            if (const UploadRow* r = find_row(id)) {
                set_status(
                    session_.copy_expiring_link_for(r->backend_id, r->link, valid_for).second);
            }
        });
    // The buttons stay at the row's end however long the link or the error is.
    row->link_box.pack_end(row->dismiss_btn, false, false, 0);
    row->link_box.pack_end(*row->expiring_btn, false, false, 0);
    row->link_box.pack_end(row->retry_btn, false, false, 0);
    row->link_box.pack_end(row->cancel_btn, false, false, 0);
    row->link_box.pack_start(row->error_icon, false, false, 0);
    row->link_box.pack_start(row->url_label, true, true, 0);
    row->note_label.set_halign(Gtk::ALIGN_START);
    row->note_label.set_line_wrap(true);
    row->note_label.get_style_context()->add_class("dim-text");
    row->box.pack_start(row->name_label, false, false, 0);
    row->box.pack_start(row->progress_bar, false, false, 0);
    row->box.pack_start(row->link_box, false, false, 0);
    row->box.pack_start(row->note_label, false, false, 0);
    uploads_box_.pack_start(row->box, false, false, 0);
    row->box.show_all();
    row->note_label.hide();
    row->expiring_btn->hide();
    rows_.emplace(id, std::move(row));
    // Before the start: the caller gets the row back as soon as its upload runs.
    update_uploads_section();
    start_upload(id);
}

void MainWindow::start_upload(int id) {
    UploadRow* row = find_row(id);
    if (!row) {
        return;
    }
    // The previous attempt has reported its end; its thread is done or about to be.
    row->task.reset();
    const int attempt = ++row->attempt;
    row->finished = false;
    row->retryable = false;
    row->left_for_later = false;
    row->progress_bar.set_fraction(0.0);
    row->progress_bar.set_text("Uploading...");
    row->url_label.set_text("");
    row->url_label.set_has_tooltip(false);
    auto style = row->url_label.get_style_context();
    style->remove_class("upload-error");
    style->add_class("status-url");
    row->error_icon.hide();
    row->note_label.hide();
    row->retry_btn.hide();
    row->dismiss_btn.hide();
    row->expiring_btn->hide();
    row->backend_id = active_backend(config_.data());
    row->link.clear();
    row->cancel_btn.set_sensitive(true);
    row->cancel_btn.show();
    row->box.set_tooltip_text(transfer_estimate_text(0, 0, {}));

    // The callbacks run on the upload's thread: they only post to the UI thread, and reach the
    // row by id so that no widget is ever touched or released off that thread.
    const std::weak_ptr<char> alive = alive_;
    const auto on_row = [this, alive, id, attempt](std::function<void(UploadRow&)> fn) {
        main_loop::post([this, alive, id, attempt, fn = std::move(fn)] {
            if (!alive.lock()) {
                return;
            }
            auto* r = find_row(id);
            if (r && r->attempt == attempt && !r->finished) {
                fn(*r);
            }
        });
    };
    // The end of an upload also waits in `ends_`: a quit that joins the upload delivers it
    // itself, since the main loop will not run the posted one any more.
    const auto on_end = [this, alive, ends = ends_, id,
                         attempt](std::function<void(UploadRow&)> fn) {
        {
            std::lock_guard lock(ends->mutex);
            ends->waiting.push_back({id, attempt, std::move(fn)});
        }
        main_loop::post([this, alive] {
            if (alive.lock()) {
                deliver_upload_ends();
            }
        });
    };
    // Progress reaches the row at most a few times a second; the last report always does, and
    // so does the newest one when the connection is lost, which no report may follow for a while.
    // The parts of an upload report from several threads.
    struct Pace {
        std::mutex mutex;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> shown;
        double fraction = 0.0; // of the newest report, shown or not
    };
    auto pace = std::make_shared<Pace>();
    const std::string filename = display_name(row->local_path);
    row->task = std::make_unique<UploadTask>(
        row->local_path, config_,
        [on_row, pace](const std::string&, std::uint64_t sent, std::uint64_t total) {
            const auto now = std::chrono::steady_clock::now();
            const double fraction = total > 0 ? static_cast<double>(sent) / total : 0.0;
            std::chrono::steady_clock::duration elapsed;
            {
                const std::lock_guard lock(pace->mutex);
                pace->fraction = fraction;
                if (pace->shown && sent < total &&
                    now - *pace->shown < std::chrono::milliseconds(250)) {
                    return;
                }
                pace->shown = now;
                elapsed = now - pace->started;
            }
            const std::string estimate = transfer_estimate_text(sent, total, elapsed);
            on_row([fraction, estimate](UploadRow& r) {
                if (r.cancel_btn.get_sensitive()) {
                    r.progress_bar.set_fraction(std::min(fraction, 1.0));
                    r.progress_bar.set_text(
                        std::to_string(static_cast<long long>(std::trunc(fraction * 100))) + "%");
                    r.box.set_tooltip_text(estimate);
                }
            });
        },
        [this, on_end](const std::string& name, const UploadResult& result) {
            on_end([this, name, result](UploadRow& r) { on_upload_complete(name, result, r); });
        },
        [this, on_end](const std::string& name, const std::string& message) {
            on_end([this, name, message](UploadRow& r) { on_upload_error(name, message, r); });
        });
    row->task->set_on_cancelled([this, on_end](const std::string& name) {
        on_end([this, name](UploadRow& r) { on_upload_cancelled(name, r); });
    });
    // The bar keeps its fraction while the connection is lost; its text says so, and goes back to
    // the percentage once the upload tries again.
    row->task->set_on_retry([on_row, pace](const std::string&, int seconds_left) {
        double fraction = 0.0;
        {
            const std::lock_guard lock(pace->mutex);
            fraction = pace->fraction;
        }
        on_row([seconds_left, fraction](UploadRow& r) {
            if (!r.cancel_btn.get_sensitive()) {
                return;
            }
            if (seconds_left > 0) {
                r.progress_bar.set_fraction(std::min(fraction, 1.0));
            }
            r.progress_bar.set_text(
                seconds_left > 0 ? retry_status_text(seconds_left)
                                 : std::to_string(static_cast<long long>(std::trunc(
                                       std::min(r.progress_bar.get_fraction(), 1.0) * 100))) +
                                       "%");
        });
    });
    row->task->start();
    set_status("Uploading " + filename + "...");
}

void MainWindow::cancel_upload(int id) {
    UploadRow* row = find_row(id);
    if (!row || row->finished || !row->task) {
        return;
    }
    row->task->cancel();
    // The row says "Cancelled" once the backend has removed what it wrote.
    row->cancel_btn.set_sensitive(false);
    row->progress_bar.set_text("Cancelling...");
}

void MainWindow::retry_upload(int id) {
    UploadRow* row = find_row(id);
    // A completed row keeps its link: starting it again would store the file a second time.
    if (row && row->finished && row->retryable) {
        start_upload(id);
    }
}

void MainWindow::retry_from_notification(int id, int attempt) {
    UploadRow* row = find_row(id);
    // A later attempt means the row's button retried it already.
    if (row && row->attempt == attempt) {
        retry_upload(id);
    }
}

void MainWindow::dismiss_row(int id) {
    const auto it = rows_.find(id);
    // A running row has Cancel instead: its upload still needs it.
    if (it == rows_.end() || !it->second->finished) {
        return;
    }
    std::unique_ptr<UploadRow> row = std::move(it->second);
    rows_.erase(it);
    uploads_box_.remove(row->box);
    remove_temp_product(*row);
    // Its ended task is joined and its widgets freed once the click that got here has returned.
    dismissed_.push_back(std::move(row));
    if (dismissed_.size() == 1) {
        keep_timer(Glib::signal_idle().connect([this] {
            dismissed_.clear();
            return false;
        }));
    }
    update_uploads_section();
}

void MainWindow::clear_finished_rows() {
    std::vector<int> completed;
    for (const auto& [id, row] : rows_) {
        if (row->finished && !row->retryable) {
            completed.push_back(id);
        }
    }
    for (const int id : completed) {
        dismiss_row(id);
    }
}

void MainWindow::update_uploads_section() {
    const bool any = !rows_.empty();
    uploads_header_.set_visible(any);
    uploads_scroller_.set_visible(any);
    if (any) {
        // A window too short for every row still shows one whole; the others scroll.
        int minimum = 0, natural = 0;
        rows_.begin()->second->box.get_preferred_height(minimum, natural);
        uploads_scroller_.set_min_content_height(std::min(natural, UPLOADS_MAX_HEIGHT));
    }
    clear_finished_btn_.set_sensitive(std::any_of(rows_.begin(), rows_.end(), [](const auto& r) {
        return r.second->finished && !r.second->retryable;
    }));
}

void MainWindow::remove_temp_product(UploadRow& row) {
    if (row.temp_product) {
        row.temp_product = false;
        fs::remove_private_temp_file(row.local_path);
    }
}

void MainWindow::remove_temp_products() {
    for (auto& [id, row] : rows_) {
        // A row still running would find its file gone; quitting waits for it first.
        if (row->finished) {
            remove_temp_product(*row);
        }
    }
}

void MainWindow::open_link(const std::string& url) {
    process::spawn_detached({"xdg-open", url});
}

bool MainWindow::on_delete_event(GdkEventAny* event) {
    auto app = get_application();
    if (running_uploads() > 0 && app && app->has_action("quit")) {
        app->activate_action("quit");
        return true;
    }
    return Gtk::ApplicationWindow::on_delete_event(event);
}

int MainWindow::running_uploads() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                          [](const auto& r) { return !r.second->finished; }));
}

int MainWindow::resumable_uploads() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const auto& r) {
        const UploadRow& row = *r.second;
        return !row.finished && !row.temp_product && row.task && !row.task->cancelled() &&
               row.task->resumable();
    }));
}

void MainWindow::stop_uploads() {
    for (auto& [id, row] : rows_) {
        // Stopped once only: asked again (at shutdown), an upload kept for later that has just
        // ended would no longer count as resumable.
        if (row->finished || !row->task || row->task->cancelled()) {
            continue;
        }
        if (row->temp_product) {
            cancel_upload(id);
            continue;
        }
        row->left_for_later = row->task->resumable();
        row->task->stop_for_later();
        row->cancel_btn.set_sensitive(false);
        // One kept for the next start keeps its last progress: nothing of it is cancelled.
        if (!row->left_for_later) {
            row->progress_bar.set_text("Cancelling...");
        }
    }
}

void MainWindow::stop_all_uploads() {
    stop_uploads();
    for (auto& [id, row] : rows_) {
        if (row->task) {
            row->task->wait();
        }
    }
    // An upload that finished before or during the cancel has a link that must not be lost:
    // its history entry, clipboard and notification happen now, before the process ends.
    deliver_upload_ends();
}

void MainWindow::deliver_upload_ends() {
    for (;;) {
        UploadEnd end;
        {
            std::lock_guard lock(ends_->mutex);
            if (ends_->waiting.empty()) {
                return;
            }
            end = std::move(ends_->waiting.front());
            ends_->waiting.pop_front();
        }
        UploadRow* row = find_row(end.row);
        if (row && row->attempt == end.attempt && !row->finished) {
            end.report(*row);
        }
    }
}

namespace {

// An upload's end in its row: the bar's last state, no more estimate or cancel; a Retry where
// the file did not get there.
void end_row(UploadRow& row, double fraction, const char* text, bool retry) {
    row.finished = true;
    row.progress_bar.set_fraction(fraction);
    row.progress_bar.set_text(text);
    row.box.set_has_tooltip(false);
    row.cancel_btn.hide();
    row.dismiss_btn.show();
    row.retryable = retry;
    row.retry_btn.set_visible(retry);
}

} // namespace

void MainWindow::on_upload_cancelled(const std::string& filename, UploadRow& row) {
    if (row.left_for_later) {
        const std::string shown = row.progress_bar.get_text();
        end_row(row, row.progress_bar.get_fraction(), shown.c_str(), true);
        update_uploads_section();
        return;
    }
    end_row(row, 0.0, "Cancelled", true);
    update_uploads_section();
    set_status("Upload cancelled: " + filename);
}

void MainWindow::on_upload_complete(const std::string& filename, const UploadResult& result,
                                    UploadRow& row) {
    const std::string& url = result.url;
    end_row(row, 1.0, "Complete", false);
    // Stored where it was going: a capture or bundle of the program's own is done with.
    remove_temp_product(row);
    update_uploads_section();
    row.url_label.set_text(url);
    row.url_label.set_tooltip_text(url);
    row.link = url;
    row.expiring_btn->set_visible(session_.offers_expiring_link_for(row.backend_id));
    std::string notes;
    if (result.link_warning) {
        notes = *result.link_warning;
    }
    if (result.mirror_error) {
        notes += (notes.empty() ? "" : "\n") + ("Dropbox copy failed: " + *result.mirror_error);
    }
    if (!notes.empty()) {
        row.note_label.set_text(notes);
        row.note_label.show();
    }

    std::string status;
    if (url.rfind("file://", 0) == 0) {
        status = "Uploaded: " + filename +
                 " (local only \u2014 set Base URL or use a cloud backend in Preferences)";
    } else {
        status = "Uploaded: " + filename;
    }
    set_status(status);

    std::optional<std::string> history_error;
    try {
        // Where this upload went: the settings may name another backend by now.
        history_.add(make_history_entry(filename, url, row.backend_id,
                                        history_timestamp(std::time(nullptr)), result.size));
    } catch (const std::exception& e) {
        history_error = e.what();
    }

    const auto general = GeneralSettings::parse(section_of(config_.data(), GeneralSettings::ID));
    if (general.copy_to_clipboard) {
        if (copy_to_clipboard(url)) {
            set_status("Uploaded: " + filename + " (link copied)");
        }
    }
    if (result.mirror_error) {
        set_status("Uploaded: " + filename + " (Dropbox copy failed: " + *result.mirror_error +
                   ")");
    }
    if (result.link_warning) {
        set_status(status_text() + " \u2014 " + *result.link_warning);
    }
    if (history_error) {
        set_status(status_text() + " \u2014 history could not be saved: " + *history_error);
    }
    if (const auto kept = history_.take_kept_broken_file()) {
        set_status(status_text() + " \u2014 " + kept_broken_history_text(*kept));
    }

    if (general.open_in_browser) {
        open_link(url);
    }
    if (general.notification) {
        Notification note;
        note.title = "Morvak";
        note.body = "Uploaded " + text::printable(filename) + "\n" + text::printable(url);
        if (result.link_warning) {
            note.body += "\n" + text::printable(*result.link_warning);
        }
        note.fallback_icon = "document-send";
        note.wait_for_fallback = true;
        const std::weak_ptr<char> alive = alive_;
        note.actions = {
            {"open-link", "Open Link",
             [url] {
                 open_link(url);
             }},
            {"copy-link", "Copy Link",
             [this, alive, url] {
                 if (alive.lock()) {
                     server_list_.copy_link(url);
                 }
             }},
        };
        send_notification(note);
    }
    keep_timer(Glib::signal_timeout().connect(
        [this] {
            session_.refresh();
            return false;
        },
        1200));
}

void MainWindow::on_upload_error(const std::string& filename, const std::string& error_msg,
                                 UploadRow& row) {
    end_row(row, 0.0, "Failed", true);
    update_uploads_section();
    // An error reads as one, in words, colour and icon, not as a link; cut short, it is whole in
    // the tooltip.
    row.url_label.set_text("Error: " + error_msg);
    row.url_label.set_tooltip_text("Error: " + error_msg);
    auto style = row.url_label.get_style_context();
    style->remove_class("status-url");
    style->add_class("upload-error");
    row.error_icon.show();
    set_status("Upload failed: " + filename);

    const auto general = GeneralSettings::parse(section_of(config_.data(), GeneralSettings::ID));
    if (general.notification) {
        Notification note;
        note.title = "Upload failed: " + text::printable(filename);
        note.body = text::printable(error_msg);
        note.fallback_icon = "dialog-error";
        const std::weak_ptr<char> alive = alive_;
        note.actions = {{"retry", "Retry", [this, alive, id = row.id, attempt = row.attempt] {
                             if (alive.lock()) {
                                 retry_from_notification(id, attempt);
                             }
                         }}};
        send_notification(note);
    }
}

void MainWindow::refresh_server_list() {
    set_status("Loading files from server\u2026");
    session_.refresh();
}

void MainWindow::show_server_files(const Listing& entries, const std::optional<std::string>& err) {
    clear_list_area();
    server_list_.fill(progress_box_, no_uploads_label_, entries, err);
    progress_box_.show_all();
}

void MainWindow::clear_list_area() {
    for (Gtk::Widget* child : progress_box_.get_children()) {
        if (child == &no_uploads_label_) {
            progress_box_.remove(*child);
        } else {
            // Server rows and messages are managed: destroying them frees the C++ side too.
            gtk_widget_destroy(child->gobj());
        }
    }
}

} // namespace morvak
