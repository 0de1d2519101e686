/*
 * Exercises the ways local files get into the upload flow: drag data as URI lists or plain text, a
 * direct upload_paths call and the file chooser. The fixture lays out a few small files, then
 * drop() replays a drag by calling the window's drag handlers directly with data fetched from an
 * Offer. Results are judged by the recorded statuses, the history and the stored contents. One
 * usable path is uploaded as it is, several are packed into one archive first, and none leaves the
 * window as it was.
 */
#include "gui/main_window_access.h"
#include "gui/selection_offer.h"
#include "gui/window_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/drop_data.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace morvak {
namespace {

using test::Offer;
using test::pump_for;
using test::pump_until;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

// Lists an archive as name=content strings in member order, so a file same.txt holding first comes
// out as same.txt=first. The Python side prints pairs, not a map, which keeps two members of the
// same name apart, and its assert on testzip() turns a damaged member into a failed run. A failed
// run gives an empty vector, which fails the callers' comparisons.
std::vector<std::string> zip_member_names(const std::string& archive) {
    process::Options opt;
    opt.capture_output = true;
    auto r = process::run({"python3", "-c",
                           "import json,sys,zipfile\n"
                           "z=zipfile.ZipFile(sys.argv[1]);assert z.testzip() is None\n"
                           "print(json.dumps([[i.filename,z.read(i).decode()] for i in "
                           "z.infolist()]))",
                           archive},
                          opt);
    std::vector<std::string> out;
    if (r.ok()) {
        for (const auto& m : nlohmann::json::parse(r.output)) {
            out.push_back(m[0].get<std::string>() + "=" + m[1].get<std::string>());
        }
    }
    return out;
}

// Adds a temporary folder of sample files to the shared window fixture. The two files named
// same.txt differ in content, so a bundle can show that neither replaced the other.
class Intake : public test::WindowTest {
protected:
    void SetUp() override {
        test::WindowTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped()) {
            return;
        }
        std::filesystem::create_directories(files / "one");
        std::filesystem::create_directories(files / "two");
        std::filesystem::create_directories(files / "folder");
        write_file(files / "one" / "same.txt", "first");
        write_file(files / "two" / "same.txt", "second");
        write_file(files / "a b.txt", "blank");
        write_file(files / "c.txt", "c");
    }
    std::string f(const std::string& name) const { return (files / name).string(); }
    std::string uri(const std::string& escaped) const {
        return "file://" + files.path().string() + "/" + escaped;
    }
    // Replays a drag in handler order: motion, which must switch the highlight on, then the data,
    // which must switch it off before the handler returns. The statuses are cleared in between, so
    // afterwards they hold only what this drop reported.
    void drop(Offer& offer, const char* target) {
        auto data = offer.fetch(target);
        test::window_parts(*win).on_drag_motion({}, 10, 10, 0);
        EXPECT_TRUE(has_class(test::window_parts(*win).drop_frame, "drop-zone-active"));
        statuses.clear();
        test::window_parts(*win).on_drag_data({}, 10, 10, data, 0, 0);
        EXPECT_FALSE(has_class(test::window_parts(*win).drop_frame, "drop-zone-active"));
    }

    TempDir files;
};

// The URI list keeps the escaped local file and drops the file URI that names another host, the
// web address and the folder. Plain text may mix paths and file URIs: spaces around a path are
// trimmed, the empty line is skipped, %20 is decoded, and the order stays that of the text.
TEST_F(Intake, SelectionDataOfBothTargetsIsRead) {
    Offer offer({uri("a%20b.txt"), "file://elsewhere" + f("c.txt"), "https://example.com/c.txt",
                 uri("folder")},
                "  " + f("c.txt") + "  \r\n\r\n" + uri("a%20b.txt") + "\r\n" + f("folder"));
    EXPECT_EQ(paths_from_drop_data(offer.fetch("text/uri-list")),
              (std::vector<std::string>{f("a b.txt"), f("c.txt")}));
    EXPECT_EQ(paths_from_drop_data(offer.fetch("text/plain")),
              (std::vector<std::string>{f("c.txt"), f("a b.txt")}));
}

TEST_F(Intake, DroppingOneFileUploadsItUnderItsOwnName) {
    Offer offer({uri("a%20b.txt")}, "");
    const size_t before = list_children();
    drop(offer, "text/uri-list");
    EXPECT_EQ(statuses, std::vector<std::string>{"Uploading a b.txt..."});
    ASSERT_TRUE(wait_for_uploads(1));
    EXPECT_EQ(history()[0]["filename"], "a b.txt");
    EXPECT_EQ(test::read_file(uploaded_path(history()[0])), "blank");
    EXPECT_EQ(list_children(), before); // the row goes above, in the Uploads section
}

TEST_F(Intake, DroppingSeveralFilesUploadsOneBundleOnly) {
    // Same base name from two folders, and a folder that is passed over.
    Offer offer({uri("one/same.txt"), uri("folder"), uri("two/same.txt"), uri("c.txt")}, "");
    drop(offer, "text/uri-list");
    ASSERT_EQ(statuses.size(), 2u);
    const std::string prefix = "Compressed 3 files into morvak_bundle_";
    ASSERT_EQ(statuses[0].rfind(prefix, 0), 0u) << statuses[0];
    const std::string zip_name = statuses[0].substr(std::string("Compressed 3 files into ").size());
    // The time stamp in the name varies from run to run, so just the length is compared: 14
    // characters of prefix, 15 of stamp and 4 of extension make 33.
    EXPECT_EQ(zip_name.size(), std::string("morvak_bundle_20240101_000000.zip").size()) << zip_name;
    EXPECT_EQ(statuses[1], "Uploading " + zip_name + "...");
    ASSERT_TRUE(wait_for_uploads(1));
    pump_for(200ms);
    ASSERT_EQ(history().size(), 1u) << "only the archive is uploaded";
    EXPECT_EQ(history()[0]["filename"], zip_name);
    EXPECT_EQ(zip_member_names(uploaded_path(history()[0])),
              (std::vector<std::string>{"same.txt=first", "same.txt=second", "c.txt=c"}));
}

TEST_F(Intake, DropsNamingNoFileDoNothing) {
    const size_t before = list_children();
    // Web and trash URIs win over text that names real files.
    Offer web({"https://example.com/a.txt", "trash:///c.txt"}, f("c.txt"));
    drop(web, "text/uri-list");
    Offer folder({uri("folder")}, "");
    drop(folder, "text/uri-list");
    Offer text({}, "no such file\n\n" + f("folder") + "\n");
    drop(text, "text/plain");
    // drop() clears the statuses each time, so this looks at the last of the three drops; the
    // status text, the child count and the history speak for them together.
    EXPECT_TRUE(statuses.empty()) << statuses.front();
    EXPECT_EQ(win->status_text(), "Ready");
    EXPECT_EQ(list_children(), before);
    pump_for(300ms);
    EXPECT_TRUE(history().empty());
}

TEST_F(Intake, PlainTextDropOfTwoFilesIsBundled) {
    Offer offer({}, "  " + f("c.txt") + "  \r\n\r\n" + uri("a%20b.txt") + "\r\n");
    drop(offer, "text/plain");
    ASSERT_TRUE(saw_status_starting("Compressed 2 files into morvak_bundle_"));
    ASSERT_TRUE(wait_for_uploads(1));
    EXPECT_EQ(zip_member_names(uploaded_path(history()[0])),
              (std::vector<std::string>{"c.txt=c", "a b.txt=blank"}));
}

TEST_F(Intake, PlainTextWithNulBytesIsReadUpToTheDataEnd) {
    // Fetched through the X server, so the data carries its NULs and only its own length.
    const std::string nul(1, '\0');
    // The NUL is appended as a one-character string because a literal holding just a NUL would
    // append nothing. Between the two paths it acts as a line break, and the two at the end add no
    // empty path.
    Offer offer({}, f("c.txt") + nul + f("a b.txt") + "\r\n" + nul + nul);
    EXPECT_EQ(paths_from_drop_data(offer.fetch("text/plain")),
              (std::vector<std::string>{f("c.txt"), f("a b.txt")}));
    drop(offer, "text/plain");
    ASSERT_TRUE(saw_status_starting("Compressed 2 files into morvak_bundle_"));
    ASSERT_TRUE(wait_for_uploads(1));
    EXPECT_EQ(zip_member_names(uploaded_path(history()[0])),
              (std::vector<std::string>{"c.txt=c", "a b.txt=blank"}));
}

TEST_F(Intake, FileVanishedBeforeBundlingFailsTheBundleAndUploadsNothing) {
    const size_t before = list_children();
    statuses.clear();
    // Called directly because a drop leaves out paths that name no file. The readable c.txt comes
    // first, yet one unreadable member fails the whole bundle: the single status is the error,
    // with neither a Compressed nor an Uploading line.
    win->upload_paths({f("c.txt"), f("vanished.txt")});
    EXPECT_EQ(statuses,
              std::vector<std::string>{"Failed to create zip: Cannot read '" + f("vanished.txt") +
                                       "': No such file or directory"});
    EXPECT_EQ(list_children(), before);
    pump_for(300ms);
    EXPECT_TRUE(history().empty());
}

// Drives the chooser that the browse button opens: selects `names`, then answers with `response`.
void answer_chooser(std::vector<std::string> paths, int response, bool& seen) {
    auto tries = std::make_shared<int>(0);
    Glib::signal_timeout().connect(
        [paths, response, &seen, tries] {
            Gtk::FileChooserDialog* dialog = nullptr;
            for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
                if (auto* d = dynamic_cast<Gtk::FileChooserDialog*>(w);
                    d && d->get_title() == "Choose files to upload") {
                    dialog = d;
                }
            }
            // At one tick per 50 ms, 400 tries are 20 seconds, as long as the callers wait for
            // seen. A chooser still open then is cancelled so that it does not stay up into later
            // tests.
            if (++*tries > 400) {
                if (dialog) {
                    dialog->response(Gtk::RESPONSE_CANCEL);
                }
                return false;
            }
            if (!dialog) {
                return true;
            }
            // Written through a reference to the caller's variable, which must outlive the timer.
            // It tells that the chooser has appeared, not that it has been answered.
            seen = true;
            EXPECT_TRUE(dialog->get_select_multiple());
            EXPECT_EQ(dialog->get_action(), Gtk::FILE_CHOOSER_ACTION_OPEN);
            if (*tries == 1 && !paths.empty()) {
                dialog->set_current_folder(std::filesystem::path(paths[0]).parent_path());
                return true;
            }
            std::vector<std::string> chosen;
            for (const auto& name : dialog->get_filenames()) {
                chosen.push_back(name);
            }
            // The answer goes out only on a tick where the chooser itself reports exactly the
            // wanted files, in whatever order.
            if (std::is_permutation(chosen.begin(), chosen.end(), paths.begin(), paths.end()) ==
                    false ||
                chosen.size() != paths.size()) {
                // The folder loads in the background; select again until it shows the files.
                dialog->unselect_all();
                for (const auto& p : paths) {
                    dialog->select_filename(p);
                }
                return true;
            }
            dialog->response(response);
            return false;
        },
        50);
}

// Several chosen files take the same upload_paths road as a drop of several files (above);
// the chooser's own multiple selection cannot be driven reliably from a test.
TEST_F(Intake, ChooserUploadsAChosenFileAsItIs) {
    bool seen = false;
    answer_chooser({f("c.txt")}, Gtk::RESPONSE_OK, seen);
    test::window_parts(*win).browse_btn.clicked();
    ASSERT_TRUE(pump_until([&] { return seen; }, 20s));
    // seen is set before the response is sent, so the first status needs a wait of its own.
    pump_until([&] { return !statuses.empty(); });
    EXPECT_EQ(statuses, std::vector<std::string>{"Uploading c.txt..."});
    ASSERT_TRUE(wait_for_uploads(1));
    EXPECT_EQ(history()[0]["filename"], "c.txt");
    EXPECT_EQ(test::read_file(uploaded_path(history()[0])), "c");
}

TEST_F(Intake, CancelledChooserDoesNothing) {
    bool seen = false;
    answer_chooser({f("c.txt")}, Gtk::RESPONSE_CANCEL, seen);
    test::window_parts(*win).browse_btn.clicked();
    ASSERT_TRUE(pump_until([&] { return seen; }, 20s));
    pump_for(300ms);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(Intake, HighlightFollowsTheDrag) {
    EXPECT_FALSE(has_class(test::window_parts(*win).drop_frame, "drop-zone-active"));
    // Returning true tells GTK that the pointer is over a place that takes the drop.
    EXPECT_TRUE(test::window_parts(*win).on_drag_motion({}, 1, 1, 0));
    EXPECT_TRUE(has_class(test::window_parts(*win).drop_frame, "drop-zone-active"));
    test::window_parts(*win).on_drag_leave({}, 0);
    EXPECT_FALSE(has_class(test::window_parts(*win).drop_frame, "drop-zone-active"));
}

} // namespace
} // namespace morvak
