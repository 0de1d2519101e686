#include "ui/portal_parent.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glibmm/main.h>

#include <cstdio>

namespace morvak {

namespace {

// The compositor names an export within a round trip; a portal dialog without a parent is
// better than none at all.
constexpr unsigned EXPORT_ANSWER_MS = 1000;

// GTK 3 exports through the first version of xdg-foreign only. A compositor without it (GNOME
// and KDE offer only the second) would make GTK warn on every attempt.
bool can_export(GdkWindow* window) {
    return GDK_IS_WAYLAND_WINDOW(window) && gdk_wayland_window_get_wl_surface(window) &&
           gdk_wayland_display_query_registry(gdk_window_get_display(window), "zxdg_exporter_v1");
}

} // namespace

PortalParent::~PortalParent() {
    waiting_.clear();
    unexport();
}

void PortalParent::acquire(std::function<void(const std::string&)> then) {
    ++users_;
    if (exported_) {
        if (handle_.empty() && give_up_.connected()) {
            waiting_.push_back(std::move(then));
        } else {
            then(handle_);
        }
        return;
    }
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_.gobj()));
    if (window && GDK_IS_X11_WINDOW(window)) {
        char handle[32];
        std::snprintf(handle, sizeof handle, "x11:%lx",
                      static_cast<unsigned long>(gdk_x11_window_get_xid(window)));
        then(handle);
        return;
    }
    if (!window || !can_export(window) ||
        !gdk_wayland_window_export_handle(window, &PortalParent::on_exported, this, nullptr)) {
        then({});
        return;
    }
    exported_ = GDK_WINDOW(g_object_ref(window));
    waiting_.push_back(std::move(then));
    give_up_ = Glib::signal_timeout().connect(
        [this] {
            hand_out({});
            return false;
        },
        EXPORT_ANSWER_MS);
}

void PortalParent::release() {
    if (users_ > 0 && --users_ == 0) {
        unexport();
    }
}

void PortalParent::on_exported(GdkWindow*, const char* handle, void* self) {
    auto* parent = static_cast<PortalParent*>(self);
    parent->handle_ = std::string("wayland:") + handle;
    parent->hand_out(parent->handle_);
}

void PortalParent::hand_out(const std::string& handle) {
    give_up_.disconnect();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& then : waiting) {
        then(handle);
    }
}

void PortalParent::unexport() {
    give_up_.disconnect();
    if (!exported_) {
        return;
    }
    // Also after the window was destroyed: GTK would otherwise still call back into us.
    gdk_wayland_window_unexport_handle(exported_);
    g_object_unref(exported_);
    exported_ = nullptr;
    handle_.clear();
}

} // namespace morvak
