#pragma once

// tests/tools/slow_relay.py as a child of the test: a port on 127.0.0.1 that passes uploads to
// a test server at a fixed rate (0: as fast as they come), so that a transfer is still running
// when the test acts on it. stall() stops it with its connections open, as a server that hangs
// looks from the client: once the socket buffers are full, nothing moves either way. With an
// Outage it drops the connection in the middle of a transfer, as a network that goes away for a
// while does. Its stats() count the connections made through it and those still open, and
// drop_connections() closes those, as a server that ends idle connections does.

#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvak::test {

// An outage: once `after_bytes` have gone to the server, every connection is dropped and new
// ones are refused for `seconds`.
struct Outage {
    std::uint64_t after_bytes = 0;
    double seconds = 0;
};

// What went through a relay with an outage so far.
struct RelayStats {
    std::uint64_t sent = 0; // bytes from the clients to the server
    int outages_begun = 0;
    int outages_ended = 0;
    int connections = 0; // accepted so far
    int open = 0;        // not yet closed
};

class SlowRelay {
public:
    SlowRelay(int target_port, long bytes_per_second, std::optional<Outage> outage = {}) {
        port_ = free_loopback_port();
        std::vector<std::string> argv{
            "/usr/bin/python3", std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/slow_relay.py",
            std::to_string(port_), std::to_string(target_port), std::to_string(bytes_per_second)};
        const Outage o = outage.value_or(Outage{});
        argv.insert(argv.end(), {std::to_string(o.after_bytes), std::to_string(o.seconds),
                                 (stats_dir_ / "stats").string()});
        child_ = process::Child::start(argv, true);
        for (int i = 0; i < 100 && !loopback_port_open(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(loopback_port_open(port_)) << "the relay did not start";
    }
    ~SlowRelay() {
        resume();
        child_.stop(std::chrono::seconds(2));
    }
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    int port() const { return port_; }

    // Zeros before the relay has written any.
    RelayStats stats() const {
        RelayStats s;
        std::ifstream in(stats_dir_ / "stats");
        in >> s.sent >> s.outages_begun >> s.outages_ended >> s.connections >> s.open;
        return s;
    }

    // Waits up to `limit` for the stats to satisfy `wanted`; false when they never did.
    template <typename Wanted>
    bool wait_for(Wanted wanted, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!wanted(stats())) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void drop_connections() { ::kill(child_.pid(), SIGUSR1); }

    void stall() { ::kill(child_.pid(), SIGSTOP); }
    void resume() { ::kill(child_.pid(), SIGCONT); }

private:
    TempDir stats_dir_;
    int port_ = 0;
    process::Child child_;
};

} // namespace morvak::test
