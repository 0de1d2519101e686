#!/usr/bin/python3
"""Every dialog of the real program, opened, read and answered through the accessibility bus.

A screen reader's user opens a dialog with the button's AT-SPI action, reads it while it is open
and answers it with one of its buttons. Each read has to come back within BOUND seconds: a dialog
that runs a nested main loop from inside the bus's dispatch leaves the bus unanswered until the
dialog closes, and that shows here as "the AT-SPI bus did not answer within ...".

    dialogs_test.py --program build/morvak --tests tests [unittest arguments]

The delete question for a server file needs the local S3 server that scripts/test starts
(tests/services/s3rver); without its variables that case is skipped with the reason printed.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree

from atspi_support import Bus, Desktop, Home, NoAnswer, fake_tools, poll, program_env  # noqa: E402

BOUND = 3.0  # seconds one read may take; the program answers in milliseconds when it is free
APPEAR = 20.0  # seconds for a dialog to show up or go away after a click
START = 45.0  # seconds for the program to start and show its window
# Seconds for one case, so that the four together end well inside the ctest timeout with a
# message of their own. Every call on the bus is bounded, so the alarm is taken between calls.
CASE_BUDGET = 65

PORT_ERROR = "The port must be a whole number, such as 22."

OPTIONS = argparse.Namespace(program=None, tests=None)


def note(text):
    print("note: " + text, file=sys.stderr, flush=True)


def base_settings(home):
    """The window shows at start; no clipboard, browser, notification or drop target."""
    return {"backend": "local",
            "local": {"upload_dir": os.path.join(home, "Uploads"), "base_url": ""},
            "sftp": {"host": "", "port": 2222, "username": "uploader"},
            "general": {"start_minimized": False, "notification": False,
                        "copy_to_clipboard": False, "open_in_browser": False,
                        "show_drop_target": False}}


class Roles:
    """pyatspi's role constants under short names."""

    def __init__(self, pyatspi):
        for role in ("FRAME", "DIALOG", "ALERT", "FILE_CHOOSER", "PUSH_BUTTON", "LABEL", "TEXT",
                     "PAGE_TAB_LIST", "TABLE", "TABLE_CELL", "TOGGLE_BUTTON", "SPIN_BUTTON",
                     "COMBO_BOX", "PASSWORD_TEXT"):
            setattr(self, role, getattr(pyatspi, "ROLE_" + role))


class AtspiCase(unittest.TestCase):
    """One private desktop per class; the program started in it, found and driven over AT-SPI."""

    desktop = None
    bus = None
    work = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="morvak-atspi-")
        cls.desktop = Desktop(cls.work)
        try:
            cls.desktop.start()
            cls.desktop.accessibility_bus()
            cls.bus = Bus(BOUND)
        except BaseException:
            cls.desktop.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()
        left = cls.desktop.marked_pids()
        shutil.rmtree(cls.work, ignore_errors=True)
        if left:
            raise AssertionError(f"processes still running after the session ended: {left}")

    def setUp(self):
        self.R = Roles(self.bus.pyatspi)
        self.bus.context = None
        self.unnamed = set()
        self.addCleanup(self.print_notes)

        def out_of_time(signum, frame):
            raise TimeoutError(f"the case did not finish within {CASE_BUDGET}s")

        signal.signal(signal.SIGALRM, out_of_time)
        signal.alarm(CASE_BUDGET)

    def tearDown(self):
        signal.alarm(0)  # before the cleanups, which stop the program

    # --- the program ---

    def launch(self, settings=base_settings, history=None, extra_env=None, args=()):
        """Starts the program with a fresh HOME; returns (home, application, main window).

        `settings` makes the settings tree from the HOME's path; `args` follow the program's
        name on its command line (files to upload).
        """
        home = Home(history)
        self.addCleanup(home.remove)
        home.write_settings(settings(home.path))
        os.makedirs(os.path.join(home.path, "Uploads"))
        fake_bin = os.path.join(home.path, ".fake-bin")
        fake_log = os.path.join(home.path, ".fake-log")
        os.makedirs(fake_log)
        fake_tools(fake_bin, OPTIONS.tests)
        env = program_env(self.desktop, home, fake_bin, fake_log, extra_env)
        proc = self.desktop.spawn([OPTIONS.program, *args], "morvak", env=env, cwd=home.path)
        self.addCleanup(self.stop_program, proc)
        self.proc = proc

        def application():
            if proc.poll() is not None:
                self.fail(f"the program ended at start (status {proc.returncode}): "
                          + self.desktop.log_text("morvak")[-2000:])
            try:
                for a in self.bus.children(self.bus.desktop):
                    if self.bus.process_id(a) == proc.pid:
                        return a
            except (NoAnswer, self.bus.GLib.Error):
                return None  # still starting, or another program went away meanwhile
            return None

        app = poll(application, START)
        self.assertIsNotNone(app, f"the program did not appear on the accessibility bus "
                                  f"within {START:g}s")

        def main_window():
            try:
                return self.toplevel(app, (self.R.FRAME,), "Morvak")
            except NoAnswer:
                return None

        frame = poll(main_window, START)
        self.assertIsNotNone(frame, "the main window did not show (general.start_minimized "
                                    "is off in the settings)")
        return home, app, frame

    def stop_program(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)

    def print_notes(self):
        for text in sorted(self.unnamed):
            note(text)

    # --- finding things ---

    def toplevel(self, app, roles, name, showing=True):
        for w in self.bus.children(app):
            if self.bus.role(w) in roles and self.bus.name(w) == name:
                if not showing or self.bus.showing(w):
                    return w
        return None

    def button(self, root, label):
        """A showing button by its accessible name, else by its tooltip (its description)."""
        b = self.bus.find_all(root, role=self.R.PUSH_BUTTON, name=label, showing=True)
        if b:
            return b[0]
        b = self.bus.find_all(root, role=self.R.PUSH_BUTTON, description=label, showing=True)
        if b:
            self.unnamed.add(f"the \u201c{label}\u201d button has no accessible name, only its "
                             "tooltip (AT-SPI description); a screen reader announces it as an "
                             "unnamed button")
            return b[0]
        self.fail(f"no showing \u201c{label}\u201d button")

    def labels(self, root):
        return [self.bus.name(a) for a in
                self.bus.find_all(root, role=self.R.LABEL, showing=True)]

    def field(self, root, value):
        for a in self.bus.find_all(root, role=self.R.TEXT):
            if self.bus.text(a) == value:
                return a
        self.fail(f"no text field showing {value!r}")

    # --- dialogs ---

    def open(self, app, opener, roles, name, what, text=None):
        """Activates `opener` and waits for the dialog; from here on each read names `what`."""
        self.bus.context = what
        self.bus.act(opener)

        def shown():
            for w in self.bus.children(app):
                if (self.bus.role(w) in roles and self.bus.name(w) == name
                        and self.bus.showing(w)
                        and (text is None or text in self.labels(w))):
                    return w
            return None

        dialog = poll(shown, APPEAR)
        self.assertIsNotNone(dialog, f"the {what} dialog did not appear within {APPEAR:g}s")
        return dialog

    def answer(self, dialog, label, what, back_to=None):
        """Clicks `label` in the dialog and waits until the dialog is gone."""
        self.bus.act(self.button(dialog, label))
        self.wait_gone(dialog, f"the {what} dialog stayed open after \u201c{label}\u201d")
        self.bus.context = back_to

    def wait_gone(self, dialog, message):
        def gone():
            try:
                states = self.bus.states(dialog)
            except NoAnswer:
                raise
            except self.bus.GLib.Error:
                return True  # the dialog and its accessible object are destroyed
            pyatspi = self.bus.pyatspi
            return (states.contains(pyatspi.STATE_DEFUNCT)
                    or not states.contains(pyatspi.STATE_SHOWING))

        self.assertTrue(poll(gone, APPEAR), message)

    def no_dialogs(self, app):
        """Nothing else popped up in place of the dialog that closed."""
        R = self.R
        shown = [self.bus.name(w) or self.bus.describe(w) for w in self.bus.children(app)
                 if self.bus.role(w) in (R.DIALOG, R.ALERT, R.FILE_CHOOSER)
                 and self.bus.showing(w)]
        self.assertEqual(shown, [], "dialogs left open")

    def still_open(self, dialog, what):
        self.assertTrue(self.bus.showing(dialog), f"the {what} dialog closed")

    def page(self, notebook, title):
        for i, tab in enumerate(self.bus.children(notebook)):
            if self.bus.name(tab) == title:
                self.bus.select_child(notebook, i)
                selected = self.bus.pyatspi.STATE_SELECTED
                self.assertTrue(poll(lambda: self.bus.states(tab).contains(selected), APPEAR),
                                f"the {title} tab did not come up")
                return tab
        self.fail(f"no {title} tab")

    def status(self, frame, expected):
        return poll(lambda: expected in self.labels(frame), APPEAR)

    def spaces_server(self, what):
        """The local S3 server as a Space: (space, a fresh prefix, tests/tools/s3_objects.py).

        Skips the case, saying why, when scripts/test has not started the server.
        """
        needed = ["S3RVER_ENDPOINT", "S3RVER_DIRECT_ENDPOINT", "S3RVER_SPACE",
                  "S3RVER_ACCESS_KEY", "S3RVER_SECRET_KEY", "S3RVER_REGION"]
        missing = [v for v in needed if not os.environ.get(v)]
        if missing:
            reason = (f"S3 test server not running: {', '.join(missing)} unset "
                      "(scripts/test starts tests/services/s3rver)")
            note(f"{what} not tested: " + reason)
            self.skipTest(reason)
        tool = os.path.join(OPTIONS.tests, "tools", "s3_objects.py")

        def s3(*args):
            out = subprocess.run(["/usr/bin/python3", tool, *args], capture_output=True,
                                 timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            return json.loads(out.stdout)

        return os.environ["S3RVER_SPACE"], "atspi" + uuid.uuid4().hex[:10] + "/", s3

    def spaces_settings(self, space, prefix):
        def settings(home_path):
            s = base_settings(home_path)
            s["backend"] = "digitalocean"
            s["digitalocean"] = {
                "space_name": space, "region": os.environ["S3RVER_REGION"],
                "access_key": os.environ["S3RVER_ACCESS_KEY"],
                "secret_key": os.environ["S3RVER_SECRET_KEY"],
                "prefix": prefix, "custom_base_url": ""}
            return s

        return settings

    def spaces_env(self):
        return {"MORVAK_SPACES_ENDPOINT": os.environ["S3RVER_ENDPOINT"]}


class DialogsThroughAtspi(AtspiCase):
    def test_preferences_and_the_dialogs_it_opens(self):
        home, app, frame = self.launch()
        saved = home.read(home.config_file)
        R = self.R
        prefs_btn = self.button(frame, "Preferences")

        prefs = self.open(app, prefs_btn, (R.DIALOG,), "Morvak Preferences", "Preferences")
        notebook = self.bus.find(prefs, "tab list", role=R.PAGE_TAB_LIST)
        self.assertEqual([self.bus.name(t) for t in self.bus.children(notebook)],
                         ["General", "Local", "SFTP", "S3", "DigitalOcean", "Dropbox"])
        local = self.page(notebook, "Local")
        upload_dir = os.path.join(home.path, "Uploads")
        self.field(local, upload_dir)

        # A connection test with no host answers with an error message.
        sftp = self.page(notebook, "SFTP")
        self.field(sftp, "uploader")
        result = self.open(app, self.button(sftp, "Test Connection"), (R.ALERT,), "Error",
                           "connection test result", text="No host configured")
        self.answer(result, "OK", "connection test result", back_to="Preferences")
        self.still_open(prefs, "Preferences")

        # The folder chooser opens in the program's current folder, its HOME: Cancel leaves the
        # field as it was, Select puts that folder in.
        local = self.page(notebook, "Local")
        for reply, field_after in (("Cancel", upload_dir), ("Select", home.path)):
            chooser = self.open(app, self.button(local, "Browse..."), (R.FILE_CHOOSER,),
                                "Choose Upload Directory", "folder chooser")
            self.assertTrue(self.bus.find_all(chooser, role=R.PUSH_BUTTON, name="Select",
                                              showing=True))
            self.answer(chooser, reply, "folder chooser", back_to="Preferences")
            self.field(local, field_after)

        # A port that is no number is refused on Save; the dialog keeps the edit.
        sftp = self.page(notebook, "SFTP")
        self.bus.set_text(self.field(sftp, "2222"), "abc")
        error = self.open(app, self.button(prefs, "Save"), (R.ALERT,), "Error",
                          "port error message", text=PORT_ERROR)
        self.answer(error, "OK", "port error message", back_to="Preferences")
        self.still_open(prefs, "Preferences")

        # Cancel drops edits that Save would take (the port is a number again).
        self.bus.set_text(self.field(sftp, "abc"), "2022")
        self.answer(prefs, "Cancel", "Preferences")
        self.no_dialogs(app)
        self.assertEqual(home.read(home.config_file), saved, "Cancel changed the settings file")
        self.assertNotIn("Preferences saved", self.labels(frame))

        # Opened again: the discarded edits are gone, and Save writes the settings.
        prefs = self.open(app, self.button(frame, "Preferences"), (R.DIALOG,),
                          "Morvak Preferences", "Preferences")
        notebook = self.bus.find(prefs, "tab list", role=R.PAGE_TAB_LIST)
        self.field(self.page(notebook, "Local"), upload_dir)
        sftp = self.page(notebook, "SFTP")
        self.field(sftp, "2222")
        self.bus.set_text(self.field(sftp, "uploader"), "someone-else")
        self.answer(prefs, "Save", "Preferences")
        self.no_dialogs(app)
        written = json.loads(home.read(home.config_file))
        self.assertEqual(written["sftp"]["username"], "someone-else")
        self.assertEqual(written["sftp"]["port"], 2222)
        self.assertTrue(self.status(frame, "Preferences saved"))

    def test_history_and_its_clear_question(self):
        entries = [
            {"filename": "report.pdf", "url": "https://files.example.test/a1b2.pdf",
             "backend": "s3", "timestamp": "2024-05-02 10:15:00", "size": 2048},
            {"filename": "notes.txt", "url": "file:///srv/drops/c3d4.txt",
             "backend": "local", "timestamp": "2024-05-01 09:00:00", "size": 12},
        ]
        home, app, frame = self.launch(history=entries)
        seeded = home.read(home.history_file)
        R = self.R

        history = self.open(app, self.button(frame, "Upload History"), (R.DIALOG,),
                            "Upload History", "History")
        table = self.bus.find(history, "history table", role=R.TABLE)

        def rows():
            n = self.bus.table_rows(table)
            return [(self.bus.table_cell(table, r, 0), self.bus.table_cell(table, r, 1))
                    for r in range(n)]

        self.assertEqual(rows(), [(e["filename"], e["url"]) for e in entries])

        cases = [
            # answer, history file afterwards, rows shown afterwards
            ("No", seeded, [(e["filename"], e["url"]) for e in entries]),
            ("Yes", None, []),
        ]
        # In order, on the same dialog: each step starts where the one before left off.
        for reply, file_after, rows_after in cases:
            question = self.open(app, self.button(history, "Clear All"), (R.ALERT,),
                                 "Question", "Clear all upload history? question",
                                 text="Clear all upload history?")
            self.answer(question, reply, "Clear all upload history? question",
                        back_to="History")
            self.still_open(history, "History")
            if file_after is not None:
                self.assertEqual(home.read(home.history_file), file_after, f"after {reply}")
            else:
                self.assertEqual(json.loads(home.read(home.history_file)), [], f"after {reply}")
            self.assertEqual(rows(), rows_after, f"after {reply}")

        self.answer(history, "Close", "History")
        self.no_dialogs(app)

    def test_window_file_chooser(self):
        home, app, frame = self.launch()
        name = "holiday notes.txt"
        with open(os.path.join(home.path, name), "w") as f:
            f.write("sunny")
        uploads = os.path.join(home.path, "Uploads")
        R = self.R

        def choose():
            chooser = self.open(app, self.button(frame, "Or click to browse..."),
                                (R.FILE_CHOOSER,), "Choose files to upload", "file chooser")
            files = self.bus.find(chooser, "file list", role=R.TABLE, name="Files")
            self.assertTrue(poll(lambda: name in [self.bus.name(c) for c in self.bus.find_all(
                files, role=R.TABLE_CELL)], APPEAR), "the chooser does not list the file")
            return chooser

        chooser = choose()
        self.answer(chooser, "Cancel", "file chooser")
        self.no_dialogs(app)
        time.sleep(1)  # an upload, had one started, would have written by now
        self.assertFalse(os.path.exists(home.history_file), "Cancel uploaded something")
        self.assertEqual(os.listdir(uploads), [])

        # The chooser's location field (its "show_location" action), then Upload.
        chooser = choose()
        widget = self.bus.find(chooser, "chooser widget", role=R.FILE_CHOOSER,
                               name="File Chooser Widget")
        self.bus.act(widget, names=("show_location",))
        location = poll(lambda: self.bus.find_all(chooser, role=R.TEXT, showing=True), APPEAR)
        self.assertTrue(location, "no location field came up")
        self.bus.set_text(location[0], name)
        self.answer(chooser, "Upload", "file chooser")
        self.no_dialogs(app)

        def uploaded():
            try:
                with open(home.history_file) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None

        history = poll(uploaded, 30)
        self.assertTrue(history, "Upload uploaded nothing")
        self.assertEqual([e["filename"] for e in history], [name])
        stored = os.listdir(uploads)
        self.assertEqual(len(stored), 1)
        with open(os.path.join(uploads, stored[0])) as f:
            self.assertEqual(f.read(), "sunny")

    def test_delete_question_for_a_server_file(self):
        space, prefix, s3 = self.spaces_server("delete question")
        name = "quarterly report.txt"
        s3("put", space, prefix + name, "figures")
        settings = self.spaces_settings(space, prefix)

        home, app, frame = self.launch(
            settings, extra_env={"MORVAK_SPACES_ENDPOINT": os.environ["S3RVER_ENDPOINT"]})
        R = self.R
        self.assertTrue(self.status(frame, "1 file(s) on the server"),
                        f"the server's file was not listed: {self.labels(frame)}")

        def trash():
            label = self.bus.find(frame, name, role=R.LABEL, name=name)
            row = self.bus.parent(self.bus.parent(label))
            return self.button(row, f"Delete {name} from server")

        question = f"Delete \u201c{name}\u201d from the server?"
        cases = [
            # answer, whether the object is still on the server afterwards
            ("Cancel", True),
            ("OK", False),
        ]
        # In order: the file that Cancel kept is the one OK then deletes.
        for reply, kept in cases:
            dialog = self.open(app, trash(), (R.ALERT,), "Warning", "delete question",
                               text=question)
            self.assertIn("This permanently removes the file. The share link will stop "
                          "working.", self.labels(dialog))
            self.answer(dialog, reply, "delete question")
            self.no_dialogs(app)
            if kept:
                time.sleep(1)  # a delete, had one started, would have reached the server
                self.assertTrue(s3("head", space, prefix + name)["exists"],
                                "Cancel deleted the file")
            else:
                self.assertTrue(poll(lambda: not s3("head", space, prefix + name)["exists"],
                                     30, interval=0.5), "OK left the file on the server")
                self.assertTrue(self.status(frame, "No files on the server"),
                                f"the list did not follow: {self.labels(frame)}")


def parse_options():
    """Reads --program and --tests into OPTIONS; returns the arguments left for unittest."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the built morvak binary")
    parser.add_argument("--tests", required=True, help="the tests folder of the source tree")
    args, rest = parser.parse_known_args()
    OPTIONS.program = os.path.abspath(args.program)
    OPTIONS.tests = os.path.abspath(args.tests)
    return rest


def main():
    rest = parse_options()
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
