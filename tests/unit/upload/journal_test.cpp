#include "upload/journal.h"

#include "platform/json_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>

using namespace morvak;
using namespace morvak::test;

namespace {

// A backend that only records what it was asked to discard, and fails on demand.
class DiscardingBackend : public UploadBackend {
public:
    ResultPair test_connection() override { return {true, ""}; }
    std::string get_name() const override { return "test"; }
    bool can_resume() const override { return true; }
    void discard_partial(const std::string& remote, const PartialUpload& partial) override {
        if (refuse) {
            throw Error("Connection refused");
        }
        discarded.push_back(remote + " " + partial.upload_id + partial.temp);
    }
    std::vector<std::string> discarded;
    bool refuse = false;

private:
    std::string store(const std::string&, const std::string&, const ProgressCallback&,
                      bool) override {
        return {};
    }
};

Json sftp_settings(int port, const std::string& password = "hunter2") {
    return Json{{"backend", "sftp"},
                {"sftp",
                 {{"host", "files.example"},
                  {"port", port},
                  {"username", "ann"},
                  {"password", password},
                  {"remote_path", "/srv/up/"}}}};
}

class JournalTest : public ::testing::Test {
protected:
    // An entry as an upload writes it at its first note.
    std::string record(const std::string& path, std::int64_t mtime, const Destination& where,
                       const PartialUpload& partial) {
        JournalEntry e;
        e.local_path = path;
        e.size = 100;
        e.mtime_ns = mtime;
        e.destination = where;
        e.remote_name = "remote.bin";
        {
            JournalRecord r(journal, e);
            r.note(partial);
            // The record holds its entry while it lives: nobody else is offered it.
            EXPECT_EQ(journal.unclaimed().size(), ids_.size());
        } // and lets go of it without a word, as a killed process does
        std::string id;
        for (const auto& entry : journal.unclaimed()) {
            if (std::find(ids_.begin(), ids_.end(), entry.id) == ids_.end()) {
                id = entry.id;
            }
        }
        ids_.push_back(id);
        return id;
    }

    std::vector<std::string> ids_;
    TempDir home;
    std::filesystem::path dir = home.path() / "unfinished";
    UploadJournal journal{dir};
    Destination sftp = *destination_of(sftp_settings(2222));
};

} // namespace

TEST_F(JournalTest, DestinationNamesThePlaceWithoutCredentials) {
    EXPECT_EQ(*destination_of(sftp_settings(2222, "other")), sftp) << "a password is no place";
    EXPECT_FALSE(*destination_of(sftp_settings(2223)) == sftp);
    Json moved = sftp_settings(2222);
    moved["sftp"]["remote_path"] = "/srv/other";
    EXPECT_FALSE(*destination_of(moved) == sftp);
    EXPECT_EQ(sftp.shown, "sftp://ann@files.example:2222/srv/up/");
    EXPECT_FALSE(destination_of(Json{{"backend", "local"}}));
    const Json s3{{"backend", "s3"},
                  {"s3",
                   {{"bucket", "b"},
                    {"endpoint_url", "http://127.0.0.1:9000/"},
                    {"secret_key", "s3cr3t"},
                    {"prefix", "up/"}}}};
    const auto d = destination_of(s3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->where.dump().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(d->where["endpoint_url"], "http://127.0.0.1:9000");
}

TEST_F(JournalTest, EntriesAreOwnerOnlyHeldByOneAndGoneWithTheirLock) {
    // A name that is not UTF-8 is a name all the same.
    const std::string path = "/home/ann/caf\xe9.bin";
    const std::string id = record(path, 7, sftp, PartialUpload{{}, 0, {}, "/srv/up/.remote.bin.x"});
    EXPECT_EQ(file_mode(dir), 0700u);
    for (const auto& name : names_in(dir)) {
        EXPECT_EQ(file_mode(dir / name), 0600u) << name;
    }
    const auto text = read_file(dir / (id + ".json"));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    const auto all = journal.unclaimed();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].local_path, path);
    EXPECT_EQ(all[0].partial.temp, "/srv/up/.remote.bin.x");
    {
        const auto held = journal.claim(id);
        ASSERT_TRUE(held);
        EXPECT_FALSE(journal.claim(id)) << "taken twice";
        EXPECT_TRUE(journal.unclaimed().empty());
    }
    auto again = journal.claim(id);
    ASSERT_TRUE(again);
    again->remove();
    EXPECT_TRUE(names_in(dir).empty());
    EXPECT_FALSE(journal.claim(id));
}

TEST_F(JournalTest, FilesThatAreNoEntriesArePassedOver) {
    std::filesystem::create_directories(dir);
    write_file(dir / "notes.json", "{}");
    write_file(dir / "0123abcd.json", "not json");
    write_file(dir / "abcdef01.json", R"({"id":"abcdef01","file":"/a","size":1})");
    EXPECT_TRUE(journal.unclaimed().empty());
}

TEST_F(JournalTest, UploadTakesItsOwnEntryAndRemovesThoseOfAChangedFile) {
    struct Case {
        const char* what;
        std::int64_t mtime_now;
        bool refuse;
        bool taken;
        std::size_t discarded;
        bool kept_abandoned;
    };
    const std::vector<Case> cases = {
        {"unchanged", 7, false, true, 0, false},
        {"changed", 8, false, false, 1, false},
        {"changed, server away", 8, true, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        ids_.clear();
        record("/home/ann/a.bin", 7, sftp, PartialUpload{"u1", 8, {{1, "\"e\""}}, {}});
        // Another file's entry, and the same file's at another place, are not touched.
        record("/home/ann/b.bin", 7, sftp, PartialUpload{"u2", 8, {}, {}});
        record("/home/ann/a.bin", 7, *destination_of(sftp_settings(22)),
               PartialUpload{"u3", 8, {}, {}});
        DiscardingBackend backend;
        backend.refuse = c.refuse;
        auto taken = take_resumable(journal, journal.look(), backend, sftp, "/home/ann/a.bin", 100,
                                    c.mtime_now);
        EXPECT_EQ(taken != nullptr, c.taken);
        if (taken) {
            EXPECT_EQ(taken->entry.partial.upload_id, "u1");
            EXPECT_EQ(taken->entry.partial.parts.size(), 1u);
        }
        EXPECT_EQ(backend.discarded.size(), c.discarded);
        taken.reset();
        const auto left = journal.unclaimed();
        EXPECT_EQ(left.size(), c.discarded ? 2u : 3u);
        const auto abandoned = std::count_if(left.begin(), left.end(),
                                             [](const JournalEntry& e) { return e.abandoned; });
        EXPECT_EQ(abandoned, c.kept_abandoned ? 1 : 0);
    }
}

TEST_F(JournalTest, DiscardForgetsAnEntryOfAPlaceNoLongerConfigured) {
    const std::string id = record("/home/ann/a.bin", 7, sftp, PartialUpload{{}, 0, {}, "/t"});
    // The settings now name another server: nothing there to remove, nor any credential for the
    // old one.
    EXPECT_TRUE(discard_entry(journal, sftp_settings(2223), id));
    EXPECT_TRUE(journal.unclaimed().empty());
    EXPECT_FALSE(discard_entry(journal, sftp_settings(2223), id));
}

TEST_F(JournalTest, CancelMarksTheEntryToBeRemovedUnlessStoppedForLater) {
    struct Case {
        const char* what;
        bool stopping;
        bool noted; // the server holds something the journal names
        bool keeps;
        size_t entries_after;
        bool abandoned_after;
    };
    const Case cases[] = {
        {"a cancel", false, true, false, 1, true},
        {"a stop at quit", true, true, true, 1, false},
        {"a stop before anything was recorded", true, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        JournalEntry e;
        e.local_path = "/home/ann/a.bin";
        e.size = 100;
        e.destination = sftp;
        e.remote_name = "remote.bin";
        std::atomic<bool> stopping{false};
        std::atomic<bool> held{false};
        {
            JournalRecord r(journal, e);
            r.keep_partial_when([&] { return stopping.load(); }, &held);
            if (c.noted) {
                r.note(PartialUpload{{}, 0, {}, "/srv/up/.remote.bin.x"});
            }
            EXPECT_EQ(held.load(), c.noted);
            EXPECT_FALSE(r.keeps_partial_on_cancel()) << "before the stop";
            stopping = c.stopping;
            EXPECT_EQ(r.keeps_partial_on_cancel(), c.keeps);
            r.abandon();
        }
        const auto left = journal.unclaimed();
        ASSERT_EQ(left.size(), c.entries_after);
        if (!left.empty()) {
            EXPECT_EQ(left[0].abandoned, c.abandoned_after);
            EXPECT_EQ(left[0].partial.temp, "/srv/up/.remote.bin.x");
        }
    }
}

// After an upload, the partials that cancelled uploads left at its place go, those its look at
// the start found and those that came after: an entry written since, one held by another during
// the look and let go without a trace, and one in a folder that was not there yet.
TEST_F(JournalTest, AbandonedEntriesGoWhateverCameAfterTheUploadsLook) {
    struct Case {
        const char* what;
        bool before; // an abandoned entry there before the look
        bool held;   // ... held by another process during the look
        bool after;  // an abandoned entry written after the look
        size_t discarded;
    };
    const Case cases[] = {
        {"found by the look", true, false, false, 1},
        {"written after the look", true, false, true, 2},
        {"held during the look", true, true, false, 1},
        {"in a folder made after the look", false, false, true, 1},
    };
    const auto abandoned = [&](const std::string& path) {
        JournalEntry e;
        e.local_path = path;
        e.size = 100;
        e.destination = sftp;
        e.remote_name = "remote.bin";
        JournalRecord r(journal, e);
        r.note(PartialUpload{{}, 0, {}, "/srv/up/." + path.substr(path.rfind('/') + 1)});
        r.abandon();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::unique_ptr<JournalClaim> holder;
        if (c.before) {
            abandoned("/home/ann/before.bin");
            if (c.held) {
                holder = journal.claim(journal.unclaimed().at(0).id);
                ASSERT_TRUE(holder);
            }
            // Long unchanged, so that its times can tell a change after the look.
            const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
        }
        const JournalLook look = journal.look();
        holder.reset();
        if (c.after) {
            abandoned("/home/ann/after.bin");
        }
        DiscardingBackend backend;
        remove_abandoned(journal, backend, sftp, &look);
        EXPECT_EQ(backend.discarded.size(), c.discarded);
        EXPECT_TRUE(journal.unclaimed().empty());
    }
}

// A kill in the middle of a save leaves the save's copy, and one before an entry's first save
// leaves its lock alone: they go with their entry, or by themselves once nobody can be using
// them, and never while a lock on them is held or may just have been taken.
TEST_F(JournalTest, WhatAKillLeftInTheFolderGoesOnceNobodyUsesIt) {
    const auto age = [](const std::filesystem::path& file, std::chrono::minutes by) {
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - by);
    };
    const std::string id = record("/a", 1, sftp, PartialUpload{{}, 0, {}, "/srv/up/.a.x"});
    const auto copy = dir / ("." + id + ".json.Ab12Cd");
    write_file(copy, "{\"id\":");
    EXPECT_EQ(journal.unclaimed().size(), 1u) << "a fresh copy is no entry";
    EXPECT_TRUE(std::filesystem::exists(copy)) << "a save may still be writing it";
    journal.claim(id)->remove();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{}) << "the copy stayed after its entry";

    const std::string orphan = "0badc0de";
    const auto lock = dir / (orphan + ".lock");
    const auto orphan_copy = dir / ("." + orphan + ".json.Zz99Yy");
    write_file(lock, "");
    write_file(orphan_copy, "{");
    EXPECT_TRUE(journal.unclaimed().empty());
    EXPECT_EQ(names_in(dir).size(), 2u) << "a lock just taken may be an upload's first";

    age(lock, std::chrono::minutes(2));
    age(orphan_copy, std::chrono::minutes(2));
    {
        const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        EXPECT_TRUE(journal.unclaimed().empty());
        EXPECT_EQ(names_in(dir).size(), 2u) << "removed under a holder";
        ::close(held);
    }
    EXPECT_TRUE(journal.unclaimed().empty());
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});

    // Beside an entry nobody holds, an old copy goes and the entry is still offered.
    ids_.clear();
    const std::string kept = record("/b", 2, sftp, PartialUpload{{}, 0, {}, "/srv/up/.b.x"});
    const auto kept_copy = dir / ("." + kept + ".json.Qq11Ww");
    write_file(kept_copy, "{");
    age(kept_copy, std::chrono::minutes(2));
    age(dir / (kept + ".lock"), std::chrono::minutes(2));
    ASSERT_EQ(journal.unclaimed().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(kept_copy));
    EXPECT_TRUE(journal.claim(kept));
}
