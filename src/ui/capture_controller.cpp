#include "ui/capture_controller.h"

#include "desktop/capture.h"
#include "desktop/notify.h"
#include "desktop/portal.h"
#include "platform/text.h"
#include "session/main_loop.h"
#include "store/backend_settings.h"
#include "store/config.h"
#include "ui/screenshot_editor.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak {

namespace {

constexpr std::chrono::milliseconds RECORDING_STOP_GRACE{5000};
// How long a picker has to end on SIGTERM at quit before it is killed.
constexpr std::chrono::milliseconds PICKER_STOP_GRACE{1000};
// How long a window manager may take to minimise the window before it is hidden instead.
constexpr std::chrono::milliseconds ICONIFY_GRACE{1000};
// A regular file with content: an empty one is the placeholder of a recorder that never wrote.
bool has_content(const std::string& path, bool& exists) {
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return exists && st.st_size > 0;
}

} // namespace

CaptureController::CaptureController(Gtk::Window& window, Gtk::Button& record_button,
                                     Gtk::Button& area_button, const Config& config, TextFn status,
                                     TextFn upload)
    : window_(window), record_button_(record_button), area_button_(area_button), config_(config),
      status_(std::move(status)), upload_(std::move(upload)) {}

CaptureController::~CaptureController() {
    for (auto& c : timers_) {
        c.disconnect();
    }
    unwatch_recorder();
    end_pickers();
}

void CaptureController::end_pickers() {
    pickers_->stop(PICKER_STOP_GRACE);
    taken_->remove_all();
}

bool CaptureController::Taken::keep(const std::string& path, const process::Stopper& pickers) {
    // Under the lock: remove_all() either finds the path or has made stopped() true.
    std::lock_guard lock(mutex_);
    if (pickers.stopped()) {
        ::unlink(path.c_str());
        return false;
    }
    paths_.insert(path);
    return true;
}

bool CaptureController::Taken::receive(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.erase(path) > 0;
}

void CaptureController::Taken::remove_all() {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths_) {
        ::unlink(path.c_str());
    }
    paths_.clear();
}

void CaptureController::take_screenshot(const std::string& mode, bool edit) {
    status_("Capturing " + mode + " screenshot...");
    close_notifications();
    const auto general = GeneralSettings::parse(section_of(config_.data(), GeneralSettings::ID));
    const int delay = general.screenshot_delay;
    Shot shot{
        .mode = mode, .fmt = general.screenshot_format, .edit = edit || general.edit_after_capture};
    // Without a picker the area is chosen in the editor, from the whole screen, rather than the
    // whole screen being published.
    if (shot.edit && mode == "area" && !area_picker_available()) {
        shot.mode = "full";
        shot.crop = true;
    }
    const auto arm = [this, shot, delay] {
        timers_.push_back(Glib::signal_timeout().connect(
            [this, shot] {
                capture(shot);
                return false;
            },
            static_cast<unsigned>(screenshot_timer_ms(shot.mode, delay))));
    };
    if (mode != "window") {
        window_.iconify();
        arm();
    } else if (!is_wayland_session() && window_.get_mapped()) {
        // X11 tools take the window that has the focus, which is ours after the click: it goes
        // first, and the person's window gets the focus back.
        window_.iconify();
        when_unmapped(arm);
    } else {
        arm();
    }
}

void CaptureController::when_unmapped(const std::function<void()>& then) {
    // Shared by the two ways out; whichever comes first disconnects the other.
    struct Wait {
        sigc::connection unmapped, fallback;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    const auto go = [wait, then] {
        if (wait->done) {
            return;
        }
        wait->done = true;
        // The disconnects destroy the slot that runs this lambda (hide() emits the unmap inside
        // the fallback): only copies may be touched after them.
        const auto keep_wait = wait;
        const auto next = then;
        keep_wait->unmapped.disconnect();
        keep_wait->fallback.disconnect();
        next();
    };
    wait->unmapped = window_.signal_unmap_event().connect(
        [go](GdkEventAny*) {
            go();
            return false;
        },
        false);
    // No window manager minimises it: it is unmapped instead. Only its GDK window: hiding the
    // widget would take it out of the application, which then quits when nothing else holds it.
    wait->fallback = Glib::signal_timeout().connect(
        [this, go] {
            if (const auto gdk_window = window_.get_window()) {
                gdk_window->hide();
            }
            go();
            return false;
        },
        static_cast<unsigned>(ICONIFY_GRACE.count()));
    timers_.push_back(wait->unmapped);
    timers_.push_back(wait->fallback);
}

void CaptureController::capture(const Shot& shot) {
    // A desktop hides the dialogs of a minimised window along with it: the window minimised
    // out of the picture is no parent for the portal's.
    if (shot.mode != "window") {
        start_capture(shot, {}, false);
        return;
    }
    portal_parent_.acquire(
        [this, shot](const std::string& parent) { start_capture(shot, parent, true); });
}

void CaptureController::start_capture(const Shot& shot, const std::string& parent,
                                      bool holds_parent) {
    // The desktop's dialog may outlive the window; its answer then finds no one to tell.
    main_loop::start_counted([this, alive = std::weak_ptr<char>(alive_), pickers = pickers_,
                              taken = taken_, shot, parent, holds_parent] {
        ScreenshotResult result;
        try {
            result = capture_screenshot(shot.mode, 0, std::nullopt, shot.fmt, parent,
                                        CAPTURE_TIMEOUT, pickers);
        } catch (...) {
            result = {};
        }
        if (result.path && !taken->keep(*result.path, *pickers)) {
            result.path.reset();
            result.cancelled = true;
        }
        main_loop::post([this, alive, taken, result, shot, holds_parent]() mutable {
            if (!alive.lock()) {
                return;
            }
            if (result.path && !taken->receive(*result.path)) {
                result.path.reset();
                result.cancelled = true;
            }
            if (holds_parent) {
                portal_parent_.release();
            }
            on_screenshot_done(result, shot);
        });
    });
}

void CaptureController::on_screenshot_done(const ScreenshotResult& result, const Shot& shot) {
    window_.deiconify();
    window_.present();
    struct stat st {};
    if (result.path && ::stat(result.path->c_str(), &st) == 0) {
        status_("Screenshot saved: " + text::base_name(*result.path));
        if (shot.edit) {
            open_editor(*result.path, shot);
        } else {
            upload_(*result.path);
        }
    } else if (result.cancelled) {
        status_("Screenshot cancelled");
    } else if (result.error == WINDOW_CAPTURE_UNAVAILABLE) {
        status_(result.error);
    } else if (!result.error.empty()) {
        status_("Screenshot failed: " + result.error);
    } else {
        status_("Screenshot capture failed or cancelled");
    }
}

void CaptureController::open_editor(const std::string& path, const Shot& shot) {
    std::unique_ptr<ScreenshotEditor> editor;
    try {
        editor = std::make_unique<ScreenshotEditor>(
            window_, path, shot.fmt,
            shot.crop ? ScreenshotEditor::Tool::Crop : ScreenshotEditor::Tool::Arrow, status_);
    } catch (const std::exception& e) {
        ::unlink(path.c_str());
        status_(std::string("Screenshot failed: ") + e.what());
        return;
    }
    ScreenshotEditor* raw = editor.get();
    editors_.push_back(std::move(editor));
    raw->on_done([this, raw](ScreenshotEditor::Outcome outcome) {
        const std::string edited = raw->path();
        close_editor(raw);
        if (outcome == ScreenshotEditor::Outcome::Upload) {
            upload_(edited);
        } else {
            status_("Screenshot cancelled");
        }
    });
    raw->present();
}

void CaptureController::close_editor(ScreenshotEditor* editor) {
    // Not inside the editor's own signal: it goes once that has returned.
    timers_.push_back(Glib::signal_idle().connect([this, editor] {
        editors_.remove_if([editor](const auto& e) { return e.get() == editor; });
        return false;
    }));
}

void CaptureController::toggle_recording() {
    start_recording(false);
}

void CaptureController::toggle_area_recording() {
    start_recording(true);
}

void CaptureController::start_recording(bool area) {
    if (recording_proc_) {
        stop_recording();
        return;
    }
    if (recording_request_pending_) {
        return;
    }
    close_notifications();
    // XWayland's root window shows none of the Wayland screen: the desktop shares it instead.
    if (is_wayland_session()) {
        request_screen_share(area);
        return;
    }
    if (area) {
        pick_area_to_record();
        return;
    }
    start_x11_recorder(std::nullopt);
}

void CaptureController::start_x11_recorder(const std::optional<ScreenArea>& area) {
    auto rec = capture_screen_recording(std::nullopt, std::nullopt, area);
    if (!rec.process) {
        status_("Recording failed - ffmpeg not found");
        return;
    }
    recording_proc_ = std::move(rec.process);
    recording_path_ = rec.path;
    show_recording(true);
    watch_recorder();
}

void CaptureController::pick_area_to_record() {
    // Not a pick that could only lead to "not found".
    if (recording_tools_missing("ffmpeg", true)) {
        return;
    }
    recording_request_pending_ = true;
    update_record_buttons();
    status_("Select the area to record...");
    main_loop::start_counted([this, alive = std::weak_ptr<char>(alive_), pickers = pickers_] {
        auto pick = std::make_shared<AreaPick>();
        try {
            *pick = pick_screen_area(CAPTURE_TIMEOUT, pickers);
        } catch (...) {
            pick->cancelled = true;
        }
        main_loop::post([this, alive, pick] {
            if (alive.lock()) {
                on_area_picked(*pick);
            }
        });
    });
}

bool CaptureController::recording_tools_missing(const std::string& recorder, bool area) {
    for (const std::string& program : {recorder, area ? area_picker_program() : std::string()}) {
        if (!program.empty() && !process::find_program(program)) {
            status_("Recording failed - " + program + " not found");
            return true;
        }
    }
    return false;
}

bool CaptureController::pick_failed(const AreaPick& pick) {
    if (pick.cancelled) {
        status_("Recording cancelled");
        return true;
    }
    if (!pick.area) {
        status_("Recording failed: " + pick.error);
        return true;
    }
    return false;
}

void CaptureController::on_area_picked(const AreaPick& pick) {
    recording_request_pending_ = false;
    update_record_buttons();
    // A pick that ended just as the quit began starts no recorder.
    if (pickers_->stopped() || pick_failed(pick)) {
        return;
    }
    const auto even = even_area(*pick.area);
    if (!even) {
        status_("Recording failed: the area is too small");
        return;
    }
    start_x11_recorder(even);
}

void CaptureController::stop_recording() {
    if (!recording_proc_) {
        return;
    }
    unwatch_recorder();
    const int status = recording_proc_->stop(RECORDING_STOP_GRACE);
    // A shared screen's recorder finishes its MP4 only when it ends by itself; one that failed
    // or had to be killed left a file that no player opens.
    const bool broken = recording_cast_ && (status != 0 || recording_proc_->killed());
    recording_proc_.reset();
    if (recording_cast_) {
        recording_cast_->close();
        recording_cast_.reset();
    }
    show_recording(false);
    if (recording_path_) {
        bool exists = false;
        if (broken) {
            status_("Recording failed - the recorder did not finish the video");
            ::unlink(recording_path_->c_str());
        } else if (has_content(*recording_path_, exists)) {
            upload_(*recording_path_);
        } else if (exists) {
            ::unlink(recording_path_->c_str());
        }
    }
    recording_path_.reset();
}

void CaptureController::request_screen_share(bool area) {
    if (recording_tools_missing(SCREENCAST_RECORDER, area)) {
        return;
    }
    recording_request_pending_ = true;
    update_record_buttons();
    status_(area ? "Select the area to record..."
                 : "Waiting for the desktop to share the screen...");
    portal_parent_.acquire([this, area](const std::string& parent) {
        main_loop::start_counted(
            [this, alive = std::weak_ptr<char>(alive_), pickers = pickers_, parent, area] {
                auto reply = std::make_shared<portal::ScreenCastReply>();
                std::optional<AreaPick> pick;
                try {
                    // The area first: a cancelled pick does not trouble the desktop at all.
                    if (area) {
                        pick = pick_screen_area(CAPTURE_TIMEOUT, pickers);
                        if (pick->area) {
                            main_loop::post([this, alive] {
                                if (alive.lock()) {
                                    status_("Waiting for the desktop to share the screen...");
                                }
                            });
                        }
                    }
                    if (!pick || pick->area) {
                        *reply = portal::request_screencast(parent, CAPTURE_TIMEOUT,
                                                            portal::SCREENCAST_ANSWER_TIMEOUT);
                    }
                } catch (...) {
                    reply->outcome = portal::ScreenCastReply::Outcome::Unavailable;
                }
                // Without a window the reply is dropped, and with it the shared screen.
                main_loop::post([this, alive, reply, pick] {
                    if (alive.lock()) {
                        on_screen_shared(*reply, pick);
                    }
                });
            });
    });
}

void CaptureController::on_screen_shared(portal::ScreenCastReply& reply,
                                         const std::optional<AreaPick>& pick) {
    portal_parent_.release();
    recording_request_pending_ = false;
    update_record_buttons();
    if (pickers_->stopped() || (pick && pick_failed(*pick))) {
        return;
    }
    using Outcome = portal::ScreenCastReply::Outcome;
    switch (reply.outcome) {
    case Outcome::Cancelled:
        status_("Recording cancelled");
        return;
    case Outcome::Unavailable:
        status_("Recording failed: the desktop offers no screen sharing" +
                (reply.message.empty() ? std::string() : " (" + reply.message + ")"));
        return;
    case Outcome::Failed:
        status_("Recording failed: " + reply.message);
        return;
    case Outcome::Started:
        break;
    }
    // The sharing ends with the reply on each return below that records nothing.
    std::optional<StreamCrop> crop;
    if (pick) {
        const auto place = reply.cast->place();
        if (!place) {
            status_("Recording failed: the desktop did not say where the shared screen is");
            return;
        }
        crop = crop_on_monitor(*pick->area, {place->x, place->y, place->width, place->height});
        if (!crop) {
            status_("Recording failed: the area is not on the shared screen");
            return;
        }
    }
    auto rec = record_screencast(reply.cast->pipewire_fd(), reply.cast->node(), std::nullopt, crop);
    if (!rec.process) {
        status_(std::string("Recording failed - ") + SCREENCAST_RECORDER + " not found");
        return;
    }
    recording_cast_ = std::move(reply.cast);
    recording_proc_ = std::move(rec.process);
    recording_path_ = rec.path;
    show_recording(true);
    watch_recorder();
}

void CaptureController::stop_on_exit() {
    // A picker left behind would hold the pointer, and a recorder go on filling the disk, after
    // the program has gone.
    end_pickers();
    unwatch_recorder();
    if (recording_proc_) {
        recording_proc_->stop(RECORDING_STOP_GRACE);
        recording_proc_.reset();
    }
    if (recording_cast_) {
        recording_cast_->close();
        recording_cast_.reset();
    }
    recording_path_.reset();
}

void CaptureController::show_recording(bool running) {
    record_button_.set_label(running ? "Stop Recording" : "Record Screen");
    auto style = record_button_.get_style_context();
    if (running) {
        style->add_class("recording-active");
    } else {
        style->remove_class("recording-active");
    }
    update_record_buttons();
    status_(running ? "Recording... click Stop to finish" : "Recording stopped");
    recording_changed_.emit();
}

void CaptureController::update_record_buttons() {
    record_button_.set_sensitive(!recording_request_pending_);
    area_button_.set_sensitive(!recording_request_pending_ && !recording_proc_);
}

void CaptureController::watch_recorder() {
    recorder_partial_line_.clear();
    recorder_last_line_.clear();
    if (const int errors = recording_proc_->error_fd(); errors >= 0) {
        recorder_error_watch_ =
            Glib::signal_io().connect([this](Glib::IOCondition) { return read_recorder_errors(); },
                                      errors, Glib::IO_IN | Glib::IO_HUP | Glib::IO_ERR);
    }
    if (const int ended = recording_proc_->exit_fd(); ended >= 0) {
        recorder_exit_watch_ = Glib::signal_io().connect(
            [this](Glib::IOCondition) {
                on_recorder_ended();
                return false;
            },
            ended, Glib::IO_IN | Glib::IO_HUP | Glib::IO_ERR);
    } else {
        // A kernel without process descriptors: asked a few times a second instead.
        recorder_exit_watch_ = Glib::signal_timeout().connect(
            [this] {
                if (recording_proc_ && recording_proc_->running()) {
                    return true;
                }
                on_recorder_ended();
                return false;
            },
            250);
    }
}

void CaptureController::unwatch_recorder() {
    recorder_exit_watch_.disconnect();
    recorder_error_watch_.disconnect();
}

bool CaptureController::read_recorder_errors() {
    const int fd = recording_proc_ ? recording_proc_->error_fd() : -1;
    if (fd < 0) {
        return false;
    }
    constexpr size_t LINE_LIMIT = 400;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) {
            break;
        }
        // ffmpeg redraws its progress line with carriage returns.
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n' || c == '\r') {
                const std::string line = text::trim(recorder_partial_line_);
                if (!line.empty()) {
                    recorder_last_line_ = line;
                }
                recorder_partial_line_.clear();
            } else if (recorder_partial_line_.size() < LINE_LIMIT) {
                recorder_partial_line_ += c;
            }
        }
    }
    // The end of the stream: a last line without its line feed counts too.
    if (const std::string line = text::trim(recorder_partial_line_); !line.empty()) {
        recorder_last_line_ = line;
    }
    recorder_partial_line_.clear();
    return false;
}

void CaptureController::on_recorder_ended() {
    if (!recording_proc_ || recording_proc_->running()) {
        return;
    }
    read_recorder_errors();
    unwatch_recorder();
    recording_proc_.reset();
    if (recording_cast_) {
        recording_cast_->close();
        recording_cast_.reset();
    }
    if (recording_path_) {
        ::unlink(recording_path_->c_str());
        recording_path_.reset();
    }
    show_recording(false);
    status_(recorder_last_line_.empty()
                ? "Recording failed"
                : "Recording failed: " + text::printable(recorder_last_line_));
}

} // namespace morvak
