// Generated remote names never meet: two uploads of one second, and a name that the backend
// already holds from another process, each keep their own file on the local folder, the test
// sshd and the local S3 server. "original" replaces, as its users expect.
#include "net/s3/s3_signer.h"
#include "platform/json_file.h"
#include "store/config.h"
#include "support/s3_tool.h"
#include "support/test_settings.h"
#include "support/test_support.h"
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

struct Target {
    std::string id;
    Json settings;
    // The bytes stored under a remote name.
    std::function<std::string(const std::string&)> read;
    // Stores `data` under a remote name the way another program would.
    std::function<void(const std::string&, const std::string&)> plant;
};

class Naming : public ::testing::Test {
protected:
    std::vector<Target> targets() {
        std::vector<Target> out;
        const fsys::path local_dir = home.path() / "Uploads";
        out.push_back({"local",
                       Json{{"backend", "local"}, {"local", {{"upload_dir", local_dir.string()}}}},
                       [local_dir](const std::string& name) { return read_file(local_dir / name); },
                       [local_dir](const std::string& name, const std::string& data) {
                           fsys::create_directories(local_dir);
                           write_file(local_dir / name, data);
                       }});
        if (const auto sftp_dir = places.sftp_dir()) {
            const fsys::path dir = *sftp_dir;
            out.push_back({"sftp",
                           Json{{"backend", "sftp"}, {"sftp", sshd_sftp_section(dir.string())}},
                           [dir](const std::string& name) { return read_file(dir / name); },
                           [dir](const std::string& name, const std::string& data) {
                               // The test account uploads into it after us.
                               fsys::create_directories(dir);
                               fsys::permissions(dir, fsys::perms::all);
                               write_file(dir / name, data);
                           }});
        }
        if (const auto s3_prefix = places.s3_prefix()) {
            const std::string bucket = env_or_empty("S3RVER_BUCKET");
            const std::string prefix = *s3_prefix;
            out.push_back({"s3", Json{{"backend", "s3"}, {"s3", s3rver_section(prefix)}},
                           // The server's hash of what it holds stands in for the bytes.
                           [bucket, prefix](const std::string& name) {
                               return run_s3_tool({"head", bucket, prefix + name})["sha256"]
                                   .get<std::string>();
                           },
                           [bucket, prefix](const std::string& name, const std::string& data) {
                               run_s3_tool({"put", bucket, prefix + name, data});
                           }});
        }
        return out;
    }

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
            [&](const std::string&, const std::string& url, std::uint64_t,
                const std::optional<std::string>&) { result.url = url; },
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
            const auto expect = [&](const std::string& content) {
                return target.id == "s3" ? s3::sha256_hex(content) : content;
            };
            if (mode == "original") {
                EXPECT_EQ(first.url, second_upload.url);
                EXPECT_EQ(name_in(first.url), "shot.png");
                EXPECT_EQ(target.read("shot.png"), expect(b)) << "original replaces";
            } else {
                EXPECT_NE(first.url, second_upload.url);
                EXPECT_EQ(target.read(name_in(first.url)), expect(a));
                EXPECT_EQ(target.read(name_in(second_upload.url)), expect(b));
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
        const auto expect = [&](const std::string& content) {
            return target.id == "s3" ? s3::sha256_hex(content) : content;
        };
        EXPECT_EQ(target.read(stored), expect("ours " + target.id));
        if (target.id == "s3" && stored == taken) {
            // The server ignored If-None-Match (s3rver does): within one process the registry
            // is what keeps names apart; the header itself is checked against a fake server.
            std::cout << "the S3 test server does not honour If-None-Match\n";
            continue;
        }
        EXPECT_EQ(stored, taken.substr(0, taken.size() - 4) + "_2.png");
        EXPECT_EQ(target.read(taken), expect("from another process"));
    }
}
