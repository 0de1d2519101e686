// The whole program on the Spaces backend, against the local S3 server (through the proxy that
// checks every signature): listing into both views, uploads showing up, protection, and the two
// deletes. What reached the server is read back independently with boto3.

#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/dialog_access.h"
#include "gui/dialog_watch.h"
#include "gui/main_window_access.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "session/expiring_link.h"
#include "store/config.h"
#include "store/passwords.h"
#include "support/fake_tools.h"
#include "support/gui_support.h"
#include "support/s3_tool.h"
#include "support/test_support.h"
#include "ui/history.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

// The application in this process with its own HOME and a Spaces setup on the test server.
class SpacesApp : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        if (test::env_or_empty("S3RVER_ENDPOINT").empty() ||
            test::env_or_empty("S3RVER_DIRECT_ENDPOINT").empty()) {
            GTEST_SKIP() << "S3 test server not running: S3RVER_ENDPOINT is unset "
                            "(scripts/test starts tests/services/s3rver)";
        }
        Gtk::Main::init_gtkmm_internals();
        space = test::env_or_empty("S3RVER_SPACE");
        prefix = "app" + crypto::uuid4_hex().substr(0, 10) + "/";
        for (const char* t : {"wl-copy", "notify-send", "xdg-email"}) {
            tools.fake(t);
        }
    }

    void start(Json general = Json::object()) {
        Json g{{"start_minimized", true},
               {"notification", false},
               {"copy_to_clipboard", false},
               {"show_drop_target", false},
               {"filename_mode", "original"}};
        g.update(general);
        Json settings{{"backend", "digitalocean"},
                      {"general", g},
                      {"digitalocean",
                       {{"space_name", space},
                        {"region", test::env_or_empty("S3RVER_REGION")},
                        {"access_key", test::env_or_empty("S3RVER_ACCESS_KEY")},
                        {"secret_key", test::env_or_empty("S3RVER_SECRET_KEY")},
                        {"prefix", prefix},
                        {"custom_base_url", ""}}}};
        paths = Paths::from_home(home.path());
        app = app_with_settings(paths, settings);
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        window = app->window();
        ASSERT_NE(window, nullptr);
        ASSERT_NE(app->tray(), nullptr);
    }

    void put(const std::string& name, const std::string& body) {
        run_s3_tool({"put", space, prefix + name, body});
    }
    Json head(const std::string& name) { return run_s3_tool({"head", space, prefix + name}); }

    bool wait_status(const std::string& text, std::chrono::seconds limit = 30s) {
        const bool ok = pump_until([&] { return window->status_text() == text; }, limit);
        if (!ok) {
            ADD_FAILURE() << "status stayed \"" << window->status_text() << "\", not \"" << text
                          << "\"";
        }
        return ok;
    }

    // The server rows' shown names, top to bottom.
    std::vector<std::string> row_names() {
        std::vector<std::string> names;
        for (auto* child : test::window_parts(*window).progress_box.get_children()) {
            auto* row = dynamic_cast<Gtk::Box*>(child);
            auto* info = row ? dynamic_cast<Gtk::Box*>(row->get_children().at(0)) : nullptr;
            auto* label = info ? dynamic_cast<Gtk::Label*>(info->get_children().at(0)) : nullptr;
            names.push_back(label ? std::string(label->get_text()) : "?");
        }
        return names;
    }

    Gtk::Button* row_button(size_t row, const std::string& tooltip) {
        auto children = test::window_parts(*window).progress_box.get_children();
        auto* box = dynamic_cast<Gtk::Box*>(children.at(row));
        for (auto* w : box->get_children()) {
            auto* b = dynamic_cast<Gtk::Button*>(w);
            if (b && b->get_tooltip_text() == tooltip) {
                return b;
            }
        }
        return nullptr;
    }

    std::vector<std::string> tray_names() const {
        std::vector<std::string> names;
        for (const auto& e : app->tray()->files()) {
            names.push_back(e.display.empty() ? e.filename : e.display);
        }
        return names;
    }

    // The one menu item of `menu` labelled `label`.
    static Gtk::MenuItem* menu_item(Gtk::Menu* menu, const std::string& label) {
        for (auto* child : menu ? menu->get_children() : std::vector<Gtk::Widget*>{}) {
            auto* item = dynamic_cast<Gtk::MenuItem*>(child);
            if (item && item->get_label() == label) {
                return item;
            }
        }
        return nullptr;
    }

    static std::vector<std::string> menu_labels(Gtk::Menu* menu) {
        std::vector<std::string> out;
        for (auto* child : menu->get_children()) {
            if (auto* item = dynamic_cast<Gtk::MenuItem*>(child)) {
                out.push_back(item->get_label());
            }
        }
        return out;
    }

    // What the last clipboard copy held.
    std::string last_copied() {
        std::string text;
        for (const auto& call : tools.calls()) {
            if (call.name == "wl-copy") {
                text = call.input;
            }
        }
        return text;
    }

    // A copied link chosen for `seconds` at `before`..now: the status names its end, its
    // lifetime is signed into it, and the proxy that checks signatures lets curl fetch it.
    // `said` is where the copy was reported, the window's status unless given.
    void expect_working_link(const std::string& link, long seconds, std::time_t before,
                             const std::string& body, std::optional<std::string> said = {}) {
        const std::time_t after = std::time(nullptr);
        const std::string status = said ? *said : window->status_text();
        EXPECT_TRUE(status == expiring_link_copied_text(before + seconds) ||
                    status == expiring_link_copied_text(after + seconds))
            << status;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(link, m, std::regex("[?&]X-Amz-Expires=([0-9]+)(&|$)")))
            << link;
        EXPECT_EQ(m[1], std::to_string(seconds));
        process::Options o;
        o.capture_output = true;
        o.timeout = 60s;
        const auto got =
            process::run({"/usr/bin/curl", "-sS", "--globoff", "--path-as-is", link}, o);
        ASSERT_TRUE(got.ok()) << link << ": " << got.error;
        EXPECT_EQ(got.output, body) << link;
    }

    // Activates the Delete item of the tray's menu entry for `entry` and gives the question that
    // follows `response`; returns how the question looked.
    SeenDialog tray_delete(const RemoteFileEntry& entry, int response) {
        const auto& listed = app->tray()->files();
        const auto at = std::find_if(listed.begin(), listed.end(), [&](const RemoteFileEntry& e) {
            return e.filename == entry.filename;
        });
        EXPECT_NE(at, listed.end()) << entry.filename;
        auto* file_item = dynamic_cast<Gtk::MenuItem*>(
            app->tray()->menu()->get_children().at(static_cast<size_t>(at - listed.begin())));
        Gtk::MenuItem* del = file_item ? menu_item(file_item->get_submenu(), "Delete") : nullptr;
        EXPECT_NE(del, nullptr);
        if (!del) {
            return {};
        }
        DialogWatch answer(response);
        del->activate();
        EXPECT_TRUE(pump_until([&] { return !answer.seen.empty(); }));
        return answer.seen.empty() ? SeenDialog{} : answer.seen.front();
    }

    const RemoteFileEntry* tray_entry(const std::string& filename) const {
        for (const auto& e : app->tray()->files()) {
            if (e.filename == filename) {
                return &e;
            }
        }
        return nullptr;
    }

    TempHome home;
    TempDir files;
    ToolDir tools;
    ScopedEnv read_clipboard_input{"FAKE_WL_COPY_READ_STDIN", "1"};
    ScopedEnv endpoint{"MORVAK_SPACES_ENDPOINT", test::env_or_empty("S3RVER_ENDPOINT")};
    std::string space, prefix;
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
};

} // namespace

TEST_F(SpacesApp, FirstRefreshFillsBothViewsAndAnUploadAppearsAfterIt) {
    put("older.txt", "one");
    std::this_thread::sleep_for(1100ms); // the server's times have whole seconds
    put("newer.txt", "two");
    start();
    ASSERT_TRUE(wait_status("2 file(s) on the server"));
    EXPECT_EQ(row_names(), (std::vector<std::string>{"newer.txt", "older.txt"}));
    EXPECT_EQ(tray_names(), row_names()) << "both views show the same listing";

    std::this_thread::sleep_for(1100ms);
    write_file(files / "Fresh Report.pdf", "pdf bytes");
    window->upload_file((files / "Fresh Report.pdf").string());
    ASSERT_TRUE(wait_status("3 file(s) on the server"));
    EXPECT_EQ(row_names().at(0), "Fresh Report.pdf");
    EXPECT_EQ(tray_names(), row_names());
}

TEST_F(SpacesApp, ProtectWritesAVerifiableHashAndKeepsThePasswordPrivate) {
    put("secret.txt", "classified");
    start();
    ASSERT_TRUE(wait_status("1 file(s) on the server"));
    row_button(0, "Protect with a password")->clicked();
    ASSERT_TRUE(
        wait_status("secret.txt is now protected; its password was copied to the clipboard"));

    // Stored under the object key, in a file only the user can read.
    const Json stored = Json::parse(read_file(paths.passwords_file));
    ASSERT_TRUE(stored.contains(prefix + "secret.txt")) << stored.dump();
    const std::string password = stored[prefix + "secret.txt"];
    EXPECT_EQ(file_mode(paths.passwords_file), 0600u);
    ASSERT_EQ(password.size(), 12u);
    EXPECT_EQ(password.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);

    // The server holds a salted hash that an independent PBKDF2 reproduces.
    const Json h = head("secret.txt");
    const Json meta = h["metadata"];
    ASSERT_TRUE(meta.contains("pwsalt") && meta.contains("pwhash")) << h.dump();
    EXPECT_EQ(run_s3_tool({"pbkdf2", password, meta["pwsalt"]}), meta["pwhash"]);

    // Copied to the clipboard; announced and shown without the password itself.
    ASSERT_TRUE(pump_calls_until(tools, 2));
    bool copied = false, announced = false;
    for (const auto& call : tools.calls()) {
        if (call.name == "wl-copy") {
            copied = call.input == password;
        }
        if (call.name == "notify-send") {
            announced = true;
            ASSERT_EQ(call.args.size(), 5u);
            EXPECT_EQ(call.args[0], "-i");
            EXPECT_EQ(call.args[1], "dialog-password");
            EXPECT_EQ(call.args[2], "--") << "a file name may begin with a dash";
            EXPECT_EQ(call.args[3], "Morvak \u2014 file protected");
            EXPECT_EQ(call.args[4].find(password), std::string::npos);
        }
    }
    EXPECT_TRUE(copied);
    EXPECT_TRUE(announced);
    EXPECT_EQ(window->status_text().find(password), std::string::npos);

    // After the refresh both views offer the password instead of protection.
    ASSERT_TRUE(pump_until([&] { return row_button(0, "Copy password") != nullptr; }, 30s));
    EXPECT_EQ(row_button(0, "Protect with a password"), nullptr);
    ASSERT_NE(tray_entry("secret.txt"), nullptr);
    EXPECT_TRUE(tray_entry("secret.txt")->is_protected);
}

TEST_F(SpacesApp, TrayDeleteAsksFirstAndKeepsTheFileOnCancel) {
    // The row shows the name the file was uploaded under; the server knows it by its key.
    const std::string shown = "Quarterly report.pdf";
    const std::string remote = "k7.pdf";
    run_s3_tool({"put", space, prefix + remote, "q", "filename=Quarterly%20report.pdf"});
    start();
    ASSERT_TRUE(wait_status("1 file(s) on the server"));
    const RemoteFileEntry e = *tray_entry(remote);
    app->passwords().set(e.key, "Keep12345678");

    const SeenDialog question = tray_delete(e, GTK_RESPONSE_CANCEL);
    EXPECT_EQ(question.text, "Delete \u201c" + shown + "\u201d from the server?");
    EXPECT_NE(question.secondary_text.find("\u201c" + remote + "\u201d"), std::string::npos)
        << question.secondary_text;
    EXPECT_EQ(question.labels, (std::vector<std::string>{"Delete", "Cancel"}));

    // Refreshed afterwards, the file is still listed: the cancel deleted nothing.
    window->set_status("waiting");
    app->session().refresh();
    ASSERT_TRUE(wait_status("1 file(s) on the server"));
    EXPECT_TRUE(head(remote).value("exists", false));
    EXPECT_EQ(app->session().password_for(e), std::optional<std::string>("Keep12345678"));
    EXPECT_EQ(app->tray()->delete_question(), nullptr);
}

TEST_F(SpacesApp, TrayDeleteRemovesTheObjectAndItsPasswordOnlyWhenTheServerDeleted) {
    put("keep.txt", "k");
    put("gone.txt", "g");
    start();
    ASSERT_TRUE(wait_status("2 file(s) on the server"));
    const RemoteFileEntry keep = *tray_entry("keep.txt");
    const RemoteFileEntry gone = *tray_entry("gone.txt");
    app->passwords().set(keep.key, "Keep12345678");
    app->passwords().set(gone.key, "Gone12345678");

    // A refused deletion leaves a file that is still protected: its password stays. The listing
    // that follows the deletion fails with the same refused key.
    app->config().set({"digitalocean", "secret_key"}, "not-the-secret");
    tray_delete(keep, GTK_RESPONSE_OK);
    ASSERT_TRUE(wait_status("Failed to load files from server"));
    EXPECT_TRUE(head("keep.txt").value("exists", false));
    EXPECT_EQ(app->session().password_for(keep), std::optional<std::string>("Keep12345678"));

    app->config().set({"digitalocean", "secret_key"}, test::env_or_empty("S3RVER_SECRET_KEY"));
    app->session().refresh();
    ASSERT_TRUE(wait_status("2 file(s) on the server"));
    tray_delete(gone, GTK_RESPONSE_OK);
    ASSERT_TRUE(wait_status("1 file(s) on the server"));
    EXPECT_FALSE(head("gone.txt").value("exists", true));
    EXPECT_FALSE(app->session().password_for(gone));
    EXPECT_FALSE(Json::parse(read_file(paths.passwords_file)).contains(gone.key));
    EXPECT_EQ(tray_names(), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(SpacesApp, WindowDeleteAsksFirstAndLeavesThePassword) {
    put("report.txt", "r");
    start();
    ASSERT_TRUE(wait_status("1 file(s) on the server"));
    const RemoteFileEntry e = *tray_entry("report.txt");
    app->passwords().set(e.key, "Report123456");
    {
        DialogWatch ok(GTK_RESPONSE_OK);
        row_button(0, "Delete from server")->clicked();
        ASSERT_TRUE(pump_until([&] { return !ok.seen.empty(); }));
        ASSERT_EQ(ok.seen.size(), 1u);
        EXPECT_EQ(ok.seen[0].text, "Delete \u201creport.txt\u201d from the server?");
    }
    ASSERT_TRUE(wait_status("Deleted report.txt"));
    EXPECT_FALSE(head("report.txt").value("exists", true));
    ASSERT_TRUE(wait_status("No files on the server"));
    EXPECT_EQ(app->session().password_for(e), std::optional<std::string>("Report123456"));
    EXPECT_TRUE(app->tray()->files().empty());
}

TEST_F(SpacesApp, RowAndTrayCopyLinksThatExpireAfterTheChosenTime) {
    if (::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "the curl program is not installed";
    }
    const std::string name = "Summer #1 \u00e9t\u00e9.txt";
    put(name, "summer body");
    start();
    ASSERT_TRUE(wait_status("1 file(s) on the server"));

    auto* row_choice = dynamic_cast<Gtk::MenuButton*>(row_button(0, "Copy Link Valid For"));
    ASSERT_NE(row_choice, nullptr) << "the row offers the choice as a menu button";
    EXPECT_EQ(std::string(atk_object_get_name(row_choice->get_accessible()->gobj())),
              "Copy link to " + name + " valid for\u2026");
    Gtk::Menu* choices = row_choice->get_popup();
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(menu_labels(choices), (std::vector<std::string>{"1 hour", "1 day", "7 days"}));
    std::time_t before = std::time(nullptr);
    menu_item(choices, "1 day")->activate();
    ASSERT_TRUE(pump_calls_until(tools, 1));
    const std::string row_link = last_copied();
    expect_working_link(row_link, 86400, before, "summer body");

    // The tray entry's submenu: the same link form, also announced.
    Gtk::MenuItem* file_item = nullptr;
    for (auto* child : app->tray()->menu()->get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        if (item && item->get_label().find("Summer") == 0) {
            file_item = item;
        }
    }
    ASSERT_NE(file_item, nullptr);
    Gtk::MenuItem* tray_choice = menu_item(file_item->get_submenu(), "Copy Link Valid For");
    ASSERT_NE(tray_choice, nullptr);
    EXPECT_EQ(menu_labels(tray_choice->get_submenu()),
              (std::vector<std::string>{"1 hour", "1 day", "7 days"}));
    window->set_status("before");
    before = std::time(nullptr);
    menu_item(tray_choice->get_submenu(), "1 day")->activate();
    ASSERT_TRUE(pump_calls_until(tools, 3));
    const std::string tray_link = last_copied();
    EXPECT_EQ(tray_link.substr(0, tray_link.find('?')), row_link.substr(0, row_link.find('?')))
        << "both name the same object";
    expect_working_link(tray_link, 86400, before, "summer body");
    bool announced = false;
    for (const auto& call : tools.calls()) {
        if (call.name == "notify-send") {
            announced = call.args.back() == window->status_text();
        }
    }
    EXPECT_TRUE(announced) << "the tray's copy is announced with its end";
}

// An upload's own link, long after the listing has moved on: its row and its history entry sign
// one that expires, for the object the upload wrote, and not once the settings name another.
TEST_F(SpacesApp, FinishedUploadAndItsHistoryEntryCopyLinksThatExpire) {
    if (::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "the curl program is not installed";
    }
    start();
    const std::string name = "Report #2 \u00e9t\u00e9 100%.txt";
    write_file(files / name, "report body");
    window->upload_file((files / name).string());
    ASSERT_TRUE(wait_status("1 file(s) on the server"));

    auto parts = window_parts(*window);
    auto* row_choice = dynamic_cast<Gtk::MenuButton*>(
        button_named(parts.uploads_box, "Copy link to " + name + " valid for\u2026"));
    ASSERT_NE(row_choice, nullptr);
    EXPECT_TRUE(row_choice->get_visible());
    std::time_t before = std::time(nullptr);
    menu_item(row_choice->get_popup(), "1 hour")->activate();
    ASSERT_TRUE(pump_calls_until(tools, 1));
    expect_working_link(last_copied(), 3600, before, "report body");

    window->show_history();
    HistoryDialog* history = parts.history_dialog();
    ASSERT_NE(history, nullptr);
    auto& choice = HistoryDialogAccess::expiring_button(*history);
    EXPECT_FALSE(choice.get_sensitive()) << "nothing chosen yet";
    HistoryDialogAccess::tree(*history).get_selection()->select(Gtk::TreePath("0"));
    EXPECT_TRUE(choice.get_sensitive());
    before = std::time(nullptr);
    menu_item(choice.get_popup(), "7 days")->activate();
    ASSERT_TRUE(pump_calls_until(tools, 2));
    expect_working_link(last_copied(), 7 * 86400, before, "report body",
                        HistoryDialogAccess::result_label(*history).get_text());

    // The row's own menu offers the same, beside the lasting link.
    Gtk::Menu* context = HistoryDialogAccess::open_context_menu(*history);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(menu_labels(context),
              (std::vector<std::string>{"Copy URL", "Copy Link Valid For", "Delete Entry"}));
    before = std::time(nullptr);
    menu_item(menu_item(context, "Copy Link Valid For")->get_submenu(), "1 day")->activate();
    ASSERT_TRUE(pump_calls_until(tools, 3));
    expect_working_link(last_copied(), 86400, before, "report body",
                        HistoryDialogAccess::result_label(*history).get_text());
    context->popdown();

    // Signed for another Space, the link would name some other object: none is made.
    app->config().set({"digitalocean", "space_name"}, space + "-other");
    menu_item(choice.get_popup(), "1 hour")->activate();
    EXPECT_EQ(HistoryDialogAccess::result_label(*history).get_text(),
              "Could not make the link: the DigitalOcean Spaces settings have changed since this "
              "upload");
    EXPECT_EQ(tools.calls().size(), 3u) << "nothing copied";
}
