#pragma once

#include "platform/process.h"
#include "ui/portal_parent.h"

#include <gtkmm.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvak {

class Config;
class ScreenshotEditor;
struct ScreenshotResult;
struct AreaPick;
struct ScreenArea;
namespace portal {
class ScreenCast;
struct ScreenCastReply;
} // namespace portal

namespace test {
struct MainWindowAccess;
}

// Screenshots and the screen recording of one window: the delay, minimising the window out of
// the picture, the desktop's portal dialogs (placed over the window) and the recorder. What was
// captured is handed to `upload`, or first shown in an editor when the settings or the request
// ask for one; the record button shows whether a recording runs. Captures run on counted worker
// threads (main_loop::start_counted), so a quit waits for them.
class CaptureController {
public:
    using TextFn = std::function<void(const std::string&)>;

    // `record_button` starts a recording of the whole screen and stops any; `area_button`
    // starts one of an area, and is insensitive while a recording runs.
    CaptureController(Gtk::Window& window, Gtk::Button& record_button, Gtk::Button& area_button,
                      const Config& config, TextFn status, TextFn upload);
    ~CaptureController();
    CaptureController(const CaptureController&) = delete;
    CaptureController& operator=(const CaptureController&) = delete;

    // "full", "window" or "area"; the capture runs after the configured delay. With `edit`, or
    // with general.edit_after_capture on, the image opens in the editor before it is uploaded.
    void take_screenshot(const std::string& mode, bool edit = false);
    // Starts a recording, or stops the running one and uploads what it wrote.
    void toggle_recording();
    // Starts a recording of an area that the person picks, or stops the running one.
    void toggle_area_recording();
    // Stops the running recording, if any, and uploads what it wrote.
    void stop_recording();
    bool recording() const { return recording_proc_.has_value(); }
    // The video being recorded, while a recording runs.
    const std::optional<std::string>& recording_path() const { return recording_path_; }
    // Emitted when a recording starts or ends.
    sigc::signal<void()>& signal_recording_changed() { return recording_changed_; }
    // At quit: stops a running recorder without uploading what it wrote, and ends the pickers
    // that still wait for the person (an area or a window to capture or record); nothing they
    // would give is uploaded or kept. Waits at most a moment for a picker that ignores SIGTERM.
    void stop_on_exit();

private:
    friend struct test::MainWindowAccess;

    // One screenshot request, as it was when asked for.
    struct Shot {
        std::string mode;
        std::string fmt;
        bool edit = false;
        // An area taken as the whole screen, for the editor to crop: no picker in this session.
        bool crop = false;
    };

    // Ends the capture programs that run and removes the screenshots not yet received.
    void end_pickers();
    void start_recording(bool area);
    void start_x11_recorder(const std::optional<ScreenArea>& area);
    // X11: the area is picked on a thread of its own, then ffmpeg grabs it.
    void pick_area_to_record();
    void on_area_picked(const AreaPick& pick);
    // Says what keeps a recording from starting, its recorder or (for an area) its picker not
    // found; false when both are there.
    bool recording_tools_missing(const std::string& recorder, bool area);
    // Says why a pick gave no area to record; false when it gave one.
    bool pick_failed(const AreaPick& pick);
    // Record buttons as the recording state and a pending request allow.
    void update_record_buttons();
    // Runs `then` once the window is off the screen.
    void when_unmapped(const std::function<void()>& then);
    // A Wayland session: the desktop shares the screen first (after the person has picked the
    // area, with `area`), on a thread of its own.
    void request_screen_share(bool area);
    void on_screen_shared(portal::ScreenCastReply& reply, const std::optional<AreaPick>& pick);
    void capture(const Shot& shot);
    void start_capture(const Shot& shot, const std::string& parent, bool holds_parent);
    void on_screenshot_done(const ScreenshotResult& result, const Shot& shot);
    void open_editor(const std::string& path, const Shot& shot);
    void close_editor(ScreenshotEditor* editor);
    void show_recording(bool running);
    // Keeps the recorder's last error line and notices it ending before it is stopped.
    void watch_recorder();
    void unwatch_recorder();
    bool read_recorder_errors();
    void on_recorder_ended();

    Gtk::Window& window_;
    Gtk::Button& record_button_;
    Gtk::Button& area_button_;
    const Config& config_;
    TextFn status_;
    TextFn upload_;
    std::optional<process::Child> recording_proc_;
    std::optional<std::string> recording_path_;
    std::shared_ptr<portal::ScreenCast> recording_cast_; // the screen shared for the recorder
    // An area being picked, or the desktop's dialog for sharing the screen open.
    bool recording_request_pending_ = false;
    // Ends the capture programs of every capture thread at quit.
    std::shared_ptr<process::Stopper> pickers_ = std::make_shared<process::Stopper>();
    // Screenshots that capture threads have taken and this thread not yet received: a quit
    // removes them, since the main loop will not deliver them any more.
    class Taken {
    public:
        // On a capture thread: false, and the image removed, once `pickers` is stopped.
        bool keep(const std::string& path, const process::Stopper& pickers);
        // Here: false when a quit removed the image first.
        bool receive(const std::string& path);
        // Once pickers_ is stopped.
        void remove_all();

    private:
        std::mutex mutex_;
        std::set<std::string> paths_;
    };
    std::shared_ptr<Taken> taken_ = std::make_shared<Taken>();
    sigc::signal<void()> recording_changed_;
    PortalParent portal_parent_{window_};
    sigc::connection recorder_exit_watch_;
    sigc::connection recorder_error_watch_;
    std::string recorder_partial_line_;
    std::string recorder_last_line_;
    std::vector<sigc::connection> timers_;
    std::list<std::unique_ptr<ScreenshotEditor>> editors_; // one for each capture being edited
    // Answers from capture threads hold it weakly: one that comes after the window has gone
    // finds it expired.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace morvak
