// A file that changes while it is uploaded is not an upload: cut short, grown or rewritten in
// place part-way through, on the local folder and on the test sshd, the task reports the one
// message every backend gives, reports no link, and leaves nothing behind (no file, no hidden
// temporary file).
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/json_file.h"
#include "store/config.h"
#include "support/test_settings.h"
#include "support/test_support.h"
#include "support/upload_targets.h"
#include "upload/upload_task.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace morvak;
using namespace morvak::test;

namespace {

namespace fsys = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

class ChangedSource : public ::testing::Test {
protected:
    std::vector<UploadTarget> targets() {
        std::vector<UploadTarget> out{local_target(home.path() / "Uploads")};
        if (auto t = sftp_target(places)) {
            out.push_back(std::move(*t));
        }
        return out;
    }

    TempHome home;
    TempDir local;
    ServerPlaces places{"changed"};
};

} // namespace

TEST_F(ChangedSource, FileChangedMidUploadFailsAndLeavesNothing) {
    // Larger than what the SFTP writer reads ahead before the first confirmed write.
    const std::string data = crypto::random_string(8 * MiB, "0123456789abcdef");
    for (const UploadTarget& t : targets()) {
        for (const auto change : {Change::Truncated, Change::Grown, Change::Rewritten}) {
            SCOPED_TRACE(t.id + ", " + change_name(change));
            const fsys::path path = local.path() / "report.bin";
            write_aged_file(path, data);
            Config config;
            load_settings(config, t.settings);
            std::atomic<bool> changed{false};
            std::atomic<int> completions{0}, cancels{0};
            std::string error;
            UploadTask task(
                path.string(), config,
                [&](const std::string&, std::uint64_t sent, std::uint64_t total) {
                    // After the first bytes are through, so always part-way.
                    if (sent > 0 && !changed.exchange(true)) {
                        EXPECT_LT(sent, total);
                        change_file(path, change);
                    }
                },
                [&](auto&&...) { ++completions; },
                [&](const std::string&, const std::string& message) { error = message; });
            task.set_on_cancelled([&](const std::string&) { ++cancels; });
            task.start();
            task.wait();
            EXPECT_TRUE(changed);
            EXPECT_EQ(error, "The file changed while it was being uploaded");
            EXPECT_EQ(completions, 0);
            EXPECT_EQ(cancels, 0);
            EXPECT_EQ(t.leftovers(), std::vector<std::string>{});
        }
    }
}
