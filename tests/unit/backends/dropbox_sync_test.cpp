#include "backends/dropbox_sync.h"
#include "backends/registry.h"
#include "platform/error.h"
#include "store/config.h"
#include "support/test_support.h"
#include "upload/upload_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace morvak {
namespace {

using test::read_file;
using test::TempDir;
using test::TempHome;
using test::write_file;
namespace stdfs = std::filesystem;

std::string home_of(const char* user) {
    const passwd* pw = ::getpwnam(user);
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(DropboxSync, FolderAndSubfolderFromSettings) {
    TempHome home;
    const std::string h = home.path().string();
    const std::string root_home = home_of("root");
    ASSERT_FALSE(root_home.empty());
    struct Case {
        const char* what;
        Json section;
        std::string folder;
        std::string path_of_x; // get_dropbox_path("x")
    };
    const std::vector<Case> cases = {
        {"tilde slash",
         {{"folder_path", "~/Dropbox"}, {"subfolder", "Morvak"}},
         h + "/Dropbox",
         h + "/Dropbox/Morvak/x"},
        {"tilde alone", {{"folder_path", "~"}, {"subfolder", "S"}}, h, h + "/S/x"},
        {"other user's home",
         {{"folder_path", "~root/Box"}},
         root_home + "/Box",
         root_home + "/Box/Morvak/x"},
        {"unknown user stays as written",
         {{"folder_path", "~no_such_user_q7/Box"}},
         "~no_such_user_q7/Box",
         "~no_such_user_q7/Box/Morvak/x"},
        {"absolute",
         {{"folder_path", "/srv/box"}, {"subfolder", "up"}},
         "/srv/box",
         "/srv/box/up/x"},
        {"old key when folder_path is absent",
         {{"dropbox_folder", "/old/box"}},
         "/old/box",
         "/old/box/Morvak/x"},
        {"folder_path wins over the old key",
         {{"folder_path", "/new"}, {"dropbox_folder", "/old"}},
         "/new",
         "/new/Morvak/x"},
        {"null folder_path reads as absent",
         {{"folder_path", nullptr}, {"dropbox_folder", "/old"}},
         "/old",
         "/old/Morvak/x"},
        {"neither key", Json::object(), h + "/Dropbox", h + "/Dropbox/Morvak/x"},
        {"empty subfolder: the folder itself",
         {{"folder_path", "/b"}, {"subfolder", ""}},
         "/b",
         "/b/x"},
        {"empty folder: the working directory",
         {{"folder_path", ""}, {"subfolder", "M"}},
         "",
         "M/x"},
    };
    for (const auto& c : cases) {
        DropboxSyncBackend b(DropboxSettings::parse(c.section));
        EXPECT_EQ(b.dropbox_folder(), c.folder) << c.what;
        EXPECT_EQ(b.get_dropbox_path("x"), c.path_of_x) << c.what;
        EXPECT_EQ(b.get_name(), "Dropbox Folder");
    }
}

TEST(DropboxSync, PlainCopyCreatesFoldersAndKeepsMetadata) {
    TempHome home;
    TempDir src;
    const auto file = src / "shot.png";
    write_file(file, "picture bytes");
    ::chmod(file.c_str(), 0640);
    const timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    DropboxSyncBackend b(
        DropboxSettings::parse({{"folder_path", "~/Dropbox"}, {"subfolder", "Morvak"}}));
    EXPECT_FALSE(stdfs::exists(home.path() / "Dropbox"));
    const std::string dest = b.upload(file.string(), "a1b2c3d4.png", nullptr);

    const auto expected = home.path() / "Dropbox" / "Morvak" / "a1b2c3d4.png";
    EXPECT_EQ(dest, expected.string());
    EXPECT_EQ(read_file(expected), "picture bytes");
    EXPECT_EQ(test::file_mode(expected), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
}

TEST(DropboxSync, ChunkedCopyReportsPerChunk) {
    struct Case {
        std::uint64_t size;
        std::uint64_t chunk;
        size_t reports;
    };
    const std::vector<Case> cases = {
        {1000000, 10000, 100}, {100000, 8192, 13}, {819200, 8192, 100},
        {8191, 8192, 1},       {0, 8192, 0},
    };
    for (const auto& c : cases) {
        TempDir box;
        TempDir src;
        const auto file = src / "data.bin";
        std::string content(c.size, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>(i * 31 + 7);
        }
        write_file(file, content);
        EXPECT_EQ(DropboxSyncBackend::chunk_size(c.size), c.chunk) << c.size;

        DropboxSyncBackend b(
            DropboxSettings::parse({{"folder_path", box.path().string()}, {"subfolder", "M"}}));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        b.upload(file.string(), "r.bin", [&](std::uint64_t sent, std::uint64_t total) {
            reports.emplace_back(sent, total);
        });
        ASSERT_EQ(reports.size(), c.reports) << c.size;
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].first, std::min<std::uint64_t>((i + 1) * c.chunk, c.size));
            EXPECT_EQ(reports[i].second, c.size);
        }
        if (!reports.empty()) {
            EXPECT_EQ(reports.back().first, c.size);
        }
        const auto dest = box / "M" / "r.bin";
        ASSERT_TRUE(stdfs::exists(dest)) << c.size;
        EXPECT_EQ(read_file(dest), content) << c.size;
    }
}

TEST(DropboxSync, SecondUploadOfTheSameNameReplacesTheFirst) {
    TempDir box, src;
    write_file(src / "one.txt", "first, longer content");
    write_file(src / "two.txt", "second");
    DropboxSyncBackend b(
        DropboxSettings::parse({{"folder_path", box.path().string()}, {"subfolder", "M"}}));
    b.upload((src / "one.txt").string(), "same.txt", nullptr);
    b.upload((src / "two.txt").string(), "same.txt", [](std::uint64_t, std::uint64_t) {});
    EXPECT_EQ(read_file(box / "M" / "same.txt"), "second");
    b.upload((src / "one.txt").string(), "same.txt", nullptr);
    EXPECT_EQ(read_file(box / "M" / "same.txt"), "first, longer content");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(box / "M"), stdfs::directory_iterator()), 1);
}

TEST(DropboxSync, UploadFailuresThrow) {
    TempDir box, src;
    write_file(box / "blocker", "a file where the folder should be");
    write_file(src / "f.txt", "x");
    DropboxSyncBackend blocked(
        DropboxSettings::parse(Json{{"folder_path", (box / "blocker").string()}}));
    EXPECT_THROW(blocked.upload((src / "f.txt").string(), "f.txt", nullptr), Error);

    DropboxSyncBackend ok(DropboxSettings::parse(Json{{"folder_path", box.path().string()}}));
    EXPECT_THROW(ok.upload((src / "missing.txt").string(), "m.txt", nullptr), Error);
    // A name that would leave the target folder is refused, and nothing is written outside.
    EXPECT_THROW(ok.upload((src / "f.txt").string(), "../escaped.txt", nullptr), Error);
    EXPECT_FALSE(stdfs::exists(box / "escaped.txt"));
}

TEST(DropboxSync, UploadingAMirroredFileOntoItselfKeepsIt) {
    TempDir box;
    stdfs::create_directories(box / "M");
    write_file(box / "M" / "keep.txt", "precious");
    DropboxSyncBackend b(
        DropboxSettings::parse({{"folder_path", box.path().string()}, {"subfolder", "M"}}));
    EXPECT_EQ(b.upload((box / "M" / "keep.txt").string(), "keep.txt", nullptr),
              (box / "M" / "keep.txt").string());
    EXPECT_EQ(read_file(box / "M" / "keep.txt"), "precious");
}

TEST(DropboxSync, DeleteReportsEachOutcome) {
    TempDir box;
    stdfs::create_directories(box / "M" / "a_directory");
    write_file(box / "M" / "there.png", "x");
    write_file(box / "outside.txt", "must survive");
    DropboxSyncBackend b(
        DropboxSettings::parse({{"folder_path", box.path().string()}, {"subfolder", "M"}}));
    const std::string dir = (box / "M").string();

    auto [ok, msg] = b.delete_file("there.png");
    EXPECT_TRUE(ok);
    EXPECT_EQ(msg, "Deleted " + dir + "/there.png");
    EXPECT_FALSE(stdfs::exists(box / "M" / "there.png"));

    std::tie(ok, msg) = b.delete_file("there.png");
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "File not found: " + dir + "/there.png");

    std::tie(ok, msg) = b.delete_file("a_directory");
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("Failed to delete " + dir + "/a_directory: ", 0), 0u) << msg;
    EXPECT_TRUE(stdfs::is_directory(box / "M" / "a_directory"));

    std::tie(ok, msg) = b.delete_file("../outside.txt");
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("Failed to delete " + dir + "/../outside.txt: ", 0), 0u) << msg;
    EXPECT_EQ(read_file(box / "outside.txt"), "must survive");
}

TEST(DropboxSync, TestLooksForTheFolderNotTheSubfolder) {
    TempDir box;
    const std::string missing = (box / "Dropbox").string();
    DropboxSyncBackend absent(
        DropboxSettings::parse({{"folder_path", missing}, {"subfolder", "M"}}));
    EXPECT_EQ(absent.test_connection(),
              ResultPair(false, "Dropbox folder not found at " + missing));

    stdfs::create_directories(box / "Dropbox");
    DropboxSyncBackend present(
        DropboxSettings::parse({{"folder_path", missing}, {"subfolder", "not-yet-there"}}));
    EXPECT_EQ(present.test_connection(), ResultPair(true, "Dropbox folder found: " + missing));

    write_file(box / "plain", "");
    DropboxSyncBackend file(
        DropboxSettings::parse(Json{{"folder_path", (box / "plain").string()}}));
    EXPECT_FALSE(file.test_connection().first);
}

TEST(DropboxSync, MirrorIsOnOnlyWhenEnabledIsTrue) {
    TempHome home;
    struct Case {
        Json dropbox;
        bool on;
    };
    const std::vector<Case> cases = {
        {{{"enabled", true}}, true}, {{{"enabled", false}}, false}, {{{"enabled", "true"}}, false},
        {{{"enabled", 1}}, false},   {Json::object(), false},       {nullptr, false},
    };
    for (const auto& c : cases) {
        Json settings = {{"backend", "local"}, {"dropbox", c.dropbox}};
        auto mirror = get_mirror(settings);
        EXPECT_EQ(mirror != nullptr, c.on) << c.dropbox.dump();
        if (mirror) {
            EXPECT_NE(dynamic_cast<DropboxSyncBackend*>(mirror.get()), nullptr);
        }
    }
}

TEST(DropboxSync, DeleteRemoteFileUsesTheMirror) {
    TempHome home;
    TempDir box;
    stdfs::create_directories(box / "M");
    write_file(box / "M" / "abc.png", "x");
    Json settings = {
        {"backend", "local"},
        {"local", {{"upload_dir", (box / "up").string()}}},
        {"dropbox", {{"enabled", true}, {"folder_path", box.path().string()}, {"subfolder", "M"}}}};
    auto results = delete_remote_file(settings, "abc.png");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].backend_name, "Dropbox Folder");
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[0].message, "Deleted " + (box / "M" / "abc.png").string());
    EXPECT_FALSE(stdfs::exists(box / "M" / "abc.png"));

    settings["dropbox"]["enabled"] = false;
    EXPECT_TRUE(delete_remote_file(settings, "abc.png").empty());
}

struct Outcome {
    std::optional<std::string> url;
    std::optional<std::string> mirror_error;
    std::optional<std::string> error;
};

Outcome run_upload(const std::string& path, const Json& settings, const Config& config) {
    Outcome out;
    UploadTask task(
        path, config, {},
        [&](const std::string&, const UploadResult& done) {
            out.url = done.url;
            out.mirror_error = done.mirror_error;
        },
        [&](const std::string&, const std::string& message) { out.error = message; });
    task.run(settings);
    return out;
}

TEST(DropboxSync, UploadTaskMirrorsUnderTheRemoteName) {
    TempHome home;
    Config config(Paths::from_home(home.path()));
    TempDir src, up, box;
    write_file(src / "My Photo (1).JPG", "jpeg");
    Json settings = config.data();
    settings["local"]["upload_dir"] = up.path().string();
    settings["general"]["filename_mode"] = "original";
    settings["dropbox"] = {
        {"enabled", true}, {"folder_path", (box / "Dropbox").string()}, {"subfolder", "Morvak"}};

    Outcome out = run_upload((src / "My Photo (1).JPG").string(), settings, config);
    ASSERT_TRUE(out.url) << out.error.value_or("");
    EXPECT_FALSE(out.mirror_error);
    EXPECT_EQ(read_file(up / "My_Photo__1_.JPG"), "jpeg");
    EXPECT_EQ(read_file(box / "Dropbox" / "Morvak" / "My_Photo__1_.JPG"), "jpeg");
}

TEST(DropboxSync, FailedMirrorCopyStillReportsTheLink) {
    TempHome home;
    Config config(Paths::from_home(home.path()));
    TempDir src, up, box;
    write_file(src / "doc.txt", "text");
    write_file(box / "Dropbox", "not a folder");
    Json settings = config.data();
    settings["local"]["upload_dir"] = up.path().string();
    settings["local"]["base_url"] = "https://files.example/drops/";
    settings["general"]["filename_mode"] = "original";
    settings["dropbox"] = {
        {"enabled", true}, {"folder_path", (box / "Dropbox").string()}, {"subfolder", "Morvak"}};

    Outcome out = run_upload((src / "doc.txt").string(), settings, config);
    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_TRUE(out.url);
    EXPECT_EQ(*out.url, "https://files.example/drops/doc.txt");
    ASSERT_TRUE(out.mirror_error);
    EXPECT_NE(out.mirror_error->find((box / "Dropbox").string()), std::string::npos)
        << *out.mirror_error;
    EXPECT_EQ(read_file(up / "doc.txt"), "text");
}

TEST(DropboxSync, CancelDuringTheMirrorCopyKeepsTheLinkAndLeavesNoPartial) {
    // A quit while the Dropbox copy runs: the file is on the active backend, so its link
    // stands; the copy stops at once instead of holding the quit for the whole file.
    TempHome home;
    Config config(Paths::from_home(home.path()));
    TempDir src, up, box;
    write_file(src / "big.bin", std::string(8 << 20, 'b'));
    Json settings = config.data();
    settings["local"]["upload_dir"] = up.path().string();
    settings["general"]["filename_mode"] = "original";
    settings["dropbox"] = {
        {"enabled", true}, {"folder_path", box.path().string()}, {"subfolder", ""}};

    Outcome out;
    UploadTask* running = nullptr;
    UploadTask task((src / "big.bin").string(), config,
                    [&](const std::string&, std::uint64_t sent, std::uint64_t total) {
                        if (sent == total) {
                            running->cancel(); // as the active backend's copy ends
                        }
                    },
                    [&](const std::string&, const UploadResult& done) {
                        out.url = done.url;
                        out.mirror_error = done.mirror_error;
                    },
                    [&](const std::string&, const std::string& message) { out.error = message; });
    running = &task;
    task.run(settings);

    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_TRUE(out.url);
    EXPECT_EQ(out.mirror_error, "cancelled before it was complete");
    EXPECT_EQ(stdfs::file_size(up / "big.bin"), 8u << 20);
    EXPECT_EQ(test::names_in(box.path()), std::vector<std::string>{})
        << "neither the copy nor its temporary file stays";
}

} // namespace
} // namespace morvak
