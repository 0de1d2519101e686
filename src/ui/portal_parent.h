#pragma once

#include "platform/c_ptr.h"

#include <gtkmm/window.h>

#include <functional>
#include <string>
#include <vector>

struct zxdg_exported_v2;

namespace morvak {

// The handle by which a desktop portal places its dialog above one of our windows: "x11:XID"
// for an X11 window, "wayland:HANDLE" for a Wayland one, "" where the desktop offers none.
//
// A Wayland window has a handle only while the compositor keeps it exported (xdg-foreign), so
// each user holds it from acquire() until release(), once the portal has answered.
class PortalParent {
public:
    explicit PortalParent(Gtk::Window& window) : window_(window) {}
    ~PortalParent();
    PortalParent(const PortalParent&) = delete;
    PortalParent& operator=(const PortalParent&) = delete;

    // Calls `then` on this thread with the handle: at once, or once the compositor has named the
    // export. Every acquire() is paired with one release() after `then` has run.
    void acquire(std::function<void(const std::string&)> then);
    void release();

private:
    enum class Phase { Idle, Exporting, Ready };

    bool step();
    void hand_out(const std::string& handle);
    void unexport();
    static void on_exported_v1(GdkWindow* window, const char* handle, void* self);
    static void on_exported_v2(void* self, zxdg_exported_v2* exported, const char* handle);

    Gtk::Window& window_;
    int users_ = 0;
    Phase phase_ = Phase::Idle;
    std::string handle_; // in Ready
    std::vector<std::function<void(const std::string&)>> waiting_;
    c_ptr<GdkWindow, g_object_unref> exported_window_; // while exporting or exported
    zxdg_exported_v2* exported_v2_ = nullptr;
    bool exported_v1_ = false; // through GTK
    sigc::connection poll_;
    sigc::connection give_up_;
};

} // namespace morvak
