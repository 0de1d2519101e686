#include "ui/history.h"

#include "gui/dialog_access.h"
#include "gui/dialog_watch.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace morvak {
namespace {

using A = test::HistoryDialogAccess;
using test::DialogWatch;
using test::read_file;
using test::write_file;

const char* const THREE_ENTRIES = R"([
  {"filename": "newest.png", "url": "https://x.example/s/aaaa.png", "backend": "digitalocean",
   "timestamp": "2026-03-02 10:00:00", "size": 1536},
  {"filename": "middle.txt", "url": "file:///home/u/Morvak/bbbb.txt", "backend": "local",
   "timestamp": "2026-03-01 09:00:00", "size": 1023},
  {"filename": "oldest.zip", "url": "https://y.example/drops/cccc.zip", "backend": "sftp",
   "timestamp": "2026-02-28 08:00:00", "size": 5368709120}
])";

class HistoryDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        std::filesystem::create_directories(paths.config_dir);
        parent_.emplace();
    }

    UploadHistory& load(const std::string& file_text) {
        write_file(paths.history_file, file_text);
        history.emplace(paths);
        return *history;
    }

    std::vector<std::vector<std::string>> rows(HistoryDialog& d) {
        std::vector<std::vector<std::string>> out;
        const auto& columns = A::columns(d);
        for (const auto& row : A::store(d)->children()) {
            out.push_back({Glib::ustring(row[columns.filename]).raw(),
                           Glib::ustring(row[columns.url]).raw(),
                           Glib::ustring(row[columns.backend]).raw(),
                           Glib::ustring(row[columns.timestamp]).raw(),
                           Glib::ustring(row[columns.size]).raw()});
        }
        return out;
    }

    void select(HistoryDialog& d, int row) {
        A::tree(d).get_selection()->select(Gtk::TreePath(std::to_string(row)));
    }

    Json file_entries() { return Json::parse(read_file(paths.history_file)); }

    // Runs the main loop until the watch has answered the "Clear all" question.
    static void answered(const DialogWatch& watch, HistoryDialog& d) {
        EXPECT_TRUE(test::pump_until([&] { return !watch.seen.empty() && !A::question(d); }));
    }

    test::TempHome home;
    Paths paths = Paths::from_home(home.path());
    std::optional<UploadHistory> history;
    std::optional<Gtk::Window> parent_; // built after gtkmm is ready
    Gtk::Window& parent() { return *parent_; }
};

TEST_F(HistoryDialogTest, FrameToolbarAndColumns) {
    HistoryDialog d(parent(), load("[]"));
    EXPECT_EQ(d.get_title(), "Upload History");
    EXPECT_TRUE(d.get_modal());
    EXPECT_EQ(d.get_transient_for(), &parent());
    int w = 0, h = 0;
    d.get_default_size(w, h);
    EXPECT_EQ(w, 700);
    EXPECT_EQ(h, 450);
    auto* close = d.get_widget_for_response(Gtk::RESPONSE_CLOSE);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(static_cast<Gtk::Button*>(close)->get_label(), "Close");

    auto* content = d.get_content_area();
    EXPECT_EQ(content->get_spacing(), 8);
    EXPECT_EQ(content->get_margin_start(), 8);
    EXPECT_EQ(content->get_margin_end(), 8);
    EXPECT_EQ(content->get_margin_top(), 8);
    EXPECT_EQ(content->get_margin_bottom(), 0);

    // Toolbar: Copy URL and Delete Entry at the start, Clear All at the end.
    auto* toolbar = dynamic_cast<Gtk::Box*>(A::copy_button(d).get_parent());
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->get_spacing(), 4);
    EXPECT_EQ(toolbar, A::delete_button(d).get_parent());
    EXPECT_EQ(toolbar, A::clear_button(d).get_parent());
    auto children = toolbar->get_children();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0], &A::copy_button(d));
    EXPECT_EQ(children[1], &A::delete_button(d));
    gboolean expand = TRUE, fill = TRUE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    gtk_box_query_child_packing(toolbar->gobj(), GTK_WIDGET(A::clear_button(d).gobj()), &expand,
                                &fill, &padding, &pack);
    EXPECT_EQ(pack, GTK_PACK_END);
    gtk_box_query_child_packing(toolbar->gobj(), GTK_WIDGET(A::copy_button(d).gobj()), &expand,
                                &fill, &padding, &pack);
    EXPECT_EQ(pack, GTK_PACK_START);
    gtk_box_query_child_packing(content->gobj(), GTK_WIDGET(toolbar->gobj()), &expand, &fill,
                                &padding, &pack);
    EXPECT_FALSE(expand);
    auto* scroller = A::tree(d).get_parent();
    ASSERT_NE(scroller, nullptr);
    EXPECT_TRUE(scroller->get_hexpand());
    EXPECT_TRUE(scroller->get_vexpand());
    EXPECT_EQ(A::copy_button(d).get_label(), "Copy URL");
    EXPECT_EQ(A::delete_button(d).get_label(), "Delete Entry");
    EXPECT_EQ(A::clear_button(d).get_label(), "Clear All");

    EXPECT_TRUE(A::tree(d).get_headers_visible());
    EXPECT_EQ(A::tree(d).get_selection()->get_mode(), Gtk::SELECTION_SINGLE);
    const struct {
        const char* title;
        int width;
    } expected[] = {{"File", 180}, {"URL", 260}, {"Backend", 70}, {"Time", 130}, {"Size", 60}};
    ASSERT_EQ(A::tree(d).get_n_columns(), 5u);
    for (int i = 0; i < 5; ++i) {
        auto* col = A::tree(d).get_column(i);
        EXPECT_EQ(col->get_title(), expected[i].title);
        EXPECT_EQ(col->get_fixed_width(), expected[i].width) << expected[i].title;
        EXPECT_TRUE(col->get_resizable());
        EXPECT_FALSE(col->get_clickable()) << "columns are not sortable";
        auto cells = col->get_cells();
        ASSERT_EQ(cells.size(), 1u);
        auto* text = dynamic_cast<Gtk::CellRendererText*>(cells[0]);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->property_ellipsize().get_value(), Pango::ELLIPSIZE_END);
    }
}

TEST_F(HistoryDialogTest, RowsShowEveryFieldNewestFirst) {
    HistoryDialog d(parent(), load(R"([
      {"filename": "a.png", "url": "https://l/a.png", "backend": "s3",
       "timestamp": "2026-01-02 03:04:05", "size": 1048575},
      {"filename": "no-backend.txt", "url": "u2", "timestamp": "t2", "size": 0},
      {"filename": "no-size.txt", "url": "u3", "backend": "local", "timestamp": "t3"},
      {"filename": "text-size", "url": "u4", "backend": "local", "timestamp": "t4",
       "size": "huge"},
      {"url": "only-url", "size": 1073741824},
      {"filename": "null-size", "size": null, "backend": null},
      {"filename": "fraction", "size": 2048.0}
    ])"));
    const std::vector<std::vector<std::string>> expected = {
        {"a.png", "https://l/a.png", "s3", "2026-01-02 03:04:05", "1024.0 KB"},
        {"no-backend.txt", "u2", "", "t2", "0 B"},
        {"no-size.txt", "u3", "local", "t3", "0 B"},
        {"text-size", "u4", "local", "t4", "0 B"},
        {"", "only-url", "", "", "1.0 GB"},
        {"null-size", "", "", "", "0 B"},
        {"fraction", "", "", "", "2.0 KB"},
    };
    EXPECT_EQ(rows(d), expected);
}

TEST(HistoryDialogSize, FormatSizeEdges) {
    const struct {
        Json size;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {5ull * 1073741824ull, "5.0 GB"},
        {2ull * 1099511627776ull, "2048.0 GB"},
        {-5, "-5 B"},
        {"12", "0 B"},
        {true, "0 B"},
        {nullptr, "0 B"},
        {Json::array(), "0 B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HistoryDialog::format_size(c.size), c.text) << c.size.dump();
    }
}

TEST_F(HistoryDialogTest, DeleteRemovesTheSelectedEntryFromTheFile) {
    HistoryDialog d(parent(), load(THREE_ENTRIES));
    ASSERT_EQ(rows(d).size(), 3u);
    EXPECT_EQ(rows(d)[2][4], "5.0 GB");

    // Nothing selected: nothing happens, the file is untouched.
    A::delete_button(d).clicked();
    EXPECT_EQ(read_file(paths.history_file), THREE_ENTRIES);

    select(d, 1);
    EXPECT_EQ(A::selected_row(d), 1);
    A::delete_button(d).clicked();
    auto entries = file_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["filename"], "newest.png");
    EXPECT_EQ(entries[1]["filename"], "oldest.zip");
    ASSERT_EQ(rows(d).size(), 2u);
    EXPECT_EQ(rows(d)[1][0], "oldest.zip");
    EXPECT_FALSE(A::selected_row(d));
}

TEST_F(HistoryDialogTest, DeleteAfterAnUploadFinishedMeanwhileRemovesTheShownEntry) {
    UploadHistory& h = load(THREE_ENTRIES);
    HistoryDialog d(parent(), h);
    // An upload completes while the dialog is open: its entry goes to the top of the history.
    h.add(make_history_entry("arrived.png", "https://x/arrived.png", "local", "2026-03-03 00:00:00",
                             10));
    ASSERT_EQ(rows(d)[1][0], "middle.txt");
    select(d, 1);
    A::delete_button(d).clicked();
    auto entries = file_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["filename"], "arrived.png");
    EXPECT_EQ(entries[1]["filename"], "newest.png");
    EXPECT_EQ(entries[2]["filename"], "oldest.zip");
    // The refill shows the history as it now stands.
    ASSERT_EQ(rows(d).size(), 3u);
    EXPECT_EQ(rows(d)[0][0], "arrived.png");

    // Two identical entries: the one the row shows goes, not its twin that arrived later.
    h.add(make_history_entry("twin", "u", "local", "t", 1));
    select(d, 0);
    h.add(make_history_entry("twin", "u", "local", "t", 1));
    h.add(make_history_entry("later", "u", "local", "t", 1));
    A::delete_button(d).clicked();
    entries = file_entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["filename"], "later");
    EXPECT_EQ(entries[1]["filename"], "twin");
    EXPECT_EQ(entries[2]["filename"], "twin");
    EXPECT_EQ(entries[3]["filename"], "newest.png");
}

TEST_F(HistoryDialogTest, ClearAsksFirst) {
    HistoryDialog d(parent(), load(THREE_ENTRIES));
    {
        DialogWatch no(Gtk::RESPONSE_NO);
        A::clear_button(d).clicked();
        answered(no, d);
        ASSERT_EQ(no.seen.size(), 1u);
        const auto& q = no.seen[0];
        EXPECT_TRUE(q.is_message);
        EXPECT_EQ(q.type, GTK_MESSAGE_QUESTION);
        EXPECT_EQ(q.text, "Clear all upload history?");
        EXPECT_EQ(q.secondary_text, "");
        EXPECT_TRUE(q.modal);
        EXPECT_EQ(q.transient_for, GTK_WINDOW(d.gobj()));
        EXPECT_EQ(q.responses, (std::vector<int>{GTK_RESPONSE_YES, GTK_RESPONSE_NO}));
    }
    EXPECT_EQ(rows(d).size(), 3u);
    EXPECT_EQ(read_file(paths.history_file), THREE_ENTRIES);
    EXPECT_EQ(history->get_all().size(), 3u);

    {
        DialogWatch closed(GTK_RESPONSE_DELETE_EVENT);
        A::clear_button(d).clicked();
        answered(closed, d);
        EXPECT_EQ(closed.seen.size(), 1u);
    }
    EXPECT_EQ(rows(d).size(), 3u);

    {
        DialogWatch yes(Gtk::RESPONSE_YES);
        A::clear_button(d).clicked();
        answered(yes, d);
        EXPECT_EQ(yes.seen.size(), 1u);
    }
    EXPECT_TRUE(rows(d).empty());
    EXPECT_EQ(read_file(paths.history_file), "[]");
    EXPECT_TRUE(history->get_all().empty());
}

TEST_F(HistoryDialogTest, AnyAnswerHidesIt) {
    const struct {
        const char* what;
        void (*answer)(HistoryDialog&);
    } ways[] = {
        {"Close",
         [](HistoryDialog& d) {
             dynamic_cast<Gtk::Button*>(d.get_widget_for_response(Gtk::RESPONSE_CLOSE))->clicked();
         }},
        {"window closed",
         [](HistoryDialog& d) {
             gtk_window_close(GTK_WINDOW(d.gobj()));
         }},
    };
    for (const auto& w : ways) {
        HistoryDialog d(parent(), load(THREE_ENTRIES));
        d.show();
        w.answer(d);
        EXPECT_TRUE(test::pump_until([&] { return !d.get_visible(); })) << w.what;
        EXPECT_EQ(read_file(paths.history_file), THREE_ENTRIES) << w.what;
    }
}

TEST_F(HistoryDialogTest, TheQuestionGoesWithItsDialog) {
    for (bool destroy : {false, true}) {
        auto d = std::make_unique<HistoryDialog>(parent(), load(THREE_ENTRIES));
        d->show();
        A::clear_button(*d).clicked();
        Gtk::MessageDialog* question = A::question(*d);
        ASSERT_NE(question, nullptr);
        EXPECT_TRUE(question->get_visible());
        GtkWindow* question_window = GTK_WINDOW(question->gobj());
        if (destroy) {
            d.reset();
        } else {
            d->response(Gtk::RESPONSE_CLOSE);
            EXPECT_FALSE(d->get_visible());
            EXPECT_EQ(A::question(*d), nullptr);
        }
        EXPECT_TRUE(test::pump_until([&] { return !test::toplevel_exists(question_window); }))
            << (destroy ? "destroyed" : "closed");
        EXPECT_EQ(read_file(paths.history_file), THREE_ENTRIES) << "nothing was answered";
    }
}

TEST_F(HistoryDialogTest, EmptyHistory) {
    HistoryDialog d(parent(), load("[]"));
    EXPECT_TRUE(rows(d).empty());
    EXPECT_FALSE(A::selected_row(d));
    A::copy_button(d).clicked();
    A::delete_button(d).clicked();
    DialogWatch yes(Gtk::RESPONSE_YES);
    A::clear_button(d).clicked();
    answered(yes, d);
    EXPECT_EQ(yes.seen.size(), 1u) << "Clear All asks even when there is nothing to clear";
    EXPECT_EQ(read_file(paths.history_file), "[]");
}

TEST_F(HistoryDialogTest, CopyPutsTheSelectedLinkOnTheClipboard) {
    HistoryDialog d(parent(), load(THREE_ENTRIES));
    auto clipboard = Gtk::Clipboard::get();
    clipboard->set_text("before");
    test::pump_for(std::chrono::milliseconds(50));
    A::copy_button(d).clicked(); // no row: nothing
    EXPECT_EQ(clipboard->wait_for_text(), "before");
    select(d, 2);
    A::copy_button(d).clicked();
    EXPECT_TRUE(test::pump_until(
        [&] { return clipboard->wait_for_text() == "https://y.example/drops/cccc.zip"; }));
    // Taking the selection back ends the xclip that served it, which would otherwise outlive
    // the test and hold its output open.
    clipboard->set_text("after");
    test::pump_until([&] { return clipboard->wait_for_text() == "after"; });
}

} // namespace
} // namespace morvak
