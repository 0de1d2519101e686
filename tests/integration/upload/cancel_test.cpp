// A cancelled upload leaves nothing behind: half-way through a large file, on the local folder,
// the test sshd and the local S3 server (one request and multipart), the transfer stops, what was
// written is removed (no file, no hidden temporary file, no unfinished multipart upload), and
// the task reports the cancel and nothing else.
#include "platform/json_file.h"
#include "store/config.h"
#include "support/test_settings.h"
#include "support/test_support.h"
#include "support/upload_targets.h"
#include "upload/upload_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace morvak;
using namespace morvak::test;

namespace {

namespace fsys = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

struct Sized {
    UploadTarget target;
    std::uint64_t size;
};

class Cancel : public ::testing::Test {
protected:
    std::vector<Sized> targets() {
        std::vector<Sized> out{{local_target(home.path() / "Uploads"), 64 * MiB}};
        if (auto t = sftp_target(places)) {
            out.push_back({std::move(*t), 32 * MiB});
        }
        // One request below the multipart threshold, parts above it.
        for (const std::uint64_t size : {6 * MiB, 40 * MiB}) {
            if (auto t = s3_target(places)) {
                t->id += " " + std::to_string(size / MiB) + " MiB";
                out.push_back({std::move(*t), size});
            }
        }
        return out;
    }

    std::string source(std::uint64_t size) {
        const auto path = local.path() / ("big-" + std::to_string(size) + ".bin");
        std::string data(size, '\0');
        for (std::uint64_t i = 0; i < size; i += 4096) {
            data[i] = static_cast<char>(i / 4096);
        }
        write_file(path, data);
        return path.string();
    }

    TempHome home;
    TempDir local;
    ServerPlaces places{"cancel"};
};

} // namespace

TEST_F(Cancel, HalfWayThroughLeavesNothingOnTheServer) {
    for (const auto& [t, size] : targets()) {
        SCOPED_TRACE(t.id);
        const std::string path = source(size);
        Config config;
        load_settings(config, t.settings);
        std::atomic<int> completions{0}, errors{0}, cancels{0};
        std::atomic<std::uint64_t> last_sent{0};
        std::unique_ptr<UploadTask> task;
        task = std::make_unique<UploadTask>(
            path, config,
            [&](const std::string&, std::uint64_t sent, std::uint64_t total) {
                last_sent = sent;
                if (sent >= total / 3) {
                    task->cancel();
                }
            },
            [&](auto&&...) { ++completions; },
            [&](const std::string&, const std::string& message) {
                ++errors;
                ADD_FAILURE() << message;
            });
        task->set_on_cancelled([&](const std::string& name) {
            EXPECT_EQ(name, fsys::path(path).filename().string());
            ++cancels;
        });
        task->start();
        task->wait();
        EXPECT_FALSE(task->running());
        EXPECT_EQ(cancels, 1);
        EXPECT_EQ(completions, 0);
        EXPECT_EQ(errors, 0);
        EXPECT_LT(last_sent, size) << "stopped before the end";
        EXPECT_EQ(t.leftovers(), std::vector<std::string>{});
    }
}

TEST_F(Cancel, DestroyingARunningTaskCancelsItAndWaitsForItsEnd) {
    for (const auto& [t, size] : targets()) {
        SCOPED_TRACE(t.id);
        const std::string path = source(size);
        Config config;
        load_settings(config, t.settings);
        std::atomic<bool> reported{false}, released{false};
        std::atomic<int> cancels{0}, others{0};
        auto task = std::make_unique<UploadTask>(
            path, config,
            [&](auto&&...) {
                reported = true;
                // Holds the transfer here until the owner lets go of the task.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!released && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            },
            [&](auto&&...) { ++others; }, [&](auto&&...) { ++others; });
        task->set_on_cancelled([&](const std::string&) { ++cancels; });
        UploadTask* watched = task.get();
        task->start();
        while (!reported) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::thread releaser([&] {
            // The destructor below cancels; the transfer notices at its next report.
            while (!watched->cancelled()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            released = true;
        });
        task.reset();
        releaser.join();
        EXPECT_EQ(cancels, 1) << "the end was reported before the owner went on";
        EXPECT_EQ(others, 0);
        EXPECT_EQ(t.leftovers(), std::vector<std::string>{});
    }
}
