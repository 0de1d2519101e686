#!/usr/bin/env python3
"""A scripted desktop portal offering org.freedesktop.portal.GlobalShortcuts on the session bus.

Every method call the portal receives, on any interface (property reads and calls of interfaces
it lacks among them), is appended to DIR/calls.jsonl as one JSON object {"interface", "member",
"path", "sender", "args"} as it arrives. CreateSession and BindShortcuts answer on the request
path that the handle_token predicts, after their reply, as the real portal does; a session's path
follows from its session_handle_token. BindShortcuts answers with the response --bind-response.
The host registry (org.freedesktop.host.portal.Registry) is offered too, unless --no-registry.
--without-interface offers only org.freedesktop.portal.Screenshot, as Debian 12's portal lacks
global shortcuts.

The person's key presses are played through org.morvak.test.GlobalShortcuts on /org/morvak/test:
Press(id, foreign) emits Activated and then Deactivated with `id` to each session's owner, for
that session or, with `foreign`, for a session of another program; it returns the number of
sessions. DIR/ready is created once the name is owned.
"""

import argparse
import json
import os
import sys
import threading
import time

from gi.repository import Gio, GLib

from dbus_service import PORTAL_NAME, PORTAL_PATH, escaped, interface, request_path, respond, serve

SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"

SHORTCUTS_XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REGISTRY_XML = """
<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

SCREENSHOT_XML = """
<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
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

CONTROL_XML = """
<node>
  <interface name="org.morvak.test.GlobalShortcuts">
    <method name="Press">
      <arg type="s" name="id" direction="in"/>
      <arg type="b" name="foreign" direction="in"/>
      <arg type="u" name="sessions" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--bind-response", type=int, default=0)
    parser.add_argument("--no-registry", action="store_true")
    parser.add_argument("--without-interface", action="store_true")
    args = parser.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    calls = os.path.join(args.dir, "calls.jsonl")
    lock = threading.Lock()
    sessions = {}  # path -> {"sender", "object"}

    def record(connection, message, incoming):
        # On GDBus's own thread, before the call is dispatched: in the order of arrival.
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL \
                and not (message.get_interface() or "").startswith("org.morvak.test."):
            body = message.get_body()
            entry = {"interface": message.get_interface(), "member": message.get_member(),
                     "path": message.get_path(), "sender": message.get_sender(),
                     "args": body.unpack() if body is not None else []}
            with lock, open(calls, "a") as f:
                f.write(json.dumps(entry, default=str) + "\n")
        return message

    bus.add_filter(record)

    def close_session(connection, sender, path, iface, method, params, invocation):
        session = sessions.pop(path, None)
        if session:
            bus.unregister_object(session["object"])
        invocation.return_value(None)

    def on_shortcuts(connection, sender, path, iface, method, params, invocation):
        if method == "CreateSession":
            (options,) = params.unpack()
            request = request_path(sender, options)
            session = "%s/session/%s/%s" % (PORTAL_PATH, escaped(sender),
                                            options.get("session_handle_token", "s"))
            obj = bus.register_object(session, interface(SESSION_XML), close_session, None, None)
            sessions[session] = {"sender": sender, "object": obj}
            invocation.return_value(GLib.Variant("(o)", (request,)))
            # As the real portal: a string, though it names an object.
            GLib.idle_add(respond, bus, request, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "BindShortcuts":
            session, shortcuts, parent, options = params.unpack()
            if sessions.get(session, {}).get("sender") != sender:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                             "Invalid session")
                return
            request = request_path(sender, options)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            bound = [(sid, {"description": GLib.Variant("s", props.get("description", "")),
                            "trigger_description": GLib.Variant("s", "")})
                     for sid, props in shortcuts]
            GLib.idle_add(respond, bus, request, args.bind_response,
                          {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotAllowed",
                                         "not scripted")

    def on_registry(connection, sender, path, iface, method, params, invocation):
        invocation.return_value(None)

    def on_screenshot(connection, sender, path, iface, method, params, invocation):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotAllowed", "not scripted")

    def on_get(connection, sender, path, iface, name):
        return GLib.Variant("u", 1)

    def on_control(connection, sender, path, iface, method, params, invocation):
        shortcut, foreign = params.unpack()
        stamp = int(time.monotonic() * 1000)
        for n, (session, owner) in enumerate((s, v["sender"]) for s, v in sessions.items()):
            target = "%s/session/%s/other%d" % (PORTAL_PATH, escaped(owner), n) if foreign else session
            for signal in ("Activated", "Deactivated"):
                bus.emit_signal(owner, PORTAL_PATH, SHORTCUTS, signal,
                                GLib.Variant("(osta{sv})", (target, shortcut, stamp, {})))
        invocation.return_value(GLib.Variant("(u)", (len(sessions),)))

    if args.without_interface:
        bus.register_object(PORTAL_PATH, interface(SCREENSHOT_XML), on_screenshot, on_get, None)
    else:
        bus.register_object(PORTAL_PATH, interface(SHORTCUTS_XML), on_shortcuts, on_get, None)
        if not args.no_registry:
            bus.register_object(PORTAL_PATH, interface(REGISTRY_XML), on_registry, on_get, None)
    bus.register_object("/org/morvak/test", interface(CONTROL_XML), on_control, None, None)
    return serve(bus, PORTAL_NAME, args.dir)


if __name__ == "__main__":
    sys.exit(main())
