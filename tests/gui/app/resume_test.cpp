// Uploads cut by a killed process (kill -9 in the middle of an S3 multipart or an SFTP upload):
// the real program run again on the same file goes on with what the server holds, sending only
// what was missing, counted through a relay in front of the server; a changed file starts again;
// a discarded entry leaves nothing on the server.
#include "gui/killed_upload.h"
#include "upload/journal.h"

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
    EXPECT_TRUE(names_in(journal_dir()).empty()) << "the entry or its lock stayed";
    if (!s3()) {
        EXPECT_TRUE(names_in(sftp_dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ResumeRun, ::testing::Values("s3", "sftp"),
                         [](const auto& info) { return info.param; });
