// Uploads through a network that goes away for a while: a relay in front of the test servers
// drops every connection in the middle of a large upload and refuses new ones, then comes back.
// The upload waits and goes on, sending again only what was lost, and rides out the server process
// itself going down and coming back the same way; an outage longer than the time
// allowed fails with the last error and leaves nothing behind; a cancel ends a wait at once; a
// refused credential fails without any wait.
#include "platform/json_file.h"
#include "store/config.h"
#include "store/history.h"
#include "support/private_servers.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"
#include "support/upload_targets.h"
#include "upload/batch_upload.h"
#include "upload/journal.h"
#include "upload/retry.h"
#include "upload/upload_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

int s3rver_port() {
    const std::string endpoint = env_or_empty("S3RVER_ENDPOINT");
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// What one upload reported.
struct Outcome {
    std::optional<std::string> url;
    std::string error;
    bool cancelled = false;
    std::vector<int> waits; // seconds left, as reported
};

class OutageTest : public ::testing::Test {
protected:
    std::string source(const std::string& name, std::uint64_t size) {
        const auto path = local.path() / name;
        data = std::string(size, '\0');
        for (std::uint64_t i = 0; i < size; i += 512) {
            data[i] = static_cast<char>(i / 512 * 7);
        }
        write_file(path, data);
        return path.string();
    }

    // The servers that run: "s3" (the local S3 server) and "sftp" (the test sshd).
    std::vector<std::string> servers() {
        std::vector<std::string> out;
        if (!env_or_empty("S3RVER_ENDPOINT").empty()) {
            out.emplace_back("s3");
        }
        if (!env_or_empty("MORVAK_SSHD_PORT").empty()) {
            out.emplace_back("sftp");
        }
        if (out.size() < 2) {
            std::cout << "rows skipped: the local S3 server or the test sshd does not run\n";
        }
        return out;
    }

    static int server_port(const std::string& id) {
        const std::string endpoint =
            env_or_empty(id == "s3" ? "S3RVER_ENDPOINT" : "MORVAK_SSHD_PORT");
        return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    }

    // A new place on the server `id`, its uploads going through `relay` when given.
    std::optional<UploadTarget> through(const std::string& id, const SlowRelay* relay) {
        auto t = id == "s3" ? s3_target(places) : sftp_target(places);
        if (t) {
            // The files keep their names, so that the test can find them.
            t->settings["general"] = Json{{"filename_mode", "original"}};
        }
        if (t && relay) {
            if (id == "s3") {
                t->settings["s3"]["endpoint_url"] =
                    "http://127.0.0.1:" + std::to_string(relay->port());
            } else {
                t->settings["sftp"]["port"] = relay->port();
            }
        }
        return t;
    }

    // The local S3 server's target, its uploads going through `relay`.
    std::optional<UploadTarget> s3_through(const SlowRelay& relay) { return through("s3", &relay); }

    // Runs the upload of `path` to `settings` on a task's thread; `on_wait` hears each report of
    // a wait and may cancel the task, `on_progress` each report of the bytes sent.
    Outcome run(const std::string& path, const Json& settings,
                const std::function<void(UploadTask&, int)>& on_wait = {},
                const std::function<void(std::uint64_t sent)>& on_progress = {}) {
        Config config;
        load_settings(config, settings);
        Outcome out;
        std::mutex mutex;
        UploadTask task(
            path, config,
            [&](const std::string&, std::uint64_t sent, std::uint64_t) {
                if (on_progress) {
                    on_progress(sent);
                }
            },
            [&](const std::string&, const UploadResult& done) { out.url = done.url; },
            [&](const std::string&, const std::string& message) { out.error = message; });
        task.set_on_cancelled([&](const std::string&) { out.cancelled = true; });
        task.set_on_retry([&](const std::string&, int seconds_left) {
            {
                std::lock_guard lock(mutex);
                out.waits.push_back(seconds_left);
            }
            if (on_wait) {
                on_wait(task, seconds_left);
            }
        });
        task.start();
        task.wait();
        return out;
    }

    TempHome home;
    TempDir local;
    ServerPlaces places{"outage"};
    std::string data;
};

std::string key_of(const UploadTarget& t, const std::string& name) {
    return t.settings["s3"]["prefix"].get<std::string>() + name;
}

bool waited(const Outcome& o) {
    return std::any_of(o.waits.begin(), o.waits.end(), [](int s) { return s > 0; });
}

} // namespace

TEST_F(OutageTest, UploadRidesOutALostConnectionAndSendsAgainOnlyWhatWasLost) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "120");
    struct Case {
        const char* what;
        std::string server;
        std::uint64_t size;
        std::uint64_t outage_after;
        // Bytes that reach the server in all, at least and at most: a single request starts
        // again; S3 parts that were sent are kept, and only those in flight go again; SFTP goes on
        // from what the server confirmed, with the encryption's overhead on top.
        std::uint64_t at_least;
        std::uint64_t at_most;
    };
    const std::uint64_t part = 8 * MiB;
    const std::vector<Case> cases = {
        {"one request", "s3", 6 * MiB, 3 * MiB, 9 * MiB, 13 * MiB},
        {"multipart", "s3", 64 * MiB, 48 * MiB, 64 * MiB, 64 * MiB + 4 * part + MiB},
        {"sftp", "sftp", 32 * MiB, 16 * MiB, 32 * MiB, 32 * MiB + 32 * MiB / 20 + 4 * MiB},
    };
    const auto running = servers();
    for (const Case& c : cases) {
        if (std::find(running.begin(), running.end(), c.server) == running.end()) {
            continue;
        }
        SCOPED_TRACE(c.what);
        SlowRelay relay(server_port(c.server), 0, Outage{c.outage_after, 3});
        auto t = through(c.server, &relay);
        ASSERT_TRUE(t);
        const std::string path = source("through-outage.bin", c.size);
        const Outcome o = run(path, t->settings);
        ASSERT_EQ(o.error, "");
        ASSERT_TRUE(o.url);
        EXPECT_TRUE(waited(o)) << "the outage did not reach the upload";
        EXPECT_EQ(relay.stats().outages_ended, 1);
        EXPECT_EQ(t->read("through-outage.bin"), t->as_read(data));
        // One file and nothing beside it: no temporary file, no unfinished upload.
        EXPECT_EQ(t->leftovers(),
                  std::vector<std::string>{c.server == "s3"
                                               ? "object " + key_of(*t, "through-outage.bin")
                                               : "through-outage.bin"});
        const std::uint64_t sent = relay.stats().sent;
        EXPECT_GE(sent, c.at_least);
        EXPECT_LE(sent, c.at_most);
    }
}

// The outage people meet: every connection dropped and new ones refused for 20 s, half-way
// through a 300 MB upload, within the default five minutes of retrying.
TEST_F(OutageTest, TwentySecondsWithoutTheServerInTheMiddleOfA300MegabyteUpload) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "300");
    const std::uint64_t size = 300'000'000;
    const auto running = servers();
    for (const std::string server : {"s3", "sftp"}) {
        if (std::find(running.begin(), running.end(), server) == running.end()) {
            continue;
        }
        SCOPED_TRACE(server);
        SlowRelay relay(server_port(server), 0, Outage{size / 2, 20});
        auto t = through(server, &relay);
        ASSERT_TRUE(t);
        const std::string path = source("twenty-seconds.bin", size);
        const Outcome o = run(path, t->settings);
        ASSERT_EQ(o.error, "");
        ASSERT_TRUE(o.url);
        EXPECT_TRUE(waited(o)) << "the outage did not reach the upload";
        EXPECT_EQ(relay.stats().outages_ended, 1);
        EXPECT_EQ(s3::sha256_hex(t->read("twenty-seconds.bin")), s3::sha256_hex(t->as_read(data)));
        EXPECT_EQ(t->leftovers(), std::vector<std::string>{
                                      server == "s3" ? "object " + key_of(*t, "twenty-seconds.bin")
                                                     : "twenty-seconds.bin"});
    }
}

// The server itself goes down in the middle of the upload, every connection with it, and is
// started again on the same port once the upload has found the port closed: the upload waits,
// goes on and stores the file whole, with nothing beside it.
TEST_F(OutageTest, UploadRidesOutTheServerGoingDownAndStartingAgain) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "120");
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {{"s3", 64 * MiB},
                                                                      {"sftp", 32 * MiB}};
    for (const auto& [server_id, size] : cases) {
        SCOPED_TRACE(server_id);
        std::unique_ptr<RestartableServer> server;
        std::optional<UploadTarget> t;
        if (server_id == "s3" && PrivateS3rver::available()) {
            auto s3 = std::make_unique<PrivateS3rver>();
            t = s3_target(places, "PRIVATE_S3RVER", s3->endpoint());
            server = std::move(s3);
        } else if (server_id == "sftp" && PrivateSshd::available()) {
            server = std::make_unique<PrivateSshd>();
            t = sftp_target(places);
            if (t) {
                t->settings["sftp"]["port"] = server->port();
            }
        }
        if (!t) {
            std::cout << server_id << " row skipped: no server of its own can start here\n";
            continue;
        }
        ASSERT_TRUE(server->running());
        t->settings["general"] = Json{{"filename_mode", "original"}};
        const std::string path = source("restarted.bin", size);

        std::mutex mutex;
        bool killed = false, restarted = false;
        int waits_begun = 0, last_report = 0;
        const Outcome o = run(
            path, t->settings,
            [&](UploadTask&, int seconds_left) {
                std::lock_guard lock(mutex);
                if (seconds_left > 0 && last_report == 0) {
                    ++waits_begun;
                }
                last_report = seconds_left;
                // The second wait follows an attempt that found nothing listening.
                if (killed && !restarted && waits_begun >= 2) {
                    server->start();
                    restarted = true;
                }
            },
            [&](std::uint64_t sent) {
                std::lock_guard lock(mutex);
                if (!killed && sent >= size / 2) {
                    server->kill();
                    killed = true;
                }
            });
        EXPECT_TRUE(killed);
        EXPECT_TRUE(restarted);
        ASSERT_EQ(o.error, "");
        ASSERT_TRUE(o.url);
        EXPECT_FALSE(o.cancelled);
        EXPECT_EQ(t->read("restarted.bin"), t->as_read(data));
        EXPECT_EQ(t->leftovers(), std::vector<std::string>{
                                      server_id == "s3" ? "object " + key_of(*t, "restarted.bin")
                                                        : "restarted.bin"});
    }
}

TEST_F(OutageTest, OutageLongerThanTheTimeAllowedFailsWithTheLastErrorAndLeavesNothing) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "1");
    for (const std::string& server : servers()) {
        SCOPED_TRACE(server);
        // The server comes back long after the upload stopped waiting, in time for the cleanup.
        SlowRelay relay(server_port(server), 0, Outage{12 * MiB, 6});
        auto t = through(server, &relay);
        ASSERT_TRUE(t);
        const std::string path = source("too-long.bin", 24 * MiB);
        const Outcome o = run(path, t->settings);
        EXPECT_FALSE(o.url);
        EXPECT_FALSE(o.cancelled);
        EXPECT_TRUE(waited(o));
        // The last attempt found the port closed.
        EXPECT_NE(o.error.find("127.0.0.1"), std::string::npos) << o.error;
        EXPECT_NE(o.error.find("onnect"), std::string::npos) << o.error;
        EXPECT_EQ(o.error.find("retrying"), std::string::npos) << o.error;
        EXPECT_EQ(t->leftovers(), std::vector<std::string>{});
    }
}

TEST_F(OutageTest, CancelEndsAWaitAtOnce) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "600");
    // Longer than any test may take: the upload can only end by the cancel.
    SlowRelay relay(s3rver_port(), 0, Outage{3 * MiB, 3600});
    auto t = s3_through(relay);
    if (!t) {
        GTEST_SKIP() << "the local S3 server does not run";
    }
    const std::string path = source("cancelled.bin", 6 * MiB);
    const Outcome o = run(path, t->settings, [](UploadTask& task, int seconds_left) {
        if (seconds_left > 0) {
            task.cancel();
        }
    });
    EXPECT_TRUE(o.cancelled);
    EXPECT_FALSE(o.url);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(relay.stats().outages_ended, 0);
    EXPECT_EQ(t->leftovers(), std::vector<std::string>{});
}

// A cancel while the server is away cannot remove the temporary file there: it stays recorded,
// marked to be removed, and goes once the next upload to that server has gone through.
TEST_F(OutageTest, PartialLeftByACancelDuringAnOutageGoesWithTheNextUpload) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "600");
    if (env_or_empty("MORVAK_SSHD_PORT").empty()) {
        GTEST_SKIP() << "the test sshd does not run";
    }
    // Longer than the cleanup after a cancel tries to reach the server.
    SlowRelay relay(server_port("sftp"), 0, Outage{8 * MiB, 8});
    auto t = through("sftp", &relay);
    ASSERT_TRUE(t);
    const std::string path = source("cancelled.bin", 16 * MiB);
    const Outcome o = run(path, t->settings, [](UploadTask& task, int seconds_left) {
        if (seconds_left > 0) {
            task.cancel();
        }
    });
    EXPECT_TRUE(o.cancelled);
    ASSERT_EQ(relay.stats().outages_ended, 0) << "the server came back before the cleanup ended";
    const auto left = t->leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".cancelled.bin.", 0), 0u) << left[0];
    const auto journal = UploadJournal(home.path() / ".config" / "morvak" / "unfinished");
    const auto recorded = journal.unclaimed();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].abandoned);
    EXPECT_NE(recorded[0].partial.temp.find(left[0]), std::string::npos);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (relay.stats().outages_ended == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(relay.stats().outages_ended, 1);
    const std::string next = source("next.txt", 1000);
    const Outcome after = run(next, t->settings);
    ASSERT_EQ(after.error, "");
    EXPECT_TRUE(after.url);
    EXPECT_EQ(t->leftovers(), std::vector<std::string>{"next.txt"});
    EXPECT_TRUE(journal.unclaimed().empty());
}

TEST_F(OutageTest, RefusedCredentialFailsWithoutWaiting) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "600");
    const std::map<std::string, std::pair<std::string, std::string>> refused = {
        {"s3", {"secret_key", "SignatureDoesNotMatch"}},
        {"sftp", {"password", "Authentication failed"}},
    };
    for (const std::string& server : servers()) {
        SCOPED_TRACE(server);
        auto t = through(server, nullptr);
        ASSERT_TRUE(t);
        const auto& [key, message] = refused.at(server);
        t->settings[server][key] = "not-the-secret";
        const std::string path = source("refused.bin", 12 * MiB);
        const Outcome o = run(path, t->settings);
        EXPECT_FALSE(o.url);
        EXPECT_NE(o.error.find(message), std::string::npos) << o.error;
        EXPECT_EQ(o.waits, std::vector<int>{});
    }
}

// The command line's uploads wait the same way and say so on the error stream, once per wait.
TEST_F(OutageTest, BatchSaysOnceAWaitThatItIsRetryingAndGivesTheLink) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "120");
    SlowRelay relay(s3rver_port(), 0, Outage{3 * MiB, 8});
    auto t = s3_through(relay);
    if (!t) {
        GTEST_SKIP() << "the local S3 server does not run";
    }
    const std::string path = source("printed.bin", 6 * MiB);
    Config config(Paths::from_home(home.path()));
    load_settings(config, t->settings);
    UploadHistory history(Paths::from_home(home.path()));
    std::ostringstream links, errors;
    EXPECT_EQ(upload_batch({path}, config, history, BatchOptions{}, links, errors), 0)
        << errors.str();
    EXPECT_NE(links.str().find("printed.bin"), std::string::npos) << links.str();
    EXPECT_EQ(t->read("printed.bin"), t->as_read(data));
    std::istringstream lines(errors.str());
    const std::string prefix = "morvak: " + path + ": ";
    const std::regex retrying(R"(Connection lost - retrying in [1-9][0-9]* s)");
    int said = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.rfind(prefix, 0) == 0 &&
                    std::regex_match(line.substr(std::min(prefix.size(), line.size())), retrying))
            << line;
        ++said;
    }
    EXPECT_GE(said, 1);
    // Waits of 1, 2, 4 and 8 s at most (half that at least) cover the 8 s: a line each second
    // would be eight or more.
    EXPECT_LE(said, 5) << errors.str();
}
