// Uploads cut by a killed process (kill -9 in the middle of an S3 multipart or an SFTP upload):
// the real program run again on the same file goes on with what the server holds, sending only
// what was missing, counted through a relay in front of the server; a changed file starts again;
// a discarded entry leaves nothing on the server; an SFTP upload whose file was renamed into place
// before its entry could be removed is taken as done, not sent again.
#include "gui/killed_upload.h"
#include "upload/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;
using killed_upload::MiB;
using killed_upload::OVERHEAD;
using killed_upload::random_bytes;

class ResumeRun : public ::testing::TestWithParam<std::string>, protected KilledUpload {
protected:
    void SetUp() override {
        if (!open(GetParam(), home_dir.path())) {
            GTEST_SKIP() << "needs the " << GetParam() << " test service";
        }
    }
    TempDir home_dir;
};

} // namespace

TEST_P(ResumeRun, KilledUploadGoesOnSendingOnlyWhatWasMissing) {
    const Json entry = kill_in_the_middle([this](const Json& e) { return half_way(e); });
    ASSERT_FALSE(entry.is_null());
    // The record: owner-only, naming the file as it was and where it went, no secret in it.
    EXPECT_EQ(file_mode(journal_dir()), 0700u);
    const auto files = names_in(journal_dir());
    for (const auto& name : files) {
        EXPECT_EQ(file_mode(journal_dir() / name), 0600u) << name;
    }
    const std::string text = entry.dump();
    for (const char* secret : {"MORVAK_SSHD_PASSWORD", "S3RVER_SECRET_KEY"}) {
        const std::string value = env_or_empty(secret);
        if (!value.empty() && value != env_or_empty("S3RVER_ACCESS_KEY")) {
            EXPECT_EQ(text.find(value), std::string::npos) << "the journal holds " << secret;
        }
    }
    EXPECT_EQ(entry["file"], file.string());
    EXPECT_EQ(entry["size"], content.size());
    EXPECT_EQ(entry["remote_name"], file.filename().string());
    const std::uint64_t kept = kept_at_kill(entry);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, content.size());

    process::Result r;
    const std::uint64_t resent = sent_during([&] { r = print_again(); });
    std::cout << "[ figures  ] " << GetParam() << ": " << content.size() << " bytes, " << kept
              << " kept at the kill, " << resent << " sent after it" << std::endl;
    ASSERT_EQ(r.exit_status, 0) << r.error;
    EXPECT_NE(r.error.find("morvak: " + file.string() + ": going on with the unfinished upload\n"),
              std::string::npos)
        << r.error;
    EXPECT_EQ(stored_sha256(), s3::sha256_hex(content));
    EXPECT_LE(resent, content.size() - kept + OVERHEAD) << "sent again what the server had";
    EXPECT_GE(resent, s3() ? 0 : content.size() - kept) << "did not send what was missing";
    EXPECT_TRUE(entries().empty()) << "the finished upload is still recorded";
    EXPECT_TRUE(partial_on_server().empty());
}

TEST_P(ResumeRun, ChangedFileStartsAgainAndRemovesTheOldPartial) {
    const Json entry = kill_in_the_middle([this](const Json& e) { return half_way(e); });
    ASSERT_FALSE(entry.is_null());
    content = random_bytes(content.size(), 25);
    write_file(file, content);
    // The same size, another time: only the time says that the file changed.
    const auto mtime = fsys::last_write_time(file);
    fsys::last_write_time(file, mtime + 1s);

    process::Result r;
    const std::uint64_t sent = sent_during([&] { r = print_again(); });
    ASSERT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(stored_sha256(), s3::sha256_hex(content));
    EXPECT_GE(sent, content.size()) << "kept bytes of the file as it was";
    EXPECT_EQ(r.error.find("going on"), std::string::npos) << r.error;
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(partial_on_server().empty()) << "the old partial stayed on the server";
}

TEST_P(ResumeRun, DiscardedEntryLeavesNothingOnTheServer) {
    const Json entry = kill_in_the_middle([this](const Json& e) { return half_way(e); });
    ASSERT_FALSE(entry.is_null());
    ASSERT_FALSE(partial_on_server().empty());

    const UploadJournal journal(journal_dir());
    const auto unfinished = journal.unclaimed();
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_FALSE(unfinished[0].abandoned);
    // Held by another process (this one), it is not offered, nor taken twice.
    {
        const auto held = journal.claim(unfinished[0].id);
        ASSERT_TRUE(held);
        EXPECT_TRUE(journal.unclaimed().empty());
        EXPECT_FALSE(journal.claim(unfinished[0].id));
    }
    ASSERT_TRUE(discard_entry(journal, settings, unfinished[0].id));
    EXPECT_TRUE(partial_on_server().empty());
    EXPECT_EQ(names_in(journal_dir()), std::vector<std::string>{})
        << "the entry, its lock or a copy cut short by the kill stayed";
    if (!s3()) {
        EXPECT_TRUE(names_in(sftp_dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ResumeRun, ::testing::Values("s3", "sftp"),
                         [](const auto& info) { return info.param; });

namespace {

class PublishedBeforeItsEnd : public ::testing::Test, protected KilledUpload {
protected:
    void SetUp() override {
        if (!open("sftp", home_dir.path())) {
            GTEST_SKIP() << "needs the sftp test service";
        }
        // A name made up at random: an upload sent again would store a second copy.
        settings["general"]["filename_mode"] = "uuid";
        write_settings(home_dir.path(), settings);
    }

    // The journal as a process killed between its rename and the removal of its entry left
    // it: the temporary file gone, the entry naming it.
    void record_unfinished(const std::string& remote, std::time_t started) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        JournalEntry e;
        e.local_path = file.string();
        e.size = content.size();
        e.mtime_ns = mtime_ns_of(st);
        e.destination = *destination_of(settings);
        e.remote_name = remote;
        e.partial.temp = (sftp_dir / ("." + remote + ".Xq3T9z")).string();
        e.started = started;
        auto claim = UploadJournal(journal_dir()).begin(e);
        claim->save();
    }
    TempDir home_dir;
};

} // namespace

TEST_F(PublishedBeforeItsEnd, UploadWhoseFileIsThereIsNotSentAgain) {
    const std::string remote = "a1b2c3d4.bin";
    const std::time_t started = std::time(nullptr) - 60;
    struct Case {
        const char* what;
        std::string stored; // what the destination holds under the remote name
        std::time_t written;
        bool done_before;
    };
    const std::vector<Case> cases = {
        {"the whole file, written since the start", content, started + 30, true},
        {"another size", content.substr(0, content.size() / 2), started + 30, false},
        {"the size, but older than the upload", std::string(content.size(), 'x'), started - 3600,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names_in(sftp_dir)) {
            fsys::remove(sftp_dir / name);
        }
        fsys::remove(home_dir.path() / ".config" / "morvak" / "history.json");
        write_file(sftp_dir / remote, c.stored);
        const struct timespec times[2] = {{c.written, 0}, {c.written, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (sftp_dir / remote).c_str(), times, 0), 0);
        record_unfinished(remote, started);

        process::Result r;
        const std::uint64_t sent = sent_during([&] { r = print_again(); });
        ASSERT_EQ(r.exit_status, 0) << r.error;
        const auto stored = names_in(sftp_dir);
        const auto history =
            Json::parse(read_file(home_dir.path() / ".config" / "morvak" / "history.json"));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_TRUE(entries().empty());
        if (c.done_before) {
            EXPECT_LT(sent, OVERHEAD) << "sent the file again";
            EXPECT_EQ(stored, std::vector<std::string>{remote}) << "a second copy was stored";
            const std::string link = r.output.substr(0, r.output.find('\n'));
            EXPECT_EQ(link.substr(link.size() - remote.size()), remote) << r.output;
            EXPECT_EQ(history[0]["url"], link);
        } else {
            EXPECT_GE(sent, content.size()) << "took what was there for the upload";
            ASSERT_EQ(stored.size(), 2u) << "the file there is not the upload's, and stays";
            for (const auto& name : stored) {
                EXPECT_EQ(read_file(sftp_dir / name), name == remote ? c.stored : content);
            }
        }
    }
}
