// The whole program on the Spaces backend, against the local S3 server (through the proxy that
// checks every signature): listing into both views, uploads showing up, protection, and the two
// deletes. What reached the server is read back independently with boto3.

#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/dialog_watch.h"
#include "gui/main_window_access.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/passwords.h"
#include "support/fake_tools.h"
#include "support/gui_support.h"
#include "support/s3_tool.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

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

TEST_F(SpacesApp, TrayDeleteRemovesTheObjectAndItsPasswordOnlyWhenTheServerDeleted) {
    put("keep.txt", "k");
    put("gone.txt", "g");
    start();
    ASSERT_TRUE(wait_status("2 file(s) on the server"));
    const RemoteFileEntry keep = *tray_entry("keep.txt");
    const RemoteFileEntry gone = *tray_entry("gone.txt");
    app->passwords().set(keep.key, "Keep12345678");
    app->passwords().set(gone.key, "Gone12345678");

    // A refused deletion leaves a file that is still protected: its password stays.
    app->config().set({"digitalocean", "secret_key"}, "not-the-secret");
    app->delete_from_tray(keep);
    EXPECT_TRUE(head("keep.txt").value("exists", false));
    EXPECT_EQ(app->password_for(keep), std::optional<std::string>("Keep12345678"));
    ASSERT_TRUE(wait_status("Failed to load files from server"));

    app->config().set({"digitalocean", "secret_key"}, test::env_or_empty("S3RVER_SECRET_KEY"));
    app->delete_from_tray(gone);
    EXPECT_FALSE(head("gone.txt").value("exists", true));
    EXPECT_FALSE(app->password_for(gone));
    EXPECT_FALSE(Json::parse(read_file(paths.passwords_file)).contains(gone.key));
    ASSERT_TRUE(wait_status("1 file(s) on the server"));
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
    EXPECT_EQ(app->password_for(e), std::optional<std::string>("Report123456"));
    EXPECT_TRUE(app->tray()->files().empty());
}
