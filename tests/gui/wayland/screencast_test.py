#!/usr/bin/env python3
"""Screen recording in a Wayland session through the real desktop portal stack.

A headless sway, PipeWire with WirePlumber, xdg-desktop-portal with its wlroots backend and the
program, all on a session bus of their own and all as one account: sway does not run as root,
and the portal refuses callers whose process it cannot inspect, so under root everything runs as
the account that tests/services/wayland creates (MORVAK_WAYLAND_USER). The recording button is
pressed through the accessibility bus by a helper run as that account too (a session bus lets
in only its owner): sway_session_test.py with --press. The recorded video is read back
with ffprobe. Exits 77 (skipped) only when a program this needs is not installed.
"""

import argparse
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "atspi"))

from atspi_support import Desktop, Home, MARKER, fake_tools, poll  # noqa: E402
from sway_session_test import (  # noqa: E402
    NEEDED as SWAY_NEEDED, Sway, children_named, readable_copy)

SKIP = 77
PORTAL = "/usr/libexec/xdg-desktop-portal"
PORTAL_WLR = "/usr/libexec/xdg-desktop-portal-wlr"
NEEDED = dict(SWAY_NEEDED, **{
    "pipewire": "pipewire", "pw-dump": "pipewire-bin", "wireplumber": "wireplumber",
    PORTAL: "xdg-desktop-portal", PORTAL_WLR: "xdg-desktop-portal-wlr",
    "gst-launch-1.0": "gstreamer1.0-tools", "gst-inspect-1.0": "gstreamer1.0-tools",
    "ffprobe": "ffmpeg", "dbus-daemon": "dbus", "setpriv": "util-linux",
})
ELEMENTS = {"pipewiresrc": "gstreamer1.0-pipewire", "videoconvert": "gstreamer1.0-plugins-base",
            "videoscale": "gstreamer1.0-plugins-base", "videocrop": "gstreamer1.0-plugins-good",
            "x264enc": "gstreamer1.0-plugins-ugly", "mp4mux": "gstreamer1.0-plugins-good"}
FRAMES_RECORDED = 10  # frames of a changing picture handed to the recorder
# The system's Python: the account may not reach another, and pyatspi and GObject live there.
PYTHON = "/usr/bin/python3"


class Options:
    program = None
    tests = None


OPTIONS = Options()


class Account:
    """Runs programs as the test account, or as this process when it is not root."""

    def __init__(self, name):
        self.pw = pwd.getpwnam(name) if name else None

    def argv(self, argv):
        if not self.pw:
            return list(argv)
        return ["setpriv", f"--reuid={self.pw.pw_uid}", f"--regid={self.pw.pw_gid}",
                "--init-groups", "--"] + list(argv)

    def own(self, path):
        if not self.pw:
            return
        for root, dirs, files in os.walk(path):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, self.pw.pw_uid, self.pw.pw_gid)

    @property
    def home(self):
        return self.pw.pw_dir if self.pw else os.environ.get("HOME", "/")


class PortalDesktop:
    """Headless sway, PipeWire, WirePlumber and the desktop portal on a session bus of their own,
    all as `user` (None: as this process). Stopped with `desktop`."""

    def __init__(self, desktop, work, user):
        self.desktop = desktop
        self.account = Account(user)
        self.bus = None
        # What the account runs of ours, where it can read it (a checkout under /root is not).
        self.scripts = os.path.join(work, "scripts")
        os.makedirs(self.scripts)
        for path in (os.path.abspath(__file__), os.path.join(HERE, "sway_session_test.py"),
                     os.path.join(HERE, "..", "atspi", "atspi_support.py"),
                     os.path.join(HERE, "..", "..", "tools", "wayland_relay.py"),
                     os.path.join(HERE, "..", "..", "tools", "status_notifier_watcher.py")):
            shutil.copy(path, self.scripts)
        os.chmod(self.scripts, 0o755)
        self.sway = Sway(desktop, work, user)
        self.output = [o for o in self.sway.msg("get_outputs") if o.get("active")][0]["name"]
        self.start()

    def logs(self, *names):
        return "\n".join(f"--- {n}:\n{self.desktop.log_text(n)[-2500:]}" for n in names)

    def env(self, extra=None):
        runtime = self.sway.runtime_dir
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.account.home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(runtime, "xdg-config"),
            "XDG_CURRENT_DESKTOP": "sway",
            "XDG_SESSION_TYPE": "wayland",
            "WAYLAND_DISPLAY": self.sway.display,
            "SWAYSOCK": self.sway.swaysock,
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
            MARKER: self.desktop.token,
        }
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env.update(extra or {})
        return env

    def run_as(self, argv, env=None, timeout=20):
        return subprocess.run(self.account.argv(argv), env=env or self.env(),
                              capture_output=True, timeout=timeout)

    def spawn_as(self, argv, name, env=None, **kwargs):
        return self.desktop.spawn(self.account.argv(argv), name, env=env or self.env(), **kwargs)

    def has_name(self, name):
        out = self.run_as(["dbus-send", "--session", "--print-reply=literal",
                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.NameHasOwner", f"string:{name}"])
        return out.returncode == 0 and b"true" in out.stdout

    def pw_objects(self):
        out = self.run_as(["pw-dump"])
        try:
            return json.loads(out.stdout) if out.returncode == 0 else []
        except ValueError:
            return []

    def video_sources(self):
        return [o for o in self.pw_objects() if o.get("type") == "PipeWire:Interface:Node"
                and o.get("info", {}).get("props", {}).get("media.class") == "Video/Source"]

    def frames_copied(self):
        """How many frames the portal's backend has had copied from the compositor so far."""
        try:
            with open(self.frames_file) as f:
                return int(f.read() or 0)
        except (OSError, ValueError):
            return 0

    def start(self):
        runtime = self.sway.runtime_dir
        # The wlroots backend shares the headless output without asking, as no one could pick.
        config = os.path.join(runtime, "xdg-config", "xdg-desktop-portal-wlr")
        os.makedirs(config)
        with open(os.path.join(config, "config"), "w") as f:
            f.write(f"[screencast]\nchooser_type=none\noutput_name={self.output}\nmax_fps=30\n")
        self.account.own(os.path.join(runtime, "xdg-config"))

        r, w = os.pipe()
        try:
            bus = self.spawn_as(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 f"--print-address={w}"], "user-bus", pass_fds=(w,))
            os.close(w)
            w = None
            self.bus = self.desktop._read_line(r, bus, "user-bus", 30)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

        # xdg-desktop-portal-wlr exits when no PipeWire daemon answers, and the portal gives the
        # recorder a PipeWire connection that only WirePlumber's access rules open to the stream.
        self.spawn_as(["pipewire"], "pipewire")
        if not poll(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 30):
            raise AssertionError("PipeWire did not start: " + self.logs("pipewire"))
        self.spawn_as(["wireplumber"], "wireplumber")

        def wireplumber_ready():
            return any(o.get("type") == "PipeWire:Interface:Client" and
                       o.get("info", {}).get("props", {}).get("application.name") ==
                       "WirePlumber" for o in self.pw_objects())

        if not poll(wireplumber_ready, 30, interval=0.3):
            raise AssertionError("WirePlumber did not join PipeWire: " + self.logs("wireplumber"))
        # xdg-desktop-portal-wlr 0.7 refuses to cast when screencopy version 3 comes without a
        # DMA-BUF format, as from sway on the pixman renderer (no render node here): it talks
        # to sway through a relay that offers version 2, where it copies into shared memory.
        relay = os.path.join(runtime, "wayland-screencopy-v2")
        self.frames_file = relay + ".frames"
        self.spawn_as([PYTHON, os.path.join(self.scripts, "wayland_relay.py"), "--screencopy-v2",
                       "--listen", relay, "--connect",
                       os.path.join(runtime, self.sway.display), "--count-frames",
                       self.frames_file], "screencopy-relay")
        if not poll(lambda: os.path.exists(relay + ".ready"), 30):
            raise AssertionError("the screencopy relay did not start: "
                                 + self.logs("screencopy-relay"))
        self.portal_wlr = self.spawn_as([PORTAL_WLR, "-l", "DEBUG"], "portal-wlr",
                                        env=self.env({"WAYLAND_DISPLAY":
                                                      os.path.basename(relay)}))
        if not poll(lambda: self.has_name("org.freedesktop.impl.portal.desktop.wlr"), 30,
                    interval=0.3):
            raise AssertionError("xdg-desktop-portal-wlr did not start: "
                                 + self.logs("portal-wlr"))
        self.spawn_as([PORTAL, "--verbose"], "portal")
        if not poll(lambda: self.has_name("org.freedesktop.portal.Desktop"), 30, interval=0.3):
            raise AssertionError("xdg-desktop-portal did not start: " + self.logs("portal"))
        # A panel's tray, as a sway session with a bar has: without one the indicator library
        # falls back to a GtkStatusIcon, which a Wayland display cannot show and which logs a
        # critical of its own.
        tray = os.path.join(runtime, "tray")
        os.makedirs(tray)
        self.account.own(tray)
        self.spawn_as([PYTHON, os.path.join(self.scripts, "status_notifier_watcher.py"),
                       "--host-registered", "true", "--dir", tray], "tray")
        if not poll(lambda: os.path.exists(os.path.join(tray, "ready")), 30):
            raise AssertionError("the tray did not start: " + self.logs("tray"))


def missing_packages():
    """The packages of what this needs that are not installed."""
    missing = sorted({pkg for prog, pkg in NEEDED.items() if not shutil.which(prog)})
    if not missing:
        missing = sorted({pkg for element, pkg in ELEMENTS.items()
                          if subprocess.run(["gst-inspect-1.0", element],
                                            capture_output=True).returncode != 0})
    return missing


class Recording(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvak-screencast-")
        os.chmod(self.work, 0o755)  # the account goes through it
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.desktop = Desktop(os.path.join(self.work, "desktop"))
        self.addCleanup(self.desktop.stop)
        user = os.environ.get("MORVAK_WAYLAND_USER") or None
        if os.geteuid() == 0 and not user:
            self.fail("sway does not run as root and no test account was given: start "
                      "tests/services/wayland and source its .env, as scripts/test does")
        self.session = PortalDesktop(self.desktop, self.work, user)
        self.sway = self.session.sway
        self.account = self.session.account
        self.logs = self.session.logs
        self.video_sources = self.session.video_sources

    def press(self, pid, name, limit=30):
        out = self.session.run_as([PYTHON, os.path.join(self.session.scripts,
                                                        "sway_session_test.py"), "--press", name,
                                   "--pid", str(pid), "--limit", str(limit)],
                                  timeout=limit + 30)
        return out.returncode == 0, (out.stdout + out.stderr).decode(errors="replace")

    def start_program(self):
        """Morvak in the session, uploading to a local folder; (home, process)."""
        home = Home()
        self.addCleanup(home.remove)
        uploads = os.path.join(home.path, "Uploads")
        os.makedirs(uploads)
        home.write_settings({"backend": "local", "local": {"upload_dir": uploads},
                             "general": {"start_minimized": False, "notification": False,
                                         "copy_to_clipboard": False}})
        fake_bin = os.path.join(home.path, ".fake-bin")
        fake_tools(fake_bin, OPTIONS.tests, ("notify-send", "xdg-open", "xdg-email", "wl-copy"))
        self.account.own(home.path)
        env = self.session.env(dict(home.env(), **{
            "XDG_RUNTIME_DIR": self.sway.runtime_dir,
            "GDK_BACKEND": "wayland",
            "PATH": fake_bin + ":/usr/bin:/bin",
        }))
        proc = self.desktop.spawn(self.account.argv([OPTIONS.program]), "morvak", env=env,
                                  cwd=home.path)
        self.assertTrue(poll(lambda: proc.poll() is None and self.sway.windows_of(proc.pid),
                             45), "no window: " + self.logs("morvak"))
        self.assertEqual(self.video_sources(), [], "a screen is shared before the click")
        return home, uploads, proc

    def record_changing_frames(self):
        """Changes the picture until the recorder has been handed enough frames. A still screen
        brings no new frames (they are copied on damage), and a busy machine brings few a
        second, so this waits for frames, whatever time that takes."""
        frames = self.session.frames_copied
        self.assertTrue(poll(lambda: frames() >= 1, 60, interval=0.1),
                        "no frame reached the recorder: " + self.logs("portal-wlr"))
        colours = ["#203040", "#402030"]
        for i in range(FRAMES_RECORDED):
            before = frames()
            subprocess.run(["swaymsg", "-s", self.sway.swaysock, "output", "*", "bg",
                            colours[i % 2], "solid_color"], capture_output=True, timeout=10)
            self.assertTrue(poll(lambda: frames() > before, 30, interval=0.05),
                            "the change brought no frame: " + self.logs("portal-wlr"))

    def uploaded_video(self, home, uploads):
        """The uploaded recording's stream as ffprobe reads it, with the format's duration."""
        history = poll(lambda: read_history(home.history_file), 60)
        self.assertTrue(history, "nothing was uploaded: " + self.logs("morvak", "portal-wlr"))
        name = history[0]["filename"]
        self.assertTrue(name.startswith("recording_") and name.endswith(".mp4"), name)
        url = history[0]["url"]
        self.assertTrue(url.startswith("file://" + uploads + "/"), url)
        video = url[len("file://"):]
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
             "stream=codec_name,pix_fmt,width,height,nb_read_frames:format=duration", "-of",
             "json", video],
            capture_output=True, timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr.decode(errors="replace"))
        info = json.loads(probe.stdout)
        return info["streams"][0], info

    def test_recording_is_shared_by_the_portal_stopped_and_uploaded_as_h264(self):
        home, uploads, proc = self.start_program()
        pressed, out = self.press(proc.pid, "Record Screen")
        self.assertTrue(pressed, out)
        self.assertTrue(poll(self.video_sources, 30, interval=0.3),
                        "the portal shared no screen: " + self.logs("morvak", "portal",
                                                                    "portal-wlr"))
        self.record_changing_frames()
        pressed, out = self.press(proc.pid, "Stop Recording")
        self.assertTrue(pressed, out + self.logs("morvak"))
        stream, info = self.uploaded_video(home, uploads)
        self.assertEqual(stream["codec_name"], "h264")
        self.assertEqual(stream["pix_fmt"], "yuv420p")
        output = [o for o in self.sway.msg("get_outputs") if o.get("active")][0]
        self.assertEqual((stream["width"], stream["height"]),
                         (round(output["rect"]["width"] * output["scale"]),
                          round(output["rect"]["height"] * output["scale"])))
        # The video holds what was recorded, however long the machine took to deliver it: more
        # than the first picture (PipeWire may merge frames that the encoder took too long for).
        self.assertGreaterEqual(int(stream["nb_read_frames"]), 2, info)
        self.assertGreater(float(info["format"]["duration"]), 0, info)
        # The portal's session ends with the recording.
        self.assertTrue(poll(lambda: not self.video_sources(), 15, interval=0.3),
                        "the screen is still shared after the recording stopped")
        self.assertIsNone(proc.poll(), "the program ended: " + self.logs("morvak"))
        log = self.desktop.log_text("morvak")
        self.assertNotIn("CRITICAL", log, log[-3000:])

    def shows(self, pid, text):
        """Whether process `pid` shows a label reading `text` right now."""
        out = self.session.run_as([PYTHON, os.path.join(self.session.scripts,
                                                        "sway_session_test.py"), "--wait-label",
                                   text, "--pid", str(pid), "--limit", "0"], timeout=60)
        return out.returncode == 0

    def test_an_area_dragged_in_slurp_is_recorded_at_its_even_size(self):
        home, uploads, proc = self.start_program()
        output = [o for o in self.sway.msg("get_outputs") if o.get("active")][0]
        window = self.sway.windows_of(proc.pid)[0]
        rect, content = window["rect"], window["window_rect"]
        # From the window's title bar, where a drag before slurp's overlay is up does nothing;
        # it is made again until slurp has taken one.
        x = rect["x"] + 40
        y = rect["y"] + max(content["y"] // 2, 1)
        socket_path = os.path.join(self.sway.runtime_dir, self.sway.display)

        def dragged():
            if children_named(proc.pid, "slurp"):
                subprocess.run([sys.executable,
                                os.path.join(OPTIONS.tests, "tools", "wayland_pointer.py"),
                                "--socket", socket_path, "--x", str(x), "--y", str(y),
                                # slurp counts both ends: 161 x 121, made even.
                                "--to-x", str(x + 160), "--to-y", str(y + 120),
                                "--width", str(output["rect"]["width"]),
                                "--height", str(output["rect"]["height"])],
                               capture_output=True, timeout=30, check=True)
            return not children_named(proc.pid, "slurp")

        # An overlay that comes up in the middle of a drag sees its end only, which slurp takes
        # for a cancel: the program then says so, and the area is picked again.
        shared = None
        for attempt in range(5):
            pressed, out = self.press(proc.pid, "Record Area")
            self.assertTrue(pressed, out)
            self.assertTrue(poll(lambda: children_named(proc.pid, "slurp"), 30),
                            "slurp was not started: " + self.logs("morvak"))
            self.assertTrue(poll(dragged, 60, interval=0.5), "slurp took no drag")
            shared = poll(lambda: self.video_sources() or
                          (self.shows(proc.pid, "Recording cancelled") and "cancelled"),
                          30, interval=0.3)
            if shared != "cancelled":
                break
            print(f"attempt {attempt + 1}: slurp took the drag for a cancel; again")
        self.assertTrue(shared and shared != "cancelled",
                        "the portal shared no screen: " + self.logs("morvak", "portal",
                                                                    "portal-wlr"))
        recorders = poll(lambda: children_named(proc.pid, "gst-launch-1.0"), 30)
        self.assertTrue(recorders, "no recorder: " + self.logs("morvak"))
        with open(f"/proc/{recorders[0]}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        self.assertIn(b"videocrop", argv)
        self.record_changing_frames()
        pressed, out = self.press(proc.pid, "Stop Recording")
        self.assertTrue(pressed, out + self.logs("morvak"))
        stream, info = self.uploaded_video(home, uploads)
        self.assertEqual(stream["codec_name"], "h264")
        self.assertEqual((stream["width"], stream["height"]), (160, 120), info)
        self.assertGreaterEqual(int(stream["nb_read_frames"]), 2, info)
        self.assertTrue(poll(lambda: not self.video_sources(), 15, interval=0.3),
                        "the screen is still shared after the recording stopped")
        self.assertIsNone(proc.poll(), "the program ended: " + self.logs("morvak"))
        log = self.desktop.log_text("morvak")
        self.assertNotIn("CRITICAL", log, log[-3000:])


def read_history(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--tests")
    args, rest = parser.parse_known_args()
    # Run by the test account, which may not reach into the build tree.
    OPTIONS.program = readable_copy(os.path.abspath(args.program))
    OPTIONS.tests = os.path.abspath(args.tests)
    missing = missing_packages()
    if missing:
        print("skipped: not installed: " + ", ".join(missing)
              + " (scripts/install-deps test installs them)")
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
