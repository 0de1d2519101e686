#include "desktop/tray_host.h"

#include "platform/c_ptr.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>

namespace morvak {

bool status_notifier_host_registered() {
    c_ptr<GDBusConnection, g_object_unref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) {
        return false;
    }
    c_ptr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
    if (!reply) {
        return false; // no watcher: nobody shows indicators
    }
    GVariant* raw = nullptr;
    g_variant_get(reply.get(), "(v)", &raw);
    const c_ptr<GVariant, g_variant_unref> value(raw);
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
}

// An XEmbed system tray owns the selection _NET_SYSTEM_TRAY_S{screen}. GDK answers only for its
// own windows, so Xlib is asked; it is loaded with GDK, and looked up so as not to link it.
bool x11_system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    using GetSelectionOwner = Window (*)(Display*, Atom);
    auto get_owner =
        reinterpret_cast<GetSelectionOwner>(::dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
    if (!get_owner) {
        return false;
    }
    const std::string name =
        "_NET_SYSTEM_TRAY_S" +
        std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
    return get_owner(GDK_DISPLAY_XDISPLAY(display), atom) != 0;
}

} // namespace morvak
