#!/usr/bin/env python3
"""Owns the X11 system tray selection of the display it runs on, as a desktop's panel does, so
that a program there sees a tray; nothing docks. Prints "ready" once it holds the selection and
keeps it until it is ended."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    if not Gtk.init_check(sys.argv)[0]:
        print("system_tray_owner: no display", file=sys.stderr)
        return 1
    display = Gdk.Display.get_default()
    screen = display.get_default_screen().get_number()
    owner = Gtk.Invisible()
    owner.realize()
    atom = Gdk.Atom.intern(f"_NET_SYSTEM_TRAY_S{screen}", False)
    if not Gdk.selection_owner_set_for_display(display, owner.get_window(), atom,
                                               Gdk.CURRENT_TIME, False):
        print("system_tray_owner: the selection was refused", file=sys.stderr)
        return 1
    display.sync()
    print("ready", flush=True)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
