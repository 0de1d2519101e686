/*
 * Drives a real main window on a display and checks the dialogs it opens, the status text it
 * leaves and the rows it shows. Each test takes the application and window built by the fixture,
 * asks the window for a dialog or an upload, then pumps the main loop until a condition holds or a
 * set time passes. A DialogWatch answers in the user's place, by a fixed response or a callback,
 * and records what it saw. The helpers read GTK's process-wide list of toplevels, so a dialog left
 * open by one step counts in the next.
 */
#include "app/morvak_app.h"
#include "gui/main_window_access.h"
#include "ui/history.h"
#include "ui/main_window.h"
#include "ui/preferences.h"

#include "gui/dialog_access.h"
#include "gui/dialog_watch.h"
#include "store/config.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace morvak {
namespace {

using test::DialogWatch;
using test::read_file;
using test::SeenDialog;
using test::write_file;

// The main window of a real application object, with its stores in a temporary home.
class MainWindowDialogsTest : public ::testing::Test {
protected:
    // The display check comes before anything is built, since GTK cannot make a window without a
    // display.
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        // This test's home, not the first one the process saw (Paths::current() is kept).
        app = MorvakApp::create(Paths::from_home(home.path()));
        window = std::make_unique<MainWindow>(app->config(), app->history(), app->session());
    }

    // Members are destroyed in reverse order: the window first, then this reference to the
    // application whose stores it was built from, and the home directory last.
    test::TempHome home;
    Glib::RefPtr<MorvakApp> app;
    std::unique_ptr<MainWindow> window;
};

// Glib::wrap gives the C++ object behind the GTK window, and the cast yields null when it is
// another class, so callers can use the result as a type test.
template <class Dialog> Dialog* as(GtkDialog* d) {
    return dynamic_cast<Dialog*>(Glib::wrap(GTK_WINDOW(d)));
}

// True while any dialog of the process is on screen.
bool dialog_shown() {
    bool shown = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        shown = shown || (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
    }
    // The list belongs to the caller, but the windows in it are borrowed and must not be released
    // here.
    g_list_free(all);
    return shown;
}

int visible_dialogs_titled(const std::string& title) {
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        // A window may have no title, so t is tested before the comparison; the whole chain adds 0
        // or 1.
        n += GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) && t &&
             title == t;
    }
    g_list_free(all);
    return n;
}

// The rows of the first list view inside a widget.
int list_rows(GtkWidget* w) {
    if (GTK_IS_TREE_VIEW(w)) {
        return gtk_tree_model_iter_n_children(gtk_tree_view_get_model(GTK_TREE_VIEW(w)), nullptr);
    }
    // -1 means no list view was found, which keeps it apart from an empty list's 0; the
    // depth-first search goes on while the result is negative.
    int rows = -1;
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l && rows < 0; l = l->next) {
            rows = list_rows(GTK_WIDGET(l->data));
        }
        g_list_free(children);
    }
    return rows;
}

TEST_F(MainWindowDialogsTest, HistoryOpensModallyAndClosesLikeClose) {
    app->history().add(make_history_entry("a.txt", "https://l/a.txt", "local", "t", 3));
    window->set_status("untouched");
    for (bool by_window_manager : {false, true}) {
        int rows = -1;
        DialogWatch watch(
            [&](GtkDialog* d, const SeenDialog&) {
                rows = as<HistoryDialog>(d) ? list_rows(GTK_WIDGET(d)) : -1;
                if (by_window_manager) {
                    // This asks for the close through a delete event, as a title bar button does,
                    // so there is no button response to give back.
                    gtk_window_close(GTK_WINDOW(d));
                    return static_cast<int>(GTK_RESPONSE_NONE);
                }
                return static_cast<int>(GTK_RESPONSE_CLOSE);
            },
            true);
        window->show_history();
        // Both halves are needed: before the dialog appears nothing is shown either, and the wait
        // would end at once.
        ASSERT_TRUE(test::pump_until([&] { return !watch.seen.empty() && !dialog_shown(); }));
        ASSERT_EQ(watch.seen.size(), 1u);
        EXPECT_EQ(watch.seen[0].title, "Upload History");
        EXPECT_TRUE(watch.seen[0].modal);
        EXPECT_EQ(watch.seen[0].transient_for, GTK_WINDOW(window->gobj()));
        EXPECT_EQ(rows, 1);
    }
    EXPECT_EQ(window->status_text(), "untouched");
}

// Opened from the window and again from the tray, a dialog is brought forward, not doubled; once
// closed it opens afresh.
TEST_F(MainWindowDialogsTest, DialogsAskedForTwiceShowOnce) {
    window->show_preferences();
    window->show_history();
    window->show_preferences();
    window->show_history();
    // A second copy not appearing gives no event to wait for, so the loop simply runs for a while
    // before the count.
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(visible_dialogs_titled("Morvak Preferences"), 1);
    EXPECT_EQ(visible_dialogs_titled("Upload History"), 1);
    {
        // The watch lives only in this block, so the dialog reopened below is left on screen to be
        // counted.
        DialogWatch close(GTK_RESPONSE_CLOSE, true);
        ASSERT_TRUE(test::pump_until([&] { return !dialog_shown(); }));
    }
    window->show_preferences();
    test::pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(visible_dialogs_titled("Morvak Preferences"), 1);
}

// The window goes before the dialogs it owns have been answered.
TEST_F(MainWindowDialogsTest, WindowClosedWithItsDialogsOpen) {
    window->show_preferences();
    window->show_history();
    test::pump_for(std::chrono::milliseconds(100));
    window.reset();
    // Gives work still queued in the main loop a chance to run with the window already gone.
    test::pump_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(dialog_shown());
}

TEST_F(MainWindowDialogsTest, PreferencesSaveAndCancel) {
    const auto config_file = app->config().paths().config_file;
    const std::string before = read_file(config_file);

    window->set_status("Ready");
    {
        DialogWatch cancel(GTK_RESPONSE_CANCEL, true);
        window->show_preferences();
        ASSERT_TRUE(test::pump_until([&] { return !cancel.seen.empty() && !dialog_shown(); }));
        ASSERT_EQ(cancel.seen.size(), 1u);
        EXPECT_EQ(cancel.seen[0].title, "Morvak Preferences");
    }
    EXPECT_EQ(window->status_text(), "Ready");
    EXPECT_EQ(read_file(config_file), before);

    // A bad port refuses the save, says why, and leaves the dialog open for a fix or a cancel.
    int preferences_answers = 0;
    // Three sightings are expected: preferences answered with "22a", the error message, then
    // preferences again with "2222".
    DialogWatch bad_port(
        [&](GtkDialog* d, const SeenDialog& seen) {
            // Messages return before the counter moves, so preferences_answers counts only
            // attempts to save.
            if (seen.is_message) {
                return static_cast<int>(GTK_RESPONSE_OK);
            }
            auto* p = as<PreferencesDialog>(d);
            if (!p) {
                return static_cast<int>(GTK_RESPONSE_CANCEL);
            }
            test::PreferencesDialogAccess::sftp_port_entry(*p).set_text(
                ++preferences_answers == 1 ? "22a" : "2222");
            return static_cast<int>(GTK_RESPONSE_OK);
        },
        true);
    window->show_preferences();
    ASSERT_TRUE(test::pump_until([&] { return bad_port.seen.size() == 3u && !dialog_shown(); }));
    EXPECT_TRUE(bad_port.seen[1].is_message);
    EXPECT_EQ(bad_port.seen[1].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(bad_port.seen[1].text, PreferencesDialog::PORT_ERROR);
    EXPECT_EQ(window->status_text(), "Preferences saved");
    // The port must reach both the file and the live configuration, as a number and not as the
    // typed text.
    EXPECT_EQ(Json::parse(read_file(config_file))["sftp"]["port"], 2222);
    EXPECT_EQ(app->config().get({"sftp", "port"}), Json(2222));
}

// A Dropbox copy that fails after the upload keeps the link and says what went wrong.
TEST_F(MainWindowDialogsTest, FailedMirrorCopyThroughTheUploadFlow) {
    test::TempDir src, box;
    write_file(src / "doc.txt", "text");
    // A regular file holds the folder's name, so the copy into it must fail while the upload
    // itself can succeed.
    write_file(box / "Dropbox", "a file where the folder should be");
    Config& c = app->config();
    c.set({"local", "upload_dir"}, (home.path() / "up").string());
    c.set({"local", "base_url"}, "https://files.example/drops");
    c.set({"general", "filename_mode"}, "original");
    c.set({"general", "copy_to_clipboard"}, false);
    c.set({"general", "notification"}, false);
    c.set({"dropbox", "enabled"}, true);
    c.set({"dropbox", "folder_path"}, (box / "Dropbox").string());

    window->upload_file((src / "doc.txt").string());
    ASSERT_TRUE(test::pump_until([&] {
        // rfind with position 0 is a starts-with test. The short prefix also matches an upload
        // without a mirror error, which then fails the stricter check below instead of timing out.
        return window->status_text().rfind("Uploaded: doc.txt", 0) == 0;
    })) << window->status_text();
    const std::string status = window->status_text();
    EXPECT_EQ(status.rfind("Uploaded: doc.txt (Dropbox copy failed: ", 0), 0u) << status;
    EXPECT_NE(status.find((box / "Dropbox").string()), std::string::npos) << status;
    EXPECT_EQ(status.back(), ')');

    auto entries = app->history().get_all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["url"], "https://files.example/drops/doc.txt");
    EXPECT_EQ(read_file(home.path() / "up" / "doc.txt"), "text");

    // The row shows the link with the mirror's error beneath it.
    bool found = false;
    for (auto* child : test::window_parts(*window).uploads_box.get_children()) {
        auto* box_widget = dynamic_cast<Gtk::Box*>(child);
        if (!box_widget) {
            continue;
        }
        auto parts = box_widget->get_children();
        // Only a row with four children has the note at index 3; this also guards the indexing
        // below.
        if (parts.size() != 4) {
            continue;
        }
        auto* link_box = dynamic_cast<Gtk::Box*>(parts[2]);
        // The link is the label among the error icon and the row's buttons.
        Gtk::Label* url = nullptr;
        for (Gtk::Widget* part :
             link_box ? link_box->get_children() : std::vector<Gtk::Widget*>{}) {
            // Keeps the first label found and ignores the later parts.
            url = url ? url : dynamic_cast<Gtk::Label*>(part);
        }
        auto* note = dynamic_cast<Gtk::Label*>(parts[3]);
        if (url && note && url->get_text() == "https://files.example/drops/doc.txt") {
            found = true;
            EXPECT_TRUE(note->get_visible());
            EXPECT_EQ(note->get_text().raw().rfind("Dropbox copy failed: ", 0), 0u);
        }
    }
    // Without this, a changed row layout would skip every child and the checks inside the loop
    // would never run.
    EXPECT_TRUE(found);
}

} // namespace
} // namespace morvak
