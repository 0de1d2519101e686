#include "platform/error.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/history.h"
#include "store/passwords.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

// Callers compare this with the file as text, so key order, the two-space indent and the missing
// final newline all count. The raw string is broken twice to splice in `home`, which goes in
// unescaped: a path with a quote, a backslash or a non-ASCII character would not match what a JSON
// writer produces.
std::string defaults_text(const std::string& home) {
    return R"({
  "backend": "local",
  "local": {
    "upload_dir": ")" +
           home + R"(/Morvak",
    "base_url": ""
  },
  "sftp": {
    "host": "",
    "port": 22,
    "username": "",
    "password": "",
    "key_file": "",
    "remote_path": "/var/www/html/drops",
    "base_url": ""
  },
  "s3": {
    "bucket": "",
    "region": "us-east-1",
    "access_key": "",
    "secret_key": "",
    "endpoint_url": "",
    "prefix": "drops/",
    "base_url": ""
  },
  "digitalocean": {
    "space_name": "",
    "region": "nyc3",
    "access_key": "",
    "secret_key": "",
    "prefix": "morvak/",
    "custom_base_url": "",
    "cdn_enabled": true,
    "acl": "public-read"
  },
  "dropbox": {
    "enabled": false,
    "folder_path": ")" +
           home + R"(/Dropbox",
    "subfolder": "Morvak"
  },
  "general": {
    "copy_to_clipboard": true,
    "open_in_browser": false,
    "notification": true,
    "shorten_url": false,
    "filename_mode": "uuid",
    "screenshot_format": "png",
    "screenshot_delay": 0,
    "retry_minutes": 5,
    "start_minimized": true,
    "upload_on_drop": true,
    "show_drop_target": true
  }
})";
}

// `home` must stay declared before `paths`: members are initialised in declaration order, and
// `paths` is built from `home.path()`.
struct Home {
    TempHome home;
    Paths paths = Paths::from_home(home.path());
};

// Makes writes beyond a few bytes fail, as a full disk would, even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The default action of SIGXFSZ ends the process. With the signal ignored, the oversized
        // write fails with EFBIG instead, and the code under test gets to handle it.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        // Only the soft limit is lowered. The hard limit keeps its old value, so the destructor
        // can raise the soft one again without privileges.
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // The limit is lifted before the signal handler comes back, so there is no moment when a large
    // write could kill the process. Both settings are process-wide, so keep the object's scope
    // down to the call being tested.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

} // namespace

// Constructing Config is enough to create both folders and write the file; no save() is called
// here.
TEST(Config, FirstStartWritesExactlyTheDefaultsOwnerOnly) {
    Home h;
    Config config(h.paths);
    EXPECT_TRUE(std::filesystem::is_directory(h.home.path() / ".config" / "morvak"));
    EXPECT_TRUE(std::filesystem::is_directory(h.home.path() / "Morvak"));
    EXPECT_EQ(read_file(h.paths.config_file), defaults_text(h.home.path().string()));
    EXPECT_EQ(file_mode(h.paths.config_file), 0600u);
    EXPECT_EQ(config.data(), DEFAULTS(h.paths));
}

TEST(Config, UploadFolderIsRecreatedWhateverTheSettingsSay) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    // The saved folder lies outside the home, yet the one expected below is still `Morvak` under
    // the home.
    write_file(h.paths.config_file, R"({"local": {"upload_dir": "/elsewhere"}})");
    Config config(h.paths);
    EXPECT_TRUE(std::filesystem::is_directory(h.home.path() / "Morvak"));
}

TEST(Config, SavedFileIsMergedIntoTheDefaults) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    // Each part probes one merge rule: an unknown top-level key, a section with a single key, an
    // unknown key inside a known section, and a value whose type differs from the default.
    const std::string saved = R"({"zeta": 1, "general": {"notification": false},
        "sftp": {"extra": "x", "port": "2222"}})";
    write_file(h.paths.config_file, saved);
    Config config(h.paths);

    EXPECT_EQ(read_file(h.paths.config_file), saved) << "loading never rewrites the file";
    EXPECT_EQ(config.get({"general", "notification"}), Json(false));
    EXPECT_EQ(config.get({"general", "copy_to_clipboard"}), Json(true));
    EXPECT_EQ(config.get({"sftp", "port"}), Json("2222")) << "types are not converted";

    std::vector<std::string> top, sftp;
    for (auto& [k, v] : config.data().items()) {
        top.push_back(k);
    }
    for (auto& [k, v] : config.data()["sftp"].items()) {
        sftp.push_back(k);
    }
    // Known keys keep the order of the defaults even though the file lists `zeta` first and
    // `general` before `sftp`; unknown keys are appended. The same holds inside `sftp`, where
    // `extra` comes last.
    EXPECT_EQ(top, (std::vector<std::string>{"backend", "local", "sftp", "s3", "digitalocean",
                                             "dropbox", "general", "zeta"}));
    EXPECT_EQ(sftp.back(), "extra");
    EXPECT_EQ(sftp.front(), "host");

    // Saving writes the merged data, so keys the program does not know survive a round trip
    // through load and save.
    config.save();
    Config again(h.paths);
    EXPECT_EQ(again.get({"zeta"}), Json(1));
    EXPECT_EQ(again.get({"sftp", "extra"}), Json("x"));
}

TEST(Config, UnusableFilesLoadTheDefaultsAndStayUntouched) {
    // Two of the cases are well-formed JSON whose top level is not an object, so parsing alone
    // does not decide whether a file is usable.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "{\"general\": "},
        {"array at top level", "[1, 2]"},
        {"string at top level", "\"local\""},
        {"invalid utf-8", "{\"backend\": \"s\xff\xfe\"}"},
        {"empty file", ""},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        Home h;
        std::filesystem::create_directories(h.paths.config_dir);
        write_file(h.paths.config_file, text);
        Config config(h.paths);
        EXPECT_EQ(config.data(), DEFAULTS(h.paths));
        EXPECT_EQ(read_file(h.paths.config_file), text);
        // Loading left the file alone; an explicit save does replace it, with the defaults now
        // held in memory.
        config.save();
        EXPECT_EQ(read_file(h.paths.config_file), defaults_text(h.home.path().string()));
    }
}

TEST(Config, KeyPathsReadAbsentThroughNonMapsAndNulls) {
    Home h;
    Config config(h.paths);
    // Replaces the whole section with a number, so the next lookup has to step through something
    // that is not a map.
    config.set({"general"}, 5);
    EXPECT_FALSE(config.get({"general", "start_minimized"}));
    // Setting through the number swaps it for a new object that holds just this key. The section's
    // other defaults do not come back.
    config.set({"general", "start_minimized"}, true);
    EXPECT_EQ(config.data()["general"], Json({{"start_minimized", true}}));

    // A stored null reads the same as a missing key, although the key is still there in the data.
    config.set({"local", "base_url"}, nullptr);
    EXPECT_FALSE(config.get({"local", "base_url"}));
    EXPECT_FALSE(config.get({"nosuch", "key"}));
    EXPECT_EQ(config.get({"backend"}), Json("local"));
    // A missing section is created on the way and goes to the end, which is why back() finds it.
    config.set({"newsection", "k"}, "v");
    EXPECT_EQ(config.data().back(), Json({{"k", "v"}}));
}

TEST(Config, NonAsciiIsWrittenAsEscapes) {
    Home h;
    Config config(h.paths);
    config.set({"local", "base_url"}, "caf\u00e9 \U0001F600");
    config.save();
    const std::string text = read_file(h.paths.config_file);
    EXPECT_NE(text.find(R"("base_url": "caf\u00e9 \ud83d\ude00")"), std::string::npos) << text;
    // The loop variable has to be unsigned: where plain char is signed, a byte of 0x80 or more
    // would be negative and pass the check.
    for (unsigned char c : text) {
        ASSERT_LT(c, 0x80);
    }
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(Config(h.paths).get({"local", "base_url"}), Json("caf\u00e9 \U0001F600"));
}

TEST(Config, FailedSaveKeepsThePreviousFileAndReportsIt) {
    Home h;
    Config config(h.paths);
    const std::string before = read_file(h.paths.config_file);
    // Far more than the 4096 bytes allowed below, so the save must fail partway through writing.
    config.set({"local", "base_url"}, std::string(100000, 'x'));
    {
        FileSizeLimit limit(4096);
        EXPECT_THROW(config.save(), Error);
    }
    EXPECT_EQ(read_file(h.paths.config_file), before);
    // The failed save does not roll back memory: the new value stays in the store while the file
    // keeps the old one.
    EXPECT_EQ(config.get({"local", "base_url"}), Json(std::string(100000, 'x')));
    // The folder should hold config.json and nothing else, so one entry proves that the partial
    // write was cleaned up.
    size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(h.paths.config_dir)) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(Config, MissingFolderFailsStartUp) {
    Home h;
    // With a regular file named `.config`, the folder `.config/morvak` cannot be created, and the
    // constructor reports that by throwing.
    write_file(h.home.path() / ".config", "a file where a folder should be");
    EXPECT_THROW(Config{h.paths}, Error);
}

TEST(History, NewestFirstCappedAtFiveHundred) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    Json many = Json::array();
    // Entries are listed from f0 on, and the front of the array counts as the newest, so f599 is
    // the oldest.
    for (int i = 0; i < 600; ++i) {
        many.push_back(make_history_entry("f" + std::to_string(i), "u", "local", "t", i));
    }
    write_file(h.paths.history_file, many.dump());
    UploadHistory history(h.paths);
    EXPECT_EQ(history.get_all().size(), 600u) << "a hand-edited file loads whole";

    // The cap applies when an entry is added, not on load. The new one takes index 0 and f0 to
    // f498 fill 1 to 499, so f499 to f599 drop off the end.
    history.add(make_history_entry("new", "u", "local", "t", 1));
    auto all = history.get_all();
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all[0]["filename"], "new");
    EXPECT_EQ(all[499]["filename"], "f498");
    // A fresh load shows that the shortened list was written to the file too, not just kept in
    // memory.
    EXPECT_EQ(UploadHistory(h.paths).get_all().size(), 500u);
}

TEST(History, SeveralAddedAtOnceGoInAsOneAfterAnother) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    UploadHistory history(h.paths);
    history.add(make_history_entry("old", "u", "local", "t", 1));
    std::vector<Json> batch;
    for (const char* name : {"a", "b", "c"}) {
        batch.push_back(make_history_entry(name, "u", "local", "t", 1));
    }
    history.add_all(std::move(batch));
    std::vector<std::string> names;
    for (const auto& e : UploadHistory(h.paths).get_all()) {
        names.push_back(e["filename"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a", "old"}));
}

TEST(History, FileFormWithNonAsciiNames) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    UploadHistory history(h.paths);
    EXPECT_FALSE(std::filesystem::exists(h.paths.history_file)) << "no file before a change";
    history.add(make_history_entry("r\u00e9sum\u00e9.pdf", "file:///x", "local",
                                   "2026-01-02 03:04:05", 12));
    history.add(make_history_entry("\u5199\u771f \U0001F4F7.png", "https://h/a", "sftp",
                                   "2026-01-02 03:04:06", 0));
    // The entry added second comes first. The text is compared whole, which pins the key order,
    // the two-space indent, the escapes and the missing final newline.
    EXPECT_EQ(read_file(h.paths.history_file), R"([
  {
    "filename": "\u5199\u771f \ud83d\udcf7.png",
    "url": "https://h/a",
    "backend": "sftp",
    "timestamp": "2026-01-02 03:04:06",
    "size": 0
  },
  {
    "filename": "r\u00e9sum\u00e9.pdf",
    "url": "file:///x",
    "backend": "local",
    "timestamp": "2026-01-02 03:04:05",
    "size": 12
  }
])");
}

TEST(History, RemoveAndClear) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    UploadHistory history(h.paths);
    for (const char* n : {"a", "b", "c"}) {
        history.add(make_history_entry(n, "u", "local", "t", 1));
    }
    // Deleting the file turns any later write into something visible: if it exists again, a save
    // took place.
    std::filesystem::remove(h.paths.history_file);
    // The list has three entries, so 3 is the first index past the end; -1 and 100 cover a
    // negative index and one far outside.
    for (long bad : {3L, -1L, 100L}) {
        history.remove(bad);
    }
    EXPECT_FALSE(std::filesystem::exists(h.paths.history_file)) << "out of range writes nothing";
    // Adding a, b, c gives the order c, b, a, so index 1 is b. The file is still gone at this
    // point, and c and a must survive from memory.
    history.remove(1);
    auto all = history.get_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["filename"], "c");
    EXPECT_EQ(all[1]["filename"], "a");
    history.clear();
    EXPECT_EQ(read_file(h.paths.history_file), "[]");
}

TEST(History, UnusableFileStartsEmpty) {
    // Three ways to be unusable: valid JSON that is not an array, a list cut short, and a string
    // with a byte that is not UTF-8.
    for (const std::string text : {"{\"a\": 1}", "[1,", "\"\xff\""}) {
        Home h;
        std::filesystem::create_directories(h.paths.config_dir);
        write_file(h.paths.history_file, text);
        UploadHistory history(h.paths);
        EXPECT_TRUE(history.get_all().empty());
        EXPECT_EQ(read_file(h.paths.history_file), text);
    }
}

TEST(History, UnreadableFileIsKeptAsideBeforeTheFirstWriteOverIt) {
    // 300 entries and one stray comma: a slip of a hand edit must not cost the whole list.
    std::string stray = "[";
    for (int i = 0; i < 300; ++i) {
        stray += make_history_entry("f" + std::to_string(i), "u", "local", "t", 1).dump() + ",";
    }
    // The loop already ends with a comma, so this adds a second one before the bracket and makes
    // the otherwise sound list unparsable.
    stray += ",]";
    for (const std::string& text : {stray, std::string("{\"a\": 1}"), std::string("\"\xff\"")}) {
        SCOPED_TRACE(text.substr(0, 40));
        Home h;
        std::filesystem::create_directories(h.paths.config_dir);
        write_file(h.paths.history_file, text);
        ::chmod(h.paths.history_file.c_str(), 0644);
        UploadHistory history(h.paths);
        EXPECT_FALSE(history.take_kept_broken_file()) << "loading alone keeps the file in place";
        // The first change is what moves the broken file aside; only then is there a path to hand
        // out.
        history.add(make_history_entry("new.txt", "u", "local", "t", 1));

        const auto kept = history.take_kept_broken_file();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->parent_path(), h.paths.config_dir);
        const std::string name = kept->filename().string();
        const std::string prefix = "history.json.broken-";
        // std::min keeps the offset within the name, since substr throws when it starts past the
        // end. A name that is too short then fails the checks below instead of ending the test
        // with an exception.
        const std::string stamp = name.substr(std::min(name.size(), prefix.size()));
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(stamp.size() == 15 && stamp[8] == '-' &&
                    std::all_of(stamp.begin(), stamp.end(),
                                [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
            << name;
        EXPECT_EQ(read_file(*kept), text) << "the broken file is kept byte for byte";
        struct stat st {};
        ASSERT_EQ(::stat(kept->c_str(), &st), 0);
        // The file was set to 0644 before loading, so 0600 here shows that the mode is tightened
        // and not carried over.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "its links stay private";
        EXPECT_FALSE(history.take_kept_broken_file()) << "told once";
        // The list starts over: nothing is salvaged from the broken text, even where 300 of its
        // entries were sound.
        ASSERT_EQ(UploadHistory(h.paths).get_all().size(), 1u);

        history.add(make_history_entry("next.txt", "u", "local", "t", 1));
        EXPECT_FALSE(history.take_kept_broken_file()) << "a readable file is not moved";
        EXPECT_EQ(UploadHistory(h.paths).get_all().size(), 2u);
        // Counts files whose name starts with the prefix; rfind with position 0 can match only at
        // the start. One means that the second add set nothing further aside.
        size_t broken = 0;
        for (const auto& name : names_in(h.paths.config_dir)) {
            broken += name.rfind("history.json.broken-", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(broken, 1u);
    }
}

// A first start has no history file at all, and that must not be reported as a broken one that was
// kept.
TEST(History, MissingFileIsNoBrokenOne) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    UploadHistory history(h.paths);
    history.add(make_history_entry("a", "u", "local", "t", 1));
    EXPECT_FALSE(history.take_kept_broken_file());
}

TEST(History, FailedSaveReachesTheCallerAndKeepsTheEntryInMemory) {
    Home h;
    std::filesystem::create_directories(h.paths.history_file); // a folder where the file goes
    UploadHistory history(h.paths);
    EXPECT_THROW(history.add(make_history_entry("a", "u", "local", "t", 1)), Error);
    // The entry joins the list even though add() threw, so a caller that catches the error can
    // still show it.
    EXPECT_EQ(history.get_all().size(), 1u);
}

// Writers that each hold their own store of one file, as a window and `morvak --print` do.
void run_writers(bool processes, int writers, const std::function<void(int)>& write) {
    // An exception that leaves `write` in a thread ends the whole test program, while in a child
    // process it only becomes a failed exit status.
    if (!processes) {
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back(write, w);
        }
        for (auto& t : threads) {
            t.join();
        }
        return;
    }
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must leave through _exit on both paths. Returning or throwing would carry
            // on with the parent's tests in a second process, and a plain exit would run the
            // parent's exit handlers and flush its buffered output twice. A failed EXPECT inside
            // `write` does not reach the parent; only an exception does, as status 1.
            try {
                write(w);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(History, WritersAtOnceKeepEveryEntry) {
    // 3 writers with 40 entries each make 120, well below the cap of 500, so a missing entry can
    // only be a lost write and not a trimmed one.
    constexpr int WRITERS = 3, EACH = 40;
    for (bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        Home h;
        std::filesystem::create_directories(h.paths.config_dir);
        // Sized up front with one slot per writer, so threads store their results without sharing
        // an element and need no lock.
        std::vector<std::size_t> seen_after_last(WRITERS);
        run_writers(processes, WRITERS, [&](int w) {
            UploadHistory history(h.paths);
            for (int i = 0; i < EACH; ++i) {
                history.add(make_history_entry(std::to_string(w) + "-" + std::to_string(i), "u",
                                               "local", "t", 1));
            }
            seen_after_last[static_cast<size_t>(w)] = history.get_all().size();
        });
        const auto all = UploadHistory(h.paths).get_all();
        std::set<std::string> names;
        for (const auto& e : all) {
            names.insert(e["filename"].get<std::string>());
        }
        EXPECT_EQ(all.size(), static_cast<size_t>(WRITERS * EACH));
        // The total alone could hide one lost entry behind one duplicate; 120 distinct names rule
        // that out.
        EXPECT_EQ(names.size(), static_cast<size_t>(WRITERS * EACH));
        // A forked child fills its own copy of the vector, so in the parent these counts mean
        // something only for threads.
        if (!processes) {
            // Each in-memory list is the merged file: the last writer to finish saw everything.
            EXPECT_EQ(*std::max_element(seen_after_last.begin(), seen_after_last.end()),
                      static_cast<size_t>(WRITERS * EACH));
        }
        const auto lock = fs::FileLock::lock_path(h.paths.history_file);
        EXPECT_EQ(file_mode(lock), 0600u);
    }
}

TEST(History, RemoveTakesTheEntryShownEvenAfterAnotherWriterAddedInFront) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    // Both stores load before any entry exists, so each learns of the other's entries only through
    // the file when it makes a change itself.
    UploadHistory window(h.paths);
    UploadHistory script(h.paths);
    window.add(make_history_entry("x", "u1", "local", "t", 1));
    window.add(make_history_entry("y", "u2", "local", "t", 1));
    script.add(make_history_entry("z", "u3", "local", "t", 1));
    // The file now reads z, y, x while this store still lists y, x. Index 0 has to be resolved
    // against its own list and the entry then looked up in the file; using the index on the file
    // would delete z.
    window.remove(0); // "y", the first row the window shows
    std::vector<std::string> names;
    for (const auto& e : UploadHistory(h.paths).get_all()) {
        names.push_back(e["filename"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"z", "x"}));
    EXPECT_EQ(window.get_all().size(), 2u) << "the window's list is the merged one";
}

// A change starts from what another writer left even when the file looks as this process left
// it: same inode, size and modification time, only the bytes differ.
TEST(History, ChangeSeesAnotherWritersFileOfTheSameSizeAndTime) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    UploadHistory window(h.paths);
    window.add(make_history_entry("a", "u", "local", "t", 1));
    struct stat before {};
    ASSERT_EQ(::stat(h.paths.history_file.c_str(), &before), 0);
    std::string text = read_file(h.paths.history_file);
    const std::string ours = "\"filename\": \"a\"";
    ASSERT_NE(text.find(ours), std::string::npos) << text;
    text.replace(text.find(ours), ours.size(), "\"filename\": \"b\"");
    write_file(h.paths.history_file, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, h.paths.history_file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(h.paths.history_file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    window.add(make_history_entry("c", "u", "local", "t", 1));
    std::vector<std::string> names;
    for (const auto& e : UploadHistory(h.paths).get_all()) {
        names.push_back(e["filename"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"c", "b"}));
}

TEST(Passwords, WritersAtOnceKeepEveryPassword) {
    constexpr int WRITERS = 3, EACH = 30;
    for (bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        Home h;
        std::filesystem::create_directories(h.paths.config_dir);
        run_writers(processes, WRITERS, [&](int w) {
            PasswordStore store(h.paths);
            for (int i = 0; i < EACH; ++i) {
                store.set("k" + std::to_string(w) + "-" + std::to_string(i), "pw");
            }
        });
        // A store made after the writers are done reads just the file, so each of the 90 passwords
        // found here was saved and not overwritten by another writer's older copy.
        PasswordStore store(h.paths);
        for (int w = 0; w < WRITERS; ++w) {
            for (int i = 0; i < EACH; ++i) {
                EXPECT_EQ(store.get("k" + std::to_string(w) + "-" + std::to_string(i)), "pw");
            }
        }
        EXPECT_EQ(file_mode(h.paths.passwords_file), 0600u);
    }
}

TEST(Passwords, OwnerOnlyFileInInsertionOrder) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    PasswordStore store(h.paths);
    EXPECT_FALSE(store.get("morvak/a.png"));
    store.set("morvak/b.png", "pw1");
    EXPECT_EQ(file_mode(h.paths.passwords_file), 0600u);
    // Opens the mode up to 0777, so the later check shows that a save sets the mode afresh rather
    // than keeping the old one.
    std::filesystem::permissions(h.paths.passwords_file, std::filesystem::perms::all);
    store.set("morvak/a.png", "pw2");
    // Setting an existing key changes its value in place, so b stays ahead of a in the text
    // expected below.
    store.set("morvak/b.png", "pw3");
    EXPECT_EQ(file_mode(h.paths.passwords_file), 0600u) << "every save restores 0600";
    EXPECT_EQ(read_file(h.paths.passwords_file),
              "{\n  \"morvak/b.png\": \"pw3\",\n  \"morvak/a.png\": \"pw2\"\n}");

    // As the file is gone, its absence after the next call proves that removing an unknown key
    // skips the save.
    std::filesystem::remove(h.paths.passwords_file);
    store.remove("morvak/none.png");
    EXPECT_FALSE(std::filesystem::exists(h.paths.passwords_file)) << "nothing to remove: no save";
    // Removing a known key does save, and the password for a comes from memory, as there is no
    // file to read it from.
    store.remove("morvak/b.png");
    EXPECT_EQ(read_file(h.paths.passwords_file), "{\n  \"morvak/a.png\": \"pw2\"\n}");
    EXPECT_EQ(PasswordStore(h.paths).get("morvak/a.png"), "pw2");
}

namespace {

// `levels` arrays inside one another, to sit one level below a document's top container.
std::string nested_arrays(int levels) {
    // With levels = 2 this gives `[[]]`, a complete JSON value that can be spliced into a
    // document.
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
}

// What sits at `p` and, for a file, what it holds: equal before and after means untouched.
std::string fingerprint(const std::filesystem::path& p) {
    // symlink_status looks at the path itself without following a link. FIFOs and links are
    // described without being opened, because reading a FIFO could block and /dev/zero has no end.
    const auto st = std::filesystem::symlink_status(p);
    switch (st.type()) {
    case std::filesystem::file_type::fifo:
        return "fifo";
    case std::filesystem::file_type::symlink:
        return "link to " + std::filesystem::read_symlink(p).string();
    case std::filesystem::file_type::directory:
        return "empty folder: " + std::to_string(std::filesystem::is_empty(p));
    case std::filesystem::file_type::regular:
        return "file: " + read_file(p);
    default:
        return "other";
    }
}

// Runs a store's load with a time limit. A load stuck opening a FIFO is released by a writer
// opening and closing it, so a hang fails the test instead of stalling the run.
void expect_loads_quickly(const std::filesystem::path& file, const std::function<void()>& load) {
    // The packaged task catches whatever `load` throws and keeps it in the future, so an exception
    // does not end the program from inside the thread.
    std::packaged_task<void()> task(load);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(5s) == std::future_status::timeout) {
        ADD_FAILURE() << "loading took longer than 5 s";
        // Repeats because the loader may not be waiting in open() yet, or may open the file again
        // after being released.
        while (done.wait_for(100ms) == std::future_status::timeout) {
            // O_NONBLOCK makes this fail at once when no reader has the FIFO open, instead of
            // hanging the test as well. If it succeeds, the reader's open() returns and the close
            // gives it end of file.
            int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Join first: get() rethrows an exception from `load`, and destroying a thread that is still
    // joinable would terminate the program.
    runner.join();
    done.get();
}

// Each store: its file, a document for it that is valid and holds something recognisable beside
// `extra`, and whether a freshly loaded store shows that file as unusable (empty, or defaults).
struct StoreKind {
    std::string name;
    // A pointer to member, because each test makes its own Paths; `paths.*kind.file` picks this
    // store's file from that object.
    std::filesystem::path Paths::*file;
    // `extra` is pasted in as it is, so it must be a complete JSON value, including the quotes if
    // it is a string.
    std::function<std::string(const std::string& extra)> document;
    std::function<bool(const Paths&)> loads_as_unusable;
};

std::vector<StoreKind> store_kinds() {
    return {
        {"config.json", &Paths::config_file,
         [](const std::string& extra) { return R"({"backend": "sftp", "x": )" + extra + "}"; },
         [](const Paths& p) {
             // The document sets backend to sftp while the default is local, so data equal to the
             // defaults means that nothing was taken from the file.
             return Config(p).data() == DEFAULTS(p);
         }},
        {"history.json", &Paths::history_file,
         [](const std::string& extra) {
             return "[" + make_history_entry("a.txt", "u", "local", "t", 1).dump() + ", " + extra +
                    "]";
         },
         [](const Paths& p) {
             return UploadHistory(p).get_all().empty();
         }},
        {"passwords.json", &Paths::passwords_file,
         [](const std::string& extra) { return R"({"k": "pw", "x": )" + extra + "}"; },
         [](const Paths& p) {
             return !PasswordStore(p).get("k");
         }},
    };
}

} // namespace

TEST(StoreFiles, HostileFilesLoadAsUnusableQuicklyAndStayAsTheyWere) {
    using Make = std::function<void(const std::filesystem::path&, const StoreKind&)>;
    // Each maker puts its obstacle at the store's own path. Those that need no content ignore the
    // StoreKind; the others build on its valid document, so size or depth is the only thing wrong
    // with it.
    const std::vector<std::pair<std::string, Make>> hostile = {
        {"FIFO",
         [](const auto& f, const auto&) {
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         }},
        {"link to /dev/zero",
         [](const auto& f, const auto&) {
             std::filesystem::create_symlink("/dev/zero", f);
         }},
        {"over the size cap",
         [](const auto& f, const StoreKind& k) {
             // The string alone takes MAX_FILE_SIZE bytes plus two quotes, so the document exceeds
             // the cap whatever the store wraps around it.
             write_file(f, k.document("\"" + std::string(jsonfile::MAX_FILE_SIZE, 'a') + "\""));
         }},
        {"nested 65 deep",
         [](const auto& f, const StoreKind& k) {
             // The document's own container adds one level: 64 + 1 = 65 here, and 99999 + 1 =
             // 100000 in the next case.
             write_file(f, k.document(nested_arrays(64)));
         }},
        {"nested 100000 deep",
         [](const auto& f, const StoreKind& k) {
             write_file(f, k.document(nested_arrays(99999)));
         }},
        {"a folder",
         [](const auto& f, const auto&) {
             std::filesystem::create_directory(f);
         }},
    };
    for (const StoreKind& kind : store_kinds()) {
        {
            // Depth 62 + 1 = 63 must still load. Without this control, a store that rejected every
            // document would pass all the hostile cases.
            SCOPED_TRACE(kind.name + ": a sound file, as a control");
            Home h;
            std::filesystem::create_directories(h.paths.config_dir);
            write_file(h.paths.*kind.file, kind.document(nested_arrays(62)));
            EXPECT_FALSE(kind.loads_as_unusable(h.paths));
        }
        for (const auto& [name, make] : hostile) {
            SCOPED_TRACE(kind.name + ": " + name);
            Home h;
            std::filesystem::create_directories(h.paths.config_dir);
            const auto file = h.paths.*kind.file;
            make(file, kind);
            const std::string before = fingerprint(file);
            bool unusable = false;
            // The flag is written in the runner thread and read only after the helper has joined
            // it, so it needs no lock.
            expect_loads_quickly(file, [&] { unusable = kind.loads_as_unusable(h.paths); });
            EXPECT_TRUE(unusable);
            EXPECT_EQ(fingerprint(file), before);
        }
    }
}

TEST(StoreFiles, StartRemovesOnlyOurStaleTemporaryFiles) {
    Home h;
    const auto dir = h.paths.config_dir;
    std::filesystem::create_directories(dir);
    const auto set_age = [](const std::filesystem::path& p, std::chrono::seconds age) {
        const timespec times[2] = {{::time(nullptr) - age.count(), 0},
                                   {::time(nullptr) - age.count(), 0}};
        // AT_SYMLINK_NOFOLLOW dates the link itself; without it the link's target would be aged
        // and the link would still look new.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };

    // A save killed midway, as a crash or a kill -9 would end it: the helper's own leftover.
    const auto killed_save = [&] {
        const std::string data(1 << 20, 'x');
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Ignored signals are inherited across fork, so the fatal default is set explicitly.
            // Here the signal must kill the child, the reverse of what FileSizeLimit arranges.
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit lim{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            try {
                // One MiB against a limit of 4096 bytes: the child dies inside the write and has
                // no chance to clean up. Should it survive, it exits with 0 and the WIFSIGNALED
                // check fails.
                fs::write_file_atomic(h.paths.history_file, data, 0600);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    };
    killed_save();
    std::vector<std::filesystem::path> leftovers;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        leftovers.push_back(e.path());
    }
    // Only the temporary file may exist: the kill came before anything appeared under the real
    // history name.
    ASSERT_EQ(leftovers.size(), 1u);
    set_age(leftovers[0], 1h);

    // The pattern for removal is a dot, a store's file name, another dot and six letters or
    // digits.
    const std::vector<std::string> ours = {".config.json.Ab3xYz", ".history.json.000000",
                                           ".passwords.json.zzzzzz"};
    // Near misses, all old enough to be removed: five or seven characters at the end, a hyphen
    // among the six, no leading dot or two, a file name no store uses, an X in place of the second
    // dot, and the lock files.
    const std::vector<std::string> not_ours = {
        ".history.json.abcde",   ".history.json.abcdefg", ".history.json.abc-ef",
        "history.json.abcdef",   ".notes.json.abcdef",    ".history.json.",
        "..history.json.abcdef", ".history.json.lock",    "history.json.lock",
        "passwords.json.lock",   ".history.jsonXabcdef",
    };
    for (const auto& n : ours) {
        write_file(dir / n, "{");
        set_age(dir / n, 1h);
    }
    for (const auto& n : not_ours) {
        write_file(dir / n, "mine");
        set_age(dir / n, 1h);
    }
    // FOLDER and LINKED are six letters each, so these names fit the pattern and the age fits too;
    // what must spare them is that they are not regular files.
    std::filesystem::create_directory(dir / ".config.json.FOLDER");
    set_age(dir / ".config.json.FOLDER", 1h);
    write_file(h.home.path() / "target", "kept");
    std::filesystem::create_symlink(h.home.path() / "target", dir / ".config.json.LINKED");
    set_age(dir / ".config.json.LINKED", 1h);
    // Just written: may be a save another instance is making at this moment.
    write_file(dir / ".passwords.json.Young1", "{");

    // Constructing Config does the clean-up, and it covers leftovers of the history and password
    // files as well as its own.
    Config config(h.paths);

    EXPECT_FALSE(std::filesystem::exists(leftovers[0])) << leftovers[0];
    for (const auto& n : ours) {
        EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
    }
    for (const auto& n : not_ours) {
        EXPECT_EQ(read_file(dir / n), "mine") << n;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".config.json.FOLDER"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / ".config.json.LINKED"));
    EXPECT_EQ(read_file(h.home.path() / "target"), "kept");
    EXPECT_TRUE(std::filesystem::exists(dir / ".passwords.json.Young1"));
}

TEST(History, FileIsOwnerOnlyAndAWiderOneIsTightenedAtTheNextSave) {
    Home h;
    std::filesystem::create_directories(h.paths.config_dir);
    // The usual desktop umask, under which a file made with default permissions is world-readable.
    struct Umask {
        // umask() returns the previous mask, which the initialiser stores and the destructor puts
        // back. The mask belongs to the whole process, so leaving it changed would affect later
        // tests.
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;
    UploadHistory history(h.paths);
    history.add(make_history_entry("a", "https://h/secret-link", "local", "t", 1));
    EXPECT_EQ(file_mode(h.paths.history_file), 0600u);

    // Widened by hand, as a file from elsewhere might be. The removal below saves the list, and
    // that save must bring the mode back to 0600.
    std::filesystem::permissions(h.paths.history_file, std::filesystem::perms(0644));
    UploadHistory again(h.paths);
    again.remove(0);
    EXPECT_EQ(file_mode(h.paths.history_file), 0600u);
}
