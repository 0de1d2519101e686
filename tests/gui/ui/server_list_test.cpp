// The main window's server list: its rows, their actions and the delete confirmation, on the
// running application (local folder backend, which can neither list, delete nor protect).

#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/dialog_watch.h"
#include "gui/main_window_access.h"
#include "session/expiring_link.h"
#include "store/config.h"
#include "store/history.h"
#include "store/passwords.h"
#include "support/fake_tools.h"
#include "support/gui_support.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

struct ServerRow {
    std::string name, tooltip, meta;
    std::vector<std::pair<std::string, std::string>> buttons; // icon, tooltip
    std::vector<std::string> names;                           // as a screen reader says them
    std::vector<Gtk::Button*> widgets;

    Gtk::Button* button(const std::string& tooltip) const {
        for (size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i].second == tooltip) {
                return widgets[i];
            }
        }
        return nullptr;
    }
};

ServerRow read_row(Gtk::Widget* widget) {
    ServerRow r;
    auto* box = dynamic_cast<Gtk::Box*>(widget);
    if (!box) {
        ADD_FAILURE() << "a server row is a box";
        return r;
    }
    auto parts = box->get_children();
    auto* info = dynamic_cast<Gtk::Box*>(parts.at(0));
    auto labels = info->get_children();
    auto* name = dynamic_cast<Gtk::Label*>(labels.at(0));
    auto* meta = dynamic_cast<Gtk::Label*>(labels.at(1));
    r.name = name->get_text();
    r.tooltip = name->get_tooltip_text();
    r.meta = meta->get_text();
    // Dimmed by a colour that keeps its contrast, not by opacity, which would not.
    EXPECT_DOUBLE_EQ(meta->get_opacity(), 1.0);
    EXPECT_TRUE(meta->get_style_context()->has_class("dim-text"));
    EXPECT_TRUE(name->get_style_context()->has_class("upload-filename"));
    EXPECT_EQ(name->get_ellipsize(), Pango::ELLIPSIZE_MIDDLE);
    for (size_t i = 1; i < parts.size(); ++i) {
        auto* b = dynamic_cast<Gtk::Button*>(parts[i]);
        auto* image = b ? dynamic_cast<Gtk::Image*>(b->get_image()) : nullptr;
        EXPECT_EQ(b->get_relief(), Gtk::RELIEF_NONE);
        r.buttons.emplace_back(image ? std::string(image->get_icon_name()) : "",
                               b->get_tooltip_text());
        r.names.push_back(atk_object_get_name(b->get_accessible()->gobj()));
        r.widgets.push_back(b);
    }
    return r;
}

class ServerList : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        Gtk::Main::init_gtkmm_internals();
        paths = Paths::from_home(home.path());
        for (const char* t : {"wl-copy", "xdg-email", "notify-send"}) {
            tools.fake(t);
        }
        app = app_with_settings(
            paths, Json{{"general", {{"start_minimized", true}, {"notification", false}}}});
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        window = app->window();
        // The status bar starts as "Ready", so wait for the first refresh's own text.
        ASSERT_TRUE(
            pump_until([&] { return list_message(*window) == "This backend can't list files"; }));
    }

    std::vector<ServerRow> rows() {
        std::vector<ServerRow> out;
        for (auto* child : test::window_parts(*window).progress_box.get_children()) {
            out.push_back(read_row(child));
        }
        return out;
    }

    static RemoteFileEntry entry(const std::string& filename, const std::string& display,
                                 bool is_protected, std::optional<std::uint64_t> size,
                                 const std::string& timestamp) {
        RemoteFileEntry e;
        e.filename = filename;
        e.display = display;
        e.key = "morvak/" + filename;
        e.is_protected = is_protected;
        e.url = filename.empty() ? "" : "https://files.example/" + filename;
        e.size = size;
        e.timestamp = timestamp;
        return e;
    }

    // Every status text from now on, in order.
    void record_statuses() {
        test::window_parts(*window).statusbar.property_label().signal_changed().connect(
            [this] { statuses.push_back(window->status_text()); });
    }

    TempHome home;
    ToolDir tools;
    ScopedEnv read_clipboard_input{"FAKE_WL_COPY_READ_STDIN", "1"};
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
    std::vector<std::string> statuses;
};

} // namespace

TEST(ServerListSize, ShortSizeText) {
    const double KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB;
    const std::vector<std::pair<Json, std::string>> cases = {
        {0, "0 B"},         {1023, "1023 B"},
        {1023.9, "1023 B"}, {-5, "-5 B"},
        {-5.7, "-5 B"},     {1024, "1.0 KB"},
        {1536, "1.5 KB"},   {MiB - 1, "1024.0 KB"},
        {MiB, "1.0 MB"},    {1073741824, "1.0 GB"},
        {TiB, "1.0 TB"},    {TiB * KiB, "1024.0 TB"},
        {"2048", "2.0 KB"}, {" 1536 ", "1.5 KB"},
        {"12.5", "12 B"},   {"twelve", ""},
        {"", ""},           {"nan", ""},
        {Json(), ""},       {Json::array(), ""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(format_listing_size(value), expected) << value.dump();
    }
}

TEST_F(ServerList, RowsShowNameMetaAndTheButtonsThatFitTheFile) {
    app->passwords().set("morvak/locked.zip", "Abc123def456");
    const std::vector<RemoteFileEntry> entries = {
        entry("k1.pdf", "Report.pdf", false, 0, "2026-12-15 08:00:00"),
        entry("locked.zip", "", true, 1536, ""),
        entry("elsewhere.png", "Holiday.png", true, 1073741824, "2026-12-14 10:00:00"),
        entry("", "", false, std::nullopt, ""),
    };
    window->show_server_files(entries, std::nullopt);
    EXPECT_EQ(window->status_text(), "4 file(s) on the server");

    const auto r = rows();
    ASSERT_EQ(r.size(), 4u);
    using Buttons = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> copy{"edit-copy-symbolic", "Copy link"},
        mail{"mail-send-symbolic", "Email link"},
        password{"dialog-password-symbolic", "Copy password"},
        protect{"changes-prevent-symbolic", "Protect with a password"},
        trash{"user-trash-symbolic", "Delete from server"};

    EXPECT_EQ(r[0].name, "Report.pdf");
    EXPECT_EQ(r[0].tooltip, "https://files.example/k1.pdf");
    EXPECT_EQ(r[0].meta, "0 B  \u00b7  2026-12-15 08:00:00");
    EXPECT_EQ(r[0].buttons, (Buttons{copy, mail, protect, trash}));
    // The tooltip names the action; the accessible name also says which file.
    EXPECT_EQ(r[0].names,
              (std::vector<std::string>{"Copy link to Report.pdf", "Mail link to Report.pdf",
                                        "Protect Report.pdf with a password",
                                        "Delete Report.pdf from server"}));

    EXPECT_EQ(r[1].name, "locked.zip") << "an empty display name shows the remote name";
    EXPECT_EQ(r[1].meta, "1.5 KB");
    EXPECT_EQ(r[1].buttons, (Buttons{copy, mail, password, trash}));
    EXPECT_EQ(r[1].names[2], "Copy password of locked.zip");

    EXPECT_EQ(r[2].meta, "1.0 GB  \u00b7  2026-12-14 10:00:00");
    EXPECT_EQ(r[2].buttons, (Buttons{copy, mail, trash}))
        << "protected elsewhere: no password to copy, nothing to protect";

    EXPECT_EQ(r[3].name, "");
    EXPECT_EQ(r[3].tooltip, "") << "no link, no tooltip";
    EXPECT_EQ(r[3].meta, "");

    // The row keeps the store as it was at the rebuild; the next rebuild sees the change.
    app->passwords().set("morvak/elsewhere.png", "Zyx987wvu654");
    EXPECT_EQ(rows()[2].buttons, (Buttons{copy, mail, trash}));
    window->show_server_files(entries, std::nullopt);
    EXPECT_EQ(rows()[2].buttons, (Buttons{copy, mail, password, trash}));
}

TEST_F(ServerList, RowButtonsCopyLinksAndPasswordsAndHandTheLinkToMail) {
    app->passwords().set("morvak/locked.zip", "Abc123def456");
    window->show_server_files(
        std::vector<RemoteFileEntry>{entry("k1.pdf", "Report.pdf", false, 10, ""),
                                     entry("locked.zip", "", true, 10, ""),
                                     entry("", "", false, std::nullopt, "")},
        std::nullopt);
    auto r = rows();

    r[0].button("Copy link")->clicked();
    EXPECT_EQ(window->status_text(), "Link copied to clipboard");
    r[1].button("Copy password")->clicked();
    EXPECT_EQ(window->status_text(), "Password copied to clipboard");
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].input, "https://files.example/k1.pdf");
    EXPECT_EQ(calls[1].input, "Abc123def456");

    // Without a link there is nothing to copy, but mail still opens with an empty link.
    window->set_status("before");
    r[2].button("Copy link")->clicked();
    EXPECT_EQ(window->status_text(), "before");
    EXPECT_EQ(tools.calls().size(), 2u);

    r[0].button("Email link")->clicked();
    ASSERT_TRUE(pump_calls_until(tools, 3));
    calls = tools.calls();
    EXPECT_EQ(calls[2].name, "xdg-email");
    EXPECT_EQ(calls[2].args.at(1), "Shared file: Report.pdf") << "the shown name, not the key";
}

// Signing needs no server, so an S3 setup that points nowhere still gives links.
TEST_F(ServerList, RowsOfASigningBackendCopyLinksValidForTheChosenTime) {
    app->config().set({"backend"}, "s3");
    app->config().set({"s3"}, Json{{"bucket", "b"},
                                   {"region", "eu-west-1"},
                                   {"access_key", "AK"},
                                   {"secret_key", "SK"},
                                   {"prefix", "p/"}});
    window->show_server_files(
        std::vector<RemoteFileEntry>{entry("k 1.pdf", "Report.pdf", false, 10, "")}, std::nullopt);
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    auto* choice = dynamic_cast<Gtk::MenuButton*>(r[0].button("Copy Link Valid For"));
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(r[0].buttons[1].first, "alarm-symbolic") << "beside the lasting link";
    EXPECT_EQ(r[0].names[1], "Copy link to Report.pdf valid for\u2026");
    Gtk::Menu* menu = choice->get_popup();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> labels;
    Gtk::MenuItem* one_day = nullptr;
    for (auto* child : menu->get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        ASSERT_NE(item, nullptr);
        labels.push_back(item->get_label());
        if (item->get_label() == "1 day") {
            one_day = item;
        }
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"1 hour", "1 day", "7 days"}));

    const std::time_t before = std::time(nullptr);
    one_day->activate();
    const std::time_t after = std::time(nullptr);
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string link = calls[0].input;
    EXPECT_EQ(link.rfind("https://b.s3.eu-west-1.amazonaws.com/p/k%201.pdf?", 0), 0u) << link;
    EXPECT_NE(link.find("&X-Amz-Expires=86400&"), std::string::npos) << link;
    EXPECT_NE(link.find("&X-Amz-Signature="), std::string::npos) << link;
    const std::string status = window->status_text();
    EXPECT_TRUE(status == expiring_link_copied_text(before + 86400) ||
                status == expiring_link_copied_text(after + 86400))
        << status;
    EXPECT_EQ(status.rfind("Link copied, valid until ", 0), 0u);
}

TEST_F(ServerList, TheLocalFolderOffersNoExpiringLinks) {
    const RemoteFileEntry e = entry("k1.pdf", "Report.pdf", false, 10, "");
    window->show_server_files(std::vector<RemoteFileEntry>{e}, std::nullopt);
    EXPECT_FALSE(app->session().offers_expiring_links());
    EXPECT_EQ(rows()[0].button("Copy Link Valid For"), nullptr);
    app->tray()->set_files(std::vector<RemoteFileEntry>{e}, std::nullopt);
    auto* file_item = dynamic_cast<Gtk::MenuItem*>(app->tray()->menu()->get_children().at(0));
    ASSERT_NE(file_item, nullptr);
    for (auto* child : file_item->get_submenu()->get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        EXPECT_NE(item ? std::string(item->get_label()) : "", "Copy Link Valid For");
    }

    // Asked all the same, it copies nothing and says why.
    app->session().copy_expiring_link(e, std::chrono::hours(24), Origin::Window);
    EXPECT_EQ(window->status_text(), "The Local Directory backend has no links that expire");
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(ServerList, CopyPasswordWithoutAStoredPasswordDoesNothing) {
    window->set_status("unchanged");
    app->session().copy_password(entry("elsewhere.png", "", true, 1, ""), Origin::Window);
    RemoteFileEntry no_key = entry("x", "", true, 1, "");
    no_key.key.clear();
    app->passwords().set("", "never-used");
    app->session().copy_password(no_key, Origin::Window);
    EXPECT_FALSE(app->session().password_for(no_key)) << "an entry without a key has no password";
    EXPECT_EQ(window->status_text(), "unchanged");
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(ServerList, ProtectingOnABackendWithoutPasswordsFailsAndStoresNothing) {
    window->show_server_files(
        std::vector<RemoteFileEntry>{entry("k1.pdf", "Report.pdf", false, 10, "")}, std::nullopt);
    record_statuses();
    rows()[0].button("Protect with a password")->clicked();
    ASSERT_TRUE(pump_until([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses[0], "Protect failed: The Local Directory backend can't set passwords");
    // The views are refreshed all the same.
    ASSERT_TRUE(pump_until([&] { return window->status_text() == "Ready"; }));
    EXPECT_FALSE(app->session().password_for(entry("k1.pdf", "", false, 0, "")));
    EXPECT_TRUE(tools.calls().empty()) << "nothing copied, nothing announced";
}

TEST_F(ServerList, DeleteAsksFirstAndReportsWhatTheBackendSaid) {
    const RemoteFileEntry e = entry("k1 \"q\".pdf", "Report.pdf", false, 10, "");
    window->show_server_files(std::vector<RemoteFileEntry>{e}, std::nullopt);
    window->set_status("before");
    {
        DialogWatch cancel(GTK_RESPONSE_CANCEL);
        rows()[0].button("Delete from server")->clicked();
        ASSERT_TRUE(pump_until([&] { return !cancel.seen.empty(); }));
        ASSERT_EQ(cancel.seen.size(), 1u);
        const SeenDialog& d = cancel.seen[0];
        EXPECT_EQ(d.text, "Delete \u201ck1 \"q\".pdf\u201d from the server?");
        EXPECT_EQ(d.secondary_text,
                  "This permanently removes the file. The share link will stop working.");
        EXPECT_EQ(d.type, GTK_MESSAGE_WARNING);
        EXPECT_TRUE(d.modal);
        EXPECT_EQ(d.transient_for, GTK_WINDOW(window->gobj()));
        EXPECT_EQ(d.responses, (std::vector<int>{GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}));
    }
    pump_for(300ms);
    EXPECT_EQ(window->status_text(), "before") << "a refused delete starts nothing";
    EXPECT_EQ(rows().size(), 1u);

    record_statuses();
    {
        DialogWatch ok(GTK_RESPONSE_OK);
        rows()[0].button("Delete from server")->clicked();
        ASSERT_TRUE(pump_until([&] { return !ok.seen.empty(); }));
    }
    ASSERT_TRUE(pump_until([&] { return window->status_text() == "Ready"; }));
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], "Deleting k1 \"q\".pdf\u2026");
    EXPECT_EQ(statuses[1], "Delete failed: backend can't delete");
}

TEST_F(ServerList, RefreshButtonSaysItIsLoadingThenShowsTheResult) {
    record_statuses();
    test::window_parts(*window).refresh_btn.clicked();
    ASSERT_TRUE(pump_until([&] { return window->status_text() == "Ready"; }));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "Loading files from server\u2026");
    EXPECT_EQ(list_message(*window), "This backend can't list files");
}

TEST_F(ServerList, TrayUploadsOneFileAsItIsAndSeveralAsOneBundle) {
    TempDir files;
    std::vector<std::string> three;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        write_file(files / name, name);
        three.push_back((files / name).string());
    }
    record_statuses();
    app->upload_bundle_from_tray(three);
    EXPECT_TRUE(window->get_visible()) << "the upload brings the window forward";
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0].rfind("Uploading morvak_bundle_", 0), 0u) << statuses[0];
    EXPECT_NE(statuses[0].find(".zip..."), std::string::npos) << statuses[0];
    ASSERT_TRUE(pump_until([&] { return app->history().get_all().size() == 1; }, 30s));

    statuses.clear();
    app->upload_bundle_from_tray({three[1]});
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0], "Uploading b.txt...") << "one file is never packed";
    ASSERT_TRUE(pump_until([&] { return app->history().get_all().size() == 2; }, 30s));

    const auto missing = (files / "gone.txt").string();
    app->upload_bundle_from_tray({three[0], missing});
    EXPECT_EQ(window->status_text().rfind("Failed to create zip: ", 0), 0u)
        << window->status_text();
    pump_for(300ms);
    EXPECT_EQ(app->history().get_all().size(), 2u) << "nothing uploaded";
}
