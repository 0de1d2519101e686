#!/usr/bin/env python3
"""A scripted desktop portal offering org.freedesktop.portal.Screenshot on the session bus.

Each Screenshot call is appended to DIR/calls.jsonl as one JSON line (the parent window, the
options and the object path returned) and answered on the request path that the handle_token
predicts, with the response code --response. For a response of 0 the image --image is first
copied to a fresh file in DIR/pictures, and its file:// URI is returned, as the real portal hands
over a new file. --handle-path answers on a path of the portal's own, as portals before
handle_token did. --uri answers a successful call with that URI as it stands, whatever it names.
DIR/ready is created once the name is owned.
"""

import argparse
import json
import os
import shutil
import sys
import uuid

from gi.repository import Gio, GLib

from dbus_service import PORTAL_NAME, PORTAL_PATH, interface, request_path, respond, serve

XML = """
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--response", type=int, default=0)
    parser.add_argument("--image")
    parser.add_argument("--handle-path", action="store_true")
    parser.add_argument("--uri")
    args = parser.parse_args()
    pictures = os.path.join(args.dir, "pictures")
    os.makedirs(pictures, exist_ok=True)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def answer(path):
        results = {}
        if args.response == 0 and args.uri:
            results["uri"] = GLib.Variant("s", args.uri)
        elif args.response == 0 and args.image:
            target = os.path.join(pictures, "Screenshot-%s.png" % uuid.uuid4().hex[:8])
            shutil.copyfile(args.image, target)
            results["uri"] = GLib.Variant("s", Gio.File.new_for_path(target).get_uri())
        return respond(bus, path, args.response, results)

    def on_call(connection, sender, object_path, interface, method, params, invocation):
        parent, options = params.unpack()
        if args.handle_path:
            path = "%s/request/own/%s" % (PORTAL_PATH, uuid.uuid4().hex)
        else:
            path = request_path(sender, options)
        with open(os.path.join(args.dir, "calls.jsonl"), "a") as f:
            f.write(json.dumps({"parent": parent, "options": options, "path": path}) + "\n")
        invocation.return_value(GLib.Variant("(o)", (path,)))
        # After the reply, as a real portal answers once its dialog has closed.
        GLib.timeout_add(50, answer, path)

    def on_get(connection, sender, object_path, interface, name):
        return GLib.Variant("u", 1)

    bus.register_object(PORTAL_PATH, interface(XML), on_call, on_get, None)
    return serve(bus, PORTAL_NAME, args.dir)


if __name__ == "__main__":
    sys.exit(main())
