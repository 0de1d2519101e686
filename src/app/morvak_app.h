#pragma once

#include "backends/base.h"
#include "store/paths.h"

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
class ServerSession;
struct GeneralSettings;
class MainWindow;
class TrayIcon;
struct TrayActions;
class GlobalShortcuts;

namespace test {
struct MorvakAppAccess;
}

class MorvakApp : public Gtk::Application {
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

    Config& config() { return *config_; }
    UploadHistory& history() { return *history_; }
    PasswordStore& passwords() { return *passwords_; }
    // Every action on the server's files, for the window and the tray.
    ServerSession& session() { return *session_; }
    MainWindow* window() { return window_.get(); }
    // The tray, started now if the window's first drawing has not made way for it yet.
    TrayIcon* tray();

    void do_activate();
    void do_open(const std::vector<Glib::RefPtr<Gio::File>>& files);

    // The actions offered by the tray and the drop target.
    void upload_from_tray(const std::string& path);
    void upload_bundle_from_tray(const std::vector<std::string>& paths);
    void show_preferences();
    void show_window();
    // With `edit` the capture opens in the editor first, whatever the settings say.
    void take_screenshot(const std::string& mode, bool edit = false);
    void upload_clipboard();
    void toggle_recording();
    // Records an area the person picks; stops a running recording instead.
    void toggle_area_recording();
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

protected:
    MorvakApp(const Paths& paths, bool open_stores_now);
    void on_startup() override;
    void on_activate() override;
    void on_open(const type_vec_files& files, const Glib::ustring& hint) override;
    int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line) override;

private:
    friend struct test::MorvakAppAccess;

    void open_stores();
    GeneralSettings general_settings() const;
    TrayActions tray_actions();
    // The window's status while the first listing is due: said once that listing has set its
    // own.
    void after_listing();
    void on_shutdown();
    // The capture modes on keys that the desktop binds, where its portal offers that.
    void start_shortcuts();
    void run_shortcut(const std::string& id);
    // The tray and drop target, the first listing and its timer: once, after the window.
    void start_tray();
    static gboolean on_quit_signal(gpointer hook);
    // A signal that comes while the quit it started still waits for the uploads' cleanup: the
    // person (or the session) insists, so the program ends at once.
    [[noreturn]] void end_at_once(int signal);
    void remove_signal_handlers();

    Paths paths_;
    std::string store_error_; // why the stores could not be opened on startup
    std::unique_ptr<Config> config_;
    std::unique_ptr<UploadHistory> history_;
    std::unique_ptr<PasswordStore> passwords_;
    std::unique_ptr<ServerSession> session_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    std::unique_ptr<Gtk::MessageDialog> quit_question_;
    struct SignalHook {
        MorvakApp* app = nullptr;
        int signal = 0;
    };
    std::vector<std::unique_ptr<SignalHook>> signal_hooks_;
    std::vector<guint> signal_sources_;
    sigc::connection quit_wait_;
    sigc::connection tray_start_;
    sigc::connection listing_link_;
    bool no_tray_notice_pending_ = false; // said once the first listing has set its status
};

} // namespace morvak
