#!/usr/bin/env python3
"""The real program in a Wayland session: a headless sway, with an X server beside it.

sway refuses to run as root, so under root it runs as the account that tests/services/wayland
creates (MORVAK_WAYLAND_USER); root reaches its socket by path. The program runs with
GDK_BACKEND=wayland and DISPLAY set to a private Xvfb, as XWayland sets it in a real session.
Exits 77 (skipped) only when a program this needs is not installed.
"""

import argparse
import atexit
import glob
import json
import os
import pwd
import re
import shutil
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "atspi"))

from atspi_support import Bus, Desktop, Home, MARKER, fake_tools, poll, program_env  # noqa: E402

SKIP = 77
START = 45.0
# What the screen shows where no window is: sway's background, painted by swaybg.
BACKGROUND = (0x3C, 0x7A, 0x5E)
NEEDED = {"sway": "sway", "swaymsg": "sway", "swaybg": "swaybg", "grim": "grim", "slurp": "slurp",
          "wl-paste": "wl-clipboard", "wl-copy": "wl-clipboard", "Xvfb": "xvfb",
          "convert": "imagemagick"}


class Options:
    program = None
    tests = None
    data = None


OPTIONS = Options()


class Sway:
    """A headless sway with a runtime folder of its own, as `user` (None: as this process)."""

    def __init__(self, desktop, work, user):
        self.desktop = desktop
        self.runtime_dir = tempfile.mkdtemp(prefix="sway-", dir=work)
        account = pwd.getpwnam(user) if user else None
        if account:
            os.chown(self.runtime_dir, account.pw_uid, account.pw_gid)
        os.chmod(self.runtime_dir, 0o700)
        # The compositor's account must read it, so it lives in the runtime folder.
        config = os.path.join(self.runtime_dir, "config")
        with open(config, "w") as f:
            # The X server beside it is the test's Xvfb.
            f.write("xwayland disable\n")
            f.write("output * bg #%02x%02x%02x solid_color\n" % BACKGROUND)
            # The window kept small in a corner, so that the background shows beside it.
            f.write('for_window [app_id=".*"] floating enable, resize set 320 240, '
                    "move position 0 0\n")
        if account:
            os.chown(config, account.pw_uid, account.pw_gid)
        self.account = account
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": account.pw_dir if account else os.environ.get("HOME", "/"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "WLR_BACKENDS": "headless",
            "WLR_RENDERER": "pixman",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            MARKER: desktop.token,
        }
        self.proc = desktop.spawn(self.as_account(["sway", "-c", config]), "sway", env=env)

        def sockets():
            names = os.listdir(self.runtime_dir)
            wl = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            return (wl[0], ipc[0]) if wl and ipc else None

        found = poll(lambda: self.proc.poll() is None and sockets(), 30)
        if not found:
            raise AssertionError("sway did not start: " + desktop.log_text("sway")[-3000:])
        self.display, ipc = found
        self.swaysock = os.path.join(self.runtime_dir, ipc)
        # Ready once swaybg has painted the background.
        probe = os.path.join(self.runtime_dir, "probe.png")

        def painted():
            shot = subprocess.run(["grim", probe], env=dict(os.environ, **self.env()),
                                  capture_output=True, timeout=10)
            return shot.returncode == 0 and pixel(probe, 0, 0) == BACKGROUND

        if not poll(painted, 30, interval=0.3):
            raise AssertionError("sway's background did not appear: "
                                 + desktop.log_text("sway")[-3000:])
        os.unlink(probe)

    def env(self):
        return {"WAYLAND_DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime_dir,
                "SWAYSOCK": self.swaysock}

    def as_account(self, argv):
        """`argv` as run by the session's own account."""
        if not self.account:
            return list(argv)
        return ["setpriv", f"--reuid={self.account.pw_uid}", f"--regid={self.account.pw_gid}",
                "--init-groups", "--"] + list(argv)

    def client_env(self):
        """The environment of a program of the person's session."""
        home = self.account.pw_dir if self.account else os.environ.get("HOME", "/")
        return {"PATH": "/usr/bin:/bin", "HOME": home, **self.env()}

    def press_key(self, key):
        """One press and release of `key` on the seat, through the virtual-keyboard protocol,
        by a program of the session's account."""
        subprocess.run(self.as_account(["wtype", "-k", key]), env=self.client_env(),
                       capture_output=True, timeout=30, check=True)

    def msg(self, kind):
        out = subprocess.run(["swaymsg", "-s", self.swaysock, "-r", "-t", kind],
                             capture_output=True, timeout=10, check=True)
        return json.loads(out.stdout)

    def windows_of(self, pid):
        found = []

        def walk(node):
            if node.get("pid") == pid:
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.msg("get_tree"))
        return found


def press(name, pid, limit):
    """Presses the showing push button `name` of process `pid` through AT-SPI; run as a process
    of its own (--press), since pyatspi stays with the first accessibility bus it reached."""
    bus = Bus(5.0)

    def button():
        for app in bus.children(bus.desktop):
            if bus.process_id(app) == pid:
                found = bus.find_all(app, role=bus.pyatspi.ROLE_PUSH_BUTTON, name=name,
                                     showing=True)
                if found:
                    return found[0]
        return None

    target = poll(button, limit) if limit > 0 else button()
    if not target:
        print(f"no button {name!r} in process {pid}")
        return 1
    bus.act(target)
    return 0


def wait_label(name, pid, limit):
    """Waits until process `pid` shows a label reading `name`; run as a process of its own, like
    press()."""
    bus = Bus(5.0)

    def label():
        for app in bus.children(bus.desktop):
            if bus.process_id(app) == pid:
                if bus.find_all(app, role=bus.pyatspi.ROLE_LABEL, name=name, showing=True):
                    return True
        return False

    if not poll(label, limit):
        print(f"no label {name!r} in process {pid}")
        return 1
    return 0


def readable_copy(program):
    """A copy of `program` with the modules it opens from beside it (morvak-*.so), in a folder
    any account can read, for a test account that cannot reach the build tree; removed at exit."""
    folder = tempfile.mkdtemp(prefix="morvak-program.")
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, True)
    for path in [program] + glob.glob(os.path.join(os.path.dirname(program), "morvak-*.so")):
        shutil.copy(path, folder)
    return os.path.join(folder, os.path.basename(program))


def children_named(pid, name):
    """The processes called `name` whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == name and ppid == pid:
            found.append(int(entry))
    return found


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                          f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                         capture_output=True, timeout=30, check=True)
    return tuple(int(v) for v in out.stdout.decode().split(","))


def png_size(png):
    with open(png, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{png} is no PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class WaylandSession(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvak-wayland-")
        os.chmod(self.work, 0o755)  # the compositor's account goes through it
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.desktop = Desktop(os.path.join(self.work, "desktop"))
        self.addCleanup(self.desktop.stop)
        self.desktop.start()
        user = os.environ.get("MORVAK_WAYLAND_USER") or None
        if os.geteuid() == 0 and not user:
            self.fail("sway does not run as root and no test account was given: start "
                      "tests/services/wayland and source its .env, as scripts/test does")
        self.sway = Sway(self.desktop, self.work, user)

    def launch(self, home, args=(), extra=None, only_stand_ins=False, log_name="morvak",
               watch=()):
        """The program in the session. Each run of a real program named in `watch` is noted in
        the file of its name in self.watched."""
        fake_bin = os.path.join(home.path, ".fake-bin")
        fake_log = os.path.join(home.path, ".fake-log")
        os.makedirs(fake_log)
        # wl-copy is the real one here; the X11 capture programs are stand-ins that record
        # any call, which must not happen.
        fake_tools(fake_bin, OPTIONS.tests,
                   ("notify-send", "xdg-open", "xdg-email", "scrot", "import")
                   + (("wl-copy",) if only_stand_ins else ()))
        self.watched = os.path.join(home.path, ".watched")
        os.makedirs(self.watched)
        for name in watch:
            wrapper = os.path.join(fake_bin, name)
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\necho "$*" >>%s\nexec %s "$@"\n'
                        % (shlex.quote(os.path.join(self.watched, name)),
                           shlex.quote(shutil.which(name))))
            os.chmod(wrapper, 0o755)
        env = program_env(self.desktop, home, fake_bin, fake_log, {
            "GDK_BACKEND": "wayland",
            "XDG_SESSION_TYPE": "wayland",
            **self.sway.env(),
            **(extra or {}),
        })
        if only_stand_ins:
            env["PATH"] = fake_bin
        self.fake_log = fake_log
        self.env = env
        return self.desktop.spawn([OPTIONS.program, *args], log_name, env=env, cwd=home.path)

    def test_screenshot_link_identity_and_a_window_without_a_tray(self):
        # start_minimized on, and no StatusNotifierWatcher on the bus nor an X11 tray the
        # program could use: the window shows all the same.
        home, uploads = self.local_uploads_home(start_minimized=True, copy_to_clipboard=True)
        proc = self.launch(home)
        windows = poll(lambda: proc.poll() is None and self.sway.windows_of(proc.pid), START)
        self.assertTrue(windows, "no window of the program in sway's tree (exit status "
                                 f"{proc.poll()}): " + self.desktop.log_text("morvak")[-2000:])
        entry = [os.path.basename(p) for p in glob.glob(os.path.join(OPTIONS.data, "*.desktop"))]
        self.assertEqual(len(entry), 1, entry)
        self.assertEqual(windows[0].get("app_id"), entry[0][:-len(".desktop")])
        self.assertTrue(windows[0].get("visible"), "start_minimized hid the only way in")

        # The desktop entry's "Take Screenshot": handed to the running instance.
        second = subprocess.run([OPTIONS.program, "--screenshot"], env=self.env, cwd=home.path,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(second.returncode, 0)
        history = poll(lambda: read_json(home.history_file), 60)
        self.assertTrue(history, "nothing was uploaded: " + self.desktop.log_text("morvak")[-2000:])
        name = history[0]["filename"]
        self.assertTrue(name.startswith("screenshot_") and name.endswith(".png"), name)
        url = history[0]["url"]
        self.assertTrue(url.startswith("file://" + uploads + "/"), url)
        png = url[len("file://"):]
        output = [o for o in self.sway.msg("get_outputs") if o.get("active")][0]
        width = round(output["rect"]["width"] * output["scale"])
        height = round(output["rect"]["height"] * output["scale"])
        self.assertEqual(png_size(png), (width, height), "not the Wayland output's size")
        # The Wayland screen, not the X server's black root window.
        self.assertEqual(pixel(png, width - 5, height - 5), BACKGROUND)
        self.assertEqual(os.listdir(self.fake_log), [],
                         "an X11 capture program was run in a Wayland session")

        paste = poll(lambda: subprocess.run(["wl-paste", "--no-newline"], env=self.env,
                                            capture_output=True, timeout=10).stdout.decode(), 10)
        self.assertEqual(paste, history[0]["url"])
        self.assertEqual(self.shown_link(proc), history[0]["url"])

    def test_the_portal_dialog_is_placed_above_the_window_while_it_is_open(self):
        # No grim nor gnome-screenshot on PATH: the capture goes to the desktop portal, a
        # scripted one here, which records the parent window it was given.
        portal_dir = os.path.join(self.work, "portal")
        os.makedirs(portal_dir)
        image = os.path.join(self.work, "portal.png")
        subprocess.run(["convert", "-size", "64x48", "xc:#204080", image], check=True, timeout=30)
        portal = self.desktop.spawn(
            [sys.executable, os.path.join(OPTIONS.tests, "tools", "screenshot_portal.py"),
             "--dir", portal_dir, "--image", image], "portal")
        self.assertTrue(poll(lambda: portal.poll() is None
                             and os.path.exists(os.path.join(portal_dir, "ready")), 20),
                        "the scripted portal did not start: " + self.desktop.log_text("portal"))
        # sway offers both versions of xdg-foreign; a relay hides what other desktops lack.
        cases = [
            ("wlroots", (), "zxdg_exported_v2"),
            ("GNOME and KDE with a GTK that exports through v1 only", ("zxdg_exporter_v2",),
             "zxdg_exported_v1"),
            ("no xdg-foreign", ("zxdg_exporter_v1", "zxdg_exporter_v2"), None),
        ]
        for n, (desktop, hidden, exported) in enumerate(cases):
            with self.subTest(desktop):
                display, relay_proc = {}, None
                if hidden:
                    relay = os.path.join(self.work, f"relay-{n}")
                    relay_proc = self.desktop.spawn(
                        [sys.executable, os.path.join(OPTIONS.tests, "tools", "wayland_relay.py"),
                         "--listen", relay, "--connect",
                         os.path.join(self.sway.runtime_dir, self.sway.display)]
                        + [a for name in hidden for a in ("--hide", name)], f"relay-{n}")
                    self.assertTrue(poll(lambda: os.path.exists(relay + ".ready"), 20))
                    display = {"WAYLAND_DISPLAY": relay}
                (parent, full_parent), log = self.portal_screenshots(f"morvak-{n}", display,
                                                                     relay_proc)
                self.assertNotRegex(log, r"Gdk-(WARNING|CRITICAL)")
                # A minimised window's dialogs are hidden with it: none for the full screen.
                self.assertEqual(full_parent, "")
                if not exported:
                    self.assertEqual(parent, "")
                    continue
                # The handle is the one the compositor gave for the export, which ends once
                # the portal has answered.
                self.assertRegex(parent, r"^wayland:.+")
                named = re.findall(exported + r'@(\d+)\.handle\("([^"]*)"\)', log)
                self.assertEqual([h for _, h in named], [parent[len("wayland:"):]])
                self.assertIn(f"-> {exported}@{named[0][0]}.destroy()", log,
                              "the export outlived the portal's answer")

    def portal_screenshots(self, log_name, extra, relay=None):
        """Runs the program, has it capture a window and then the full screen through the
        portal, and stops it: the parent the portal got each time, and the program's log with
        its side of the Wayland conversation. Through a relay, sway sees the relay's process as
        the window's."""
        home, _ = self.local_uploads_home()
        calls = os.path.join(self.work, "portal", "calls.jsonl")
        before = os.path.getsize(calls) if os.path.exists(calls) else 0
        proc = self.launch(home, extra={"WAYLAND_DEBUG": "client", **extra},
                           only_stand_ins=True, log_name=log_name)
        try:
            client = relay or proc
            self.assertTrue(poll(lambda: proc.poll() is None and self.sway.windows_of(client.pid),
                                 START), "no window: " + self.desktop.log_text(log_name)[-2000:])
            self.desktop.accessibility_bus()
            pressed = subprocess.run([sys.executable, os.path.abspath(__file__), "--press",
                                      "Window", "--pid", str(proc.pid)], env=self.desktop.env(),
                                     capture_output=True, timeout=90)
            self.assertEqual(pressed.returncode, 0, pressed.stdout + pressed.stderr)
            self.assertTrue(poll(lambda: len(read_json(home.history_file) or []) == 1, 60),
                            "nothing was uploaded: " + self.desktop.log_text(log_name)[-2000:])
            # The full screen: the window is minimised out of the picture first.
            second = subprocess.run([OPTIONS.program, "--screenshot"], env=self.env,
                                    cwd=home.path, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=60)
            self.assertEqual(second.returncode, 0)
            self.assertTrue(poll(lambda: len(read_json(home.history_file) or []) == 2, 60),
                            "the full screen was not uploaded")
            proc.terminate()
            self.assertEqual(proc.wait(30), 0)
        finally:
            # The next run must not find this one and hand its request over.
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(calls) as f:
            f.seek(before)
            made = [json.loads(line) for line in f]
        self.assertEqual([c["options"].get("interactive") for c in made], [True, False])
        return [c["parent"] for c in made], self.desktop.log_text(log_name)

    def local_uploads_home(self, **general):
        """A home whose settings upload to its own Uploads folder, without notifications."""
        home = Home()
        self.addCleanup(home.remove)
        uploads = os.path.join(home.path, "Uploads")
        os.makedirs(uploads)
        home.write_settings({"backend": "local", "local": {"upload_dir": uploads},
                             "general": {"notification": False, **general}})
        return home, uploads

    def start_with_local_uploads(self, watch=(), extra=None):
        home, _ = self.local_uploads_home()
        proc = self.launch(home, watch=watch, extra=extra)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(poll(lambda: proc.poll() is None and self.sway.windows_of(proc.pid),
                             START), "no window: " + self.desktop.log_text("morvak")[-2000:])
        self.desktop.accessibility_bus()
        return home, proc

    def helper(self, *args):
        """This script run as a process of its own on the accessibility bus (see press())."""
        done = subprocess.run([sys.executable, os.path.abspath(__file__), *args],
                              env=self.desktop.env(), capture_output=True, timeout=120)
        return done.returncode, (done.stdout + done.stderr).decode()

    def test_escape_in_the_picker_cancels_and_uploads_nothing(self):
        if not shutil.which("wtype"):
            self.skipTest("wtype is not installed (scripts/install-deps test installs it)")
        home, proc = self.start_with_local_uploads(watch=("grim",))
        for button in ("Area", "Window"):
            with self.subTest(button):
                code, out = self.helper("--press", button, "--pid", str(proc.pid))
                self.assertEqual(code, 0, out)
                self.assertTrue(poll(lambda: children_named(proc.pid, "slurp"), 30),
                                "slurp was not started: "
                                + self.desktop.log_text("morvak")[-2000:])

                # slurp takes the keyboard once its overlay is mapped, which its process being
                # there does not say: a press that came before that went elsewhere, and is made
                # again.
                def escaped():
                    if children_named(proc.pid, "slurp"):
                        self.sway.press_key("Escape")
                    return poll(lambda: not children_named(proc.pid, "slurp"), 2)

                # Well inside the capture's own limit of 30 s, which would end slurp too.
                self.assertTrue(poll(escaped, 20, interval=0),
                                "Escape did not end slurp: "
                                + self.desktop.log_text("morvak")[-2000:])
                code, out = self.helper("--wait-label", "Screenshot cancelled",
                                        "--pid", str(proc.pid))
                self.assertEqual(code, 0, out)
                self.assertEqual(os.listdir(self.watched), [], "grim was run")
                self.assertEqual(read_json(home.history_file) or [], [],
                                 "a cancelled capture was uploaded")
                self.assertEqual(os.listdir(self.fake_log), [])

    def test_a_quit_ends_slurp_while_it_waits_for_an_area(self):
        # A logout while the person has not dragged yet: slurp's overlay must not outlive the
        # program, and nothing of the capture stays behind.
        temp = os.path.join(self.work, "tmp")
        os.makedirs(temp)
        home, proc = self.start_with_local_uploads(watch=("grim",), extra={"TMPDIR": temp})
        code, out = self.helper("--press", "Area", "--pid", str(proc.pid))
        self.assertEqual(code, 0, out)
        picker = poll(lambda: children_named(proc.pid, "slurp"), 30)
        self.assertTrue(picker, "slurp was not started: "
                        + self.desktop.log_text("morvak")[-2000:])
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 0, self.desktop.log_text("morvak")[-2000:])

        def running():
            try:
                with open(f"/proc/{picker[0]}/stat") as f:
                    stat = f.read()
            except OSError:
                return False
            return stat[stat.rindex(")") + 2] != "Z"

        ended = poll(lambda: not running(), 10)
        if not ended:
            os.kill(picker[0], 9)
        self.assertTrue(ended, "slurp outlived the program")
        self.assertEqual(os.listdir(self.watched), [], "grim was run")
        self.assertEqual(read_json(home.history_file) or [], [], "something was uploaded")
        self.assertEqual(os.listdir(self.fake_log), [])
        left = [name for _, _, names in os.walk(temp) for name in names]
        self.assertEqual(left, [], "the capture left files behind")

    def test_window_uploads_the_window_picked_not_the_output(self):
        home, proc = self.start_with_local_uploads()
        code, out = self.helper("--press", "Window", "--pid", str(proc.pid))
        self.assertEqual(code, 0, out)
        self.assertTrue(poll(lambda: children_named(proc.pid, "slurp"), 30),
                        "slurp was not started: " + self.desktop.log_text("morvak")[-2000:])
        window = self.sway.windows_of(proc.pid)[0]
        rect, content = window["rect"], window["window_rect"]
        output = [o for o in self.sway.msg("get_outputs") if o.get("active")][0]
        scale = output["scale"]
        # The window's title bar: a click there before slurp's overlay is up only focuses it.
        x = rect["x"] + rect["width"] // 2
        y = rect["y"] + max(content["y"] // 2, 1)
        socket_path = os.path.join(self.sway.runtime_dir, self.sway.display)

        def picked():
            if not read_json(home.history_file) and children_named(proc.pid, "slurp"):
                subprocess.run([sys.executable,
                                os.path.join(OPTIONS.tests, "tools", "wayland_pointer.py"),
                                "--socket", socket_path, "--x", str(x), "--y", str(y),
                                "--width", str(output["rect"]["width"]),
                                "--height", str(output["rect"]["height"])],
                               capture_output=True, timeout=30, check=True)
            return read_json(home.history_file)

        history = poll(picked, 60, interval=0.5)
        self.assertTrue(history, "nothing was uploaded: " + self.desktop.log_text("morvak")[-2000:])
        png = history[0]["url"][len("file://"):]
        self.assertEqual(png_size(png), (round(rect["width"] * scale),
                                         round(rect["height"] * scale)))
        self.assertNotEqual(png_size(png), (round(output["rect"]["width"] * scale),
                                            round(output["rect"]["height"] * scale)))

    def test_print_uploads_what_the_wayland_clipboard_holds(self):
        # Filled by wl-copy as another program would fill it; the X server beside the session
        # holds nothing, so a reader that asked it would find the clipboard empty.
        home, uploads = self.local_uploads_home()
        env = dict(self.desktop.env(home.env()), **self.sway.env(), XDG_SESSION_TYPE="wayland",
                   GDK_BACKEND="wayland")
        image = os.path.join(self.work, "copied.png")
        subprocess.run(["convert", "-size", "53x29", "xc:#aa3300", image], check=True, timeout=30)
        for what, type_, source in (("an image", "image/png", image),
                                    ("text", "text/plain;charset=utf-8", None)):
            with self.subTest(what):
                text = "caf\u00e9 from the Wayland clipboard"
                # Its server stays behind holding its standard streams: none of them are pipes.
                with open(source or os.devnull, "rb") as stdin:
                    copy = subprocess.run(
                        ["wl-copy", "--type", type_] + ([] if source else [text]),
                        stdin=stdin, env=env, timeout=30, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
                self.assertEqual(copy.returncode, 0)
                self.assertTrue(poll(lambda: type_ in subprocess.run(
                    ["wl-paste", "--list-types"], env=env, capture_output=True,
                    timeout=10).stdout.decode(), 10), "wl-copy did not take the clipboard")
                done = subprocess.run([OPTIONS.program, "--print", "--clipboard"], env=env,
                                      cwd=home.path, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                link = done.stdout.decode().strip()
                self.assertTrue(link.startswith("file://" + uploads + "/"), link)
                path = link[len("file://"):]
                if source:
                    self.assertEqual(png_size(path), (53, 29))
                else:
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), text)

    def shown_link(self, proc):
        """The link in the window's upload row, as the accessibility bus reads it."""
        self.desktop.accessibility_bus()
        bus = Bus(3.0)
        label = bus.pyatspi.ROLE_LABEL

        def link():
            for app in bus.children(bus.desktop):
                if bus.process_id(app) == proc.pid:
                    for a in bus.find_all(app, role=label):
                        if bus.name(a).startswith("file://"):
                            return bus.name(a)
            return None

        return poll(link, 20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--tests")
    parser.add_argument("--data", help="the data folder: the desktop entry")
    parser.add_argument("--press", help="only press this button of --pid, and exit")
    parser.add_argument("--wait-label", help="only wait for this label of --pid, and exit")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--limit", type=float, default=30)
    args, rest = parser.parse_known_args()
    if args.press:
        return press(args.press, args.pid, args.limit)
    if args.wait_label:
        return wait_label(args.wait_label, args.pid, args.limit)
    if not (args.program and args.tests and args.data):
        parser.error("--program, --tests and --data are needed")
    OPTIONS.program = os.path.abspath(args.program)
    OPTIONS.tests = os.path.abspath(args.tests)
    OPTIONS.data = os.path.abspath(args.data)
    missing = sorted({pkg for prog, pkg in NEEDED.items() if not shutil.which(prog)})
    if missing:
        print("skipped: not installed: " + ", ".join(missing)
              + " (scripts/install-deps test installs them)")
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
