#!/usr/bin/env python3
"""A desktop's notification service (org.freedesktop.Notifications) on the session bus.

Every Notify is appended to DIR/calls.jsonl as one JSON object (app_name, replaces_id, app_icon,
summary, body, actions, hints, expire_timeout and the id it was given, from 1 on) before it is
answered, and every CloseNotification's id to DIR/closed, one a line. --capabilities is what GetCapabilities answers, comma-separated.

What a person does with a notification is played through org.morvak.test.Notifications on
/org/morvak/test: Invoke(id, action) emits ActionInvoked and then NotificationClosed (reason 2,
dismissed), as a server does when a button is clicked. DIR/ready is created once the name is
owned.
"""

import argparse
import json
import os
import sys

from gi.repository import Gio, GLib

from dbus_service import interface, serve

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

CONTROL_XML = """
<node>
  <interface name="org.morvak.test.Notifications">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--capabilities", default="actions,body")
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    capabilities = [c for c in args.capabilities.split(",") if c]
    last_id = [0]

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def emit(name, signature, values):
        bus.emit_signal(None, PATH, INTERFACE, name, GLib.Variant(signature, values))

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "Notify":
            app_name, replaces_id, icon, summary, body, actions, hints, timeout = params.unpack()
            last_id[0] += 1
            record = {"app_name": app_name, "replaces_id": replaces_id, "app_icon": icon,
                      "summary": summary, "body": body, "actions": actions, "hints": hints,
                      "expire_timeout": timeout, "id": last_id[0]}
            with open(os.path.join(args.dir, "calls.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record, default=str) + "\n")
            invocation.return_value(GLib.Variant("(u)", (last_id[0],)))
        elif method == "CloseNotification":
            with open(os.path.join(args.dir, "closed"), "a", encoding="utf-8") as f:
                f.write("%d\n" % params.unpack()[0])
            emit("NotificationClosed", "(uu)", (params.unpack()[0], 3))
            invocation.return_value(None)
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("test", "morvak", "1", "1.2")))

    def on_control(connection, sender, path, interface, method, params, invocation):
        notification, action = params.unpack()
        emit("ActionInvoked", "(us)", (notification, action))
        emit("NotificationClosed", "(uu)", (notification, 2))
        invocation.return_value(None)

    bus.register_object(PATH, interface(XML), on_call, None, None)
    bus.register_object("/org/morvak/test", interface(CONTROL_XML), on_control, None, None)
    return serve(bus, "org.freedesktop.Notifications", args.dir)


if __name__ == "__main__":
    sys.exit(main())
