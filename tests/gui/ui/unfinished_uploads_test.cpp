// The window's section of uploads an earlier run left unfinished: the real program is killed in
// the middle of an upload, and a window opened afterwards lists it with Resume and Discard.
// Resume finishes it as a normal upload row, sending only what the server lacked; Discard leaves
// nothing on the server; an entry whose destination is no longer configured is only forgotten.

#include "gui/killed_upload.h"
#include "gui/main_window_access.h"
#include "gui/window_fixture.h"

namespace morvak {
namespace {

using test::KilledUpload;
using test::pump_until;
using test::killed_upload::OVERHEAD;

class UnfinishedUploads : public test::WindowTest,
                          public ::testing::WithParamInterface<std::string>,
                          protected KilledUpload {
protected:
    void SetUp() override {
        test::WindowTest::SetUp();
        if (!open(GetParam(), test::WindowTest::home.path())) {
            GTEST_SKIP() << "needs the " << GetParam() << " test service";
        }
        const Json entry = kill_in_the_middle([this](const Json& e) { return half_way(e); });
        ASSERT_FALSE(entry.is_null());
        kept = kept_at_kill(entry);
    }

    // A window opened now, on `with` as its settings, as the program at its next start.
    void start_window(const Json& with) {
        win.reset();
        test::load_settings(app->config(), with);
        win = std::make_unique<MainWindow>(app->config(), app->history(), app->session());
        test::window_parts(*win).stop_following_the_session();
        test::window_parts(*win).statusbar.property_label().signal_changed().connect(
            [this] { statuses.push_back(test::window_parts(*win).statusbar.get_text()); });
    }

    UnfinishedRow* only_row() {
        auto& rows = test::window_parts(*win).unfinished_rows();
        return rows.size() == 1 ? rows.begin()->second.get() : nullptr;
    }

    std::uint64_t kept = 0;
};

} // namespace

TEST_P(UnfinishedUploads, ResumeFinishesTheUploadSendingOnlyWhatWasMissing) {
    start_window(settings);
    UnfinishedRow* row = only_row();
    ASSERT_TRUE(row);
    EXPECT_TRUE(test::window_parts(*win).unfinished_label().get_visible());
    EXPECT_EQ(row->name_label.get_text(), "resumed-upload.bin");
    EXPECT_NE(row->where_label.get_text().find("resumed-upload.bin"), std::string::npos);
    EXPECT_TRUE(row->resume_btn.get_visible());
    EXPECT_TRUE(row->discard_btn.get_visible());

    const std::uint64_t resent = sent_during([&] {
        row->resume_btn.clicked();
        ASSERT_TRUE(pump_until([&] { return history().size() == 1; }, std::chrono::seconds(120)));
    });
    std::cout << "[ figures  ] window " << GetParam() << ": " << kept << " kept, " << resent
              << " sent on Resume" << std::endl;
    EXPECT_TRUE(test::window_parts(*win).unfinished_rows().empty());
    EXPECT_FALSE(test::window_parts(*win).unfinished_label().get_visible());
    EXPECT_EQ(test::window_parts(*win).upload_rows(), 1u);
    EXPECT_EQ(stored_sha256(), s3::sha256_hex(content));
    EXPECT_LE(resent, content.size() - kept + OVERHEAD);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(partial_on_server().empty());
}

TEST_P(UnfinishedUploads, DiscardLeavesNothingOnTheServer) {
    start_window(settings);
    UnfinishedRow* row = only_row();
    ASSERT_TRUE(row);
    ASSERT_FALSE(partial_on_server().empty());
    row->discard_btn.clicked();
    ASSERT_TRUE(pump_until([&] { return test::window_parts(*win).unfinished_rows().empty(); },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(saw_status_starting("Discarded the unfinished upload of resumed-upload.bin"));
    EXPECT_TRUE(partial_on_server().empty());
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(history().empty());
}

TEST_P(UnfinishedUploads, EntryOfAnotherDestinationIsOnlyForgotten) {
    Json elsewhere = settings;
    if (s3()) {
        elsewhere["s3"]["prefix"] = prefix + "other/";
    } else {
        elsewhere["sftp"]["remote_path"] = sftp_dir.string() + "/other";
    }
    start_window(elsewhere);
    UnfinishedRow* row = only_row();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->resume_btn.get_visible()) << "offered to resume into another place";
    EXPECT_NE(row->where_label.get_text().find("Discard only forgets it"), std::string::npos)
        << row->where_label.get_text();
    row->discard_btn.clicked();
    ASSERT_TRUE(pump_until([&] { return test::window_parts(*win).unfinished_rows().empty(); },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(entries().empty());
    // What the old place holds is left as it is: these settings have no word on it.
    EXPECT_EQ(partial_on_server().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, UnfinishedUploads, ::testing::Values("s3", "sftp"),
                         [](const auto& info) { return info.param; });

} // namespace morvak
