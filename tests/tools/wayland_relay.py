#!/usr/bin/env python3
"""A Wayland connection relay that makes a compositor look like another one to its clients.

--screencopy-v2 lets xdg-desktop-portal-wlr 0.7 cast a pixman-rendered sway. That backend starts
no screen cast unless screencopy names a DMA-BUF format, which a headless sway on the pixman
renderer (no render node) never does at version 3. So the relay offers
zwlr_screencopy_manager_v1 at version 2 at most, where the backend copies into shared memory,
and puts a linux_dmabuf event before each frame's buffer event on the backend's own connection:
without a GPU of its own the backend never uses it.

--hide INTERFACE (repeatable) keeps that global from every client, as on a desktop whose
compositor does not offer it.

--count-frames FILE keeps in FILE the number of screencopy frames the compositor has handed
the portal's backend (their ready events), so that a test can wait for frames rather than time.

Everything else passes unchanged, file descriptors included.

  wayland_relay.py --listen SOCKET --connect SOCKET [--screencopy-v2] [--hide INTERFACE ...]
                   [--count-frames FILE]
SOCKET paths are absolute; the listening one is created (mode 0777), and SOCKET.ready once it
accepts.
"""

import argparse
import array
import os
import selectors
import socket
import struct
import sys

INTERFACE = b"zwlr_screencopy_manager_v1"
DRM_XRGB8888 = 0x34325258
FRAME_LINUX_DMABUF = 5
FRAME_READY = 2  # zwlr_screencopy_frame_v1.ready
MAX_FDS = 28


class Stream:
    """One direction of a connection: whole messages are forwarded, a partial one waits."""

    def __init__(self, src, dst, rewrite):
        self.src, self.dst, self.rewrite = src, dst, rewrite
        self.buf = b""
        self.fds = []

    def pump(self):
        fds = array.array("i")
        data, anc, _, _ = self.src.recvmsg(65536, socket.CMSG_SPACE(MAX_FDS * fds.itemsize))
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
        if not data and not fds:
            return False
        self.fds.extend(fds)
        self.buf += data
        out = bytearray()
        while len(self.buf) >= 8:
            obj, word = struct.unpack_from("=II", self.buf)
            size = word >> 16
            if size < 8 or len(self.buf) < size:
                break
            msg = bytearray(self.buf[:size])
            self.buf = self.buf[size:]
            before, keep = self.rewrite(obj, word & 0xFFFF, msg)
            out += before
            if keep:
                out += msg
        if out or self.fds:
            anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", self.fds))] \
                if self.fds else []
            self.dst.sendmsg([bytes(out)], anc)
            for fd in self.fds:
                os.close(fd)
            self.fds = []
        return True


def string_at(msg, at):
    """A string argument at `at`: its bytes and the offset after its padding."""
    length = struct.unpack_from("=I", msg, at)[0]
    return bytes(msg[at + 4:at + 4 + max(length - 1, 0)]), at + 4 + (length + 3) // 4 * 4


class Connection:
    """Tracks the objects that matter: registries, the screencopy manager and its frames (ids
    are forgotten when the compositor deletes them)."""

    def __init__(self, client, server, screencopy_v2, hidden, counter=None):
        self.registries, self.managers, self.frames = set(), set(), set()
        self.screencopy_v2, self.hidden, self.counter = screencopy_v2, hidden, counter
        # Only the backend gets the extra event: grim, which it runs for screenshots, knows no
        # such event and gives up.
        pid = struct.unpack("=iII", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                      struct.calcsize("=iII")))[0]
        try:
            with open(f"/proc/{pid}/comm") as f:
                self.inject = screencopy_v2 and f.read().startswith("xdg-desktop-por")
        except OSError:
            self.inject = False
        self.up = Stream(client, server, self.request)
        self.down = Stream(server, client, self.event)

    def request(self, obj, opcode, msg):
        self.note_request(obj, opcode, msg)
        return b"", True

    def note_request(self, obj, opcode, msg):
        if obj == 1 and opcode == 1:  # wl_display.get_registry(new_id)
            self.registries.add(struct.unpack_from("=I", msg, 8)[0])
        elif obj in self.registries and opcode == 0:  # bind(name, interface, version, new_id)
            interface, at = string_at(msg, 12)
            new_id = struct.unpack_from("=I", msg, at + 4)[0]
            if interface == INTERFACE:
                self.managers.add(new_id)
        elif obj in self.managers and opcode in (0, 1):  # capture_output(_region)(new_id, ...)
            self.frames.add(struct.unpack_from("=I", msg, 8)[0])

    def event(self, obj, opcode, msg):
        """Rewrites `msg` in place; returns bytes to send before it, and whether it goes on."""
        if obj == 1 and opcode == 1:  # wl_display.delete_id(id)
            gone = struct.unpack_from("=I", msg, 8)[0]
            for ids in (self.registries, self.managers, self.frames):
                ids.discard(gone)
        elif obj in self.registries and opcode == 0:  # wl_registry.global
            interface, at = string_at(msg, 12)
            if interface in self.hidden:
                return b"", False
            if interface == INTERFACE and self.screencopy_v2:
                version = struct.unpack_from("=I", msg, at)[0]
                struct.pack_into("=I", msg, at, min(version, 2))
        elif obj in self.frames and opcode == FRAME_READY and self.inject and self.counter:
            self.counter.add()
        elif obj in self.frames and opcode == 0 and len(msg) >= 24 and self.inject:
            # buffer(format, width, height, stride): linux_dmabuf(format, width, height) first.
            width, height = struct.unpack_from("=II", msg, 12)
            return struct.pack("=IIIII", obj, (20 << 16) | FRAME_LINUX_DMABUF, DRM_XRGB8888,
                               width, height), True
        return b"", True


class FrameCounter:
    """The count of frames copied, rewritten whole in its file after each one."""

    def __init__(self, path):
        self.path, self.count = path, 0
        self.write()

    def add(self):
        self.count += 1
        self.write()

    def write(self):
        partial = self.path + ".partial"
        with open(partial, "w") as f:
            f.write(str(self.count))
        os.chmod(partial, 0o644)
        os.replace(partial, self.path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--connect", required=True)
    parser.add_argument("--screencopy-v2", action="store_true")
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--count-frames")
    args = parser.parse_args()
    counter = FrameCounter(args.count_frames) if args.count_frames else None
    hidden = {name.encode() for name in args.hide}
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.listen)
    os.chmod(args.listen, 0o777)
    listener.listen(8)
    open(args.listen + ".ready", "w").close()
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is listener:
                client, _ = listener.accept()
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                server.connect(args.connect)
                conn = Connection(client, server, args.screencopy_v2, hidden, counter)
                sel.register(client, selectors.EVENT_READ, conn.up)
                sel.register(server, selectors.EVENT_READ, conn.down)
                continue
            stream = key.data
            try:
                alive = stream.pump()
            except OSError:
                alive = False
            if not alive:
                for s in (stream.src, stream.dst):
                    try:
                        sel.unregister(s)
                    except (KeyError, ValueError):
                        pass
                    s.close()


if __name__ == "__main__":
    sys.exit(main())
