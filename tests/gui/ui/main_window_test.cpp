/*
 * Runs uploads through the application's own window and compares what the user sees with what ends
 * up on disk, in the history and in the calls made to the desktop tools. The fixture starts the
 * application in a temporary home and waits for the first refresh; a test then starts uploads or
 * clicks buttons and finds the widgets again by walking the upload list. An upload's outcome
 * reaches the window through the main loop, so a test must pump before it checks one, while the
 * row and the first status text can be checked at once. Files go to the local backend, under the
 * home's Morvak folder unless a test sets another.
 */
#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/main_window_access.h"
#include "store/config.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/test_support.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

// Returns the whole list so that a caller can compare it for equality: an extra class then fails
// the test just as a missing one does, which has_class would not notice.
std::vector<std::string> classes(Gtk::Widget& w) {
    std::vector<std::string> out;
    for (const auto& c : w.get_style_context()->list_classes()) {
        out.push_back(c);
    }
    return out;
}

bool has_class(Gtk::Widget& w, const std::string& c) {
    return w.get_style_context()->has_class(c);
}

// Gives an empty string when the button has no image or its image widget is not a Gtk::Image, so a
// text button can be compared with an empty icon name in the same table as the icon buttons.
std::string icon_of(Gtk::Button& b) {
    auto* image = dynamic_cast<Gtk::Image*>(b.get_image());
    return image ? std::string(image->get_icon_name()) : "";
}

// Borrowed pointers into one row of the upload list. They stay usable through progress, failure
// and Retry, which reuse the row's widgets, but not after the row is dismissed or cleared; then
// the rows have to be read again.
struct Row {
    Gtk::Label* name = nullptr;
    Gtk::ProgressBar* bar = nullptr;
    Gtk::Label* url = nullptr;
    Gtk::Image* error_icon = nullptr;
};

// The running application in this process, with its own HOME and stand-in desktop tools.
class WindowTest : public ::testing::Test {
protected:
    // The order matters: the paths come from the temporary home before the application is built on
    // them, and the window is asked for only after activation. A failed ASSERT here keeps the test
    // body from running, so the tests can use the window without a null check.
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        paths = Paths::from_home(home.path());
        app = app_with_settings(paths, settings);
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        window = app->window();
        ASSERT_NE(window, nullptr);
        // The first activation starts a refresh; let its result land before the test acts.
        ASSERT_TRUE(pump_until([&] {
            // An empty list does not count as a finished refresh, and neither does one that still
            // starts with the placeholder label.
            auto children = test::window_parts(*window).progress_box.get_children();
            return !children.empty() &&
                   children[0] != &test::window_parts(*window).no_uploads_label;
        }));
    }

    // Rebuilds the rows from the live widgets at each call, in the order the list holds them.
    // Parts are found by position: child 0 is the name, child 1 the bar and child 2 the box with
    // the link. A child that does not fit is skipped without a failure, so callers check the
    // number of rows, or use at(), before they rely on one.
    std::vector<Row> upload_rows() {
        std::vector<Row> rows;
        for (Gtk::Widget* child : test::window_parts(*window).uploads_box.get_children()) {
            auto* box = dynamic_cast<Gtk::Box*>(child);
            if (!box) {
                continue;
            }
            auto parts = box->get_children();
            // Indexes 0 to 2 are read below, so a box with fewer than three children cannot be a
            // row.
            if (parts.size() < 3) {
                continue;
            }
            // The link (or the error) is the label beside the error icon and the row's buttons.
            auto* link_box = dynamic_cast<Gtk::Box*>(parts[2]);
            Gtk::Label* url = nullptr;
            Gtk::Image* icon = nullptr;
            // If the third child is not a box, the loop stops at its first pass and the label
            // stays null, which drops the row further down.
            for (Gtk::Widget* part : link_box ? link_box->get_children() : parts) {
                if (!link_box) {
                    break;
                }
                // The first label and the first image win. Only direct children are looked at, so
                // the image inside a button is not mistaken for the error icon.
                url = url ? url : dynamic_cast<Gtk::Label*>(part);
                icon = icon ? icon : dynamic_cast<Gtk::Image*>(part);
            }
            Row r{dynamic_cast<Gtk::Label*>(parts[0]), dynamic_cast<Gtk::ProgressBar*>(parts[1]),
                  url, icon};
            // The error icon is not required: a row without one is still returned, with a null
            // pointer, and a test that needs the icon asserts it first.
            if (r.name && r.bar && r.url) {
                rows.push_back(r);
            }
        }
        return rows;
    }

    // Writes a file of the given number of 'm' bytes and returns its path; size 0 gives an empty
    // file. The name is used byte for byte, which lets tests pass line breaks and bytes that are
    // not UTF-8.
    std::string make_file(const std::string& name, size_t size) {
        const auto p = files / name;
        write_file(p, std::string(size, 'm'));
        return p.string();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the application before the
    // environment, the tools and the temporary folders it works with are torn down. Keep the
    // application declared after them.
    TempHome home;
    TempDir files;
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    ScopedEnv wl_fails{"MORVAK_FAKE_WL_COPY_EXIT", "1"};
    // Original names make the stored path and the link predictable: b.txt is stored as b.txt. The
    // hidden start lets a test tell the first activation from a later one.
    Json settings = {{"general", {{"start_minimized", true}, {"filename_mode", "original"}}}};
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
};

} // namespace

TEST_F(WindowTest, LayoutMatchesTheDesign) {
    EXPECT_FALSE(window->get_visible()) << "start_minimized keeps the first window hidden";
    EXPECT_EQ(window->get_title(), "Morvak");
    int w = 0, h = 0;
    // The default size is what the window asks for, so it can be read although the window is
    // hidden and has not been laid out on screen.
    window->get_default_size(w, h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 620);

    auto* header = dynamic_cast<Gtk::HeaderBar*>(window->get_titlebar());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->get_title(), "Morvak");
    EXPECT_EQ(header->get_subtitle(), "Drop files to upload");
    EXPECT_TRUE(header->get_show_close_button());

    // Each button in the table has either a label or an icon, and the other field is empty. The
    // empty one is compared too, so a text button that gained an icon would fail.
    struct ButtonCase {
        Gtk::Button* button;
        std::string label, icon, tooltip;
    };
    const std::vector<ButtonCase> buttons = {
        {&test::window_parts(*window).prefs_btn, "", "preferences-system-symbolic",
         "Preferences (Ctrl+,)"},
        {&test::window_parts(*window).history_btn, "", "document-open-recent-symbolic",
         "Upload History (Ctrl+H)"},
        {&test::window_parts(*window).browse_btn, "Or click to browse...", "",
         "Choose files to upload (Ctrl+O)"},
        {&test::window_parts(*window).full_btn, "Full Screen", "", "Capture entire screen"},
        {&test::window_parts(*window).window_btn, "Window", "", "Capture active window"},
        {&test::window_parts(*window).area_btn, "Area", "", "Select area to capture"},
        {&test::window_parts(*window).record_btn, "Record Screen", "",
         "Start/stop screen recording"},
        {&test::window_parts(*window).refresh_btn, "", "view-refresh-symbolic",
         "Refresh the list from the server (F5)"},
    };
    for (const auto& b : buttons) {
        // One of the two is empty, so joining them gives a name that tells which button failed.
        SCOPED_TRACE(b.label + b.icon);
        EXPECT_EQ(b.button->get_label(), b.label);
        EXPECT_EQ(icon_of(*b.button), b.icon);
        EXPECT_EQ(b.button->get_tooltip_text(), b.tooltip);
        // This reads the button's own flag, not whether it is on screen, so it holds while the
        // window is still hidden.
        EXPECT_TRUE(b.button->get_visible());
    }
    // Icon-only buttons are named by their tooltip's action, without the shortcut.
    for (const auto& [button, name] :
         {std::pair<Gtk::Button*, std::string>{&test::window_parts(*window).prefs_btn,
                                               "Preferences"},
          {&test::window_parts(*window).history_btn, "Upload History"},
          {&test::window_parts(*window).refresh_btn, "Refresh the list from the server"}}) {
        // A screen reader has no text to speak for an icon, so the accessible name must supply it.
        // From "Preferences (Ctrl+,)" the name keeps "Preferences".
        EXPECT_EQ(atk_object_get_name(button->get_accessible()->gobj()), name);
    }
    EXPECT_EQ(test::window_parts(*window).refresh_btn.get_relief(), Gtk::RELIEF_NONE);
    // Compared as a full list: the idle drop zone has this one class and no other, such as one
    // left from a highlight.
    EXPECT_EQ(classes(test::window_parts(*window).drop_frame),
              std::vector<std::string>{"drop-zone"});

    // The header bar packs from the end: Preferences is the outermost.
    auto header_children = header->get_children();
    EXPECT_NE(std::find(header_children.begin(), header_children.end(),
                        &test::window_parts(*window).prefs_btn),
              header_children.end());

    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(), "Ready");
    // Dimmed by a colour that keeps its contrast, not by opacity, which would not.
    EXPECT_DOUBLE_EQ(test::window_parts(*window).statusbar.get_opacity(), 1.0);
    EXPECT_TRUE(has_class(test::window_parts(*window).statusbar, "dim-text"));
    EXPECT_EQ(test::window_parts(*window).statusbar.get_ellipsize(), Pango::ELLIPSIZE_END);
    EXPECT_EQ(test::window_parts(*window).no_uploads_label.get_text(), "No files on the server");
    // The local folder cannot list its files, which the first refresh says.
    ASSERT_EQ(test::window_parts(*window).progress_box.get_children().size(), 1u);
    auto* note =
        dynamic_cast<Gtk::Label*>(test::window_parts(*window).progress_box.get_children()[0]);
    // The single child is this note, so it has replaced the placeholder rather than joined it. The
    // placeholder label still exists outside the list, which is why its text and style can be
    // checked here.
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->get_text(), "This backend can't list files");
    EXPECT_DOUBLE_EQ(test::window_parts(*window).no_uploads_label.get_opacity(), 1.0);
    EXPECT_TRUE(has_class(test::window_parts(*window).no_uploads_label, "dim-text"));

    // The drop zone accepts URI lists and plain text.
    auto targets = test::window_parts(*window).drop_frame.drag_dest_get_target_list();
    ASSERT_TRUE(targets);
    // Only the presence of the target matters, so the place for its info number is null.
    EXPECT_TRUE(
        gtk_target_list_find(targets->gobj(), gdk_atom_intern("text/uri-list", FALSE), nullptr));
    EXPECT_TRUE(
        gtk_target_list_find(targets->gobj(), gdk_atom_intern("text/plain", FALSE), nullptr));

    // Every section label and the drop label carry their style classes.
    int sections = 0;
    // A std::function rather than auto, because the lambda has to call itself by name to go down
    // the widget tree.
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& wdg) {
        if (auto* l = dynamic_cast<Gtk::Label*>(&wdg)) {
            if (l->get_text() == "Screenshots" || l->get_text() == "Uploads" ||
                l->get_text() == "Files on server") {
                EXPECT_TRUE(has_class(*l, "section-label")) << l->get_text();
                ++sections;
            }
            if (l->get_text() == "Drag & drop files here to upload") {
                EXPECT_TRUE(has_class(*l, "drop-label"));
            }
        }
        if (auto* c = dynamic_cast<Gtk::Container*>(&wdg)) {
            for (auto* child : c->get_children()) {
                walk(*child);
            }
        }
    };
    walk(*window);
    // Guards the checks inside the walk: they run only for labels whose text matches, so a renamed
    // heading would otherwise pass unnoticed. Three means one for each heading.
    EXPECT_EQ(sections, 3);
    EXPECT_FALSE(test::window_parts(*window).uploads_header.get_visible())
        << "no Uploads heading without an upload";
}

TEST_F(WindowTest, LaterActivationPresentsTheWindow) {
    // The second activation, after the one in SetUp: start_minimized holds back the first only.
    app->do_activate();
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(app->window(), window) << "the window is built once";
}

TEST_F(WindowTest, SuccessfulUploadShowsCopiesRecordsAndAnnounces) {
    const std::string path = make_file("r\u00e9sum\u00e9 (1).pdf", 150000);
    window->upload_file(path);
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(),
              "Uploading r\u00e9sum\u00e9 (1).pdf...");
    // The row is added by upload_file itself, before the main loop has run.
    ASSERT_EQ(upload_rows().size(), 1u);
    Row row = upload_rows()[0];
    EXPECT_EQ(row.name->get_text(), "r\u00e9sum\u00e9 (1).pdf");
    EXPECT_TRUE(has_class(*row.name, "upload-filename"));
    EXPECT_TRUE(has_class(*row.url, "status-url"));
    EXPECT_TRUE(row.url->get_selectable());

    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    // The name's non-ASCII letters are percent-encoded in the link, the folder is not.
    const std::string link =
        "file://" + (home.path() / "Morvak").string() + "/r%C3%A9sum%C3%A9__1_.pdf";
    EXPECT_EQ(row.url->get_text(), link);
    EXPECT_EQ(row.url->get_tooltip_text(), link);
    EXPECT_DOUBLE_EQ(row.bar->get_fraction(), 1.0);
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(),
              "Uploaded: r\u00e9sum\u00e9 (1).pdf (link copied)");
    EXPECT_EQ(read_file(home.path() / "Morvak" / "r\u00e9sum\u00e9__1_.pdf"),
              std::string(150000, 'm'));

    auto entries = app->history().get_all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["filename"], "r\u00e9sum\u00e9 (1).pdf");
    EXPECT_EQ(entries[0]["url"], link);
    EXPECT_EQ(entries[0]["backend"], "local");
    EXPECT_EQ(entries[0]["size"], 150000);

    auto notes = tools.calls("notify-send");
    ASSERT_EQ(notes.size(), 1u);
    // The "--" ends the options, so a title or text that starts with a dash is not read as one.
    // The body is the name, a line break and the link.
    EXPECT_EQ(notes[0], (std::vector<std::string>{"-i", "document-send", "--", "Morvak",
                                                  "Uploaded r\u00e9sum\u00e9 (1).pdf\n" + link}));
    EXPECT_TRUE(tools.calls("xdg-open").empty()) << "open_in_browser is off by default";
    ASSERT_EQ(tools.calls("wl-copy").size(), 1u);
    // The link is handed over on the tool's standard input, not as an argument.
    EXPECT_EQ(tools.input("wl-copy", 1), link);

    process::Options read_back;
    read_back.capture_output = true;
    // Prints the clipboard selection as another program would receive it, so the check does not
    // depend on what the window says about itself.
    auto xclip = process::run({"xclip", "-o", "-selection", "clipboard"}, read_back);
    EXPECT_EQ(xclip.output, link) << "the real xclip holds the link";

    // 1.2 seconds later the refresh of a backend that cannot list replaces the text; the row
    // stays with its link.
    ASSERT_TRUE(pump_until(
        [&] { return test::window_parts(*window).statusbar.get_text() == "Ready"; }, 5s));
    EXPECT_EQ(list_message(*window), "This backend can't list files");
    ASSERT_EQ(upload_rows().size(), 1u);
    EXPECT_EQ(upload_rows()[0].url->get_text(), link);
    EXPECT_EQ(upload_rows()[0].bar->get_text(), "Complete");
}

TEST_F(WindowTest, LocalOnlyLinkAndBrowserWithoutClipboard) {
    // The settings are changed after the window was built, so the upload has to read them when it
    // runs rather than at startup.
    app->config().set({"general", "copy_to_clipboard"}, false);
    app->config().set({"general", "notification"}, false);
    app->config().set({"general", "open_in_browser"}, true);
    // An empty file has no bytes to report progress on, yet the row must still reach Complete.
    window->upload_file(make_file("empty.txt", 0));
    Row row = upload_rows().at(0);
    EXPECT_EQ(row.bar->get_text(), "Uploading...");
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(),
              "Uploaded: empty.txt (local only \u2014 set Base URL or use a cloud backend in "
              "Preferences)");
    EXPECT_TRUE(tools.calls("notify-send").empty());
    EXPECT_TRUE(tools.calls("wl-copy").empty());
    // The browser gets a wait of its own, since its call may be recorded a little after the bar
    // says Complete.
    ASSERT_TRUE(pump_until([&] { return !tools.calls("xdg-open").empty(); }));
    EXPECT_EQ(
        tools.calls("xdg-open")[0],
        std::vector<std::string>{"file://" + (home.path() / "Morvak" / "empty.txt").string()});
}

TEST_F(WindowTest, FailureShowsTheErrorAndRecordsNothing) {
    write_file(files / "blocker", "x");
    // The parent of the upload folder is a regular file, so the folder cannot be created. Unlike a
    // permission, this stops root as well, and the error text names the blocker.
    app->config().set({"local", "upload_dir"}, (files / "blocker" / "sub").string());
    const std::string path = make_file("a.txt", 10);
    window->upload_file(path);
    Row row = upload_rows().at(0);
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Failed"; }));
    // The prefix is seven characters long; the notification below carries the same text from
    // character 7 on, without the prefix.
    EXPECT_EQ(row.url->get_text().substr(0, 7), "Error: ");
    EXPECT_NE(row.url->get_text().find("blocker"), std::string::npos) << row.url->get_text();
    // Styled as an error beside an error icon, not as a link; the tooltip holds all of it.
    EXPECT_TRUE(has_class(*row.url, "upload-error"));
    EXPECT_FALSE(has_class(*row.url, "status-url"));
    EXPECT_EQ(row.url->get_tooltip_text(), row.url->get_text());
    auto* icon = dynamic_cast<Gtk::Image*>(row.url->get_parent()->get_children().front());
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->get_visible());
    EXPECT_EQ(icon->get_icon_name(), "dialog-error-symbolic");
    EXPECT_DOUBLE_EQ(row.bar->get_fraction(), 0.0);
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(), "Upload failed: a.txt");
    EXPECT_TRUE(app->history().get_all().empty());
    // A failed upload does not even create the history file, which is more than an empty list
    // would show.
    EXPECT_FALSE(std::filesystem::exists(paths.history_file));
    // Without a notification service the failure is still announced, through notify-send.
    ASSERT_TRUE(pump_until([&] { return tools.calls("notify-send").size() == 1; }));
    EXPECT_EQ(tools.calls("notify-send")[0],
              (std::vector<std::string>{"-i", "dialog-error", "--", "Upload failed: a.txt",
                                        row.url->get_text().substr(7)}));
    EXPECT_EQ(read_file(path), std::string(10, 'm')) << "the source is untouched";
    // Longer than the 1.2 seconds after which a completed upload refreshes the list. A refresh
    // started by mistake would have replaced the failure text by then.
    pump_for(1500ms);
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(), "Upload failed: a.txt")
        << "no refresh follows";
}

TEST_F(WindowTest, HistoryThatCannotBeSavedDoesNotLoseTheLink) {
    std::filesystem::create_directories(paths.history_file); // a folder where the file goes
    app->config().set({"general", "notification"}, false);
    window->upload_file(make_file("b.txt", 5));
    Row row = upload_rows().at(0);
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    EXPECT_EQ(row.url->get_text(), "file://" + (home.path() / "Morvak" / "b.txt").string());
    const std::string status = test::window_parts(*window).statusbar.get_text();
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text. The rest is the reason for the failure, whose wording is not fixed.
    EXPECT_EQ(status.rfind("Uploaded: b.txt (link copied) \u2014 history could not be saved: ", 0),
              0u)
        << status;
}

TEST_F(WindowTest, NameThatIsNotUtf8UploadsAndIsRecordedReadably) {
    app->config().set({"general", "notification"}, false);
    // The byte E9 followed by a dot is not valid UTF-8. The label and the JSON history need valid
    // text, so both show U+FFFD in its place, while the file is still opened by its real name.
    const std::string path = make_file("caf\xe9.txt", 4);
    window->upload_file(path);
    Row row = upload_rows().at(0);
    EXPECT_EQ(row.name->get_text(), "caf\uFFFD.txt");
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    EXPECT_EQ(app->history().get_all().at(0)["filename"], "caf\uFFFD.txt");
    EXPECT_NE(read_file(paths.history_file).find("caf\\ufffd.txt"), std::string::npos);
}

TEST_F(WindowTest, TwoUploadsHaveIndependentRows) {
    app->config().set({"general", "notification"}, false);
    // The larger file starts first, so the second may finish before it. The rows must stay in the
    // order of starting, and the wait accepts either order of finishing.
    window->upload_file(make_file("one.bin", 300000));
    window->upload_file(make_file("two.bin", 1000));
    auto rows = upload_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name->get_text(), "one.bin");
    EXPECT_EQ(rows[1].name->get_text(), "two.bin");
    ASSERT_TRUE(pump_until([&] {
        return rows[0].bar->get_text() == "Complete" && rows[1].bar->get_text() == "Complete";
    }));
    EXPECT_EQ(app->history().get_all().size(), 2u);
}

TEST_F(WindowTest, HistoryNamesTheBackendTheUploadWentTo) {
    window->upload_file(make_file("before.txt", 10));
    // The upload's result reaches the window only through its main loop, so the change lands
    // first.
    app->config().set({"backend"}, "sftp");
    Row row = upload_rows()[0];
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    const auto entries = app->history().get_all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["backend"], "local");
}

TEST_F(WindowTest, OpeningFilesSkipsWhatIsNotARegularFile) {
    app->config().set({"general", "notification"}, false);
    std::filesystem::create_directories(files / "folder");
    // A link to a regular file counts as a file and is uploaded under the link's own name, not as
    // target.txt.
    std::filesystem::create_symlink(make_file("target.txt", 3), files / "link.txt");
    app->do_open({Gio::File::create_for_path((files / "folder").string()),
                  Gio::File::create_for_path((files / "missing.txt").string()),
                  Gio::File::create_for_uri("https://example.invalid/a.txt"),
                  Gio::File::create_for_path((files / "link.txt").string()),
                  Gio::File::create_for_path(make_file("plain.txt", 2))});
    // Of the five, the folder, the missing path and the web address leave no row. The rest have
    // theirs as soon as do_open returns.
    auto rows = upload_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name->get_text(), "link.txt");
    EXPECT_EQ(rows[1].name->get_text(), "plain.txt");
    EXPECT_TRUE(window->get_visible()) << "opening files activates the application";
}

TEST_F(WindowTest, ClosingTheWindowReleasesTheApplication) {
    // Shows the window first, since it starts hidden and this is about closing a window in use.
    app->do_activate();
    ASSERT_EQ(app->get_windows().size(), 1u);
    window->close();
    pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(app->get_windows().empty()) << "with no window left, the run ends";
}

TEST_F(WindowTest, CancelledUploadLeavesNothingAndRetryUploadsItInTheSameRow) {
    // 64 << 20 is 67,108,864 bytes, large enough for the copy to be still under way when Cancel is
    // clicked.
    const std::string path = make_file("big.bin", 64 << 20);
    Gtk::Box& list = test::window_parts(*window).uploads_box;
    window->upload_file(path);
    Gtk::Button* cancel = button_named(list, "Cancel upload of big.bin");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->get_tooltip_text(), "Cancel upload of big.bin");
    EXPECT_TRUE(cancel->get_visible());
    // button_named finds hidden buttons too, so being present and being visible are separate
    // checks here.
    EXPECT_FALSE(button_named(list, "Retry")->get_visible()) << "nothing to retry yet";
    EXPECT_EQ(window->running_uploads(), 1);
    cancel->clicked();

    Row row = upload_rows().at(0);
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Cancelled"; }))
        << row.bar->get_text() << " / " << window->status_text();
    // The count drops together with the Cancelled text; a cancelled upload must not go on counting
    // as running.
    EXPECT_EQ(window->running_uploads(), 0);
    EXPECT_EQ(names_in(home.path() / "Morvak"), std::vector<std::string>{})
        << "neither the file nor its temporary copy stays";
    EXPECT_TRUE(app->history().get_all().empty());
    EXPECT_TRUE(tools.calls("notify-send").empty());
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(), "Upload cancelled: big.bin");
    EXPECT_FALSE(cancel->get_visible());
    Gtk::Button* retry = button_named(list, "Retry");
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->get_visible());

    retry->clicked();
    ASSERT_EQ(upload_rows().size(), 1u) << "the same row";
    EXPECT_FALSE(retry->get_visible());
    // The row pointers taken before the cancel are still good because Retry works on the same
    // widgets. The longer limit leaves time to copy all 64 MiB.
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }, 30s));
    const std::string link = "file://" + (home.path() / "Morvak").string() + "/big.bin";
    EXPECT_EQ(row.url->get_text(), link);
    EXPECT_EQ(names_in(home.path() / "Morvak"), std::vector<std::string>{"big.bin"});
    auto entries = app->history().get_all();
    // One entry for two attempts: the cancelled one left none.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["url"], link);
}

TEST_F(WindowTest, ListingLeavesEveryUploadRowAsItWas) {
    app->config().set({"general", "notification"}, false);
    window->upload_file(make_file("small.txt", 3));
    ASSERT_TRUE(pump_until([&] { return upload_rows().at(0).bar->get_text() == "Complete"; }));
    // Nothing is pumped between the start and the listing: the row is running when it lands.
    window->upload_file(make_file("big.bin", 64 << 20));
    RemoteFileEntry entry;
    entry.filename = entry.key = "on-server.txt";
    entry.url = "https://example.invalid/on-server.txt";
    // The listing is handed in directly, because the local backend cannot produce one.
    window->show_server_files(std::vector<RemoteFileEntry>{entry}, std::nullopt);

    Gtk::Box& uploads = test::window_parts(*window).uploads_box;
    const auto rows = upload_rows();
    ASSERT_EQ(rows.size(), 2u) << "the listing fills the server list only";
    EXPECT_EQ(rows[0].name->get_text(), "small.txt");
    EXPECT_EQ(rows[0].bar->get_text(), "Complete");
    EXPECT_EQ(rows[0].url->get_text(),
              "file://" + (home.path() / "Morvak").string() + "/small.txt");
    EXPECT_EQ(rows[1].name->get_text(), "big.bin");
    Gtk::Button* cancel = button_named(uploads, "Cancel upload of big.bin");
    ASSERT_NE(cancel, nullptr) << "its cancel button stays in reach";
    EXPECT_TRUE(cancel->get_visible());
    EXPECT_NE(button_named(test::window_parts(*window).progress_box, "Copy link to on-server.txt"),
              nullptr);
    // The entry takes the place of the note about listing, and no upload row has moved into the
    // server list.
    ASSERT_EQ(test::window_parts(*window).progress_box.get_children().size(), 1u);
    // The box beside the bar that holds this row's link and buttons. Searching in it, not in the
    // whole list, keeps the finished row's Retry and Dismiss from being found instead.
    Gtk::Widget& running = *rows[1].url->get_parent();
    // A missing button also gives false, so its absence is recorded as a failure of its own.
    // Without that, expecting false would pass when the button is not there at all.
    const auto shown = [&](const std::string& name) {
        Gtk::Button* b = button_named(running, name);
        EXPECT_NE(b, nullptr) << name;
        return b && b->get_visible();
    };
    // Regression: a listing once showed every hidden part of the running row, an error icon
    // and a Retry beside a healthy upload.
    EXPECT_FALSE(shown("Retry")) << "nothing to retry while it runs";
    EXPECT_FALSE(shown("Dismiss")) << "a running row has Cancel instead";
    ASSERT_NE(rows[1].error_icon, nullptr);
    EXPECT_FALSE(rows[1].error_icon->get_visible()) << "no error while it runs";

    ASSERT_TRUE(pump_until([&] { return rows[1].bar->get_text() == "Complete"; }, 30s));
    EXPECT_EQ(app->history().get_all().size(), 2u);
    EXPECT_FALSE(shown("Retry")) << "a complete upload has nothing to retry";
    EXPECT_TRUE(shown("Dismiss"));
    EXPECT_FALSE(rows[1].error_icon->get_visible());
    // A Retry reached anyway (a stale click) must not store the file a second time.
    button_named(running, "Retry")->clicked();
    EXPECT_EQ(rows[1].bar->get_text(), "Complete");
    // Checked straight after the click with no pumping between, so a second upload that had
    // started would still be counted.
    EXPECT_EQ(window->running_uploads(), 0);
    EXPECT_EQ(app->history().get_all().size(), 2u);
}

TEST_F(WindowTest, UploadThatEndsAsTheProgramQuitsStillReachesTheHistory) {
    window->upload_file(make_file("done.txt", 7));
    // No main loop runs from here on, as after a quit: the completion the upload posted is
    // never dispatched, and the quit's own cancel and wait must deliver it.
    const auto stored = home.path() / "Morvak" / "done.txt";
    // Waits for the file without dispatching main loop events; pump_until would deliver the
    // completion and the case would be lost.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(stored); }, 30s));
    window->stop_all_uploads();

    const auto entries = app->history().get_all();
    ASSERT_EQ(entries.size(), 1u) << "the link of a finished upload is kept";
    EXPECT_EQ(entries[0]["url"], "file://" + stored.string());
    EXPECT_EQ(upload_rows().at(0).bar->get_text(), "Complete");
    // Exactly one: the completion is delivered by the stop, and not a second time by the event
    // still waiting in the queue.
    EXPECT_EQ(tools.calls("notify-send").size(), 1u) << "announced as any completion is";
    EXPECT_EQ(window->running_uploads(), 0);
}

TEST_F(WindowTest, FailedUploadIsRetriedInItsRow) {
    // A file in place of the upload folder: the first attempt fails.
    const auto folder = files.path() / "dest";
    write_file(folder, "");
    app->config().set({"local", "upload_dir"}, folder.string());
    window->upload_file(make_file("a.txt", 5));
    Row row = upload_rows().at(0);
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Failed"; }));
    Gtk::Button* retry = button_named(test::window_parts(*window).uploads_box, "Retry");
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->get_visible());

    // With the file gone, the retry can create a real folder at the same path, so the same row and
    // settings now succeed.
    std::filesystem::remove(folder);
    retry->clicked();
    // Nothing has been pumped since the click, so the click itself must clear the error, before
    // the new attempt has a result.
    EXPECT_FALSE(has_class(*row.url, "upload-error")) << "the error is gone with the attempt";
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    EXPECT_EQ(row.url->get_text(), "file://" + folder.string() + "/a.txt");
    EXPECT_TRUE(has_class(*row.url, "status-url"));
    EXPECT_EQ(read_file(folder / "a.txt"), "mmmmm");
}

// The status bar is one line and a notification's body two (name, link): a name cannot add any.
TEST_F(WindowTest, ControlCharactersInANameStayOnItsLine) {
    const std::string name = "a\nb\x1b[2K\u0085.txt";
    const std::string shown = "a\\nb\\x1b[2K\\u0085.txt";
    window->upload_file(make_file(name, 3));
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(), "Uploading " + shown + "...");
    Row row = upload_rows().at(0);
    ASSERT_TRUE(pump_until([&] { return row.bar->get_text() == "Complete"; }));
    EXPECT_EQ(test::window_parts(*window).statusbar.get_text(),
              "Uploaded: " + shown + " (link copied)");
    const auto notes = tools.calls("notify-send");
    ASSERT_EQ(notes.size(), 1u);
    // The line break before the link is the only one left in the body, so a reader can tell where
    // the name ends.
    EXPECT_EQ(notes[0].back(), "Uploaded " + shown + "\n" + row.url->get_text());
    EXPECT_EQ(app->history().get_all().at(0)["filename"], name) << "recorded as it is";
}

// Rows outlive the refreshes; they go when dismissed, and Clear Finished takes only the
// completed ones, since dismissing a failed one gives up its Retry.
TEST_F(WindowTest, RowsStayThroughRefreshesUntilDismissedOrCleared) {
    app->config().set({"general", "notification"}, false);
    auto parts = test::window_parts(*window);
    write_file(files / "blocker", "x");
    // The failing upload goes first, so it is row 0 in the checks below and the two that complete
    // are rows 1 and 2.
    app->config().set({"local", "upload_dir"}, (files / "blocker" / "sub").string());
    window->upload_file(make_file("failed.txt", 4));
    ASSERT_TRUE(pump_until([&] { return upload_rows().at(0).bar->get_text() == "Failed"; }));
    EXPECT_TRUE(parts.uploads_header.get_visible());
    EXPECT_FALSE(parts.clear_finished_btn.get_sensitive()) << "nothing has completed yet";
    // Kept to show later that the refreshes left the error text alone.
    const std::string error = upload_rows()[0].url->get_text();

    // Lets the next uploads succeed. The failed row does not react to the change; it would need
    // its Retry clicked.
    app->config().set({"local", "upload_dir"}, (home.path() / "Morvak").string());
    window->upload_file(make_file("one.txt", 1));
    window->upload_file(make_file("two.txt", 2));
    ASSERT_TRUE(pump_until([&] {
        const auto rows = upload_rows();
        return rows.size() == 3 && rows[1].bar->get_text() == "Complete" &&
               rows[2].bar->get_text() == "Complete";
    }));
    // The refresh the completions ask for, and one asked for by hand after it.
    ASSERT_TRUE(pump_until([&] { return parts.statusbar.get_text() == "Ready"; }, 5s));
    parts.refresh_btn.clicked();
    ASSERT_TRUE(pump_until([&] { return parts.statusbar.get_text() == "Ready"; }, 5s));

    auto rows = upload_rows();
    ASSERT_EQ(rows.size(), 3u) << "no refresh takes a row away";
    EXPECT_EQ(rows[0].url->get_text(), error);
    Gtk::Widget& failed = *rows[0].url->get_parent();
    ASSERT_NE(button_named(failed, "Retry"), nullptr);
    EXPECT_TRUE(button_named(failed, "Retry")->get_visible());
    EXPECT_TRUE(button_named(failed, "Dismiss")->get_visible());
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(rows[i].url->get_text().rfind("file://", 0), 0u) << rows[i].url->get_text();
        Gtk::Button* dismiss = button_named(*rows[i].url->get_parent(), "Dismiss");
        ASSERT_NE(dismiss, nullptr);
        EXPECT_TRUE(dismiss->get_visible());
        EXPECT_EQ(icon_of(*dismiss), "window-close-symbolic");
    }
    EXPECT_TRUE(parts.clear_finished_btn.get_sensitive());

    // One completed row dismissed: the others stay as they were.
    button_named(*rows[2].url->get_parent(), "Dismiss")->clicked();
    // Pointers into the dismissed row must not be used any more, so the rows are read again after
    // each removal.
    rows = upload_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name->get_text(), "failed.txt");
    EXPECT_EQ(rows[1].name->get_text(), "one.txt");

    parts.clear_finished_btn.clicked();
    rows = upload_rows();
    ASSERT_EQ(rows.size(), 1u) << "the failed row keeps its Retry";
    EXPECT_EQ(rows[0].name->get_text(), "failed.txt");
    // A failed row alone gives the button nothing to clear, while the heading stays for as long as
    // there is a row.
    EXPECT_FALSE(parts.clear_finished_btn.get_sensitive());
    EXPECT_TRUE(parts.uploads_header.get_visible());

    button_named(*rows[0].url->get_parent(), "Dismiss")->clicked();
    EXPECT_TRUE(upload_rows().empty());
    // Counts what the window itself holds for its rows, apart from the widgets in the list, so an
    // entry left behind without a widget would show here.
    EXPECT_EQ(parts.upload_rows(), 0u) << "nothing of a dismissed row is kept";
    EXPECT_FALSE(parts.uploads_header.get_visible());
    // Dismissing gives nothing back: the uploaded files and the history stay.
    EXPECT_EQ(app->history().get_all().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Morvak" / "two.txt"));
}
