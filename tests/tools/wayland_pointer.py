#!/usr/bin/env python3
"""Clicks the left button at a point of a wlroots compositor's layout, or drags from there,
through a virtual pointer (zwlr_virtual_pointer_v1): a headless compositor has no pointer of its
own.

  wayland_pointer.py --socket PATH --x X --y Y --width W --height H [--to-x X2 --to-y Y2]

W and H are the extent of the layout that the points are measured in. With --to-x and --to-y the
button is held from (X, Y) to (X2, Y2). Exits 0 once the compositor has taken the click or the
drag, 1 when it offers no virtual pointer.
"""

import argparse
import socket
import struct
import sys
import time

BTN_LEFT = 0x110


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 2

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, *args):
        body = b""
        for a in args:
            if isinstance(a, str):
                data = a.encode() + b"\0"
                body += struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)
            else:
                body += struct.pack("=I", a)
        self.sock.sendall(struct.pack("=II", obj, (8 + len(body)) << 16 | opcode) + body)

    def events(self):
        while True:
            while len(self.buf) >= 8:
                obj, word = struct.unpack_from("=II", self.buf)
                size = word >> 16
                if len(self.buf) < size:
                    break
                yield obj, word & 0xFFFF, self.buf[8:size]
                self.buf = self.buf[size:]
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the compositor closed the connection")
            self.buf += data

    def roundtrip(self, on_event=None):
        callback = self.new_id()
        self.send(1, 0, callback)  # wl_display.sync
        for obj, opcode, body in self.events():
            if obj == callback:
                return
            if obj == 1 and opcode == 0:  # wl_display.error
                raise RuntimeError("protocol error: %r" % body)
            if on_event:
                on_event(obj, opcode, body)


def read_string(body, at):
    (length,) = struct.unpack_from("=I", body, at)
    text = body[at + 4:at + 4 + length - 1].decode()
    return text, at + 4 + length + (-length % 4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    for name in ("x", "y", "width", "height"):
        parser.add_argument("--" + name, type=int, required=True)
    parser.add_argument("--to-x", type=int)
    parser.add_argument("--to-y", type=int)
    args = parser.parse_args()

    conn = Connection(args.socket)
    registry = conn.new_id()
    conn.send(1, 1, registry)  # wl_display.get_registry
    globals_ = {}

    def on_global(obj, opcode, body):
        if obj == registry and opcode == 0:
            (name,) = struct.unpack_from("=I", body)
            interface, at = read_string(body, 4)
            (version,) = struct.unpack_from("=I", body, at)
            globals_[interface] = (name, version)

    conn.roundtrip(on_global)
    if "zwlr_virtual_pointer_manager_v1" not in globals_:
        print("the compositor offers no virtual pointer")
        return 1
    name, _ = globals_["zwlr_virtual_pointer_manager_v1"]
    manager = conn.new_id()
    conn.send(registry, 0, name, "zwlr_virtual_pointer_manager_v1", 1, manager)  # bind
    pointer = conn.new_id()
    conn.send(manager, 0, 0, pointer)  # create_virtual_pointer, the default seat
    stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
    conn.send(pointer, 1, stamp, args.x, args.y, args.width, args.height)  # motion_absolute
    conn.send(pointer, 4)  # frame
    conn.roundtrip()
    # Press, moves and release in one go: a picker whose surface comes up in between would
    # see a release without its press, which it takes for a cancel.
    conn.send(pointer, 2, stamp + 1, BTN_LEFT, 1)  # button pressed
    conn.send(pointer, 4)
    if args.to_x is not None and args.to_y is not None:
        # A few steps on the way, as a hand moves.
        for step in range(1, 5):
            x = args.x + (args.to_x - args.x) * step // 4
            y = args.y + (args.to_y - args.y) * step // 4
            conn.send(pointer, 1, stamp + 1 + step, x, y, args.width, args.height)
            conn.send(pointer, 4)
    conn.send(pointer, 2, stamp + 6, BTN_LEFT, 0)  # button released
    conn.send(pointer, 4)
    conn.roundtrip()
    conn.send(pointer, 8)  # destroy
    conn.roundtrip()
    return 0


if __name__ == "__main__":
    sys.exit(main())
