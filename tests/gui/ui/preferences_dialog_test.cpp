/*
 * Drives a real preferences dialog through its own widgets and checks what it shows, what it
 * stores and which child dialogs it raises. Each test writes the text of a config.json, from which
 * the fixture loads a Config, makes a session on it and, directly or in the test, builds the
 * dialog on both. The tests then set entries and click buttons through the access class, while a
 * DialogWatch records and answers the message boxes and choosers that appear as the main loop is
 * pumped. Results are compared with the file on disk and with the Config in memory, since a save
 * must change both and a cancel neither. A test that loads more than once must drop its dialog
 * before the next load, because that load replaces the objects the dialog was built on. The tests
 * against an SSH or S3 server skip themselves unless environment variables describe one.
 */
#include "ui/preferences.h"

#include "backends/registry.h"
#include "gui/dialog_access.h"
#include "gui/dialog_watch.h"
#include "platform/json_file.h"
#include "session/main_loop.h"
#include "session/server_session.h"
#include "store/config.h"
#include "store/passwords.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <set>
#include <vector>

namespace morvak {
namespace {

using A = test::PreferencesDialogAccess;
using test::DialogWatch;
using test::read_file;
using test::SeenDialog;
using test::write_file;

// The member order matters. Paths come from the temporary home and the password store is built
// from the paths, so they are declared in that order. Destruction runs backwards: the dialog goes
// first, then its parent window, then the session and the config it was made on.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands before the parent window is built, because a Gtk::Window cannot be made without a
        // display.
        MORVAK_REQUIRE_DISPLAY();
        // The fresh home has no settings yet, and load() writes config.json into this folder
        // before a Config exists.
        std::filesystem::create_directories(paths.config_dir);
        parent_.emplace();
    }

    // A Config loaded from `file_text` as config.json (merged into the defaults as usual).
    Config& load(const std::string& file_text) {
        // The file must be in place before the Config is made, as constructing the Config is what
        // reads it.
        write_file(paths.config_file, file_text);
        // The session was made on the current config, so it goes before emplace() destroys that
        // config, and a new one is made on the new config afterwards.
        session.reset();
        config.emplace(paths);
        session.emplace(*config, *passwords);
        return *config;
    }

    // Covers the plain case of a dialog without a save callback. Tests that need to hear of a save
    // call load() and construct the dialog themselves.
    PreferencesDialog& open(const std::string& file_text) {
        load(file_text);
        dialog.emplace(*parent_, *config, *session);
        return *dialog;
    }

    // Reads the file again at each call instead of asking the Config, so a check on the result
    // proves what reached the disk.
    Json saved() { return Json::parse(read_file(paths.config_file)); }

    test::TempHome home;
    Paths paths = Paths::from_home(home.path());
    std::optional<Config> config;
    // Made once per test and kept across loads: load() replaces the config and the session but
    // hands the same password store to each new session.
    std::optional<PasswordStore> passwords{std::in_place, paths};
    std::optional<ServerSession> session; // on the config, made with it
    std::optional<Gtk::Window> parent_;   // built once gtkmm is ready
    std::optional<PreferencesDialog> dialog;
};

// The -1 defaults stand for "not a child of this grid". The expected positions are 0 or more, so a
// misplaced widget fails the comparison instead of matching by accident.
struct Attach {
    int left = -1, top = -1, width = -1;
};

Attach attach_of(Gtk::Grid& grid, Gtk::Widget& w) {
    Attach a;
    // The child properties read below exist only between a container and its direct child, so for
    // another parent the -1 values are returned untouched.
    if (w.get_parent() != &grid) {
        return a;
    }
    // Left, top and width are child properties held by the grid, not by the widget, so they are
    // asked for by name. The nullptr ends the variable argument list.
    gtk_container_child_get(GTK_CONTAINER(grid.gobj()), w.gobj(), "left-attach", &a.left,
                            "top-attach", &a.top, "width", &a.width, nullptr);
    return a;
}

// Returns (id, text) pairs in row order, such as {"sftp", "SFTP"}, read straight from the combo's
// model. A GtkComboBoxText keeps the text in column 0 and the id in column 1, the reverse of the
// pair.
std::vector<std::pair<std::string, std::string>> combo_rows(Gtk::ComboBoxText& combo) {
    std::vector<std::pair<std::string, std::string>> rows;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo.gobj()));
    GtkTreeIter it;
    // An empty model has no first row, so the loop body never runs and the result is an empty
    // list.
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok;
         ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gchar* id = nullptr;
        // The strings come back as copies owned by the caller, hence the two g_free() calls below;
        // -1 ends the column list. Either may be null, which the next line turns into an empty
        // string and g_free() accepts.
        gtk_tree_model_get(model, &it, 0, &text, 1, &id, -1);
        rows.emplace_back(id ? id : "", text ? text : "");
        g_free(text);
        g_free(id);
    }
    return rows;
}

// What a widget shows, as one text: an entry's text, a combo's active id ("<none>" without a
// row), a check box's "on"/"off", a spin button's whole value.
std::string shown(Gtk::Widget& w) {
    if (auto* combo = dynamic_cast<Gtk::ComboBoxText*>(&w)) {
        return combo->get_active_row_number() < 0 ? "<none>" : combo->get_active_id().raw();
    }
    // A Gtk::SpinButton is also a Gtk::Entry, so this branch has to come before the entry branch
    // or it would never be reached.
    if (auto* spin = dynamic_cast<Gtk::SpinButton*>(&w)) {
        return std::to_string(spin->get_value_as_int());
    }
    if (auto* entry = dynamic_cast<Gtk::Entry*>(&w)) {
        return entry->get_text();
    }
    if (auto* check = dynamic_cast<Gtk::CheckButton*>(&w)) {
        return check->get_active() ? "on" : "off";
    }
    // No expected value in the tables is "?", so a widget type not handled here makes its
    // comparison fail.
    return "?";
}

// The page numbers used by the later tests (0 for General up to 5 for Dropbox) rest on the tab
// order checked here.
TEST_F(PreferencesTest, FrameAndPages) {
    PreferencesDialog& d = open("{}");
    EXPECT_EQ(d.get_title(), "Morvak Preferences");
    EXPECT_TRUE(d.get_modal());
    EXPECT_EQ(d.get_transient_for(), &*parent_);
    int w = 0, h = 0;
    d.get_default_size(w, h);
    EXPECT_EQ(w, 550);
    EXPECT_EQ(h, 520);

    auto* cancel = dynamic_cast<Gtk::Button*>(d.get_widget_for_response(Gtk::RESPONSE_CANCEL));
    auto* save = dynamic_cast<Gtk::Button*>(d.get_widget_for_response(Gtk::RESPONSE_OK));
    // An ASSERT, since both pointers are dereferenced next; a wrong cast or a missing button has
    // to end the test here.
    ASSERT_TRUE(cancel && save);
    EXPECT_EQ(cancel->get_label(), "Cancel");
    EXPECT_EQ(save->get_label(), "Save");
    // Both buttons sit in the same container, so its child list shows their order: Cancel first,
    // then Save, and nothing else.
    auto buttons = dynamic_cast<Gtk::Container*>(save->get_parent())->get_children();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0], cancel);
    EXPECT_EQ(buttons[1], save);

    EXPECT_EQ(A::notebook(d).get_parent(), d.get_content_area());
    EXPECT_EQ(A::notebook(d).get_margin_start(), 8);
    EXPECT_EQ(A::notebook(d).get_margin_end(), 8);
    EXPECT_EQ(A::notebook(d).get_margin_top(), 8);
    EXPECT_EQ(A::notebook(d).get_margin_bottom(), 8);
    const char* const names[] = {"General", "Local", "SFTP", "S3", "DigitalOcean", "Dropbox"};
    // Has to stop the test on a mismatch, because the loop indexes both the pages and the six
    // names.
    ASSERT_EQ(A::notebook(d).get_n_pages(), 6);
    for (int i = 0; i < 6; ++i) {
        auto* grid = dynamic_cast<Gtk::Grid*>(A::notebook(d).get_nth_page(i));
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(A::notebook(d).get_tab_label_text(*grid), names[i]);
        EXPECT_EQ(grid->get_column_spacing(), 12u);
        EXPECT_EQ(grid->get_row_spacing(), 8u);
        EXPECT_EQ(grid->get_margin_start(), 12);
        EXPECT_EQ(grid->get_margin_end(), 12);
        EXPECT_EQ(grid->get_margin_top(), 12);
        EXPECT_EQ(grid->get_margin_bottom(), 0);
    }
    EXPECT_TRUE(A::copy_check(d).get_visible()) << "the dialog shows all its widgets";
}

// Compares the layout with one table: page, row, column, width, label and placeholder for each
// field. Moving a field or adding a row above others means changing the numbers here as well.
TEST_F(PreferencesTest, EveryRowWhereTheTablesPutIt) {
    PreferencesDialog& d = open("{}");
    // Dereferences the cast without a check; FrameAndPages is the test that reports a page that is
    // not a grid.
    auto page = [&](int i) -> Gtk::Grid& {
        return *dynamic_cast<Gtk::Grid*>(A::notebook(d).get_nth_page(i));
    };
    // The widget is held by reference and belongs to the dialog, so the rows are valid only while
    // that dialog lives.
    struct Row {
        int page;
        int top;
        const char* label; // in column 0, or nullptr when the widget itself starts there
        Gtk::Widget& widget;
        int left;
        int width;
        const char* placeholder; // entries only; "" for none
    };
    // Two entries may share a grid row. On page 1, row 0 holds the directory entry in column 1 and
    // its Browse button in column 2, and only the entry carries the label. The Base URL below it
    // has width 2, so it covers both of those columns.
    const std::vector<Row> rows = {
        {0, 0, "Upload Backend:", A::backend_combo(d), 1, 1, nullptr},
        {0, 1, "Filename Mode:", A::filename_combo(d), 1, 1, nullptr},
        {0, 2, "Screenshot Format:", A::screenshot_fmt_combo(d), 1, 1, nullptr},
        {0, 3, "Screenshot Delay (sec):", A::delay_spin(d), 1, 1, nullptr},
        {0, 4, nullptr, A::copy_check(d), 0, 2, nullptr},
        {0, 5, nullptr, A::open_check(d), 0, 2, nullptr},
        {0, 6, nullptr, A::notify_check(d), 0, 2, nullptr},
        {0, 7, nullptr, A::minimized_check(d), 0, 2, nullptr},
        {0, 8, nullptr, A::drop_target_check(d), 0, 2, nullptr},
        {0, 9, "Keep retrying for (minutes):", A::retry_spin(d), 1, 1, nullptr},
        {0, 10, nullptr, A::edit_check(d), 0, 2, nullptr},
        {1, 0, "Upload Directory:", A::local_dir_entry(d), 1, 1, ""},
        {1, 0, nullptr, A::local_browse_button(d), 2, 1, nullptr},
        {1, 1, "Base URL:", A::local_url_entry(d), 1, 2, "https://example.com/drops"},
        {2, 0, "Host:", A::sftp_host_entry(d), 1, 1, "example.com"},
        {2, 1, "Port:", A::sftp_port_entry(d), 1, 1, "22"},
        {2, 2, "Username:", A::sftp_user_entry(d), 1, 1, ""},
        {2, 3, "Password:", A::sftp_pass_entry(d), 1, 1, ""},
        {2, 4, "Key File:", A::sftp_key_entry(d), 1, 1, "~/.ssh/id_rsa"},
        {2, 5, "Remote Path:", A::sftp_path_entry(d), 1, 1, "/var/www/html/drops"},
        {2, 6, "Base URL:", A::sftp_url_entry(d), 1, 1, "https://example.com/drops"},
        {2, 7, nullptr, A::sftp_test_button(d), 1, 1, nullptr},
        {3, 0, "Bucket:", A::s3_bucket_entry(d), 1, 1, "my-bucket"},
        {3, 1, "Region:", A::s3_region_entry(d), 1, 1, "us-east-1"},
        {3, 2, "Access Key:", A::s3_access_entry(d), 1, 1, ""},
        {3, 3, "Secret Key:", A::s3_secret_entry(d), 1, 1, ""},
        {3, 4, "Endpoint URL:", A::s3_endpoint_entry(d), 1, 1,
         "https://s3.example.com (for MinIO, etc.)"},
        {3, 5, "Path Prefix:", A::s3_prefix_entry(d), 1, 1, "drops/"},
        {3, 6, "Base URL:", A::s3_url_entry(d), 1, 1, "https://cdn.example.com/drops"},
        {3, 7, nullptr, A::s3_check_public(d), 0, 2, nullptr},
        {3, 8, nullptr, A::s3_test_button(d), 1, 1, nullptr},
        {4, 0, "Space Name:", A::do_space_entry(d), 1, 1, ""},
        {4, 1, "Region:", A::do_region_combo(d), 1, 1, nullptr},
        {4, 2, "Access Key:", A::do_access_entry(d), 1, 1, ""},
        {4, 3, "Secret Key:", A::do_secret_entry(d), 1, 1, ""},
        {4, 4, "Path Prefix:", A::do_prefix_entry(d), 1, 1, ""},
        {4, 5, "Custom Base URL:", A::do_base_url_entry(d), 1, 1, "Leave blank for default"},
        {4, 6, nullptr, A::do_cdn_check(d), 0, 2, nullptr},
        {4, 7, "ACL:", A::do_acl_combo(d), 1, 1, nullptr},
        {4, 8, nullptr, A::do_test_button(d), 1, 1, nullptr},
        {5, 0, nullptr, A::dropbox_enabled_check(d), 0, 3, nullptr},
        {5, 1, "Dropbox Folder Path:", A::dropbox_folder_entry(d), 1, 1, ""},
        {5, 1, nullptr, A::dropbox_browse_button(d), 2, 1, nullptr},
        {5, 2, "Subfolder Name:", A::dropbox_subfolder_entry(d), 1, 2, ""},
    };
    std::set<std::pair<int, guint>> mnemonics; // one key leads to one field on a page
    for (const auto& r : rows) {
        Gtk::Grid& grid = page(r.page);
        const Attach a = attach_of(grid, r.widget);
        if (r.label) {
            auto* label = dynamic_cast<Gtk::Label*>(grid.get_child_at(0, r.top));
            ASSERT_NE(label, nullptr);
            // The set is keyed by page and key together: a letter may come back on another page,
            // but a second use on the same page makes emplace() report false. Only the visible
            // page's mnemonics compete for a key press.
            EXPECT_TRUE(mnemonics.emplace(r.page, label->get_mnemonic_keyval()).second)
                << r.label << " shares its mnemonic with another field";
        }
        const std::string where = std::to_string(r.page) + ":" + std::to_string(r.top);
        EXPECT_EQ(a.top, r.top) << where;
        EXPECT_EQ(a.left, r.left) << where;
        EXPECT_EQ(a.width, r.width) << where;
        if (r.label) {
            auto* label = dynamic_cast<Gtk::Label*>(grid.get_child_at(0, r.top));
            ASSERT_NE(label, nullptr) << where;
            EXPECT_EQ(label->get_text(), r.label) << where;
            EXPECT_EQ(label->get_xalign(), 0.0f) << where;
            // The label's mnemonic leads to its field, and names it for a screen reader.
            EXPECT_EQ(label->get_mnemonic_widget(), &r.widget) << where;
            EXPECT_NE(label->get_mnemonic_keyval(), GDK_KEY_VoidSymbol) << where;
            std::string name = r.label;
            // The accessible name is the label without its last character, so "Host:" must give
            // "Host". A label in the table that did not end in a colon would lose a letter here.
            name.pop_back(); // the colon
            EXPECT_EQ(atk_object_get_name(gtk_widget_get_accessible(r.widget.gobj())), name)
                << where;
        }
        // Spin buttons pass the cast too, being entries, and the nullptr in their rows is what
        // keeps them out. An empty placeholder still enters the branch, which checks that none is
        // set and that the entry takes the spare width.
        if (auto* entry = dynamic_cast<Gtk::Entry*>(&r.widget); entry && r.placeholder) {
            EXPECT_EQ(entry->get_placeholder_text(), r.placeholder) << where;
            EXPECT_TRUE(entry->get_hexpand()) << where;
        }
    }
    // Masked fields.
    for (Gtk::Entry* e : {&A::sftp_pass_entry(d), &A::s3_secret_entry(d), &A::do_secret_entry(d)}) {
        // For a Gtk::Entry this says whether the typed characters are readable, not whether the
        // widget is on screen.
        EXPECT_FALSE(e->get_visibility());
    }
    EXPECT_TRUE(A::sftp_user_entry(d).get_visibility());

    // Check boxes and push buttons share one table because a Gtk::CheckButton is a Gtk::Button and
    // both answer get_label().
    const struct {
        Gtk::Widget& w;
        const char* text;
    } labels[] = {
        {A::copy_check(d), "Copy link to clipboard after upload"},
        {A::open_check(d), "Open link in browser after upload"},
        {A::notify_check(d), "Show desktop notification on upload"},
        {A::minimized_check(d), "Start minimized to tray"},
        {A::drop_target_check(d), "Show drop target on desktop"},
        {A::edit_check(d), "Edit screenshots before upload"},
        {A::do_cdn_check(d), "CDN Enabled"},
        {A::dropbox_enabled_check(d), "Enable Dropbox Sync"},
        {A::local_browse_button(d), "Browse..."},
        {A::dropbox_browse_button(d), "Browse..."},
        {A::sftp_test_button(d), "Test Connection"},
        {A::s3_test_button(d), "Test Connection"},
        {A::do_test_button(d), "Test Connection"},
    };
    for (const auto& l : labels) {
        EXPECT_EQ(dynamic_cast<Gtk::Button&>(l.w).get_label(), l.text);
    }

    using Rows = std::vector<std::pair<std::string, std::string>>;
    // The first of each pair is the id that ends up in config.json, so changing one breaks
    // existing settings, while the second is just what the user reads. Row order is checked too,
    // as the lists are compared element by element.
    EXPECT_EQ(combo_rows(A::backend_combo(d)), (Rows{{"local", "Local Directory"},
                                                     {"sftp", "SFTP"},
                                                     {"s3", "Amazon S3"},
                                                     {"digitalocean", "DigitalOcean Spaces"}}));
    EXPECT_EQ(
        combo_rows(A::filename_combo(d)),
        (Rows{{"original", "Original"}, {"uuid", "Random UUID"}, {"timestamp", "Timestamp"}}));
    EXPECT_EQ(combo_rows(A::screenshot_fmt_combo(d)), (Rows{{"png", "PNG"}, {"jpg", "JPEG"}}));
    Rows regions;
    // For regions the id and the visible text are the same string, so each code is entered twice.
    for (const char* r : {"nyc3", "sfo3", "ams3", "sgp1", "fra1", "lon1", "blr1"}) {
        regions.emplace_back(r, r);
    }
    EXPECT_EQ(combo_rows(A::do_region_combo(d)), regions);
    EXPECT_EQ(combo_rows(A::do_acl_combo(d)),
              (Rows{{"public-read", "public-read"}, {"private", "private"}}));

    // The limits live in the spin button's adjustment. They also decide what a stored value
    // outside them turns into, which DisplayRules checks with 45 and -4.
    auto adj = A::delay_spin(d).get_adjustment();
    EXPECT_EQ(adj->get_lower(), 0);
    EXPECT_EQ(adj->get_upper(), 30);
    EXPECT_EQ(adj->get_step_increment(), 1);
    EXPECT_EQ(A::delay_spin(d).get_digits(), 0u);

    // Help texts: small type, left-aligned, wrapping, spanning three columns.
    auto* local_help = dynamic_cast<Gtk::Label*>(page(1).get_child_at(0, 2));
    auto* dropbox_help = dynamic_cast<Gtk::Label*>(page(5).get_child_at(0, 3));
    ASSERT_TRUE(local_help && dropbox_help);
    for (Gtk::Label* help : {local_help, dropbox_help}) {
        // get_label() returns the text with its markup and get_text() returns it without, so the
        // tag is looked for here and the wording below. rfind() with position 0 can match only at
        // the start, which makes it a "starts with" test.
        EXPECT_EQ(help->get_label().raw().rfind("<small>", 0), 0u);
        EXPECT_TRUE(help->get_line_wrap());
        EXPECT_EQ(help->get_xalign(), 0.0f);
        EXPECT_EQ(attach_of(*dynamic_cast<Gtk::Grid*>(help->get_parent()), *help).width, 3);
    }
    const std::string local_text = local_help->get_text();
    // Compared as a prefix up to "Example: ", leaving the example itself free; the next check asks
    // only that it mentions /var/www/drops.
    EXPECT_EQ(local_text.rfind("Files are copied to the upload directory.\n"
                               "Set Base URL to the web-accessible URL for that directory.\n"
                               "Example: ",
                               0),
              0u)
        << local_text;
    EXPECT_NE(local_text.find("/var/www/drops"), std::string::npos);
    EXPECT_EQ(dropbox_help->get_text(), "Files will be copied to {dropbox_folder}/{subfolder}/ "
                                        "and synced by the Dropbox desktop client.");
}

// One settings file per column of cases; every display rule meets a value that tests it.
const char* const ODD_VALUES = R"({
  "backend": "Local",
  "local": {"upload_dir": 3, "base_url": null},
  "sftp": {"host": 12345, "port": 0, "username": "", "password": "p w", "key_file": null,
           "remote_path": "", "base_url": false},
  "s3": {"bucket": "b", "region": null, "access_key": 0, "secret_key": "s", "endpoint_url": "",
         "prefix": "", "base_url": true},
  "digitalocean": {"space_name": 7, "region": "", "access_key": null, "secret_key": "",
                   "prefix": "", "custom_base_url": "", "cdn_enabled": null, "acl": "sgp"},
  "dropbox": {"enabled": "yes", "folder_path": "", "subfolder": null},
  "general": {"copy_to_clipboard": "no", "open_in_browser": 0, "notification": null,
              "shorten_url": true, "filename_mode": "", "screenshot_format": 5,
              "screenshot_delay": 45, "start_minimized": 1, "upload_on_drop": false,
              "show_drop_target": false, "edit_after_capture": 0, "hand_added": "kept"},
  "extra_section": {"x": [1, 2]}
})";

// Values of the right type, such as port 2200, which are shown as stored. The exception is the
// delay of -4, which lies under the range and tests the lower limit. link_expiry_days has no
// widget and serves to show that a save keeps it. retry_minutes and check_public_link are left
// out, so they come from the defaults.
const char* const PLAIN_VALUES = R"({
  "backend": "digitalocean",
  "local": {"upload_dir": "~/www", "base_url": "https://h/d"},
  "sftp": {"host": "h.example", "port": 2200, "username": "me", "password": "pw",
           "key_file": "~/.ssh/k", "remote_path": "/srv", "base_url": "https://h"},
  "s3": {"bucket": "bk", "region": "eu-west-1", "access_key": "AK", "secret_key": "SK",
         "endpoint_url": "http://e", "prefix": "p/", "base_url": "https://c"},
  "digitalocean": {"space_name": "sp", "region": "sgp1", "access_key": "DA",
                   "secret_key": "DS", "prefix": "pre/", "custom_base_url": "https://s",
                   "cdn_enabled": false, "acl": "private", "link_expiry_days": 3},
  "dropbox": {"enabled": false, "folder_path": "/b", "subfolder": "sub"},
  "general": {"copy_to_clipboard": false, "open_in_browser": true, "notification": false,
              "filename_mode": "timestamp", "screenshot_format": "jpg",
              "screenshot_delay": -4, "start_minimized": true, "show_drop_target": true,
              "edit_after_capture": true}
})";

// Runs one table against two settings files: for each widget it holds the text that shown() must
// give for the odd file and for the plain one. Some rules need both, as "copy: unless false" shows
// a text value ticked and a real false unticked.
TEST_F(PreferencesTest, DisplayRules) {
    struct Case {
        const char* what;
        // A function instead of a reference, because the table outlives each dialog: every file
        // opens a new one, and the widget has to be looked up in that one.
        Gtk::Widget& (*widget)(PreferencesDialog&);
        const char* odd;
        const char* plain;
    };
// The lambda captures nothing, so it converts to the plain function pointer in Case, and its
// declared return type turns the specific widget type into Gtk::Widget&. Undefined again after the
// table to keep the short name local.
#define W(member)                                                                                  \
    [](PreferencesDialog& d) -> Gtk::Widget& {                                                     \
        return A::member(d);                                                                       \
    }
    // Some values worth tracing: "Local" differs from the row id "local" in case, so no row is
    // active. A delay of 45 is cut to 30 and one of -4 is raised to 0. An unknown filename mode
    // falls back to the first row, while an unknown ACL selects nothing.
    const std::vector<Case> cases = {
        {"backend: row or local; unmatched shows none", W(backend_combo), "<none>", "digitalocean"},
        {"filename mode: row or original", W(filename_combo), "original", "timestamp"},
        {"format: wrong type falls back", W(screenshot_fmt_combo), "png", "jpg"},
        {"delay clamped into 0..30", W(delay_spin), "30", "0"},
        {"copy: unless false", W(copy_check), "on", "off"},
        {"open: only when true", W(open_check), "off", "on"},
        {"notify: null ticks", W(notify_check), "on", "off"},
        {"minimized: non-zero number is true", W(minimized_check), "on", "on"},
        {"drop target: unless false", W(drop_target_check), "off", "on"},
        {"edit: only when true", W(edit_check), "off", "on"},
        {"upload dir: wrong type as text", W(local_dir_entry), "3", "~/www"},
        {"local base url: null is empty", W(local_url_entry), "", "https://h/d"},
        {"sftp host: number as text", W(sftp_host_entry), "12345", "h.example"},
        {"sftp port 0 shows empty", W(sftp_port_entry), "", "2200"},
        {"sftp user", W(sftp_user_entry), "", "me"},
        {"sftp password", W(sftp_pass_entry), "p w", "pw"},
        {"sftp key file", W(sftp_key_entry), "", "~/.ssh/k"},
        {"sftp remote path: empty stays empty", W(sftp_path_entry), "", "/srv"},
        {"sftp base url: false is empty", W(sftp_url_entry), "", "https://h"},
        {"s3 bucket", W(s3_bucket_entry), "b", "bk"},
        {"s3 region: null is empty", W(s3_region_entry), "", "eu-west-1"},
        {"s3 access key: zero is empty", W(s3_access_entry), "", "AK"},
        {"s3 secret", W(s3_secret_entry), "s", "SK"},
        {"s3 endpoint", W(s3_endpoint_entry), "", "http://e"},
        {"s3 prefix: no fallback", W(s3_prefix_entry), "", "p/"},
        {"s3 base url: true as text", W(s3_url_entry), "true", "https://c"},
        {"space name: number as text", W(do_space_entry), "7", "sp"},
        {"do region: empty selects nyc3", W(do_region_combo), "nyc3", "sgp1"},
        {"do access", W(do_access_entry), "", "DA"},
        {"do secret", W(do_secret_entry), "", "DS"},
        {"do prefix: text or morvak/", W(do_prefix_entry), "morvak/", "pre/"},
        {"do custom base url", W(do_base_url_entry), "", "https://s"},
        {"cdn: unless false", W(do_cdn_check), "on", "off"},
        {"acl: unmatched shows none", W(do_acl_combo), "<none>", "private"},
        {"dropbox enabled: non-empty text is true", W(dropbox_enabled_check), "on", "off"},
        {"dropbox folder: text or ~/Dropbox", W(dropbox_folder_entry), "~/Dropbox", "/b"},
        {"subfolder: text or Morvak", W(dropbox_subfolder_entry), "Morvak", "sub"},
    };
#undef W
    for (const char* file : {ODD_VALUES, PLAIN_VALUES}) {
        PreferencesDialog& d = open(file);
        for (const auto& c : cases) {
            // Compares the pointers, not the texts; file holds one of the two constants, so its
            // address tells which column of expectations applies.
            EXPECT_EQ(shown(c.widget(d)), file == ODD_VALUES ? c.odd : c.plain)
                << c.what << (file == ODD_VALUES ? " (odd values)" : " (plain values)");
        }
        // The next open() replaces the config and session this dialog was built on, so the dialog
        // has to go before that happens.
        dialog.reset();
    }
}

// Opens the odd file, saves it untouched and checks the outcome. What a widget shows is what gets
// stored, so fallbacks and conversions become permanent: the number 12345 as host is saved as the
// text "12345".
TEST_F(PreferencesTest, SaveWithoutChangesWritesEveryShownKeyAndKeepsTheRest) {
    PreferencesDialog& d = open(ODD_VALUES);
    ASSERT_TRUE(d.save_settings());
    const Json s = saved();
    // The tree in memory and the file must agree to the byte, so the running program and the next
    // start see the same settings.
    EXPECT_EQ(jsonfile::dump(config->data()), read_file(paths.config_file));

    // Each entry is a path of keys and the value expected there. Port 0 is shown as empty and an
    // empty port is saved as 22; a delay of 45 is shown and saved as 30. retry_minutes is not in
    // the odd file, so its 5 is the default passed through the dialog.
    const struct {
        std::vector<std::string> path;
        Json value;
    } expected[] = {
        {{"backend"}, "Local"}, // matched no row: written back unchanged
        {{"general", "filename_mode"}, "original"},
        {{"general", "screenshot_format"}, "png"},
        {{"general", "screenshot_delay"}, 30},
        {{"general", "retry_minutes"}, 5},
        {{"general", "copy_to_clipboard"}, true},
        {{"general", "open_in_browser"}, false},
        {{"general", "notification"}, true},
        {{"general", "start_minimized"}, true},
        {{"general", "show_drop_target"}, false},
        {{"general", "edit_after_capture"}, false},
        {{"local", "upload_dir"}, "3"},
        {{"local", "base_url"}, ""},
        {{"sftp", "host"}, "12345"},
        {{"sftp", "port"}, 22},
        {{"sftp", "username"}, ""},
        {{"sftp", "password"}, "p w"},
        {{"sftp", "key_file"}, ""},
        {{"sftp", "remote_path"}, ""},
        {{"sftp", "base_url"}, ""},
        {{"s3", "bucket"}, "b"},
        {{"s3", "region"}, ""},
        {{"s3", "access_key"}, ""},
        {{"s3", "base_url"}, "true"},
        {{"digitalocean", "space_name"}, "7"},
        {{"digitalocean", "region"}, "nyc3"},
        {{"digitalocean", "prefix"}, "morvak/"},
        {{"digitalocean", "cdn_enabled"}, true},
        {{"digitalocean", "acl"}, "sgp"},
        {{"dropbox", "enabled"}, true},
        {{"dropbox", "folder_path"}, "~/Dropbox"},
        {{"dropbox", "subfolder"}, "Morvak"},
        // Keys the dialog does not show survive.
        {{"general", "shorten_url"}, true},
        {{"general", "upload_on_drop"}, false},
        {{"general", "hand_added"}, "kept"},
        {{"extra_section", "x"}, Json::array({1, 2})},
    };
    for (const auto& e : expected) {
        // A pointer that steps one level down for each key of the path, while name grows alongside
        // for the failure message, for example ".sftp.port".
        const Json* v = &s;
        std::string name;
        for (const auto& k : e.path) {
            name += "." + k;
            // Must come before the indexing: a const Json may not be indexed with a key it lacks,
            // so a missing key has to end the test here.
            ASSERT_TRUE(v->contains(k)) << name;
            v = &(*v)[k];
        }
        EXPECT_EQ(*v, e.value) << name;
    }
    // Every section holds every default key, in the defaults' order first.
    const Json defaults = DEFAULTS(paths);
    for (const auto& [section, keys] : defaults.items()) {
        // Top-level values that are not sections, such as backend, have no inner keys to compare.
        if (!keys.is_object()) {
            continue;
        }
        std::vector<std::string> want, have;
        for (const auto& [k, v] : keys.items()) {
            want.push_back(k);
        }
        for (const auto& [k, v] : s[section].items()) {
            have.push_back(k);
        }
        // Cuts off what follows the default keys, such as hand_added in general. The std::min
        // matters: growing a short list would pad it with empty strings, whereas left short it
        // simply fails the comparison as it should.
        have.resize(std::min(have.size(), want.size()));
        EXPECT_EQ(have, want) << section;
    }
}

// A file with a single setting is filled up from the defaults when loaded, and a save writes the
// merged tree back, not just the setting the user had.
TEST_F(PreferencesTest, SaveRewritesAPartialFileWithTheFullTree) {
    PreferencesDialog& d = open(R"({"general": {"notification": false}})");
    ASSERT_TRUE(d.save_settings());
    const Json s = saved();
    EXPECT_EQ(s["general"]["notification"], false);
    EXPECT_EQ(s["sftp"]["port"], 22);
    // Here the folder comes from the defaults as an absolute path in the test's home. The odd
    // file, with an empty folder_path, ends up with the literal "~/Dropbox" instead, because that
    // is the dialog's own fallback for an empty text.
    EXPECT_EQ(s["dropbox"]["folder_path"], (home.path() / "Dropbox").string());
    EXPECT_EQ(s["general"]["filename_mode"], "uuid");
    // Compares the number of top-level entries, so a section that was dropped or added by the save
    // would show.
    EXPECT_EQ(s.size(), DEFAULTS(paths).size());
}

// Edits one widget of several kinds, checks that neither the file nor the Config has moved, then
// saves and checks both again.
TEST_F(PreferencesTest, EditsReachTheStoreOnlyOnSave) {
    PreferencesDialog& d = open(PLAIN_VALUES);
    const std::string before = read_file(paths.config_file);
    // The stored port is 2200, so finding 22 after the save proves that an empty entry means the
    // default port and not "keep the old value".
    A::sftp_port_entry(d).set_text("");
    A::backend_combo(d).set_active_id("sftp");
    A::delay_spin(d).set_value(7);
    A::retry_spin(d).set_value(12);
    A::do_region_combo(d).set_active_id("fra1");
    A::dropbox_enabled_check(d).set_active(true);
    A::s3_prefix_entry(d).set_text("  spaced ");
    // Taken after the edits and before the save: a widget that wrote through at once would be
    // caught here.
    EXPECT_EQ(read_file(paths.config_file), before);
    EXPECT_EQ(config->get({"backend"}), Json("digitalocean"));

    ASSERT_TRUE(d.save_settings());
    EXPECT_EQ(config->get({"sftp", "port"}), Json(22));
    const Json s = saved();
    EXPECT_EQ(s["backend"], "sftp");
    EXPECT_EQ(s["sftp"]["port"], 22);
    EXPECT_EQ(s["general"]["screenshot_delay"], 7);
    EXPECT_EQ(s["general"]["retry_minutes"], 12);
    EXPECT_EQ(s["digitalocean"]["region"], "fra1");
    // This key has no widget, so the save must write its fields into the existing section instead
    // of replacing the section with what the tab shows.
    EXPECT_EQ(s["digitalocean"]["link_expiry_days"], 3);
    EXPECT_EQ(s["dropbox"]["enabled"], true);
    EXPECT_EQ(s["s3"]["prefix"], "  spaced ") << "texts are stored as typed";
}

// Save and Test Connection share the same port check, so each bad text is tried through both and
// must raise the same error twice.
TEST_F(PreferencesTest, PortThatIsNotAWholeNumberStopsSaveAndTest) {
    PreferencesDialog& d = open(PLAIN_VALUES);
    const std::string before = read_file(paths.config_file);
    // The texts cover trailing letters, a sign, a fraction, a hex prefix and a number of digits
    // only that does not fit a 32-bit int.
    for (const char* bad : {"22a", "-1", "2.5", "0x16", "99999999999"}) {
        A::sftp_port_entry(d).set_text(bad);
        // Made anew for each text, so the counts of 1 and 2 below start from zero.
        DialogWatch ok(GTK_RESPONSE_OK);
        EXPECT_FALSE(d.save_settings()) << bad;
        // Waits for the message to be answered and also to be gone from the dialog, so the button
        // click that follows starts without an open message.
        test::pump_until([&] { return ok.seen.size() == 1 && !A::message(d); });
        A::sftp_test_button(d).clicked();
        test::pump_until([&] { return ok.seen.size() == 2 && !A::message(d); });
        ASSERT_EQ(ok.seen.size(), 2u) << bad;
        // Entry 0 comes from the save and entry 1 from the test button; the checks make no
        // difference between them.
        for (const auto& seen : ok.seen) {
            EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
            EXPECT_EQ(seen.text, PreferencesDialog::PORT_ERROR);
            EXPECT_EQ(seen.transient_for, GTK_WINDOW(d.gobj()));
            EXPECT_TRUE(seen.modal);
            EXPECT_EQ(seen.responses, std::vector<int>{GTK_RESPONSE_OK});
        }
        // An unset result shows that the refusal came before a connection test was started.
        EXPECT_FALSE(A::last_test_result(d)) << "nothing was tested";
    }
    EXPECT_EQ(read_file(paths.config_file), before);
    EXPECT_EQ(config->get({"sftp", "port"}), Json(2200));

    // Accepted texts: an empty one gives 22 and spaces around the digits are ignored. A typed 0 is
    // read as 0, although a 0 found in the file is shown as an empty entry and would then be saved
    // as 22.
    for (const auto& [text, port] : std::vector<std::pair<const char*, int>>{
             {"", 22}, {"2222", 2222}, {" 2022 ", 2022}, {"0", 0}}) {
        A::sftp_port_entry(d).set_text(text);
        EXPECT_EQ(A::read_sftp_fields(d)["port"], port) << text;
    }
}

// Checks the functions that turn each tab into a Json section. Their result reflects the widgets
// at the time of the call, so unsaved edits are included.
TEST_F(PreferencesTest, TabReadersTakeTextsAsTyped) {
    PreferencesDialog& d = open(PLAIN_VALUES);
    // The spaces around the key file must survive, unlike those around a port, which is parsed as
    // a number.
    A::sftp_key_entry(d).set_text(" ~/.ssh/id ");
    const Json sftp = A::read_sftp_fields(d);
    // Comparing the dumped text is stricter than comparing Json values: 2200 and 2200.0 are equal
    // as values but differ as text.
    EXPECT_EQ(sftp.dump(), Json({{"host", "h.example"},
                                 {"port", 2200},
                                 {"username", "me"},
                                 {"password", "pw"},
                                 {"key_file", " ~/.ssh/id "},
                                 {"remote_path", "/srv"},
                                 {"base_url", "https://h"}})
                               .dump());
    // check_public_link is not in the plain file, so the true here is the default that reached the
    // check box.
    EXPECT_EQ(A::read_s3_fields(d).dump(), Json({{"bucket", "bk"},
                                                 {"region", "eu-west-1"},
                                                 {"access_key", "AK"},
                                                 {"secret_key", "SK"},
                                                 {"endpoint_url", "http://e"},
                                                 {"prefix", "p/"},
                                                 {"base_url", "https://c"},
                                                 {"check_public_link", true}})
                                               .dump());
    // link_expiry_days is in the loaded file but not in this result, because a reader returns just
    // what its tab shows.
    EXPECT_EQ(A::read_digitalocean_fields(d).dump(), Json({{"space_name", "sp"},
                                                           {"region", "sgp1"},
                                                           {"access_key", "DA"},
                                                           {"secret_key", "DS"},
                                                           {"prefix", "pre/"},
                                                           {"custom_base_url", "https://s"},
                                                           {"cdn_enabled", false},
                                                           {"acl", "private"}})
                                                         .dump());
    // The Spaces tab as the S3 backend sees it: the regional endpoint, CDN and ACL left out.
    EXPECT_EQ(A::spaces_as_s3_section(d).dump(),
              Json({{"bucket", "sp"},
                    {"region", "sgp1"},
                    {"access_key", "DA"},
                    {"secret_key", "DS"},
                    {"endpoint_url", "https://sgp1.digitaloceanspaces.com"},
                    {"prefix", "pre/"},
                    {"base_url", "https://s"}})
                  .dump());
    // Changing the region must change the endpoint at the next call, from sgp1 to blr1, which
    // shows that it is derived from the combo and not remembered from loading.
    A::do_region_combo(d).set_active_id("blr1");
    EXPECT_EQ(A::spaces_as_s3_section(d)["endpoint_url"], "https://blr1.digitaloceanspaces.com");
}

// Runs both Browse buttons through a cancelled and an accepted choice: cancelling must leave the
// entry as it was, accepting must put the chosen folder into it.
TEST_F(PreferencesTest, FolderChoosers) {
    // The chooser stores its own view settings on close; kept in memory, they start no dconf
    // service on the test's bus, and local file access starts no GVfs daemons.
    test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
    test::ScopedEnv vfs("GIO_USE_VFS", "local");
    test::TempDir chosen;
    // Resolves symbolic links and gives an absolute path, so the folder has one spelling for the
    // string comparisons below.
    const std::string folder = std::filesystem::canonical(chosen.path()).string();
    PreferencesDialog& d = open(R"({"local": {"upload_dir": "~/Morvak"}})");
    const struct {
        Gtk::Button& browse;
        Gtk::Entry& entry;
        const char* title;
    } choosers[] = {
        {A::local_browse_button(d), A::local_dir_entry(d), "Choose Upload Directory"},
        {A::dropbox_browse_button(d), A::dropbox_folder_entry(d), "Choose Dropbox Folder"},
    };
    for (const auto& c : choosers) {
        const std::string before = c.entry.get_text();
        {
            // Lives in its own block so that it is gone before the second watch is made; otherwise
            // it could answer the second chooser with Cancel.
            DialogWatch cancel(GTK_RESPONSE_CANCEL);
            c.browse.clicked();
            // Also waits until the dialog has let go of its chooser, so that the next click opens
            // a new one.
            test::pump_until([&] { return !cancel.seen.empty() && !A::chooser(d); });
            ASSERT_EQ(cancel.seen.size(), 1u) << c.title;
            const SeenDialog& seen = cancel.seen[0];
            EXPECT_TRUE(seen.is_chooser);
            EXPECT_EQ(seen.title, c.title);
            EXPECT_EQ(seen.chooser_action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
            EXPECT_EQ(seen.transient_for, GTK_WINDOW(d.gobj()));
            EXPECT_EQ(seen.responses, (std::vector<int>{GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}));
            EXPECT_EQ(seen.labels, (std::vector<std::string>{"Select", "Cancel"}));
        }
        EXPECT_EQ(c.entry.get_text(), before);
        {
            // The chooser loads folders in the background: select the folder, then answer
            // once the chooser reports it as chosen.
            sigc::connection poll;
            // This watch gets a function instead of a fixed response. The function selects the
            // folder and starts a timer, and the timer gives the answer later.
            DialogWatch select([&](GtkDialog* chooser, const SeenDialog&) {
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), folder.c_str());
                // After ten seconds OK is sent regardless, so a chooser that never reports the
                // folder leads to a failed comparison instead of a test that hangs.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                poll = Glib::signal_timeout().connect(
                    [chooser, &folder, deadline] {
                        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                        // The name is null as long as nothing is selected, so it is tested before
                        // the comparison, which may not read a null string.
                        const bool ready = name && folder == name;
                        g_free(name);
                        if (ready || std::chrono::steady_clock::now() > deadline) {
                            gtk_dialog_response(chooser, GTK_RESPONSE_OK);
                            // Returning false ends the timer, so the response is sent once and the
                            // chooser is not touched again; true asks for another round in 20 ms.
                            return false;
                        }
                        return true;
                    },
                    20);
                // GTK_RESPONSE_NONE leaves the chooser open for now; answering at once would close
                // it before the folder had been loaded and selected.
                return static_cast<int>(GTK_RESPONSE_NONE);
            });
            c.browse.clicked();
            test::pump_until([&] { return !select.seen.empty() && !A::chooser(d); });
            // The timer holds a bare pointer to the chooser. Disconnecting it here keeps it from
            // firing on a chooser that closed, or was given up on, before the timer ended itself.
            poll.disconnect();
            ASSERT_EQ(select.seen.size(), 1u);
        }
        EXPECT_EQ(c.entry.get_text(), folder) << c.title;
    }
}

// --- The dialog answering itself ------------------------------------------------------------

Gtk::Button& response_button(PreferencesDialog& d, int response) {
    // Clicking the real button takes the same path as a user, through the dialog's response
    // handling, where calling save_settings() would skip the callback and the hiding. The button
    // must exist, as the cast is not checked.
    return *dynamic_cast<Gtk::Button*>(d.get_widget_for_response(response));
}

TEST_F(PreferencesTest, SaveStoresTellsTheOwnerOnceAndHides) {
    load(PLAIN_VALUES);
    int told = 0;
    bool shown_when_told = false;
    // The callback reads the dialog through the fixture member, which is filled once emplace() has
    // returned. That holds because it runs on a save and not during construction.
    dialog.emplace(*parent_, *config, *session, [&] {
        ++told;
        shown_when_told = dialog->get_visible();
    });
    PreferencesDialog& d = *dialog;
    // Without this the dialog would be hidden from the start and the visibility checks would say
    // nothing.
    d.show();
    A::sftp_port_entry(d).set_text("2022");
    response_button(d, Gtk::RESPONSE_OK).clicked();
    // Checked right after the click with no main loop in between, so storing, telling the owner
    // and hiding all have to happen within the click.
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(shown_when_told) << "the owner hears of the save before the dialog hides";
    EXPECT_FALSE(d.get_visible());
    EXPECT_EQ(saved()["sftp"]["port"], 2022);
    EXPECT_EQ(config->get({"sftp", "port"}), Json(2022));
    // Gives a second, delayed call of the callback the time to arrive before the count is checked
    // again.
    test::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(told, 1);
}

// Each case spoils something, tries to save, then puts it right and saves again from the same
// dialog. One failure is found before anything is written, the other while writing.
TEST_F(PreferencesTest, RefusedSaveStaysOpenWithTheEditsUntilFixed) {
    const auto config_file = paths.config_file;
    const struct {
        const char* what;
        // std::function is needed here because the lambdas of the second case capture the file
        // path, which a plain function pointer cannot do.
        std::function<void(PreferencesDialog&)> spoil, fix;
        std::string message_start;
    } cases[] = {
        {"bad port", [](PreferencesDialog& d) { A::sftp_port_entry(d).set_text("22a"); },
         [](PreferencesDialog& d) { A::sftp_port_entry(d).set_text("2222"); },
         PreferencesDialog::PORT_ERROR},
        {"unwritable file",
         [&](PreferencesDialog&) {
             // A folder where the file should be: the rename over it fails.
             std::filesystem::remove(config_file);
             std::filesystem::create_directory(config_file);
             // With a file inside, the folder is not empty, so it cannot be cleared away by a
             // plain remove either; undoing the case needs remove_all().
             write_file(config_file / "keep", "");
         },
         [&](PreferencesDialog&) { std::filesystem::remove_all(config_file); },
         "Preferences could not be saved: "},
    };
    for (const auto& c : cases) {
        load(PLAIN_VALUES);
        int told = 0;
        // The count lives inside the loop, so each case starts at 0 and must reach exactly 1 after
        // its second save.
        dialog.emplace(*parent_, *config, *session, [&] { ++told; });
        PreferencesDialog& d = *dialog;
        d.show();
        // An edit that has nothing to do with the failure. It must still be in the entry after the
        // refusal and reach the file with the second save.
        A::sftp_host_entry(d).set_text("edited.example");
        c.spoil(d);
        {
            DialogWatch ok(GTK_RESPONSE_OK);
            response_button(d, Gtk::RESPONSE_OK).clicked();
            ASSERT_TRUE(test::pump_until([&] { return !ok.seen.empty() && !A::message(d); }))
                << c.what;
            ASSERT_EQ(ok.seen.size(), 1u) << c.what;
            EXPECT_EQ(ok.seen[0].type, GTK_MESSAGE_ERROR) << c.what;
            // The start of the text is enough: the port error is compared in full length, while a
            // failed write adds its own reason after the fixed words.
            EXPECT_EQ(ok.seen[0].text.rfind(c.message_start, 0), 0u) << ok.seen[0].text;
            EXPECT_EQ(ok.seen[0].transient_for, GTK_WINDOW(d.gobj())) << c.what;
            EXPECT_TRUE(ok.seen[0].modal) << c.what;
        }
        EXPECT_TRUE(d.get_visible()) << c.what;
        // The owner must not be told of a save that did not happen, or it would act on settings
        // that were never stored.
        EXPECT_EQ(told, 0) << c.what;
        EXPECT_EQ(A::sftp_host_entry(d).get_text(), "edited.example") << c.what;

        c.fix(d);
        response_button(d, Gtk::RESPONSE_OK).clicked();
        EXPECT_EQ(told, 1) << c.what;
        EXPECT_FALSE(d.get_visible()) << c.what;
        EXPECT_EQ(saved()["sftp"]["host"], "edited.example") << c.what;
        dialog.reset();
    }
    // load() wrote the plain file anew for the second case, so the 2222 saved by the first case is
    // gone and the loaded 2200 shows again.
    EXPECT_EQ(saved()["sftp"]["port"], 2200) << "the second case kept the file's port";
}

// Leaves by the Cancel button and by closing the window. Both must discard the edits, leave the
// owner untold and keep the file and the Config as they were.
TEST_F(PreferencesTest, CancelAndClosingHideWithoutSaving) {
    const struct {
        const char* what;
        void (*answer)(PreferencesDialog&);
    } ways[] = {
        {"Cancel",
         [](PreferencesDialog& d) {
             response_button(d, Gtk::RESPONSE_CANCEL).clicked();
         }},
        {"window closed",
         [](PreferencesDialog& d) {
             // Acts like the close button of the window frame: GTK delivers the request from the
             // main loop later, and only to a window that has been shown.
             gtk_window_close(GTK_WINDOW(d.gobj()));
         }},
    };
    for (const auto& w : ways) {
        load(PLAIN_VALUES);
        const std::string before = read_file(paths.config_file);
        int told = 0;
        dialog.emplace(*parent_, *config, *session, [&] { ++told; });
        PreferencesDialog& d = *dialog;
        d.show();
        A::backend_combo(d).set_active_id("sftp");
        A::sftp_port_entry(d).set_text("2022");
        w.answer(d);
        // Pumps because of the window close, which has not taken effect when the call returns. For
        // Cancel the condition may already hold.
        EXPECT_TRUE(test::pump_until([&] { return !d.get_visible(); })) << w.what;
        EXPECT_EQ(told, 0) << w.what;
        EXPECT_EQ(read_file(paths.config_file), before) << w.what;
        EXPECT_EQ(config->get({"backend"}), Json("digitalocean")) << w.what;
        dialog.reset();
    }
}

// Takes each kind of child dialog through both ends of its parent, a cancel and a destruction, and
// expects the child to disappear along with it.
TEST_F(PreferencesTest, ChildDialogsGoWithTheirDialog) {
    test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
    test::ScopedEnv vfs("GIO_USE_VFS", "local");
    // The opener is the button to click and child looks up what it opened. Both are functions
    // because each round has a dialog of its own.
    const struct {
        const char* what;
        Gtk::Button& (*opener)(PreferencesDialog&);
        Gtk::Dialog* (*child)(PreferencesDialog&);
    } children[] = {
        {"folder chooser", A::local_browse_button,
         [](PreferencesDialog& d) -> Gtk::Dialog* {
             return A::chooser(d);
         }},
        {"message", A::sftp_test_button,
         [](PreferencesDialog& d) -> Gtk::Dialog* {
             return A::message(d);
         }},
    };
    for (const auto& c : children) {
        for (bool destroy : {false, true}) {
            const std::string what =
                std::string(c.what) + (destroy ? ", destroyed" : ", cancelled");
            // The port "x" makes the SFTP test button raise the port error at once, which gives a
            // message box without a server or a connection.
            PreferencesDialog& d = open(R"({"sftp": {"port": "x"}})");
            d.show();
            // No DialogWatch exists in this test, so nothing answers the child and it is still
            // open when its parent goes.
            c.opener(d).clicked();
            Gtk::Dialog* child = c.child(d);
            ASSERT_NE(child, nullptr) << what;
            EXPECT_TRUE(child->get_visible()) << what;
            // Keeps the bare GTK pointer for the final check, as the C++ child object may no
            // longer be used once the dialog is destroyed.
            GtkWindow* child_window = GTK_WINDOW(child->gobj());
            if (destroy) {
                dialog.reset();
            } else {
                d.response(Gtk::RESPONSE_CANCEL);
                EXPECT_FALSE(d.get_visible()) << what;
                EXPECT_EQ(c.child(d), nullptr) << what;
                // The child object is still read here although the dialog has already let it go.
                // It must therefore be deleted later, from the main loop, and not within the
                // response.
                EXPECT_FALSE(child->get_visible()) << what;
            }
            // A hidden window would still count as existing, so this is what tells a child that is
            // really gone from one that was merely put out of sight.
            EXPECT_TRUE(test::pump_until([&] { return !test::toplevel_exists(child_window); }))
                << what;
            // Needed after a cancel, where the dialog is hidden but alive and the next open()
            // would replace its config. After a destruction it does nothing.
            dialog.reset();
        }
    }
}

// --- Connection tests through the real backends -------------------------------------------

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set, so the tests that need it are skipped
    // instead of running with an empty host or key.
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

// Makes the backend with empty settings and compares its name, which tells whether the real one
// stands behind the id. Tests that need a backend use this to skip themselves.
bool backend_is(const std::string& id, const std::string& name) {
    return make_backend(id, Json::object())->get_name() == name;
}

// Clicks one test button and returns the dialog that reported it.
SeenDialog run_test(PreferencesDialog& d, Gtk::Button& button) {
    // Made before the click, so that a result reported at once is caught too.
    DialogWatch ok(GTK_RESPONSE_OK);
    button.clicked();
    test::pump_until([&] { return !ok.seen.empty() && !A::message(d); });
    // An EXPECT because ASSERT returns without a value and cannot be used here. The next line
    // therefore still has to cope with an empty list, and gives the caller a blank SeenDialog to
    // fail on.
    EXPECT_EQ(ok.seen.size(), 1u);
    return ok.seen.empty() ? SeenDialog{} : ok.seen[0];
}

// With the default settings the host and the bucket are empty, and the backends must say so
// themselves. The S3 and Spaces buttons must give the same text, as the Spaces tab is tested as an
// S3 section.
TEST_F(PreferencesTest, EmptyHostAndBucketAreReportedWithoutAConnection) {
    PreferencesDialog& d = open("{}");
    const std::string before = read_file(paths.config_file);
    if (backend_is("sftp", "SFTP")) {
        SeenDialog s = run_test(d, A::sftp_test_button(d));
        EXPECT_EQ(s.type, GTK_MESSAGE_ERROR);
        EXPECT_EQ(s.text, "No host configured");
    } else {
        // Prints instead of skipping, since a skip would end the test before the S3 part below had
        // its turn.
        std::cout << "SFTP backend not built yet; its empty-host case is not checked\n";
    }
    if (!backend_is("s3", "Amazon S3")) {
        GTEST_SKIP() << "S3 backend not built yet";
    }
    for (Gtk::Button* button : {&A::s3_test_button(d), &A::do_test_button(d)}) {
        SeenDialog s = run_test(d, *button);
        EXPECT_EQ(s.type, GTK_MESSAGE_ERROR);
        EXPECT_EQ(s.text, "No bucket configured");
        EXPECT_TRUE(s.modal);
        EXPECT_EQ(s.transient_for, GTK_WINDOW(d.gobj()));
    }
    EXPECT_EQ(read_file(paths.config_file), before) << "a test stores nothing";
}

// A server that never answers holds the test, not the dialog: it goes on answering with a
// spinner turning, one test at a time, and the result comes once the server gives up.
TEST_F(PreferencesTest, ConnectionTestRunsInTheBackgroundWithASpinner) {
    // Declared before the watch and the click, because its port has to be known when the form is
    // filled in.
    test::SilentServer server;
    PreferencesDialog& d = open("{}");
    d.show();
    A::sftp_host_entry(d).set_text("127.0.0.1");
    A::sftp_port_entry(d).set_text(std::to_string(server.port()));
    A::sftp_user_entry(d).set_text("nobody");
    DialogWatch ok(GTK_RESPONSE_OK);
    A::sftp_test_button(d).clicked();
    // Makes sure that the connection is really under way; without it the checks below could pass
    // before the test had got anywhere.
    ASSERT_TRUE(server.wait_for_caller(std::chrono::seconds(10)));
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ok.seen.empty()) << "no result while the server is silent";
    Gtk::Spinner& spinner = A::sftp_test_spinner(d);
    // Visible and active are separate states of a spinner: it could be shown without turning, so
    // both are checked.
    EXPECT_TRUE(spinner.get_visible());
    EXPECT_TRUE(spinner.property_active().get_value());
    for (Gtk::Button* b : {&A::sftp_test_button(d), &A::s3_test_button(d), &A::do_test_button(d)}) {
        EXPECT_FALSE(b->get_sensitive()) << "one test at a time";
    }
    // The dialog itself still answers.
    A::notebook(d).set_current_page(1);
    test::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(A::notebook(d).get_current_page(), 1);

    // Closing the connection is what makes the backend give up, so the failure comes now and not
    // after some timeout of its own.
    server.close();
    // Waits just for the message to appear, so the checks below also require that the spinner is
    // hidden and the button enabled by the time the result is on screen.
    ASSERT_TRUE(test::pump_until([&] { return !ok.seen.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(ok.seen[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(ok.seen[0].text.rfind("Connection failed: ", 0), 0u) << ok.seen[0].text;
    EXPECT_FALSE(spinner.get_visible());
    EXPECT_TRUE(A::sftp_test_button(d).get_sensitive());
    // Must hold before the next line looks into the result; its first member says whether the
    // connection succeeded.
    ASSERT_TRUE(A::last_test_result(d));
    EXPECT_FALSE(A::last_test_result(d)->first);
}

// A test whose dialog was answered before the result came shows nothing and touches nothing.
TEST_F(PreferencesTest, ConnectionTestThatOutlivesItsDialogReportsToNoOne) {
    test::SilentServer server;
    PreferencesDialog& d = open("{}");
    d.show();
    A::sftp_host_entry(d).set_text("127.0.0.1");
    A::sftp_port_entry(d).set_text(std::to_string(server.port()));
    A::sftp_user_entry(d).set_text("nobody");
    DialogWatch ok(GTK_RESPONSE_OK);
    A::sftp_test_button(d).clicked();
    ASSERT_TRUE(server.wait_for_caller(std::chrono::seconds(10)));
    // Destroys the dialog while its test is still waiting for the server. From here on d refers to
    // nothing and must not be used.
    dialog.reset();
    server.close();
    // The test has to end on its own in the background. Waiting for it here also keeps it from
    // running on into the next test.
    ASSERT_TRUE(main_loop::wait_for_background_work(std::chrono::seconds(60)));
    // A result handed to the main loop is delivered only when the loop runs, so it is pumped
    // before concluding that nothing was shown.
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ok.seen.empty());
}

// Needs an SSH server described by the environment and runs the real backend against it, with two
// logins that must work and two cases that must fail.
TEST_F(PreferencesTest, SftpTestAgainstTheLocalSshd) {
    auto host = env("MORVAK_SSHD_HOST"), port = env("MORVAK_SSHD_PORT"),
         user = env("MORVAK_SSHD_USER"), password = env("MORVAK_SSHD_PASSWORD"),
         key = env("MORVAK_SSHD_ED25519_KEY");
    if (!host || !port || !user || !password || !key) {
        GTEST_SKIP() << "no test sshd (MORVAK_SSHD_* not set)";
    }
    if (!backend_is("sftp", "SFTP")) {
        GTEST_SKIP() << "SFTP backend not built yet";
    }
    // Looks the user up on this machine to get a home folder that surely exists there, which ties
    // the test to a local server.
    const passwd* pw = ::getpwnam(user->c_str());
    ASSERT_NE(pw, nullptr);
    PreferencesDialog& d = open("{}");
    const std::string before = read_file(paths.config_file);
    A::sftp_host_entry(d).set_text(*host);
    A::sftp_port_entry(d).set_text(*port);
    A::sftp_user_entry(d).set_text(*user);
    A::sftp_path_entry(d).set_text(pw->pw_dir);

    // In each case one of password and key file is empty, so the login can succeed only by the
    // other. The last case logs in with the right password and must still fail, because the remote
    // path is checked as well.
    const struct {
        const char* what;
        std::string password, key_file, remote_path;
        bool ok;
    } cases[] = {
        {"password", *password, "", pw->pw_dir, true},
        {"key file", "", *key, pw->pw_dir, true},
        {"wrong password", *password + "x", "", pw->pw_dir, false},
        {"missing remote path", *password, "", "/no/such/folder/here", false},
    };
    for (const auto& c : cases) {
        // The three fields are set in every round, also to empty, so that no password or key of an
        // earlier case helps a later one.
        A::sftp_pass_entry(d).set_text(c.password);
        A::sftp_key_entry(d).set_text(c.key_file);
        A::sftp_path_entry(d).set_text(c.remote_path);
        SeenDialog s = run_test(d, A::sftp_test_button(d));
        if (c.ok) {
            EXPECT_EQ(s.type, GTK_MESSAGE_INFO) << c.what << ": " << s.text;
            EXPECT_EQ(s.text, "Connected to " + *host + ":" + *port) << c.what;
        } else {
            EXPECT_EQ(s.type, GTK_MESSAGE_ERROR) << c.what;
            EXPECT_EQ(s.text.rfind("Connection failed: ", 0), 0u) << c.what << ": " << s.text;
        }
    }
    EXPECT_EQ(read_file(paths.config_file), before) << "a test stores nothing";
}

TEST_F(PreferencesTest, S3TestAgainstTheLocalStore) {
    auto endpoint = env("S3RVER_ENDPOINT"), access = env("S3RVER_ACCESS_KEY"),
         secret = env("S3RVER_SECRET_KEY"), bucket = env("S3RVER_BUCKET"),
         region = env("S3RVER_REGION");
    // The region is not required here, as it falls back to us-east-1 below; without one of the
    // other four there is nothing to test against.
    if (!endpoint || !access || !secret || !bucket) {
        GTEST_SKIP() << "no test S3 server (S3RVER_* not set)";
    }
    if (!backend_is("s3", "Amazon S3")) {
        GTEST_SKIP() << "S3 backend not built yet";
    }
    PreferencesDialog& d = open("{}");
    const std::string before = read_file(paths.config_file);
    A::s3_endpoint_entry(d).set_text(*endpoint);
    A::s3_region_entry(d).set_text(region.value_or("us-east-1"));
    A::s3_access_entry(d).set_text(*access);

    // The two failing cases change one value each, the bucket name or the secret, so each failure
    // has a single cause.
    const struct {
        const char* what;
        std::string bucket, secret;
        bool ok;
    } cases[] = {
        {"existing bucket", *bucket, *secret, true},
        {"missing bucket", *bucket + "-missing", *secret, false},
        {"wrong secret", *bucket, *secret + "x", false},
    };
    for (const auto& c : cases) {
        A::s3_bucket_entry(d).set_text(c.bucket);
        A::s3_secret_entry(d).set_text(c.secret);
        SeenDialog s = run_test(d, A::s3_test_button(d));
        if (c.ok) {
            EXPECT_EQ(s.type, GTK_MESSAGE_INFO) << c.what << ": " << s.text;
            // The bucket comes from the case and not from the environment, so the message must
            // name what stood in the entry.
            EXPECT_EQ(s.text, "Connected to bucket: " + c.bucket);
        } else {
            EXPECT_EQ(s.type, GTK_MESSAGE_ERROR) << c.what;
            EXPECT_EQ(s.text.rfind("S3 connection failed: ", 0), 0u) << c.what << ": " << s.text;
        }
    }
    // Cancelling afterwards stores nothing: the dialog never wrote the store.
    EXPECT_EQ(read_file(paths.config_file), before);
    // The entry still holds a bucket name from the last case, but the Config in memory must keep
    // the empty default, since only a save may change it.
    EXPECT_EQ(get_string(config->data(), {"s3", "bucket"}), "");
}

} // namespace
} // namespace morvak
