#!/usr/bin/env python3
"""A scripted desktop portal offering org.freedesktop.portal.ScreenCast on the session bus.

Each call (CreateSession, SelectSources, Start, OpenPipeWireRemote, and Close on a session) is
appended to DIR/calls.jsonl as one JSON line {"method", "args", "path"}. The requests are
answered on the path that their handle_token predicts, after the reply, with response 0, except
the step named by --fail-at (create, select or start), which answers --response. Start hands out
stream --node, placed at --place X,Y,W,H in the layout when given; OpenPipeWireRemote one end of a socket pair, whose inode is written to
DIR/remote.inode so that a test can find it in the recorder's descriptors. DIR/ready is created
once the name is owned.
"""

import argparse
import json
import os
import socket
import sys

from gi.repository import Gio, GLib

from dbus_service import PORTAL_NAME, PORTAL_PATH, escaped, interface, request_path, respond, serve

XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""

STEPS = {"CreateSession": "create", "SelectSources": "select", "Start": "start"}


def plain(value):
    """A GVariant's unpacked value as JSON can hold it (object paths stay strings)."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--fail-at", choices=sorted(STEPS.values()))
    parser.add_argument("--response", type=int, default=1)
    parser.add_argument("--node", type=int, default=42)
    parser.add_argument("--cursor-modes", type=int, default=7)
    parser.add_argument("--place", help="the stream's position and size: X,Y,W,H")
    args = parser.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session_info = interface(SESSION_XML)
    kept = []  # our ends of the handed-out sockets, open while the portal runs

    def log(method, params, path=None):
        with open(os.path.join(args.dir, "calls.jsonl"), "a") as f:
            f.write(json.dumps({"method": method, "args": plain(params), "path": path}) + "\n")

    def on_session_call(connection, sender, object_path, interface, method, params, invocation):
        log("Close", [], object_path)
        invocation.return_value(None)

    def on_call(connection, sender, object_path, interface, method, params, invocation):
        values = params.unpack()
        if method == "OpenPipeWireRemote":
            log(method, values)
            ours, theirs = socket.socketpair()
            kept.append(ours)
            with open(os.path.join(args.dir, "remote.inode"), "w") as f:
                f.write(str(os.fstat(theirs.fileno()).st_ino))
            fds = Gio.UnixFDList.new_from_array([theirs.detach()])
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
            return
        options = values[-1]
        path = request_path(sender, options)
        log(method, values, path)
        invocation.return_value(GLib.Variant("(o)", (path,)))
        results = {}
        if STEPS[method] == args.fail_at:
            GLib.timeout_add(50, respond, bus, path, args.response, results)
            return
        if method == "CreateSession":
            session = "%s/session/%s/%s" % (PORTAL_PATH, escaped(sender),
                                            options.get("session_handle_token", "s"))
            bus.register_object(session, session_info, on_session_call, None, None)
            results["session_handle"] = GLib.Variant("s", session)
        elif method == "Start":
            stream = {"source_type": GLib.Variant("u", 1)}
            if args.place:
                x, y, w, h = (int(v) for v in args.place.split(","))
                stream["position"] = GLib.Variant("(ii)", (x, y))
                stream["size"] = GLib.Variant("(ii)", (w, h))
            results["streams"] = GLib.Variant("a(ua{sv})", [(args.node, stream)])
        # After the reply, as a real portal answers once its dialog has closed.
        GLib.timeout_add(50, respond, bus, path, 0, results)

    def on_get(connection, sender, object_path, interface, name):
        return {"AvailableSourceTypes": GLib.Variant("u", 3),
                "AvailableCursorModes": GLib.Variant("u", args.cursor_modes),
                "version": GLib.Variant("u", 4)}[name]

    bus.register_object(PORTAL_PATH, interface(XML), on_call, on_get, None)
    return serve(bus, PORTAL_NAME, args.dir)


if __name__ == "__main__":
    sys.exit(main())
