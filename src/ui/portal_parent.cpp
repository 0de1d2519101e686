#include "ui/portal_parent.h"

#include "xdg-foreign-unstable-v2-client-protocol.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glibmm/main.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>

namespace morvak {

namespace {

// The compositor names an export within a round trip; a portal dialog without a parent is
// better than a capture held up.
constexpr unsigned EXPORT_ANSWER_MS = 1000;
// Our objects live on an event queue of their own, which GTK's reads fill but never dispatch:
// it is looked at this often while an answer is due. Waiting for it instead could block on a
// read that GTK has prepared.
constexpr unsigned QUEUE_POLL_MS = 1;

// The compositor's xdg-foreign v2 exporter, looked for once per process. GTK 3 exports only
// through v1, which GNOME and KDE do not offer.
struct ForeignV2 {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_registry* registry = nullptr;
    zxdg_exporter_v2* exporter = nullptr;
    bool probed = false; // every global has been announced
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* foreign = static_cast<ForeignV2*>(data);
    if (!foreign->exporter && std::strcmp(interface, zxdg_exporter_v2_interface.name) == 0) {
        foreign->exporter = static_cast<zxdg_exporter_v2*>(
            wl_registry_bind(registry, name, &zxdg_exporter_v2_interface, 1));
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener REGISTRY_LISTENER{on_global, on_global_remove};

void on_synced(void* data, wl_callback* callback, uint32_t) {
    wl_callback_destroy(callback);
    static_cast<ForeignV2*>(data)->probed = true;
}

constexpr wl_callback_listener SYNC_LISTENER{on_synced};

ForeignV2& foreign_v2(GdkDisplay* display) {
    static ForeignV2 foreign;
    if (!foreign.display) {
        foreign.display = gdk_wayland_display_get_wl_display(display);
        foreign.queue = wl_display_create_queue(foreign.display);
        auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(foreign.display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), foreign.queue);
        foreign.registry = wl_display_get_registry(wrapper);
        wl_registry_add_listener(foreign.registry, &REGISTRY_LISTENER, &foreign);
        wl_callback_add_listener(wl_display_sync(wrapper), &SYNC_LISTENER, &foreign);
        wl_proxy_wrapper_destroy(wrapper);
        wl_display_flush(foreign.display);
    }
    return foreign;
}

} // namespace

PortalParent::~PortalParent() {
    waiting_.clear();
    unexport();
}

void PortalParent::acquire(std::function<void(const std::string&)> then) {
    ++users_;
    if (phase_ == Phase::Ready) {
        then(handle_);
        return;
    }
    if (phase_ == Phase::Exporting) {
        waiting_.push_back(std::move(then));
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
    if (!window || !GDK_IS_WAYLAND_WINDOW(window) || !gdk_wayland_window_get_wl_surface(window)) {
        then({});
        return;
    }
    exported_window_.reset(GDK_WINDOW(g_object_ref(window)));
    phase_ = Phase::Exporting;
    waiting_.push_back(std::move(then));
    foreign_v2(gdk_window_get_display(window));
    give_up_ = Glib::signal_timeout().connect(
        [this] {
            hand_out({});
            return false;
        },
        EXPORT_ANSWER_MS);
    if (step()) {
        poll_ = Glib::signal_timeout().connect([this] { return step(); }, QUEUE_POLL_MS);
    }
}

void PortalParent::release() {
    if (users_ > 0 && --users_ == 0) {
        unexport();
    }
}

// One look at what the compositor has answered, and the next request. Returns whether to look
// again.
bool PortalParent::step() {
    if (phase_ != Phase::Exporting) {
        return false;
    }
    ForeignV2& foreign = foreign_v2(gdk_window_get_display(exported_window_.get()));
    if (wl_display_dispatch_queue_pending(foreign.display, foreign.queue) < 0) {
        hand_out({});
        return false;
    }
    if (phase_ != Phase::Exporting) {
        return false; // the handle came with what was dispatched
    }
    if (!foreign.probed || exported_v2_) {
        return true;
    }
    wl_surface* surface = gdk_wayland_window_get_wl_surface(exported_window_.get());
    if (!surface) {
        hand_out({}); // hidden meanwhile
        return false;
    }
    if (foreign.exporter) {
        static constexpr zxdg_exported_v2_listener listener{&PortalParent::on_exported_v2};
        exported_v2_ = zxdg_exporter_v2_export_toplevel(foreign.exporter, surface);
        zxdg_exported_v2_add_listener(exported_v2_, &listener, this);
        wl_display_flush(foreign.display);
        return true;
    }
    // GTK would warn on a compositor without v1 too.
    if (gdk_wayland_display_query_registry(gdk_window_get_display(exported_window_.get()),
                                           "zxdg_exporter_v1") &&
        gdk_wayland_window_export_handle(exported_window_.get(), &PortalParent::on_exported_v1,
                                         this, nullptr)) {
        exported_v1_ = true;
    } else {
        hand_out({});
    }
    return false;
}

void PortalParent::on_exported_v1(GdkWindow*, const char* handle, void* self) {
    static_cast<PortalParent*>(self)->hand_out(std::string("wayland:") + handle);
}

void PortalParent::on_exported_v2(void* self, zxdg_exported_v2*, const char* handle) {
    static_cast<PortalParent*>(self)->hand_out(std::string("wayland:") + handle);
}

void PortalParent::hand_out(const std::string& handle) {
    if (phase_ != Phase::Exporting) {
        return; // given up on already
    }
    phase_ = Phase::Ready;
    handle_ = handle;
    poll_.disconnect();
    give_up_.disconnect();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& then : waiting) {
        then(handle);
    }
}

void PortalParent::unexport() {
    poll_.disconnect();
    give_up_.disconnect();
    if (exported_v2_) {
        zxdg_exported_v2_destroy(exported_v2_);
        exported_v2_ = nullptr;
        wl_display_flush(
            gdk_wayland_display_get_wl_display(gdk_window_get_display(exported_window_.get())));
    }
    if (exported_v1_) {
        // Also after the window was destroyed: GTK would otherwise still call back into us.
        gdk_wayland_window_unexport_handle(exported_window_.get());
        exported_v1_ = false;
    }
    exported_window_.reset();
    phase_ = Phase::Idle;
    handle_.clear();
}

} // namespace morvak
