#pragma once

#include "backends/base.h"
#include "platform/json_file.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
class UploadHistory;
class DropTargetWindow;

// The application's actions that the tray calls. An empty function is an action the tray does
// not offer; only `protect_file` and `password_for` may be left empty.
struct TrayCallbacks {
    std::function<void(const std::string&)> upload_file;
    std::function<void(const std::vector<std::string>&)> upload_files;
    std::function<void(const RemoteFileEntry&)> delete_file;
    std::function<void(const RemoteFileEntry&)> protect_file;
    std::function<void(const RemoteFileEntry&)> copy_password;
    std::function<std::optional<std::string>(const RemoteFileEntry&)> password_for;
    std::function<void()> show_preferences;
    std::function<void()> show_window;
    std::function<void(const std::string&)> take_screenshot; // "full", "window" or "area"
    std::function<void()> quit;
};

// The tray's size text: "unknown" for an absent value or one that is no whole number.
std::string format_size(const Json& size);
inline std::string format_size(const std::optional<std::uint64_t>& size) {
    return size ? format_size(Json(*size)) : format_size(Json());
}

// At most `max_len` code points, the last one "…" when the text was cut.
std::string _truncate(const std::string& text, size_t max_len = 30);

// The application's presence in the desktop's top bar or tray, with a menu of the newest server
// files and the program's fixed actions. Also owns the desktop drop target.
class TrayIcon {
public:
    // The indicator libraries tried in order, loaded at run time so that they are no build
    // dependency; none loadable means the status icon.
    static const std::vector<std::string> INDICATOR_LIBRARIES;

    TrayIcon(Config& config, UploadHistory& history, TrayCallbacks callbacks,
             const std::vector<std::string>& indicator_libraries = INDICATOR_LIBRARIES);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Replaces the listed files (absent counts as empty) and rebuilds the menu. A query error is
    // not the tray's to show.
    void set_files(const std::optional<std::vector<RemoteFileEntry>>& entries,
                   const std::optional<std::string>& err);
    void refresh_menu();

    void show_drop_target();
    void hide_drop_target();
    // Ends the drop target and hides the status icon; the indicator goes with the process.
    void destroy();

    bool is_indicator() const { return _indicator != nullptr; }
    GObject* indicator() const { return _indicator; }
    GtkStatusIcon* status_icon() const { return _status_icon; }
    Gtk::Menu* menu() const { return _menu.get(); }
    DropTargetWindow* drop_target() const { return _drop_target.get(); }
    const std::vector<RemoteFileEntry>& files() const { return _files; }

    // Menu actions, reachable for the tests.
    void _on_upload_file();
    void _on_toggle_drop_target();
    void _on_files_dropped(const std::vector<std::string>& paths);
    bool _drop_target_visible() const;

private:
    std::unique_ptr<Gtk::Menu> _build_menu();
    Gtk::MenuItem* _make_file_item(const RemoteFileEntry& entry);
    void _ensure_drop_target();
    void _on_email_link(const std::string& filename, const std::string& url);
    void _setup_indicator(void* library);
    void _setup_status_icon();
    void _popup_status_menu(guint button, guint32 time);

    TrayCallbacks _cb;
    std::vector<RemoteFileEntry> _files;
    std::unique_ptr<Gtk::Menu> _menu;
    GObject* _indicator = nullptr;
    GtkStatusIcon* _status_icon = nullptr;
    std::unique_ptr<DropTargetWindow> _drop_target;
    Config& _config;
    UploadHistory& _history;
    void* indicator_library_ = nullptr;
    void (*indicator_set_menu_)(GObject*, GtkMenu*) = nullptr;
};

} // namespace morvak
