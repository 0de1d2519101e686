// Uploads announced through the desktop's notification service, and its buttons handled by the
// running application.

#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/main_window_access.h"
#include "store/config.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/scripted_services.h"
#include "support/test_support.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

// Uploads files through the main window and checks what reaches a scripted notification service,
// which keeps the calls it receives and can press a button by notification id. SetUp starts the
// service before the application and collects status bar texts in statuses. A test uploads, waits
// for the notification with finished_note or notes_titled, invokes an action, then pumps the main
// loop until a status text, the history or a fake tool shows the effect. Where an action should
// change nothing, the test presses a later button and waits for that one, relying on signals
// arriving in order.
Gtk::Button* visible_button_labelled(Gtk::Widget& root, const std::string& label) {
    if (auto* b = dynamic_cast<Gtk::Button*>(&root); b && b->get_label() == label) {
        // A hidden match gives null, so the caller's loop goes on to the siblings and can still
        // find a visible button with the same label.
        return b->get_visible() ? b : nullptr;
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
        for (Gtk::Widget* child : c->get_children()) {
            if (auto* found = visible_button_labelled(*child, label)) {
                return found;
            }
        }
    }
    return nullptr;
}

// Read by a separate program, so the answer is what other programs would be given and not the
// application's own record of the copy.
std::string clipboard_text() {
    process::Options read_back;
    read_back.capture_output = true;
    return process::run({"xclip", "-o", "-selection", "clipboard"}, read_back).output;
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        start_service("actions,body");
        paths = Paths::from_home(home.path());
        // With original names a test can find its upload by the name it chose. With automatic
        // copying off, a changed clipboard or a "Link copied" status can only come from a button.
        app = app_with_settings(paths, Json{{"general",
                                             {{"start_minimized", true},
                                              {"filename_mode", "original"},
                                              {"copy_to_clipboard", false}}}});
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        window = app->window();
        ASSERT_NE(window, nullptr);
        // The first activation starts a refresh; its result lands before the test acts.
        ASSERT_TRUE(pump_until([&] {
            // The refresh counts as finished once the box starts with something other than the
            // no-uploads label.
            auto children = window_parts(*window).progress_box.get_children();
            return !children.empty() && children[0] != &window_parts(*window).no_uploads_label;
        }));
        // Connected only after that refresh, so its texts are not in statuses when the test
        // begins.
        window_parts(*window).statusbar.property_label().signal_changed().connect(
            [this] { statuses.push_back(window_parts(*window).statusbar.get_text()); });
    }

    // A service of its own: two cannot own the name at once.
    void start_service(const std::string& capabilities) {
        service.reset();
        service.emplace(capabilities);
        ASSERT_TRUE(service->ready()) << "the notification service did not start";
    }

    std::string make_file(const std::string& name) {
        // The content carries the name, which lets a test tell that an uploaded copy came from
        // this very file.
        write_file(files / name, "content of " + name);
        return (files / name).string();
    }

    // The notifications whose title is `summary`, waiting until there are `n` of them.
    std::vector<Json> notes_titled(const std::string& summary, size_t n = 1) {
        std::vector<Json> found;
        pump_until([&] {
            // calls() gives the whole list on each pass, so without the clearing earlier finds
            // would be counted again. After a timeout the caller gets what was found, and has to
            // check the size.
            found.clear();
            for (const auto& c : service->calls()) {
                if (c["summary"] == summary) {
                    found.push_back(c);
                }
            }
            return found.size() >= n;
        });
        return found;
    }

    // The notification that announced the finished upload of `name`.
    Json finished_note(const std::string& name) {
        // The newline ends the name, so "row.txt" does not match a longer name that merely begins
        // with it.
        const std::string prefix = "Uploaded " + name + "\n";
        Json note;
        pump_until([&] {
            for (const auto& c : service->calls()) {
                if (c["body"].get<std::string>().rfind(prefix, 0) == 0) {
                    // The loop goes on after a match, so the latest notification for the name
                    // wins. If none comes before the timeout, note stays null, which callers must
                    // check before reading fields.
                    note = c;
                }
            }
            return !note.is_null();
        });
        return note;
    }

    // Counted and not just looked up, because an upload that ran twice shows as 2.
    size_t history_entries_named(const std::string& name) const {
        const auto entries = app->history().get_all();
        return std::count_if(entries.begin(), entries.end(),
                             [&](const Json& e) { return e["filename"] == name; });
    }

    // Finds a text even if another has replaced it since. A test that waits for a text which may
    // have been shown before must clear statuses first, or the wait ends at once.
    bool status_seen(const std::string& text) const {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }

    // Declared before app and so destroyed after it.
    std::optional<NotificationService> service;
    TempHome home;
    TempDir files;
    // The fake notify-send stands in the real one's place to show, by having no calls, that the
    // service was used instead.
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    // With wl-copy failing, a copied link has to reach the clipboard by another way, the one that
    // clipboard_text reads with xclip.
    ScopedEnv wl_fails{"MORVAK_FAKE_WL_COPY_EXIT", "1"};
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
    Strings statuses; // every text the status bar showed since the set-up, in order
};

} // namespace

TEST_F(Notifications, FinishedUploadComesFromTheApplicationWithItsButtons) {
    window->upload_file(make_file("a b.txt"));
    const Json note = finished_note("a b.txt");
    ASSERT_FALSE(note.is_null()) << "no notification reached the service";
    const auto entries = app->history().get_all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(note["summary"], "Morvak");
    EXPECT_EQ(note["body"], "Uploaded a b.txt\n" + entries[0]["url"].get<std::string>());
    EXPECT_EQ(note["app_name"], "Morvak");
    EXPECT_EQ(note["hints"]["desktop-entry"], MorvakApp::APPLICATION_ID);
    // The list is flat, each action key followed by its label, so two buttons make four strings.
    EXPECT_EQ(note["actions"], (Strings{"open-link", "Open Link", "copy-link", "Copy Link"}));
    // The icon: the build tree's own picture, or the installed one by its name.
    const std::string icon = note["app_icon"];
    if (icon.rfind("file://", 0) == 0) {
        EXPECT_TRUE(std::filesystem::is_regular_file(icon.substr(7))) << icon;
    } else {
        EXPECT_EQ(icon, MorvakApp::APPLICATION_ID);
    }
    EXPECT_TRUE(tools.calls("notify-send").empty()) << "the service answered";
}

TEST_F(Notifications, ButtonsOfAFinishedUploadActOnItsLink) {
    struct Case {
        std::string action;
        std::function<bool(const std::string& link)> done;
    };
    const std::vector<Case> cases = {
        {"copy-link",
         [&](const std::string& link) {
             // The status is tested first, so no xclip process is started on each pass before the
             // application has reported the copy.
             return status_seen("Link copied to clipboard") && clipboard_text() == link;
         }},
        {"open-link",
         [&](const std::string& link) {
             const auto opened = tools.calls("xdg-open");
             // One call whose only argument is the link; it also proves that the copy-link case,
             // which ran before, opened nothing.
             return opened.size() == 1 && opened[0] == Strings{link};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string name = c.action + ".txt";
        window->upload_file(make_file(name));
        const Json note = finished_note(name);
        ASSERT_FALSE(note.is_null());
        // The link follows "Uploaded " (9 characters), the name and a newline (1). For
        // "copy-link.txt", 13 characters long, it starts at 23.
        const std::string link = note["body"].get<std::string>().substr(name.size() + 10);
        ASSERT_TRUE(service->invoke(note["id"], c.action));
        EXPECT_TRUE(pump_until([&] { return c.done(link); }));
    }
    EXPECT_EQ(tools.calls("xdg-open").size(), 1u) << "only Open Link opened anything";
}

TEST_F(Notifications, FailedUploadIsAnnouncedAndItsRetryUploadsOnce) {
    // Retry from the notification: right away, after a listing (which leaves the row), and
    // after the row's own Retry had already started it again.
    enum class Before { Nothing, Listing, RowRetried };
    struct Case {
        const char* name;
        Before before;
    };
    const Case cases[] = {
        {"row.txt", Before::Nothing},
        {"listed.txt", Before::Listing},
        {"button.txt", Before::RowRetried},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file where the upload folder should be: the first attempt fails.
        const auto folder = files.path() / (std::string("to-") + c.name);
        write_file(folder, "");
        // Each case has its own folder name: a successful retry turns the path into a real
        // directory, and with a shared one the next case's first attempt would no longer fail.
        app->config().set({"local", "upload_dir"}, folder.string());
        window->upload_file(make_file(c.name));

        const auto failed = notes_titled(std::string("Upload failed: ") + c.name);
        ASSERT_EQ(failed.size(), 1u);
        const Json& note = failed[0];
        EXPECT_NE(note["body"].get<std::string>().find(folder.string()), std::string::npos)
            << "the error says what stopped it: " << note["body"];
        EXPECT_EQ(note["actions"], (Strings{"retry", "Retry"}));
        EXPECT_EQ(note["hints"]["desktop-entry"], MorvakApp::APPLICATION_ID);
        EXPECT_EQ(note["app_name"], "Morvak");

        // With the blocking file gone the upload folder can be created, so from here on a retry
        // succeeds.
        std::filesystem::remove(folder);
        if (c.before == Before::Listing) {
            // An earlier "Ready" would otherwise satisfy the wait before this listing has
            // finished.
            statuses.clear();
            app->session().refresh();
            ASSERT_TRUE(pump_until([&] { return status_seen("Ready"); }));
            EXPECT_NE(visible_button_labelled(window_parts(*window).uploads_box, "Retry"), nullptr)
                << "the failed row stays with its Retry";
        } else if (c.before == Before::RowRetried) {
            Gtk::Button* retry =
                visible_button_labelled(window_parts(*window).uploads_box, "Retry");
            ASSERT_NE(retry, nullptr);
            retry->clicked();
            // Waits until the row's own retry is recorded, so the notification's Retry arrives for
            // an upload that is already done.
            ASSERT_TRUE(pump_until([&] { return history_entries_named(c.name) == 1; }));
        }
        // A second click on the same button (a server that sends it twice) changes nothing.
        ASSERT_TRUE(service->invoke(note["id"], "retry"));
        ASSERT_TRUE(service->invoke(note["id"], "retry"));

        // Signals arrive in order: once a later button has acted, both Retry clicks have.
        const Json done = finished_note(c.name);
        ASSERT_FALSE(done.is_null()) << "the retried upload did not finish";
        // The previous case left the same text in statuses; without clearing it the wait below
        // would not prove that this click was handled.
        statuses.clear();
        ASSERT_TRUE(service->invoke(done["id"], "copy-link"));
        ASSERT_TRUE(pump_until([&] { return status_seen("Link copied to clipboard"); }));
        // Both Retry clicks have been handled by now, so a surplus upload would show here as still
        // running or below as a second history entry.
        EXPECT_EQ(window->running_uploads(), 0);
        EXPECT_EQ(history_entries_named(c.name), 1u);
        EXPECT_EQ(read_file(folder / c.name), std::string("content of ") + c.name);
    }
    EXPECT_TRUE(tools.calls("notify-send").empty());
}

TEST_F(Notifications, RetryOfADismissedRowUploadsNothing) {
    const auto folder = files.path() / "to";
    write_file(folder, "");
    app->config().set({"local", "upload_dir"}, folder.string());
    window->upload_file(make_file("dismissed.txt"));
    const auto failed = notes_titled("Upload failed: dismissed.txt");
    ASSERT_EQ(failed.size(), 1u);
    // Removed so that a retry could succeed; otherwise the absence of an upload would prove
    // nothing about the dismissed row.
    std::filesystem::remove(folder);
    Gtk::Button* dismiss = button_named(window_parts(*window).uploads_box, "Dismiss");
    ASSERT_NE(dismiss, nullptr);
    dismiss->clicked();
    // No pumping in between: the row has to be gone as soon as the click returns.
    ASSERT_EQ(window_parts(*window).upload_rows(), 0u);
    ASSERT_TRUE(service->invoke(failed[0]["id"], "retry"));

    // Signals arrive in order: once a later upload's button has acted, the Retry has too.
    window->upload_file(make_file("later.txt"));
    const Json done = finished_note("later.txt");
    ASSERT_FALSE(done.is_null());
    statuses.clear();
    ASSERT_TRUE(service->invoke(done["id"], "copy-link"));
    ASSERT_TRUE(pump_until([&] { return status_seen("Link copied to clipboard"); }));
    EXPECT_EQ(window->running_uploads(), 0);
    EXPECT_EQ(history_entries_named("dismissed.txt"), 0u);
    // The later upload goes to the same folder, so the folder itself may exist and only this
    // file's absence counts.
    EXPECT_FALSE(std::filesystem::exists(folder / "dismissed.txt"));
    EXPECT_EQ(window_parts(*window).upload_rows(), 1u) << "only the later upload's row";
}

TEST_F(Notifications, NamesStayTextWhereTheServiceReadsMarkup) {
    struct Case {
        std::string capabilities;
        std::string shown;
    };
    // The file name itself holds the text &amp; and angle brackets. A service without body-markup
    // must get it unchanged; one with it must get each special character escaped, so the name's
    // &amp; becomes &amp;amp; and is displayed as it was typed.
    const Case cases[] = {
        {"actions,body", "<b>&amp;.txt"},
        {"actions,body,body-markup", "&lt;b&gt;&amp;amp;.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        // The application keeps running while the service is replaced, so in the second case it
        // has to notice body-markup, which the service it started with did not offer.
        start_service(c.capabilities);
        // A directory for each case lets the same awkward file name be used twice, with a separate
        // source file each time.
        const std::string dir = "d" + std::to_string(++n);
        std::filesystem::create_directories(files / dir);
        window->upload_file(make_file(dir + "/<b>&amp;.txt"));
        EXPECT_FALSE(finished_note(c.shown).is_null());
    }
}

TEST_F(Notifications, ACaptureFirstTakesOurNotificationsOffTheScreen) {
    // A screenshot taken while the last upload's notification still shows would publish that
    // link along with the screen. One the person already closed is left alone.
    window->upload_file(make_file("shown.txt"));
    const Json shown = finished_note("shown.txt");
    window->upload_file(make_file("clicked.txt"));
    const Json clicked = finished_note("clicked.txt");
    ASSERT_FALSE(shown.is_null());
    ASSERT_FALSE(clicked.is_null());
    ASSERT_TRUE(service->invoke(clicked["id"], "copy-link"));
    // Waits until the application has handled the click, so that it no longer counts this
    // notification as showing when the capture starts.
    ASSERT_TRUE(pump_until([&] { return status_seen("Link copied to clipboard"); }));

    using Ids = std::vector<std::uint32_t>;
    // The loop is not pumped between this call and the check, so the closing has to happen within
    // take_screenshot itself.
    window->take_screenshot("full");
    // Closed before the capture's timer can run the capture program.
    EXPECT_EQ(service->closed(), (Ids{shown["id"].get<std::uint32_t>()}));

    // Whatever this machine captures with: nothing, or an upload with a notification of its own.
    std::optional<std::uint32_t> capture_note;
    ASSERT_TRUE(pump_until(
        [&] {
            for (const auto& c : service->calls()) {
                if (c["body"].get<std::string>().rfind("Uploaded screenshot_", 0) == 0) {
                    capture_note = c["id"].get<std::uint32_t>();
                }
            }
            return capture_note || status_seen("Screenshot capture failed or cancelled");
        },
        60s))
        << "the capture did not end";
    window->take_screenshot("full");
    // closed() keeps growing over the test, so the first id is expected once and not again. With
    // ids 1 for shown, 2 for clicked and 3 for the capture's own, the list is 1, 3; if the capture
    // failed it stays 1.
    Ids expected{shown["id"].get<std::uint32_t>()};
    if (capture_note) {
        expected.push_back(*capture_note);
    }
    EXPECT_EQ(service->closed(), expected) << "only what was shown since is closed again";
    // Lets the second capture end before the fixture is torn down; how it ends does not matter, so
    // the result is not checked.
    pump_until([&] { return window->status_text().rfind("Capturing", 0) != 0; }, 60s);
}
