#pragma once

#include "backends/base.h"
#include "platform/c_ptr.h"
#include "platform/json_file.h"
#include "session/server_session.h"
#include "ui/upload_chooser.h"

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
class UploadHistory;
class DropTargetWindow;

namespace test {
struct TrayIconAccess;
}

// The application's own actions that the tray offers; the actions on server files go to the
// session. An empty function is an action that does nothing.
struct TrayActions {
    std::function<void(const std::string&)> upload_file;
    std::function<void(const std::vector<std::string>&)> upload_files;
    std::function<void()> show_preferences;
    std::function<void()> show_window;
    std::function<void(const std::string&)> take_screenshot; // "full", "window" or "area"
    std::function<void()> upload_clipboard;
    // Whether a recording runs, asked each time the menu is built; and stopping it, which
    // uploads what it recorded.
    std::function<bool()> recording;
    std::function<void()> stop_recording;
    std::function<void()> quit;
};

// The tray's size text: "unknown" for an absent value or one that is no whole number.
std::string format_size(const Json& size);
inline std::string format_size(const std::optional<std::uint64_t>& size) {
    return size ? format_size(Json(*size)) : format_size(Json());
}

// At most `max_len` code points, the last one "…" when the text was cut.
std::string truncate_label(const std::string& text, size_t max_len = 30);

// The application's presence in the desktop's top bar or tray, with a menu of the newest server
// files and the program's fixed actions. Also owns the desktop drop target. Follows the
// session's listings for as long as it lives.
class TrayIcon {
public:
    // The indicator libraries tried in order, loaded at run time so that they are no build
    // dependency; none loadable means the status icon.
    static const std::vector<std::string> INDICATOR_LIBRARIES;

    TrayIcon(Config& config, UploadHistory& history, ServerSession& session, TrayActions actions,
             const std::vector<std::string>& indicator_libraries = INDICATOR_LIBRARIES);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Replaces the listed files (absent counts as empty) and rebuilds the menu. A query error is
    // not the tray's to show.
    void set_files(const Listing& entries, const std::optional<std::string>& err);
    void refresh_menu();
    // The indicator's menu rebuilt once the main loop is idle: the item whose action changed
    // what the menu shows may still be inside its own signal. The status icon's menu is
    // rebuilt at its next popup anyway.
    void refresh_menu_soon();

    void show_drop_target();
    void hide_drop_target();
    // Shows the drop target when it is hidden, else hides it.
    void toggle_drop_target();
    bool drop_target_visible() const;
    // Opens the chooser of files to upload, or brings forward the one already open.
    void choose_files_to_upload();
    // Ends the drop target, the upload chooser and an open question and hides the status icon;
    // the indicator goes with the process.
    void destroy();

    // Whether the desktop can show the icon: a StatusNotifier host for the indicator, or an X11
    // system tray, which takes the status icon (and the indicator's own fallback to one). A
    // Wayland desktop offers only the first.
    bool tray_available() const;

    bool is_indicator() const { return indicator_ != nullptr; }
    GObject* indicator() const { return indicator_.get(); }
    GtkStatusIcon* status_icon() const { return status_icon_.get(); }
    Gtk::Menu* menu() const { return menu_.get(); }
    DropTargetWindow* drop_target() const { return drop_target_.get(); }
    const std::vector<RemoteFileEntry>& files() const { return files_; }
    // The question a Delete item asks; null when none is open.
    Gtk::MessageDialog* delete_question() const { return delete_question_.get(); }

private:
    friend struct test::TrayIconAccess;

    std::unique_ptr<Gtk::Menu> build_menu();
    Gtk::MenuItem* make_file_item(const RemoteFileEntry& entry, bool offer_expiring_link);
    void ensure_drop_target();
    void email_link(const std::string& filename, const std::string& url);
    void setup_indicator(void* library);
    void setup_status_icon();
    void popup_status_menu(guint button, guint32 time);
    // A file deleted from the menu is gone for good, so the tray asks first, as the window does.
    void confirm_delete(const RemoteFileEntry& entry);
    // One path goes to the single-file action, several to the one for many.
    void upload_paths(const std::vector<std::string>& paths);

    ServerSession& session_;
    TrayActions actions_;
    std::vector<RemoteFileEntry> files_;
    std::unique_ptr<Gtk::Menu> menu_;
    c_ptr<GObject, g_object_unref> indicator_;
    c_ptr<GtkStatusIcon, g_object_unref> status_icon_;
    std::unique_ptr<DropTargetWindow> drop_target_;
    UploadChooser chooser_{[this](const std::vector<std::string>& paths) {
        upload_paths(paths);
    }};
    std::unique_ptr<Gtk::MessageDialog> delete_question_;
    std::vector<sigc::connection> session_links_;
    sigc::connection refresh_soon_;
    Config& config_;
    UploadHistory& history_;
    void* indicator_library_ = nullptr;
    void (*indicator_set_menu_)(GObject*, GtkMenu*) = nullptr;
};

} // namespace morvak
