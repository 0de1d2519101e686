#include "backends/local.h"
#include "backends/registry.h"
#include "platform/error.h"
#include "store/config.h"
#include "store/history.h"
#include "support/test_support.h"
#include "upload/batch_upload.h"
#include "upload/upload_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

using namespace morvak;
using namespace morvak::test;

TEST(RemoteName, OriginalModeKeepsLettersNumbersAndDotDashUnderscore) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/My Photo (1).JPG", "My_Photo__1_.JPG"},
        {"r\u00e9sum\u00e9.pdf", "r\u00e9sum\u00e9.pdf"},         // precomposed letters stay
        {"re\u0301sume\u0301.pdf", "re_sume_.pdf"},               // each combining mark is one _
        {"\u00bd-\u2164_\u0663.txt", "\u00bd-\u2164_\u0663.txt"}, // other, letter, decimal numbers
        {"a\U0001F600b.png", "a_b.png"},                          // one code point, one _
        {"\u5199\u771f.png", "\u5199\u771f.png"},
        {"quote\"and'semi;colon.txt", "quote_and_semi_colon.txt"},
        {"bad\xff\xfe.bin", "bad__.bin"},
        {"dir/sub/.bashrc", ".bashrc"},
        // Never a name that is no file: nothing, this folder or the one above.
        {"", "_"},
        {"dir/", "_"},
        {"/tmp/.", "_"},
        {"/tmp/..", "__"},
        {"...", "..."},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(generate_remote_filename(path, "original"), expected) << path;
    }
    EXPECT_EQ(generate_remote_filename("a b.txt"), "a_b.txt") << "original is the default";
    EXPECT_EQ(generate_remote_filename("a b.txt", "UUID"), "a_b.txt") << "unknown modes";
}

TEST(RemoteName, UuidAndTimestampKeepTheExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Photo (1).JPG", R"(\.JPG)"},
        {".bashrc", ""},
        {"..hidden", ""},
        {".config.json", R"(\.json)"},
        {"archive.tar.gz", R"(\.gz)"},
        {"photo.", R"(\.)"},
        {"noext", ""},
        {"we ird.M Y", R"(\.M Y)"},
    };
    for (const auto& [name, ext] : cases) {
        EXPECT_TRUE(std::regex_match(generate_remote_filename(name, "uuid"),
                                     std::regex("[0-9a-f]{8}" + ext)))
            << name << " -> " << generate_remote_filename(name, "uuid");
        EXPECT_TRUE(std::regex_match(generate_remote_filename(name, "timestamp"),
                                     std::regex("[0-9]{8}_[0-9]{6}" + ext)))
            << name;
    }
    EXPECT_NE(generate_remote_filename("a.png", "uuid"), generate_remote_filename("a.png", "uuid"));
}

TEST(RemoteName, DisplayNameReplacesInvalidBytes) {
    EXPECT_EQ(display_name("/x/caf\xe9.txt"), "caf\uFFFD.txt");
    EXPECT_EQ(display_name("/x/r\u00e9.txt"), "r\u00e9.txt");
}

TEST(Registry, SelectsByExactIdAndFallsBackToLocal) {
    for (const Json& id : {Json("local"), Json("Local"), Json("ftp"), Json(3), Json()}) {
        Json settings = {{"backend", id}};
        EXPECT_EQ(get_backend(settings)->get_name(), "Local Directory") << id.dump();
    }
    EXPECT_EQ(get_backend(Json::array())->get_name(), "Local Directory");
}

TEST(Registry, LocalBackendAndNoMirrorDeleteNothing) {
    Json settings = {{"backend", "local"}, {"dropbox", {{"enabled", false}}}};
    EXPECT_TRUE(delete_remote_file(settings, "a.png").empty());
    EXPECT_EQ(get_mirror(settings), nullptr);
}

struct LocalFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path src = dir / "src";
    std::filesystem::path out = dir / "out";
    void SetUp() override { std::filesystem::create_directories(src); }
    std::string make(const std::string& name, size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i * 31 + 7);
        }
        write_file(src / name, data);
        return (src / name).string();
    }
};

TEST_F(LocalFixture, ChunkedCopyReportsAfterEveryChunk) {
    const std::vector<std::pair<size_t, std::vector<std::uint64_t>>> cases = {
        {0, {}},
        {1, {1}},
        {65536, {65536}},
        {65536 * 2 + 32768, {65536, 131072, 163840}},
    };
    LocalBackend backend(LocalSettings::parse({{"upload_dir", out.string()}, {"base_url", ""}}));
    for (const auto& [size, expected] : cases) {
        const std::string path = make("f" + std::to_string(size), size);
        std::vector<std::uint64_t> seen;
        std::string link = backend.upload(path, "r" + std::to_string(size),
                                          [&](std::uint64_t sent, std::uint64_t total) {
                                              EXPECT_EQ(total, size);
                                              seen.push_back(sent);
                                          });
        EXPECT_EQ(seen, expected) << size;
        EXPECT_EQ(link, "file://" + out.string() + "/r" + std::to_string(size));
        EXPECT_EQ(read_file(out / ("r" + std::to_string(size))), read_file(path));
    }
}

TEST_F(LocalFixture, LinksWithAndWithoutBaseUrl) {
    const std::string path = make("a.txt", 3);
    EXPECT_EQ(LocalBackend(LocalSettings::parse(Json{{"upload_dir", out.string() + "/"},
                                                     {"base_url", "https://h/d//"}}))
                  .upload(path, "x.txt", nullptr),
              "https://h/d/x.txt");
    EXPECT_EQ(LocalBackend(LocalSettings::parse(Json{{"upload_dir", out.string() + "/"}}))
                  .upload(path, "y.txt", nullptr),
              "file://" + out.string() + "/y.txt");
    TempHome home;
    LocalBackend fallback(LocalSettings::parse(Json::object()));
    EXPECT_EQ(fallback.upload_dir(), Paths::current().upload_dir_default.string());
}

TEST_F(LocalFixture, PlainCopyKeepsModeTimesAndExtendedAttributes) {
    const std::string path = make("meta.bin", 1000);
    ::chmod(path.c_str(), 0640);
    const timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    const bool xattrs = ::setxattr(path.c_str(), "user.morvak", "v", 1, 0) == 0;

    LocalBackend(LocalSettings::parse(Json{{"upload_dir", out.string()}}))
        .upload(path, "copy.bin", nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((out / "copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(::getxattr((out / "copy.bin").c_str(), "user.morvak", value, sizeof value), 1);
        EXPECT_STREQ(value, "v");
    }
}

TEST_F(LocalFixture, SameFileIsRefusedAndLeftIntact) {
    const std::string path = make("self.txt", 70000);
    const std::string before = read_file(path);
    LocalBackend backend(LocalSettings::parse(Json{{"upload_dir", src.string()}}));
    for (bool progress : {true, false}) {
        try {
            backend.upload(path, "self.txt",
                           progress ? ProgressCallback([](auto, auto) {}) : nullptr);
            FAIL() << "uploading a file onto itself must fail";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("same file"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(path), before);
    }
}

TEST_F(LocalFixture, FailuresCarryTheSystemsText) {
    const std::string path = make("a.txt", 3);
    EXPECT_THROW(
        LocalBackend(LocalSettings::parse(Json{{"upload_dir", ""}})).upload(path, "a", nullptr),
        Error);
    write_file(dir / "plainfile", "x");
    try {
        LocalBackend(
            LocalSettings::parse(Json{{"upload_dir", (dir / "plainfile" / "sub").string()}}))
            .upload(path, "a", nullptr);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("plainfile"), std::string::npos) << e.what();
    }
    try {
        LocalBackend(LocalSettings::parse(Json{{"upload_dir", out.string()}}))
            .upload((src / "missing").string(), "a", nullptr);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST_F(LocalFixture, ConnectionTest) {
    auto [ok, msg] =
        LocalBackend(LocalSettings::parse(Json{{"upload_dir", (out / "new").string()}}))
            .test_connection();
    EXPECT_TRUE(ok);
    EXPECT_EQ(msg, "Directory writable: " + (out / "new").string());
    EXPECT_FALSE(std::filesystem::exists(out / "new" / ".morvak_test"));

    write_file(dir / "plainfile", "x");
    const std::string bad = (dir / "plainfile").string();
    auto [ok2, msg2] =
        LocalBackend(LocalSettings::parse(Json{{"upload_dir", bad}})).test_connection();
    EXPECT_FALSE(ok2);
    EXPECT_EQ(msg2.rfind("Cannot write to " + bad + ": ", 0), 0u) << msg2;
}

TEST_F(LocalFixture, UploadTaskReportsProgressAndCompletion) {
    TempHome home;
    Config config(Paths::from_home(home.path()));
    config.set({"local", "upload_dir"}, out.string());
    config.set({"general", "filename_mode"}, "");
    const std::string path = make("My Photo (1).JPG", 200000);

    std::vector<std::uint64_t> sent;
    std::string url;
    std::uint64_t size = 0;
    bool failed = false;
    UploadTask task(
        path, config,
        [&](const std::string& name, std::uint64_t s, std::uint64_t) {
            EXPECT_EQ(name, "My Photo (1).JPG");
            sent.push_back(s);
        },
        [&](const std::string&, const UploadResult& done) {
            url = done.url;
            size = done.size;
            EXPECT_FALSE(done.mirror_error);
            EXPECT_FALSE(done.link_warning);
        },
        [&](const std::string&, const std::string&) { failed = true; });
    task.run(config.data());
    EXPECT_FALSE(failed);
    EXPECT_EQ(url, "file://" + out.string() + "/My_Photo__1_.JPG");
    EXPECT_EQ(size, 200000u);
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));
}

TEST_F(LocalFixture, UploadTaskErrorsAndCancellation) {
    TempHome home;
    Config config(Paths::from_home(home.path()));
    config.set({"local", "upload_dir"}, out.string());

    std::string error;
    int completions = 0;
    UploadTask missing((src / "gone.txt").string(), config, {}, [&](auto&&...) { ++completions; },
                       [&](const std::string& name, const std::string& msg) {
                           EXPECT_EQ(name, "gone.txt");
                           error = msg;
                       });
    missing.run(config.data());
    EXPECT_EQ(completions, 0);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    error.clear();
    const std::string path = make("big.bin", 65536 * 4);
    std::unique_ptr<UploadTask> task;
    int reports = 0;
    task = std::make_unique<UploadTask>(
        path, config,
        [&](auto&&...) {
            ++reports;
            task->cancel();
        },
        [&](auto&&...) { ++completions; },
        [&](const std::string&, const std::string& msg) { error = msg; });
    task->run(config.data());
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(error, "") << "a cancelled upload reports nothing";
}

TEST(RemoteName, TimestampNamesTheGivenSecond) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    tm.tm_isdst = -1;
    EXPECT_EQ(generate_remote_filename("/x/a.tar.gz", "timestamp", std::mktime(&tm)),
              "20240229_235958.gz");
}

TEST(RemoteName, NamesHandedOutTwiceGetTheNextFreeNumber) {
    // Unique stems: the registry lives as long as the process, across tests.
    const std::string tag = "claim" + std::to_string(::getpid());
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {tag + ".png", {tag + ".png", tag + "_2.png", tag + "_3.png"}},
        {tag + ".tar.gz", {tag + ".tar.gz", tag + ".tar_2.gz"}},
        {tag, {tag, tag + "_2"}},
        {"." + tag, {"." + tag, "." + tag + "_2"}},
        // A name that looks numbered already is still one name of its own.
        {tag + "x_2.png", {tag + "x_2.png", tag + "x_2_2.png"}},
    };
    for (const auto& [name, expected] : cases) {
        std::vector<std::string> got;
        for (size_t i = 0; i < expected.size(); ++i) {
            got.push_back(claim_remote_name(name));
        }
        EXPECT_EQ(got, expected) << name;
    }
}

TEST(RemoteName, ClaimsFromManyThreadsNeverMeet) {
    const std::string name = "threads" + std::to_string(::getpid()) + ".txt";
    constexpr int THREADS = 8, EACH = 100;
    std::vector<std::vector<std::string>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                got[static_cast<size_t>(t)].push_back(claim_remote_name(name));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> all;
    for (const auto& names : got) {
        all.insert(names.begin(), names.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * EACH));
}

// The local folder and the mirror keep a file that already has a generated name: the second
// copy takes the next number, whether the first came from this process or another one.
TEST_F(LocalFixture, GeneratedNamesNeverReplaceAFileInTheFolderOrTheMirror) {
    const std::string a = make("a.txt", 100);
    write_file(src / "b.txt", "second file");
    const std::string b = (src / "b.txt").string();
    const auto mirror = dir / "Dropbox";
    Json settings = {
        {"backend", "local"},
        {"local", {{"upload_dir", out.string()}}},
        {"dropbox", {{"enabled", true}, {"folder_path", mirror.string()}, {"subfolder", ""}}},
        {"general", {{"filename_mode", "timestamp"}}}};
    // Another process holds the name of this second in both folders.
    const std::time_t second = 1'500'000'000 + ::getpid();
    const std::string held = generate_remote_filename("x.txt", "timestamp", second);
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(mirror);
    write_file(out / held, "theirs");
    write_file(mirror / held, "theirs");

    Config config(Paths::from_home(dir.path()));
    std::vector<std::string> urls;
    for (const auto& path : {a, b}) {
        UploadTask task(
            path, config, {},
            [&](const std::string&, const UploadResult& done) {
                EXPECT_FALSE(done.mirror_error) << *done.mirror_error;
                urls.push_back(done.url);
            },
            [](const std::string&, const std::string& message) { ADD_FAILURE() << message; });
        task.set_clock([second] { return second; });
        task.run(settings);
    }
    ASSERT_EQ(urls.size(), 2u);
    const std::string stem = held.substr(0, held.size() - 4);
    EXPECT_EQ(urls[0], "file://" + (out / (stem + "_2.txt")).string());
    EXPECT_EQ(urls[1], "file://" + (out / (stem + "_3.txt")).string());
    for (const auto& folder : {out, mirror}) {
        EXPECT_EQ(read_file(folder / held), "theirs");
        EXPECT_EQ(read_file(folder / (stem + "_2.txt")), read_file(a));
        EXPECT_EQ(read_file(folder / (stem + "_3.txt")), "second file");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()),
                  3)
            << "no temporary file left";
    }
}

TEST(TransferEstimate, SpeedAndTimeLeftOnceTheSpeedIsKnown) {
    using std::chrono::duration;
    constexpr std::uint64_t MiB = 1024 * 1024;
    const struct {
        std::uint64_t sent, total;
        double seconds;
        const char* text;
    } cases[] = {
        {0, 10 * MiB, 5.0, "Estimating time left\u2026"},    // nothing moved yet
        {MiB, 10 * MiB, 0.5, "Estimating time left\u2026"},  // too early to tell
        {2400 * 1024, 30 * MiB, 1.0, "2.3 MB/s, 12 s left"}, // 27.65 MiB at 2.34 MiB/s
        {MiB, 2 * MiB, 2.0, "512.0 KB/s, 2 s left"},
        {500, 1500, 1.0, "500 B/s, 2 s left"},
        {MiB, 126 * MiB, 1.0, "1.0 MB/s, 2 min 5 s left"},
        {MiB, 1000 * MiB, 1.0, "1.0 MB/s, 17 min left"},    // 999 s
        {MiB, 4000 * MiB, 1.0, "1.0 MB/s, 1 h 7 min left"}, // 3999 s
        {3 * 1024 * MiB, 4 * 1024 * MiB, 2.0, "1.5 GB/s, 1 s left"},
        {10 * MiB, 10 * MiB, 4.0, "2.5 MB/s, 0 s left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transfer_estimate_text(c.sent, c.total, duration<double>(c.seconds)), c.text)
            << c.sent << " of " << c.total << " after " << c.seconds << " s";
    }
}

TEST_F(LocalFixture, BatchStoppedBeforeItsUploadsReportsEachCancelledAndRecordsNothing) {
    TempHome home;
    Config config(Paths::from_home(home.path()));
    config.set({"local", "upload_dir"}, out.string());
    UploadHistory history(Paths::from_home(home.path()));
    const std::vector<std::string> files = {make("a.bin", 1000), make("b.bin", 2000)};
    std::atomic<bool> stop{true};
    BatchOptions options;
    options.stop = &stop;
    std::ostringstream links, errors;
    EXPECT_EQ(upload_batch(files, config, history, options, links, errors), 1);
    EXPECT_EQ(links.str(), "");
    EXPECT_EQ(errors.str(),
              "morvak: " + files[0] + ": Cancelled\nmorvak: " + files[1] + ": Cancelled\n");
    EXPECT_TRUE(history.get_all().empty());
    EXPECT_FALSE(std::filesystem::exists(out)) << "no upload started";
}

// The history takes the batch's entries in few writes of the file, and loses none of them nor any
// of another writer's meanwhile (a window, a second run): each exactly once, in order. Links that
// cannot be written leave the history the only record; a history that cannot be saved says so
// for each file.
TEST_F(LocalFixture, BatchRecordsEachUploadOnceInOrderBesideAnotherWriter) {
    using namespace std::chrono_literals;
    // Standard output that takes nothing, as a pipe whose reader has gone.
    struct Refusing : std::streambuf {
        int overflow(int) override { return traits_type::eof(); }
    };
    struct Case {
        const char* what;
        std::chrono::milliseconds interval;
        bool links_fail;
        bool history_blocked;
    };
    const Case cases[] = {
        {"a write whenever one is due", 0ms, false, false},
        {"a write a second", 1000ms, false, false},
        {"links that cannot be written", 0ms, true, false},
        {"links that cannot be written, a write a second", 1000ms, true, false},
        {"a history that cannot be saved", 1000ms, false, true},
    };
    constexpr int FILES = 40;
    std::vector<std::string> files;
    for (int i = 0; i < FILES; ++i) {
        files.push_back(make("f" + std::to_string(100 + i) + ".bin", 1000 + i));
    }
    const auto count_of = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    // The names, or links, of the entries whose name begins with `first`, as the file lists them.
    const auto field_of = [](const std::vector<Json>& entries, char first, const char* field) {
        std::vector<std::string> values;
        for (const Json& e : entries) {
            if (e["filename"].get<std::string>()[0] == first) {
                values.push_back(e[field].get<std::string>());
            }
        }
        return values;
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const Paths paths = Paths::from_home(home.path());
        Config config(paths);
        config.set({"local", "upload_dir"}, (out / std::to_string(run++)).string());
        UploadHistory history(paths);
        if (c.history_blocked) {
            std::filesystem::create_directories(paths.history_file);
        }
        // Another writer adds from before the run to its end, each entry in a change of its own;
        // the run's own list is stale from the start.
        std::atomic<bool> ended{false};
        int others = 0;
        UploadHistory window(paths);
        const auto add_other = [&] {
            window.add(
                make_history_entry("other-" + std::to_string(others++), "u", "local", "t", 1));
        };
        std::thread other;
        if (!c.history_blocked) {
            add_other();
            other = std::thread([&] {
                while (!ended && others < 300) {
                    add_other();
                }
            });
        }
        Refusing refusing;
        std::ostream failing(&refusing);
        std::ostringstream printed, errors;
        BatchOptions options;
        options.history_interval = c.interval;
        const int status =
            upload_batch(files, config, history, options, c.links_fail ? failing : printed, errors);
        ended = true;
        if (other.joinable()) {
            other.join();
        }
        const std::string said = errors.str();
        if (c.history_blocked) {
            EXPECT_EQ(status, 0);
            for (const std::string& file : files) {
                EXPECT_EQ(count_of(said, "morvak: " + file + ": history could not be saved: "), 1u)
                    << said;
            }
            continue;
        }

        const auto entries = UploadHistory(paths).get_all();
        // Newest first: the last file's entry on top, and the other writer's likewise.
        std::vector<std::string> uploaded;
        for (int i = FILES - 1; i >= 0; --i) {
            if (count_of(said, "morvak: " + files[static_cast<size_t>(i)] + ": Cancelled\n") == 0) {
                uploaded.push_back("f" + std::to_string(100 + i) + ".bin");
            }
        }
        EXPECT_EQ(field_of(entries, 'f', "filename"), uploaded) << said;
        std::vector<std::string> theirs;
        for (int i = others - 1; i >= 0; --i) {
            theirs.push_back("other-" + std::to_string(i));
        }
        EXPECT_EQ(field_of(entries, 'o', "filename"), theirs);
        if (c.links_fail) {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(count_of(said, "morvak: cannot write the links: "), 1u) << said;
            EXPECT_FALSE(uploaded.empty()) << "the first upload was done";
        } else {
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said, "");
            std::vector<std::string> links;
            std::istringstream lines(printed.str());
            for (std::string line; std::getline(lines, line);) {
                links.insert(links.begin(), line);
            }
            EXPECT_EQ(field_of(entries, 'f', "url"), links);
        }
    }
}
