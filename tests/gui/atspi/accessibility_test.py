#!/usr/bin/python3
"""The real program used without a mouse: what a screen reader reads of each control, and the
keys of the window and its dialogs pressed on the X server.

    accessibility_test.py --program build/morvak --tests tests [unittest arguments]

The server list's rows and the refresh keys need the local S3 server that scripts/test starts
(tests/services/s3rver); without its variables those cases are skipped with the reason printed.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree

import dialogs_test as base  # noqa: E402
from atspi_support import poll  # noqa: E402
from dialogs_test import APPEAR, AtspiCase, base_settings  # noqa: E402

FILE = "R\u00e9sum\u00e9.pdf"
HISTORY = [
    {"filename": "report.pdf", "url": "https://files.example.test/a1b2.pdf",
     "backend": "s3", "timestamp": "2024-05-02 10:15:00", "size": 2048},
]


class Accessible(AtspiCase):
    def controls(self, root):
        """Every push button, toggle, text field, spin button and combo box below `root`."""
        R = self.R
        roles = (R.PUSH_BUTTON, R.TOGGLE_BUTTON, R.TEXT, R.PASSWORD_TEXT, R.SPIN_BUTTON,
                 R.COMBO_BOX)
        found = []
        for a in self.bus.walk(root):
            if self.bus.role(a) in roles:
                found.append(a)
        return found

    def nameless(self, root):
        return [f"{self.bus.describe(a)} (tooltip \u201c{self.bus.description(a)}\u201d)"
                for a in self.controls(root) if not self.bus.name(a).strip()]

    def labelled_by(self, acc):
        pyatspi = self.bus.pyatspi
        relations = self.bus.ask("relations", acc.getRelationSet, acc=acc)
        for r in relations:
            if r.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                return [self.bus.name(r.getTarget(i)) for i in range(r.getNTargets())]
        return []

    def fields_and_labels(self, root):
        """(name, labels) of each field below `root`: the ones a row label stands beside."""
        R = self.R
        return [(self.bus.name(a), self.labelled_by(a)) for a in self.controls(root)
                if self.bus.role(a) in (R.TEXT, R.PASSWORD_TEXT, R.SPIN_BUTTON, R.COMBO_BOX)]


class KeyboardAndNames(Accessible):
    """Names read on the accessibility bus; keys pressed with xdotool on the program's windows.

    One class: the AT-SPI client library stays with the first accessibility bus it met.
    """

    def test_window_with_a_server_file(self):
        space, prefix, s3 = self.spaces_server("names of the server list's buttons")
        s3("put", space, prefix + FILE, "cv")
        home, app, frame = self.launch(self.spaces_settings(space, prefix),
                                       extra_env=self.spaces_env())
        self.assertTrue(self.status(frame, "1 file(s) on the server"),
                        f"the server's file was not listed: {self.labels(frame)}")
        self.bus.context = "main window"
        self.assertEqual(self.nameless(frame), [])

        # An icon-only button is named by its tooltip's action (the tooltip adds the shortcut).
        for name in ("Preferences", "Upload History", "Refresh the list from the server"):
            b = self.bus.find(frame, name, role=self.R.PUSH_BUTTON, name=name)
            self.assertTrue(self.bus.description(b).startswith(name), name)

        # A row's buttons say which file they act on; their tooltips stay short.
        label = self.bus.find(frame, FILE, role=self.R.LABEL, name=FILE)
        row = self.bus.parent(self.bus.parent(label))
        buttons = self.bus.find_all(row, role=self.R.PUSH_BUTTON)
        self.assertEqual(
            [(self.bus.name(b), self.bus.description(b)) for b in buttons],
            [(f"Copy link to {FILE}", "Copy link"), (f"Mail link to {FILE}", "Email link"),
             (f"Protect {FILE} with a password", "Protect with a password"),
             (f"Delete {FILE} from server", "Delete from server")])
        # The choice of a link's lifetime opens a menu, so it is a toggle button.
        choices = self.bus.find_all(row, role=self.R.TOGGLE_BUTTON)
        self.assertEqual([(self.bus.name(b), self.bus.description(b)) for b in choices],
                         [(f"Copy link to {FILE} valid for\u2026", "Copy Link Valid For")])

    def test_preferences_and_history(self):
        home, app, frame = self.launch(history=HISTORY)
        R = self.R
        prefs = self.open(app, self.button(frame, "Preferences"), (R.DIALOG,),
                          "Morvak Preferences", "Preferences")
        notebook = self.bus.find(prefs, "tab list", role=R.PAGE_TAB_LIST)
        fields = []
        for title in ("General", "Local", "SFTP", "S3", "DigitalOcean", "Dropbox"):
            tab = self.page(notebook, title)
            self.assertEqual(self.nameless(tab), [], title)
            fields += [(title, name, labels) for name, labels in self.fields_and_labels(tab)]
        # Every field carries the text of its row's label, as its name and as its label.
        self.assertEqual(len(fields), 30, fields)
        for title, name, labels in fields:
            self.assertTrue(name, f"a field on the {title} page has no name")
            self.assertEqual(labels, [name + ":"], f"{name} on the {title} page")
        self.assertIn(("General", "Upload Backend", ["Upload Backend:"]), fields)
        self.assertIn(("General", "Screenshot Delay (sec)", ["Screenshot Delay (sec):"]), fields)
        self.assertIn(("SFTP", "Password", ["Password:"]), fields)
        self.assertEqual(self.nameless(prefs), [])
        self.answer(prefs, "Cancel", "Preferences")

        history = self.open(app, self.button(frame, "Upload History"), (R.DIALOG,),
                            "Upload History", "History")
        self.assertEqual(self.nameless(history), [])
        table = self.bus.find(history, "history table", role=R.TABLE)
        self.assertEqual(self.bus.name(table), "Uploads")
        self.answer(history, "Close", "History")

    def xdotool(self, *args):
        out = subprocess.run(["xdotool", *args], env=self.desktop.env(), capture_output=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, f"xdotool {args}: {out.stderr.decode()}")
        return out.stdout.decode().split()

    def x_window(self, title):
        """The program's shown X window titled `title`; "" for the newest untitled one (a
        message dialog's)."""
        def managed(window):
            # A tooltip under the pointer is a window of the program's title too; it takes no
            # keys.
            out = subprocess.run(["xwininfo", "-id", window], env=self.desktop.env(),
                                 capture_output=True, timeout=20)
            return b"Override Redirect State: no" in out.stdout

        def find():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                  str(self.proc.pid), "--name", "^" + re.escape(title) + "$"],
                                 env=self.desktop.env(), capture_output=True, timeout=20)
            return [w for w in out.stdout.decode().split() if managed(w)]

        ids = poll(find, APPEAR)
        self.assertTrue(ids, f"no X window titled {title!r}")
        return ids[-1]

    def press(self, title, *keys):
        """Gives the window titled `title` the keyboard focus (no window manager does it here)
        and presses `keys` in it."""
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed (scripts/install-deps test installs it)")
        self.xdotool("windowfocus", "--sync", self.x_window(title))
        self.xdotool("key", "--clearmodifiers", *keys)

    def shown(self, app, role, name, what):
        self.bus.context = what
        dialog = poll(lambda: self.toplevel(app, (role,), name), APPEAR)
        self.assertIsNotNone(dialog, f"the {what} did not appear within {APPEAR:g}s")
        return dialog

    def escape(self, dialog, title, what):
        self.press(title, "Escape")
        self.wait_gone(dialog, f"Escape left the {what} open")

    def test_shortcuts_and_dialog_keys(self):
        home, app, frame = self.launch(history=HISTORY)
        history_before = home.read(home.history_file)
        R = self.R
        cases = [
            # keys in the main window, what opens, its title
            ("ctrl+o", R.FILE_CHOOSER, "Choose files to upload"),
            ("ctrl+comma", R.DIALOG, "Morvak Preferences"),
            ("ctrl+p", R.DIALOG, "Morvak Preferences"),
            ("ctrl+h", R.DIALOG, "Upload History"),
        ]
        for keys, role, title in cases:
            with self.subTest(keys=keys):
                self.press("Morvak", keys)
                dialog = self.shown(app, role, title, f"{title} dialog ({keys})")
                self.escape(dialog, title, f"{title} dialog")
                self.no_dialogs(app)

        # A question inside History: Escape answers it, and keeps the history.
        self.press("Morvak", "ctrl+h")
        history = self.shown(app, R.DIALOG, "Upload History", "History")
        question = self.open(app, self.button(history, "Clear All"), (R.ALERT,), "Question",
                             "clear question", text="Clear all upload history?")
        self.escape(question, "", "clear question")
        self.still_open(history, "History")
        self.assertEqual(home.read(home.history_file), history_before)
        self.escape(history, "Upload History", "History dialog")

        # In Preferences: Escape closes a connection test's message; Enter in a field saves.
        self.press("Morvak", "ctrl+comma")
        prefs = self.shown(app, R.DIALOG, "Morvak Preferences", "Preferences")
        sftp = self.page(self.bus.find(prefs, "tab list", role=R.PAGE_TAB_LIST), "SFTP")
        result = self.open(app, self.button(sftp, "Test Connection"), (R.ALERT,), "Error",
                           "connection test result", text="No host configured")
        self.escape(result, "", "connection test result")
        self.still_open(prefs, "Preferences")
        user = self.field(sftp, "uploader")
        self.bus.set_text(user, "keyboard-user")
        self.bus.ask("focus", self.bus.ask("component", user.queryComponent).grabFocus)
        self.press("Morvak Preferences", "Return")
        self.wait_gone(prefs, "Enter in a field did not save and close Preferences")
        self.assertEqual(json.loads(home.read(home.config_file))["sftp"]["username"],
                         "keyboard-user")
        self.assertTrue(self.status(frame, "Preferences saved"))

        # Ctrl+Q quits as the tray's Quit does.
        self.press("Morvak", "ctrl+q")
        self.assertIsNotNone(poll(lambda: self.proc.poll() is not None, APPEAR),
                             "Ctrl+Q left the program running")
        self.assertEqual(self.proc.returncode, 0)

    def test_screenshot_editor(self):
        if not (shutil.which("scrot") or shutil.which("import")):
            self.skipTest("neither scrot nor ImageMagick's import is installed")

        def settings(home_path):
            tree = base_settings(home_path)
            tree["general"]["edit_after_capture"] = True
            return tree

        home, app, frame = self.launch(settings)
        uploads = os.path.join(home.path, "Uploads")
        R = self.R
        for keys, status in (("Escape", "Screenshot cancelled"), ("Return", None)):
            with self.subTest(keys=keys):
                editor = self.open(app, self.button(frame, "Full Screen"), (R.FRAME,),
                                   "Edit Screenshot", "screenshot editor")
                self.assertEqual(self.nameless(editor), [])
                tools = [self.bus.name(a) for a in
                         self.bus.find_all(editor, role=self.bus.pyatspi.ROLE_RADIO_BUTTON)]
                self.assertEqual(tools, ["Crop", "Arrow", "Rectangle", "Free-hand", "Text",
                                         "Pixelate"])
                names = [self.bus.name(a) for a in
                         self.bus.find_all(editor, role=R.PUSH_BUTTON, showing=True)]
                for name in ("Undo", "Redo", "Upload", "Copy Image", "Save As\u2026", "Cancel"):
                    self.assertIn(name, names)
                self.assertEqual(os.listdir(uploads), [], "uploaded before the editor said so")
                self.press("Edit Screenshot", keys)
                self.wait_gone(editor, f"{keys} left the editor open")
                if status:
                    self.assertTrue(self.status(frame, status), self.labels(frame))
                    time.sleep(1)  # an upload, had one started, would have written its file
                    self.assertEqual(os.listdir(uploads), [])
                else:
                    self.assertTrue(poll(lambda: len(os.listdir(uploads)) == 1, APPEAR),
                                    f"Enter uploaded nothing: {self.labels(frame)}")

    def test_refresh_keys_and_the_delete_question(self):
        space, prefix, s3 = self.spaces_server("refresh keys")
        s3("put", space, prefix + FILE, "cv")
        home, app, frame = self.launch(self.spaces_settings(space, prefix),
                                       extra_env=self.spaces_env())
        self.assertTrue(self.status(frame, "1 file(s) on the server"),
                        f"the server's file was not listed: {self.labels(frame)}")
        # Each key refreshes at once (the timer's own refresh is a minute away).
        for n, keys in enumerate(("F5", "ctrl+r"), start=2):
            s3("put", space, prefix + f"more-{n}.txt", "x")
            time.sleep(0.5)
            self.assertNotIn(f"{n} file(s) on the server", self.labels(frame))
            self.press("Morvak", keys)
            self.assertTrue(self.status(frame, f"{n} file(s) on the server"),
                            f"{keys} did not refresh the list: {self.labels(frame)}")

        # The delete question: Escape and Enter both keep the file (Cancel is the default).
        R = self.R
        for keys in ("Escape", "Return"):
            label = self.bus.find(frame, FILE, role=R.LABEL, name=FILE)
            trash = self.button(self.bus.parent(self.bus.parent(label)),
                                f"Delete {FILE} from server")
            question = self.open(app, trash, (R.ALERT,), "Warning", "delete question")
            self.press("", keys)
            self.wait_gone(question, f"{keys} left the delete question open")
            time.sleep(1)  # a delete, had one started, would have reached the server
            self.assertTrue(s3("head", space, prefix + FILE)["exists"], f"{keys} deleted it")

    def test_upload_rows_stay_until_dismissed(self):
        files = tempfile.mkdtemp(prefix="morvak-rows-")
        self.addCleanup(shutil.rmtree, files, True)
        paths = [os.path.join(files, name) for name in ("first.txt", "second.txt")]
        for p in paths:
            with open(p, "w") as f:
                f.write("text")
        home, app, frame = self.launch(args=paths)
        R = self.R

        def links():
            # Showing or scrolled out of view: a short window scrolls its upload rows.
            return [self.bus.name(a) for a in self.bus.find_all(frame, role=R.LABEL)
                    if self.bus.name(a).startswith("file://")]

        self.bus.context = "upload rows"
        self.assertTrue(poll(lambda: len(links()) == 2, 30),
                        f"the uploads did not finish: {self.labels(frame)}")
        # The refresh that follows the uploads replaces their status; their rows stay.
        self.assertTrue(self.status(frame, "Ready"), f"no refresh came: {self.labels(frame)}")
        self.assertEqual(len(links()), 2, "a refresh took an upload row away")
        self.assertIn("Uploads", self.labels(frame))
        self.assertEqual(self.nameless(frame), [])

        dismiss = self.bus.find_all(frame, role=R.PUSH_BUTTON, name="Dismiss")
        self.assertEqual(len(dismiss), 2, "each ended row has its Dismiss")
        self.bus.act(dismiss[0])
        self.assertTrue(poll(lambda: len(links()) == 1, APPEAR), "Dismiss left its row")
        self.bus.act(self.button(frame, "Clear Finished"))
        self.assertTrue(poll(lambda: not links() and "Uploads" not in self.labels(frame),
                             APPEAR), f"Clear Finished left rows: {self.labels(frame)}")
        self.assertEqual(len(os.listdir(os.path.join(home.path, "Uploads"))), 2,
                         "dismissing a row takes nothing back from the server")


def main():
    rest = base.parse_options()
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
