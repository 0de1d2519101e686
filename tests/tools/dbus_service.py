"""What the scripted desktop services in this folder share: an interface from its XML, the
portal's Request objects, and owning a bus name until the bus goes."""

import os

from gi.repository import Gio, GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"


def interface(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


def escaped(sender):
    """A caller's unique name as a portal puts it in object paths."""
    return sender[1:].replace(".", "_")


def request_path(sender, options):
    """The Request a portal answers on, as the caller predicts it from its handle_token."""
    return "%s/request/%s/%s" % (PORTAL_PATH, escaped(sender), options.get("handle_token", "t"))


def respond(bus, path, response, results):
    """The Response of Request `path`; a GLib source callback, so it runs once."""
    bus.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                    GLib.Variant("(ua{sv})", (response, results)))
    return GLib.SOURCE_REMOVE


def serve(bus, name, ready_dir):
    """Owns `name`, says so with a file "ready" in `ready_dir`, and runs until the name is lost."""
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: open(os.path.join(ready_dir, "ready"), "w").close(),
                                   lambda *a: loop.quit())
    loop.run()
    return 0
