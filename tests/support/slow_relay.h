#pragma once

// tests/tools/slow_relay.py as a child of the test: a port on 127.0.0.1 that passes uploads to
// a test server at a fixed rate (0: as fast as they come), so that a transfer is still running
// when the test acts on it. stall() stops it with its connections open, as a server that hangs
// looks from the client: once the socket buffers are full, nothing moves either way.

#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace morvak::test {

class SlowRelay {
public:
    SlowRelay(int target_port, long bytes_per_second) {
        port_ = free_loopback_port();
        child_ = process::Child::start(
            {"/usr/bin/python3", std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/slow_relay.py",
             std::to_string(port_), std::to_string(target_port), std::to_string(bytes_per_second)},
            true);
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

    void stall() { ::kill(child_.pid(), SIGSTOP); }
    void resume() { ::kill(child_.pid(), SIGCONT); }

private:
    int port_ = 0;
    process::Child child_;
};

} // namespace morvak::test
