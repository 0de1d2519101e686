"""A private desktop for driving the real program through the accessibility bus.

Desktop starts an Xvfb on a display it picks itself, a D-Bus session bus whose org.a11y.Bus
service (at-spi-bus-launcher) brings up the AT-SPI bus and registry, and the program with a
temporary HOME. Every process started here, and everything those start in turn, carries one
marker in its environment; stopping the desktop ends each of them by its process id.

Bus wraps the AT-SPI client: every call is timed against one short bound, because a program that
stops answering the bus (a nested main loop run from an accessibility action) shows up as calls
that never return.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import sys
import subprocess
import tempfile
import time
import uuid
import warnings

PR_SET_PDEATHSIG = 1
MARKER = "MORVAK_ATSPI_RUN"


def _die_with_parent():
    # If the test process is killed (a ctest timeout), nothing it started outlives it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class SetupError(RuntimeError):
    pass


class Desktop:
    """Xvfb, a session bus with the accessibility bus, and the programs started on them."""

    def __init__(self, work_dir):
        self.log_dir = os.path.join(work_dir, "logs")
        # The session's own HOME and runtime folder: the accessibility bus puts its socket
        # there, not in the real home.
        self.home = os.path.join(work_dir, "session")
        self.runtime_dir = os.path.join(self.home, "runtime")
        os.makedirs(self.log_dir)
        os.makedirs(self.runtime_dir, mode=0o700)
        self.token = uuid.uuid4().hex
        self.display = None
        self.bus_address = None
        self.procs = []

    # The environment of every process started here: the private display and bus only.
    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "NO_AT_BRIDGE", "GTK_A11Y", "AT_SPI_BUS_ADDRESS",
                            "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "GTK_MODULES",
                            "XDG_SESSION_TYPE")}
        env[MARKER] = self.token
        env["HOME"] = self.home
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env.update(extra or {})
        return env

    def _log(self, name):
        return open(os.path.join(self.log_dir, name + ".log"), "ab")

    def spawn(self, argv, name, env=None, cwd=None, pass_fds=(), stdout_fd=None):
        log = self._log(name)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                             stdout=stdout_fd if stdout_fd is not None else log, stderr=log,
                             env=env if env is not None else self.env(), cwd=cwd,
                             pass_fds=pass_fds, preexec_fn=_die_with_parent)
        log.close()
        self.procs.append(p)
        return p

    def log_text(self, name):
        try:
            with open(os.path.join(self.log_dir, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, timeout=30):
        self._start_xvfb(timeout)
        self._start_session_bus(timeout)
        self._start_system_tray(timeout)

    def _read_line(self, fd, proc, what, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                raise SetupError(f"{what} did not start within {timeout}s "
                                 f"(exit status {proc.poll()}): {self.log_text(what)}")
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(fd, 256)
                if not chunk:
                    raise SetupError(f"{what} closed its output before it was ready: "
                                     f"{self.log_text(what)}")
                data += chunk
        return data.decode().strip()

    def _start_xvfb(self, timeout):
        if not shutil.which("Xvfb"):
            raise SetupError("Xvfb is not installed (scripts/install-deps test installs it)")
        r, w = os.pipe()
        try:
            # -displayfd: the server takes the first free display and says which.
            xvfb = self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"], "Xvfb", pass_fds=(w,))
            os.close(w)
            w = None
            number = self._read_line(r, xvfb, "Xvfb", timeout)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        if not number.isdigit() or not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            raise SetupError(f"Xvfb gave no usable display ({number!r})")
        self.display = ":" + number
        check = subprocess.run(["xdpyinfo", "-display", self.display], env=self.env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=timeout)
        if check.returncode != 0 or xvfb.poll() is not None:
            raise SetupError(f"the X server on {self.display} does not answer")

    def _start_session_bus(self, timeout):
        r, w = os.pipe()
        try:
            # What the bus starts (the accessibility bus launcher) inherits this environment:
            # settings and file systems stay in process, no dconf or GVfs daemon.
            env = self.env({"GSETTINGS_BACKEND": "memory", "GIO_USE_VFS": "local"})
            bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                              f"--print-address={w}"], "dbus-daemon", env=env, pass_fds=(w,))
            os.close(w)
            w = None
            self.bus_address = self._read_line(r, bus, "dbus-daemon", timeout)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        os.environ.update({"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address})
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)

    def _start_system_tray(self, timeout):
        # A desktop with a tray, as the program's own tests assume; without one the program
        # shows its window at once and says so in the status bar.
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                            "system_tray_owner.py")
        r, w = os.pipe()
        try:
            owner = self.spawn([sys.executable, tool], "system_tray_owner", pass_fds=(w,),
                               stdout_fd=w)
            os.close(w)
            w = None
            if self._read_line(r, owner, "system_tray_owner", timeout) != "ready":
                raise SetupError("the system tray owner did not start: "
                                 + self.log_text("system_tray_owner"))
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

    def accessibility_bus(self, timeout=30):
        """Asks the session bus for the accessibility bus (started on demand by the launcher)."""
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", f"--reply-timeout={timeout * 1000}",
             "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
            env=self.env(), capture_output=True, timeout=timeout + 5)
        address = out.stdout.decode().strip()
        if out.returncode != 0 or not address:
            raise SetupError("the accessibility bus did not start (org.a11y.Bus from "
                             "at-spi2-core): " + out.stderr.decode())
        return address

    def marked_pids(self):
        needle = f"{MARKER}={self.token}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def stop(self):
        """Ends every process this desktop started, directly or through the buses."""
        # The launchers and daemons the buses activated carry the marker too.
        for attempt_signal, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 3.0)):
            pids = set(self.marked_pids()) | {p.pid for p in self.procs if p.poll() is None}
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, attempt_signal)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                for p in self.procs:
                    p.poll()
                if not (set(self.marked_pids()) |
                        {p.pid for p in self.procs if p.poll() is None}):
                    break
                time.sleep(0.05)
        for p in self.procs:
            try:
                p.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        self.procs = []


class Home:
    """A temporary HOME for the program, with its settings and history files."""

    def __init__(self, history=None):
        self.path = tempfile.mkdtemp(prefix="morvak-atspi-home-")
        self.config_dir = os.path.join(self.path, ".config", "morvak")
        os.makedirs(self.config_dir)
        self.runtime_dir = os.path.join(self.path, ".runtime")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.config_file = os.path.join(self.config_dir, "config.json")
        self.history_file = os.path.join(self.config_dir, "history.json")
        if history is not None:
            with open(self.history_file, "w") as f:
                json.dump(history, f, indent=2)

    def write_settings(self, settings):
        with open(self.config_file, "w") as f:
            json.dump(settings, f, indent=2)
        # File choosers open in the current folder (the program runs in HOME), not in the
        # recent files, so that what they show does not depend on earlier runs.
        keyfile = os.path.join(self.path, ".config", "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as f:
            f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")

    def env(self):
        return {
            "HOME": self.path,
            "XDG_CONFIG_HOME": os.path.join(self.path, ".config"),
            "XDG_DATA_HOME": os.path.join(self.path, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.path, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.path, ".local", "state"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
        }

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def program_env(desktop, home, fake_bin, fake_log, extra=None):
    """The program's environment: accessibility on, stand-ins for the desktop's side effects."""
    env = desktop.env(home.env())
    env.update({
        "GDK_BACKEND": "x11",
        # Settings from a file in HOME (no dconf daemon), see Home.
        "GSETTINGS_BACKEND": "keyfile",
        "GIO_USE_VFS": "local",
        "PATH": fake_bin + ":" + env.get("PATH", "/usr/bin:/bin"),
        "MORVAK_FAKE_LOG": fake_log,
    })
    env.update(extra or {})
    return env


def fake_tools(dest, source_dir, names=("notify-send", "xdg-open", "xdg-email", "wl-copy")):
    """Links to tests/fake-bin/fake-tool: no notification or browser leaves the test."""
    os.makedirs(dest, exist_ok=True)
    for n in names:
        os.symlink(os.path.join(source_dir, "fake-bin", "fake-tool"), os.path.join(dest, n))


class NoAnswer(AssertionError):
    pass


class Bus:
    """The AT-SPI client (pyatspi), every call timed against `bound` seconds.

    `context` names the dialog open at the moment; a call that exceeds the bound then fails the
    test naming it.
    """

    def __init__(self, bound):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ImportWarning)  # PyGObject's importer, not ours
            try:
                import pyatspi
            except ImportError as e:
                raise SetupError("python3-pyatspi is not installed (scripts/install-deps test "
                                 f"installs it): {e}") from None
            from gi.repository import GLib
        self.pyatspi, self.GLib = pyatspi, GLib
        self.bound = bound
        self.context = None
        # Calls give up at the bound instead of the library's default, also right after a
        # program registered (the second figure).
        pyatspi.setTimeout(int(bound * 1000), int(bound * 1000))
        self.desktop = pyatspi.Registry.getDesktop(0)

    def _no_answer(self, what, elapsed, error=None):
        where = f" while the {self.context} dialog was open" if self.context else ""
        detail = f" ({what}: {error})" if error else f" ({what} took {elapsed:.1f}s)"
        return NoAnswer(f"the AT-SPI bus did not answer within {self.bound:g}s{where}{detail}")

    def ask(self, what, fn, *args, acc=None):
        # Reads come from the program, not from what the client library cached earlier (a
        # cache mask of NONE instead would make the library itself call the bus while it
        # handles the program's signals, and hang).
        if acc is not None:
            acc.clear_cache()
        t0 = time.monotonic()
        try:
            with warnings.catch_warnings():
                # pyatspi's own calls of renamed library functions
                warnings.filterwarnings("ignore", category=DeprecationWarning,
                                        module="pyatspi")
                result = fn(*args)
        except self.GLib.Error as e:
            elapsed = time.monotonic() - t0
            if elapsed >= self.bound * 0.9 or "NoReply" in str(e) or "imeout" in str(e):
                raise self._no_answer(what, elapsed, e) from None
            raise
        elapsed = time.monotonic() - t0
        if elapsed > self.bound:
            raise self._no_answer(what, elapsed)
        return result

    def _query(self, what, acc, query):
        try:
            return self.ask(what + " interface", query, acc=acc)
        except NotImplementedError:
            raise AssertionError(f"{self.describe(acc)} has no {what} interface") from None

    def describe(self, acc):
        try:
            return f"the {acc.getRoleName()} \u201c{acc.name}\u201d"
        except Exception:
            return "an object"

    # Reads, each one bus call.
    def name(self, acc):
        return self.ask("name", lambda: acc.name, acc=acc)

    def role(self, acc):
        return self.ask("role", acc.getRole, acc=acc)

    def description(self, acc):
        return self.ask("description", lambda: acc.description, acc=acc)

    def parent(self, acc):
        return self.ask("parent", lambda: acc.parent, acc=acc)

    def process_id(self, acc):
        return self.ask("process id", acc.get_process_id, acc=acc)

    def children(self, acc):
        n = self.ask("child count", lambda: acc.childCount, acc=acc)
        out = []
        for i in range(n):
            try:
                c = self.ask("child", acc.getChildAtIndex, i)
            except self.GLib.Error:
                continue  # went away meanwhile
            if c is not None:
                out.append(c)
        return out

    def states(self, acc):
        return self.ask("states", acc.getState, acc=acc)

    def showing(self, acc):
        st = self.states(acc)
        return st.contains(self.pyatspi.STATE_SHOWING) and not st.contains(
            self.pyatspi.STATE_DEFUNCT)

    def text(self, acc):
        try:
            t = self.ask("text interface", acc.queryText, acc=acc)
        except NotImplementedError:
            return None
        n = self.ask("character count", lambda: t.characterCount)
        return self.ask("text", t.getText, 0, n)

    def set_text(self, acc, value):
        e = self._query("editable text", acc, acc.queryEditableText)
        if not self.ask("set text", e.setTextContents, value):
            raise AssertionError(f"the field refused the text {value!r}")

    def actions(self, acc):
        try:
            a = self.ask("action interface", acc.queryAction, acc=acc)
        except NotImplementedError:
            return None, []
        n = self.ask("action count", lambda: a.nActions)
        return a, [self.ask("action name", a.getName, i) for i in range(n)]

    def act(self, acc, names=("click", "activate", "press")):
        a, have = self.actions(acc)
        for wanted in names:
            if wanted in have:
                if not self.ask(f"{wanted} action", a.doAction, have.index(wanted)):
                    raise AssertionError(f"the {wanted} action was refused")
                return
        raise AssertionError(f"{self.describe(acc)} has no {'/'.join(names)} action "
                             f"(has {have})")

    def select_child(self, acc, index):
        s = self._query("selection", acc, acc.querySelection)
        if not self.ask("select", s.selectChild, index):
            raise AssertionError(f"could not select child {index}")

    def table_rows(self, acc):
        t = self._query("table", acc, acc.queryTable)
        return self.ask("row count", lambda: t.nRows)

    def table_cell(self, acc, row, column):
        t = self._query("table", acc, acc.queryTable)
        cell = self.ask("table cell", t.getAccessibleAt, row, column)
        return self.name(cell) if cell is not None else None

    # Searches over the tree below an object, depth first.
    def walk(self, acc, depth=40):
        yield acc
        if depth > 0:
            try:
                children = self.children(acc)
            except self.GLib.Error:
                return  # destroyed while the tree was read
            for c in children:
                yield from self.walk(c, depth - 1)

    def find_all(self, acc, role=None, name=None, description=None, showing=False):
        found = []
        for a in self.walk(acc):
            try:
                if role is not None and self.role(a) != role:
                    continue
                if name is not None and self.name(a) != name:
                    continue
                if description is not None and self.description(a) != description:
                    continue
                if showing and not self.showing(a):
                    continue
            except self.GLib.Error:
                continue  # destroyed while the tree was read (a list rebuilt, say)
            found.append(a)
        return found

    def find(self, acc, what="", **criteria):
        found = self.find_all(acc, **criteria)
        if not found:
            raise AssertionError(f"no {what or criteria} found")
        return found[0]


def poll(check, limit, interval=0.1, what="condition"):
    """Calls `check` until it gives something true; None once `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)
