#pragma once

#include "backends/base.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
struct Paths;
class UploadHistory;
class PasswordStore;
class MainWindow;
class TrayIcon;
struct TrayCallbacks;

class MorvakApp : public Gtk::Application {
public:
    // Fixed for every build, so that a second launch finds the running instance.
    static constexpr const char* APPLICATION_ID = "io.github.morvak.Morvak";
    static constexpr const char* VERSION = "1.1.3";

    // Creates the stores (settings, history, passwords). Throws morvak::Error when the folders or
    // a new settings file cannot be written.
    static Glib::RefPtr<MorvakApp> create();
    static Glib::RefPtr<MorvakApp> create(const Paths& paths);
    ~MorvakApp() override;

    Config& config() { return *config_; }
    UploadHistory& history() { return *history_; }
    PasswordStore& passwords() { return *passwords_; }
    MainWindow* window() { return window_.get(); }
    TrayIcon* tray() { return tray_.get(); }

    void do_activate();
    void do_open(const std::vector<Glib::RefPtr<Gio::File>>& files);

    // Starts one server refresh on a background thread; the result reaches both views.
    bool refresh_all();
    void _apply_files(const std::optional<std::vector<RemoteFileEntry>>& entries,
                      const std::optional<std::string>& err);
    bool _periodic_refresh();

    // The actions offered to the tray, the drop target and the server rows.
    TrayCallbacks _tray_callbacks();
    void _on_tray_upload_file(const std::string& path);
    void _on_tray_upload_files(const std::vector<std::string>& paths);
    void _on_tray_delete_file(const RemoteFileEntry& entry);
    void protect_file(const RemoteFileEntry& entry);
    bool _after_protect(const RemoteFileEntry& entry, const std::string& password, bool success,
                        const std::string& message);
    void copy_password(const RemoteFileEntry& entry);
    std::optional<std::string> password_for(const RemoteFileEntry& entry) const;
    void _on_show_preferences();
    void _on_show_window();
    void _on_take_screenshot(const std::string& mode);
    void _on_quit();

    // 12 letters and digits from the system's secure random source.
    static std::string generate_password();

protected:
    explicit MorvakApp(const Paths& paths);
    void on_activate() override;
    void on_open(const type_vec_files& files, const Glib::ustring& hint) override;

private:
    void _start_refresh(bool periodic);
    void _on_shutdown();

    std::unique_ptr<Config> config_;
    std::unique_ptr<UploadHistory> history_;
    std::unique_ptr<PasswordStore> passwords_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TrayIcon> tray_;
    sigc::connection refresh_timer_;
    bool periodic_refresh_running_ = false;
};

} // namespace morvak
