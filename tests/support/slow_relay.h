#pragma once

// tests/tools/slow_relay.py as a child of the test: a port on 127.0.0.1 that passes uploads to
// a test server at a fixed rate, so that a transfer is still running when the test acts on it.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace morvak::test {

class SlowRelay {
public:
    SlowRelay(int target_port, long bytes_per_second) {
        port_ = free_port();
        child_ = process::Child::start(
            {"/usr/bin/python3", std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/slow_relay.py",
             std::to_string(port_), std::to_string(target_port), std::to_string(bytes_per_second)},
            true);
        for (int i = 0; i < 100 && !accepts(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(accepts()) << "the relay did not start";
    }
    ~SlowRelay() { child_.stop(std::chrono::seconds(2)); }
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    int port() const { return port_; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port_);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    int port_ = 0;
    process::Child child_;
};

} // namespace morvak::test
