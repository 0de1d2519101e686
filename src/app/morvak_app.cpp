#include "app/morvak_app.h"

#include "backends/registry.h"
#include "ui/main_window.h"
#include "ui/ui_thread.h"
#include "utils/config.h"

#include <sys/stat.h>
#include <thread>

namespace morvak {

MorvakApp::MorvakApp(const Paths& paths)
    : Gtk::Application(APPLICATION_ID, Gio::APPLICATION_HANDLES_OPEN),
      config_(std::make_unique<Config>(paths)), history_(std::make_unique<UploadHistory>(paths)),
      passwords_(std::make_unique<PasswordStore>(paths)) {
    signal_shutdown().connect(sigc::mem_fun(*this, &MorvakApp::_on_shutdown));
}

MorvakApp::~MorvakApp() = default;

Glib::RefPtr<MorvakApp> MorvakApp::create() {
    return create(Paths::current());
}

Glib::RefPtr<MorvakApp> MorvakApp::create(const Paths& paths) {
    return Glib::RefPtr<MorvakApp>(new MorvakApp(paths));
}

void MorvakApp::on_activate() {
    do_activate();
}

void MorvakApp::on_open(const type_vec_files& files, const Glib::ustring&) {
    do_open(files);
}

void MorvakApp::_on_shutdown() {
    refresh_timer_.disconnect();
    if (window_) {
        window_->stop_recording_on_exit();
    }
}

void MorvakApp::do_activate() {
    const bool first = !window_;
    if (first) {
        window_ = std::make_unique<MainWindow>(*this);
        add_window(*window_);
        refresh_all();
        refresh_timer_ = Glib::signal_timeout().connect_seconds(
            sigc::mem_fun(*this, &MorvakApp::_periodic_refresh), 60);
        if (get_bool(config_->data(), {"general", "start_minimized"}, false)) {
            return; // reachable through the tray or by launching again
        }
    }
    window_->present();
}

void MorvakApp::do_open(const std::vector<Glib::RefPtr<Gio::File>>& files) {
    do_activate();
    for (const auto& file : files) {
        const std::string path = file->get_path();
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        window_->_upload_file(path);
    }
}

bool MorvakApp::refresh_all() {
    _start_refresh(false);
    return false;
}

bool MorvakApp::_periodic_refresh() {
    // A slow server must not pile up timer-started refreshes.
    if (!periodic_refresh_running_) {
        _start_refresh(true);
    }
    return true;
}

void MorvakApp::_start_refresh(bool periodic) {
    if (periodic) {
        periodic_refresh_running_ = true;
    }
    std::thread([this, periodic, settings = config_->data()] {
        std::optional<std::vector<RemoteFileEntry>> entries;
        std::optional<std::string> err;
        try {
            entries = get_backend(settings)->list_files(500);
        } catch (const std::exception& e) {
            entries.reset();
            err = e.what();
        } catch (...) {
            entries.reset();
            err = "Unknown error";
        }
        ui::post([this, periodic, entries = std::move(entries), err = std::move(err)] {
            if (periodic) {
                periodic_refresh_running_ = false;
            }
            _apply_files(entries, err);
        });
    }).detach();
}

void MorvakApp::_apply_files(const std::optional<std::vector<RemoteFileEntry>>& entries,
                             const std::optional<std::string>& err) {
    if (window_) {
        window_->_populate_server_list(entries, err);
    }
}

} // namespace morvak
