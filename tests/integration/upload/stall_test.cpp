// Servers that stop answering: the test sshd and s3rver behind a relay that is stalled mid-upload
// (its connections stay open, nothing moves), and a port that accepts connections but never says
// a word. A cancel ends the upload promptly whatever the stall guard, and a short stall guard ends
// it with a clear message.
#include "net/s3/s3_backend.h"
#include "net/s3/s3_client.h"
#include "net/ssh/sftp_backend.h"
#include "platform/error.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

// Far longer than any wait here: only a cancel can end a stalled upload in time.
constexpr std::chrono::seconds LONG_GUARD{600};
// How long a cancelled upload may take to end before the test calls it stuck.
constexpr auto END_LIMIT = 20s;

struct Target {
    std::string id;
    int server_port;
    std::uint64_t size;
    // Uploads `path` through 127.0.0.1:`port` with the stall guard `guard`, reporting as the
    // backends do.
    std::function<void(const std::string& path, int port, std::chrono::seconds guard,
                       const ProgressCallback& progress)>
        upload;
};

// The outcome of an upload on a thread of its own.
class Upload {
public:
    Upload(const Target& t, const std::string& path, int port, std::chrono::seconds guard,
           ProgressCallback progress) {
        thread_ = std::thread([this, &t, path, port, guard, progress] {
            std::string outcome = "finished";
            try {
                t.upload(path, port, guard, progress);
            } catch (const Cancelled&) {
                outcome = "cancelled";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            {
                std::lock_guard lock(m_);
                outcome_ = outcome;
            }
            done_ = true;
        });
    }
    ~Upload() { thread_.join(); }

    bool done() const { return done_; }
    // Waits for the end, at most `limit`; true when it ended.
    bool wait_for(std::chrono::steady_clock::duration limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        return done_;
    }
    std::string outcome() {
        std::lock_guard lock(m_);
        return outcome_;
    }

private:
    std::mutex m_;
    std::string outcome_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Stall : public ::testing::Test {
protected:
    std::vector<Target> targets() {
        std::vector<Target> out;
        if (const auto sftp_dir = places_.sftp_dir()) {
            const std::string dir = sftp_dir->string();
            out.push_back({"sftp", std::stoi(env_or_empty("MORVAK_SSHD_PORT")), 32 * MiB,
                           [dir](const std::string& path, int port, std::chrono::seconds guard,
                                 const ProgressCallback& progress) {
                               SFTPBackend backend(sshd_sftp_section(dir, port));
                               backend.set_timeouts(guard, guard);
                               backend.upload(path, "stalled.bin", progress);
                           }});
        }
        if (const auto s3_prefix = places_.s3_prefix()) {
            const std::string endpoint = env_or_empty("S3RVER_ENDPOINT");
            const std::string prefix = *s3_prefix;
            out.push_back(
                {"s3 multipart", std::stoi(endpoint.substr(endpoint.rfind(':') + 1)), 40 * MiB,
                 [prefix](const std::string& path, int port, std::chrono::seconds guard,
                          const ProgressCallback& progress) {
                     s3::ClientConfig c;
                     c.region = env_or_empty("S3RVER_REGION");
                     c.endpoint = "http://127.0.0.1:" + std::to_string(port);
                     c.credentials = {env_or_empty("S3RVER_ACCESS_KEY"),
                                      env_or_empty("S3RVER_SECRET_KEY")};
                     c.addressing = s3::Addressing::Path;
                     c.stall_seconds = static_cast<long>(guard.count());
                     const auto size = object_store::local_file_size(path);
                     s3::Client(c).upload_file(path, env_or_empty("S3RVER_BUCKET"),
                                               prefix + "stalled.bin", {},
                                               object_store::progress_adapter(progress, size));
                 }});
        }
        return out;
    }

    std::string source(std::uint64_t size) {
        const auto path = local_.path() / ("big-" + std::to_string(size) + ".bin");
        write_file(path, std::string(size, 'x'));
        return path.string();
    }

    TempHome home_;
    TempDir local_;
    ServerPlaces places_{"stall"};
};

// Reports as a stalled transfer gives them: the same count again and again, or none at all.
class StallWatch {
public:
    void report(std::uint64_t sent) {
        std::lock_guard lock(m_);
        repeats_ = sent == last_ ? repeats_ + 1 : 0;
        last_ = sent;
        last_report_ = std::chrono::steady_clock::now();
    }
    bool stalled() {
        std::lock_guard lock(m_);
        return repeats_ >= 4 || std::chrono::steady_clock::now() - last_report_ >= 3s;
    }

private:
    std::mutex m_;
    std::uint64_t last_ = 0;
    int repeats_ = 0;
    std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

} // namespace

TEST_F(Stall, CancelEndsAStalledUploadPromptly) {
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.id);
        const std::string path = source(t.size);
        SlowRelay relay(t.server_port, 0);
        std::atomic<bool> stopped{false}, cancel{false};
        StallWatch watch;
        Upload upload(t, path, relay.port(), LONG_GUARD, [&](std::uint64_t sent, std::uint64_t) {
            if (cancel) {
                throw Cancelled();
            }
            if (sent > 0 && !stopped.exchange(true)) {
                relay.stall();
            }
            watch.report(sent);
        });
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!(stopped && watch.stalled()) && !upload.done() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(stopped) << "the upload never got under way: " << upload.outcome();
        ASSERT_FALSE(upload.done()) << "the upload ended while stalled: " << upload.outcome();
        cancel = true;
        const bool ended = upload.wait_for(END_LIMIT);
        // Lets a stuck upload go on, so that it notices the cancel and the test can end.
        relay.resume();
        EXPECT_TRUE(ended) << "the cancel did not end the stalled upload";
        upload.wait_for(600s);
        EXPECT_EQ(upload.outcome(), "cancelled");
    }
}

TEST_F(Stall, CancelEndsAnUploadToAServerThatNeverAnswers) {
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.id);
        const std::string path = source(1024);
        SilentServer server;
        std::atomic<bool> cancel{false};
        Upload upload(t, path, server.port(), LONG_GUARD, [&](std::uint64_t, std::uint64_t) {
            if (cancel) {
                throw Cancelled();
            }
        });
        ASSERT_TRUE(server.wait_for_caller(60s)) << "the upload never connected";
        cancel = true;
        const bool ended = upload.wait_for(END_LIMIT);
        server.close();
        EXPECT_TRUE(ended) << "the cancel did not end the upload";
        upload.wait_for(600s);
        EXPECT_EQ(upload.outcome(), "cancelled");
    }
}

TEST_F(Stall, AStalledUploadFailsWithAClearMessage) {
    const std::map<std::string, std::vector<std::string>> messages = {
        {"sftp", {"did not answer for 2 seconds", "stopped accepting data for 2 seconds"}},
        {"s3 multipart", {"The transfer stalled: no data moved for 2 seconds"}},
    };
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.id);
        const std::string path = source(t.size);
        SlowRelay relay(t.server_port, 0);
        std::atomic<bool> stopped{false};
        Upload upload(t, path, relay.port(), 2s, [&](std::uint64_t sent, std::uint64_t) {
            if (sent > 0 && !stopped.exchange(true)) {
                relay.stall();
            }
        });
        ASSERT_TRUE(upload.wait_for(300s)) << "the stall guard did not end the upload";
        EXPECT_TRUE(stopped);
        const std::string outcome = upload.outcome();
        bool known = false;
        for (const std::string& m : messages.at(t.id)) {
            known = known || outcome.find(m) != std::string::npos;
        }
        EXPECT_TRUE(known) << outcome;
    }
}
