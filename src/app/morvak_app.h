#pragma once

#include "backends/base.h"
#include "ui/window_host.h"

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

namespace test {
struct MorvakAppAccess;
}

class MorvakApp : public Gtk::Application, public WindowHost {
public:
    // Fixed for every build, so that a second launch finds the running instance.
    static constexpr const char* APPLICATION_ID = "io.github.morvak.Morvak";
    static constexpr const char* VERSION = "1.1.3";

    // Creates the stores (settings, history, passwords). Throws morvak::Error when the folders or
    // a new settings file cannot be written.
    static Glib::RefPtr<MorvakApp> create();
    static Glib::RefPtr<MorvakApp> create(const Paths& paths);
    ~MorvakApp() override;

    Config& config() override { return *config_; }
    UploadHistory& history() override { return *history_; }
    PasswordStore& passwords() { return *passwords_; }
    MainWindow* window() { return window_.get(); }
    TrayIcon* tray() { return tray_.get(); }

    void do_activate();
    void do_open(const std::vector<Glib::RefPtr<Gio::File>>& files);

    // Starts one server refresh on a background thread; the result reaches both views.
    void refresh_listing() override;
    void apply_listing(const std::optional<std::vector<RemoteFileEntry>>& entries,
                       const std::optional<std::string>& err);

    // The actions offered by the tray, the drop target and the server rows.
    void upload_from_tray(const std::string& path);
    void upload_bundle_from_tray(const std::vector<std::string>& paths);
    void delete_from_tray(const RemoteFileEntry& entry);
    void protect_file(const RemoteFileEntry& entry) override;
    void copy_password(const RemoteFileEntry& entry) override;
    std::optional<std::string> password_for(const RemoteFileEntry& entry) const override;
    void show_preferences();
    void show_window();
    void take_screenshot(const std::string& mode);
    // Ends the tray, then the application.
    void quit_from_tray();

    // 12 letters and digits from the system's secure random source.
    static std::string generate_password();

protected:
    explicit MorvakApp(const Paths& paths);
    void on_activate() override;
    void on_open(const type_vec_files& files, const Glib::ustring& hint) override;

private:
    friend struct test::MorvakAppAccess;

    TrayCallbacks tray_callbacks();
    bool on_refresh_timer();
    void start_refresh(bool periodic);
    void after_protect(const RemoteFileEntry& entry, const std::string& password, bool success,
                       const std::string& message);
    void on_shutdown();

    std::unique_ptr<Config> config_;
    std::unique_ptr<UploadHistory> history_;
    std::unique_ptr<PasswordStore> passwords_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TrayIcon> tray_;
    sigc::connection refresh_timer_;
    bool periodic_refresh_running_ = false;
};

} // namespace morvak
