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

    void do_activate();
    void do_open(const std::vector<Glib::RefPtr<Gio::File>>& files);

    // Starts one server refresh on a background thread; the result reaches both views.
    bool refresh_all();
    void _apply_files(const std::optional<std::vector<RemoteFileEntry>>& entries,
                      const std::optional<std::string>& err);
    bool _periodic_refresh();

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
    sigc::connection refresh_timer_;
    bool periodic_refresh_running_ = false;
};

} // namespace morvak
