// Generated remote names never meet: two uploads of one second, and a name that the backend
// already holds from another process, each keep their own file on the local folder, the test
// sshd and the local S3 server. "original" replaces, as its users expect.
#include "net/s3/s3_signer.h"
#include "platform/json_file.h"
#include "store/config.h"
#include "support/test_settings.h"
#include "support/test_support.h"
#include "support/upload_targets.h"
#include "upload/upload_task.h"

#include <gtest/gtest.h>

#include <set>

using namespace morvak;
using namespace morvak::test;

namespace {

namespace fsys = std::filesystem;

// Each case its own second, so that names claimed by earlier cases of this process stay apart.
std::time_t next_second() {
    static std::time_t t = 1'700'000'000;
    return t += 3600;
}

class Naming : public ::testing::Test {
protected:
    std::vector<UploadTarget> targets() { return upload_targets(home.path() / "Uploads", places); }

    std::string source(const std::string& folder, const std::string& content) {
        const auto dir = local.path() / folder;
        fsys::create_directories(dir);
        write_file(dir / "shot.png", content);
        return (dir / "shot.png").string();
    }

    struct Uploaded {
        std::string url;
        std::string error;
    };
    // One upload as the window starts it, with the given second on the naming clock.
    Uploaded upload(const std::string& path, const Json& settings, std::time_t now) {
        Config config;
        Uploaded result;
        UploadTask task(
            path, config, {},
            [&](const std::string&, const UploadResult& done) { result.url = done.url; },
            [&](const std::string&, const std::string& message) { result.error = message; });
        task.set_clock([now] { return now; });
        task.run(settings);
        return result;
    }

    TempHome home;
    TempDir local;
    ServerPlaces places{"naming"};
};

std::string name_in(const std::string& url) {
    return url.substr(url.rfind('/') + 1);
}

} // namespace

TEST_F(Naming, TwoUploadsOfOneSecondKeepTheirOwnFiles) {
    for (const auto& target : targets()) {
        for (const std::string mode : {"uuid", "timestamp", "original"}) {
            SCOPED_TRACE(target.id + ", " + mode);
            Json settings = target.settings;
            settings["general"] = {{"filename_mode", mode}};
            const std::time_t second = next_second();
            // Same base name from two folders: "original" gives both one name.
            const std::string a = "first " + mode + " " + target.id;
            const std::string b = "second " + mode + " " + target.id;
            const auto first = upload(source("a", a), settings, second);
            const auto second_upload = upload(source("b", b), settings, second);
            ASSERT_EQ(first.error, "");
            ASSERT_EQ(second_upload.error, "");
            if (mode == "original") {
                EXPECT_EQ(first.url, second_upload.url);
                EXPECT_EQ(name_in(first.url), "shot.png");
                EXPECT_EQ(target.read("shot.png"), target.as_read(b)) << "original replaces";
            } else {
                EXPECT_NE(first.url, second_upload.url);
                EXPECT_EQ(target.read(name_in(first.url)), target.as_read(a));
                EXPECT_EQ(target.read(name_in(second_upload.url)), target.as_read(b));
            }
        }
    }
}

// Another process (or an earlier run) holds the generated name already: the upload takes the
// next suffix instead of replacing that file, where the backend can refuse to replace.
TEST_F(Naming, NameHeldOnTheServerIsNotReplaced) {
    for (const auto& target : targets()) {
        SCOPED_TRACE(target.id);
        Json settings = target.settings;
        settings["general"] = {{"filename_mode", "timestamp"}};
        const std::time_t second = next_second();
        const std::string taken = generate_remote_filename("shot.png", "timestamp", second);
        target.plant(taken, "from another process");
        const auto result = upload(source("c", "ours " + target.id), settings, second);
        ASSERT_EQ(result.error, "");
        const std::string stored = name_in(result.url);
        EXPECT_EQ(target.read(stored), target.as_read("ours " + target.id));
        if (target.id == "s3" && stored == taken) {
            // The server ignored If-None-Match (s3rver does): within one process the registry
            // is what keeps names apart; the header itself is checked against a fake server.
            std::cout << "the S3 test server does not honour If-None-Match\n";
            continue;
        }
        EXPECT_EQ(stored, taken.substr(0, taken.size() - 4) + "_2.png");
        EXPECT_EQ(target.read(taken), target.as_read("from another process"));
    }
}
