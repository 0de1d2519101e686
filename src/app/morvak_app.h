#pragma once

#include "backends/base.h"
#include "store/paths.h"
#include "ui/window_host.h"

#include <gtkmm.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;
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
    // Fixed for every build, so that a second launch finds the running instance. It is also the
    // name of the desktop entry, the icon and the program (the window's class), which desktops
    // use to tie a window to its entry.
    static constexpr const char* APPLICATION_ID = "io.github.morvak.morvak";
    static constexpr const char* VERSION = MORVAK_VERSION;
    static constexpr const char* NO_TRAY_TEXT =
        "No system tray is available; Morvak stays in this window.";

    // Creates the stores (settings, history, passwords). Throws morvak::Error when the folders or
    // a new settings file cannot be written.
    static Glib::RefPtr<MorvakApp> create();
    static Glib::RefPtr<MorvakApp> create(const Paths& paths);
    // The program as started from the command line: the stores are opened on startup, in the
    // instance that goes on running only, so that --help, --version and a launch that hands its
    // files to a running instance touch no file.
    static Glib::RefPtr<MorvakApp> create_for_command_line();
    ~MorvakApp() override;

    Config& config() override { return *config_; }
    UploadHistory& history() override { return *history_; }
    PasswordStore& passwords() { return *passwords_; }
    MainWindow* window() { return window_.get(); }
    // The tray, started now if the window's first drawing has not made way for it yet.
    TrayIcon* tray();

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
    bool offers_expiring_links() const override;
    void copy_expiring_link(const RemoteFileEntry& entry, std::chrono::seconds valid_for) override;
    void show_preferences();
    void show_window();
    void take_screenshot(const std::string& mode);
    // Shows the window with its file chooser open, as its Browse button does.
    void choose_files();
    // Quits, first asking whether to while uploads run (the window's and the tray's Quit).
    void quit_from_tray();
    // Cancels the uploads and ends the tray and the application once each has removed what it
    // wrote; the main loop runs meanwhile, so the window goes on answering. Asked again while
    // that runs, it changes nothing.
    void quit_now();
    // A quit is under way.
    bool quitting() const { return quit_wait_.connected(); }

    // 12 letters and digits from the system's secure random source.
    static std::string generate_password();

protected:
    MorvakApp(const Paths& paths, bool open_stores_now);
    void on_startup() override;
    void on_activate() override;
    void on_open(const type_vec_files& files, const Glib::ustring& hint) override;
    int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line) override;

private:
    friend struct test::MorvakAppAccess;

    void open_stores();
    TrayCallbacks tray_callbacks();
    bool on_refresh_timer();
    void start_refresh(bool periodic);
    void after_protect(const RemoteFileEntry& entry, const std::string& password, bool success,
                       const std::string& message);
    void on_shutdown();
    // The tray and drop target, the first listing and its timer: once, after the window.
    void start_tray();
    static gboolean on_quit_signal(gpointer hook);
    // A signal that comes while the quit it started still waits for the uploads' cleanup: the
    // person (or the session) insists, so the program ends at once.
    [[noreturn]] void end_at_once(int signal);
    void remove_signal_handlers();
    // Puts a link valid for `valid_for` on the clipboard; returns the text that reports it.
    std::string expiring_link_to_clipboard(const RemoteFileEntry& entry,
                                           std::chrono::seconds valid_for);

    Paths paths_;
    std::string store_error_; // why the stores could not be opened on startup
    std::unique_ptr<Config> config_;
    std::unique_ptr<UploadHistory> history_;
    std::unique_ptr<PasswordStore> passwords_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<Gtk::MessageDialog> quit_question_;
    struct SignalHook {
        MorvakApp* app = nullptr;
        int signal = 0;
    };
    std::vector<std::unique_ptr<SignalHook>> signal_hooks_;
    std::vector<guint> signal_sources_;
    sigc::connection quit_wait_;
    sigc::connection refresh_timer_;
    sigc::connection tray_start_;
    bool periodic_refresh_running_ = false;
    bool no_tray_notice_pending_ = false; // said once the first listing has set its status
};

} // namespace morvak
