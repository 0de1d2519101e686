#include "ui/main_window.h"

#include "desktop/capture.h"
#include "desktop/mail.h"
#include "platform/text.h"
#include "store/config.h"
#include "ui/ui_thread.h"

#include <cctype>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morvak {

namespace {

constexpr std::chrono::milliseconds RECORDING_STOP_GRACE{5000};
constexpr int MAX_SCREENSHOT_DELAY = 3600;

int screenshot_delay(const Json& settings) {
    const Json* v = get_path(settings, {"general", "screenshot_delay"});
    if (!v || !v->is_number()) {
        return 0;
    }
    const double d = v->get<double>();
    return d <= 0 ? 0 : d >= MAX_SCREENSHOT_DELAY ? MAX_SCREENSHOT_DELAY : static_cast<int>(d);
}

// The format only names the file's extension, so anything but a plain word would reach into the
// path; such a value falls back to the default.
std::string screenshot_format(const Json& settings) {
    const std::string fmt = get_string(settings, {"general", "screenshot_format"});
    if (fmt.empty() || fmt.size() > 8) {
        return "png";
    }
    for (char c : fmt) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return "png";
        }
    }
    return fmt;
}

// A regular file with content: an empty one is the placeholder of a recorder that never wrote.
bool has_content(const std::string& path, bool& exists) {
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return exists && st.st_size > 0;
}

} // namespace

void MainWindow::take_screenshot(const std::string& mode) {
    set_status("Capturing " + mode + " screenshot...");
    const int delay = screenshot_delay(config_.data());
    const std::string fmt = screenshot_format(config_.data());
    if (mode != "window") {
        iconify();
    }
    timers_.push_back(
        Glib::signal_timeout().connect([this, mode, fmt] { return capture(mode, fmt); },
                                       static_cast<unsigned>(screenshot_timer_ms(mode, delay))));
}

bool MainWindow::capture(const std::string& mode, const std::string& fmt) {
    std::thread([this, mode, fmt] {
        std::optional<std::string> path;
        try {
            path = capture_screenshot(mode, 0, std::nullopt, fmt);
        } catch (...) {
            path.reset();
        }
        ui::post([this, path] { on_screenshot_done(path); });
    }).detach();
    return false;
}

void MainWindow::on_screenshot_done(const std::optional<std::string>& path) {
    deiconify();
    present();
    struct stat st {};
    if (path && ::stat(path->c_str(), &st) == 0) {
        set_status("Screenshot saved: " + text::base_name(*path));
        upload_file(*path);
    } else {
        set_status("Screenshot capture failed or cancelled");
    }
}

void MainWindow::toggle_recording() {
    if (recording_proc_) {
        recording_proc_->stop(RECORDING_STOP_GRACE);
        recording_proc_.reset();
        record_btn_.set_label("Record Screen");
        record_btn_.get_style_context()->remove_class("recording-active");
        set_status("Recording stopped");
        if (recording_path_) {
            bool exists = false;
            if (has_content(*recording_path_, exists)) {
                upload_file(*recording_path_);
            } else if (exists) {
                ::unlink(recording_path_->c_str());
            }
        }
        recording_path_.reset();
        return;
    }
    auto rec = capture_screen_recording();
    if (!rec.process) {
        set_status("Recording failed - ffmpeg not found");
        return;
    }
    recording_proc_ = std::move(rec.process);
    recording_path_ = rec.path;
    record_btn_.set_label("Stop Recording");
    record_btn_.get_style_context()->add_class("recording-active");
    set_status("Recording... click Stop to finish");
}

void MainWindow::stop_recording_on_exit() {
    // A recorder left behind would go on filling the disk after the program has gone.
    if (recording_proc_) {
        recording_proc_->stop(RECORDING_STOP_GRACE);
        recording_proc_.reset();
    }
    recording_path_.reset();
}

void MainWindow::email_link(const std::string& filename, const std::string& url) {
    switch (hand_off_mail(filename, url, gtk_uri_opener(GTK_WINDOW(gobj())))) {
    case MailHandoff::Started:
        set_status("Opening mail client\u2026");
        break;
    case MailHandoff::Opened:
        break;
    case MailHandoff::Failed:
        set_status("Could not open a mail client");
        break;
    }
}

} // namespace morvak
