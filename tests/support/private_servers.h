#pragma once

// Test servers of a test's own, for tests that take the server process itself down and start it
// again on the same port: the shared ones serve other tests at the same time. PrivateSshd runs on
// the shared sshd's configuration and account (so its files land where the test sshd's do);
// PrivateS3rver keeps its own data folder, with the signature proxy beside it for the calls
// s3rver lacks, named by variables PRIVATE_S3RVER_* for run_s3_tool("PRIVATE_S3RVER", ...).

#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvak::test {

// The processes whose parent is `pid`.
inline std::vector<pid_t> child_processes(pid_t pid) {
    std::vector<pid_t> children;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p <= 0) {
                continue;
            }
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 > line.size()) {
                continue;
            }
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == pid) {
                children.push_back(p);
            }
        }
        ::closedir(d);
    }
    return children;
}

// `sig` to every process below `pid`, deepest first, but not to `pid` itself.
inline void signal_descendants(pid_t pid, int sig) {
    for (pid_t c : child_processes(pid)) {
        signal_descendants(c, sig);
        ::kill(c, sig);
    }
}

// SIGKILL to `pid` and everything below it, as a crash or a power cut ends a server: sshd's
// session processes outlive their listener otherwise, and the connection with them.
inline void kill_process_tree(pid_t pid) {
    for (pid_t c : child_processes(pid)) {
        kill_process_tree(c);
    }
    ::kill(pid, SIGKILL);
}

// Waits for a port on 127.0.0.1 to take connections, while `owner` runs (a minute at most).
inline bool wait_for_port(int port, process::Child& owner) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!loopback_port_open(port)) {
        if (!owner.running() || std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A server process that the test can kill outright and start again on the same port.
class RestartableServer {
public:
    RestartableServer(const RestartableServer&) = delete;
    RestartableServer& operator=(const RestartableServer&) = delete;
    virtual ~RestartableServer() { stop(); }

    int port() const { return port_; }
    bool running() { return child_ && child_->running(); }

    // Killed with every process it started; the port is closed when this returns.
    void kill() {
        if (child_) {
            kill_process_tree(child_->pid());
        }
        stop();
    }
    // Started again on the same port, listening when this returns (a failure fails the test).
    void start() {
        child_ = std::make_unique<process::Child>(process::Child::start(argv(), true));
        EXPECT_TRUE(wait_for_port(port_, *child_)) << "the server did not start on " << port_;
    }

protected:
    RestartableServer() : port_(free_loopback_port()) {}
    virtual std::vector<std::string> argv() const = 0;
    void stop() {
        if (child_) {
            child_->stop(std::chrono::seconds(5));
            child_.reset();
        }
    }

private:
    int port_;
    std::unique_ptr<process::Child> child_;
};

// An sshd of the test's own; only as root with the test sshd running (available()).
class PrivateSshd : public RestartableServer {
public:
    static bool available() {
        return ::geteuid() == 0 && !env_or_empty("MORVAK_SSHD_CONFIG").empty() &&
               !env_or_empty("MORVAK_SSHD_BIN").empty();
    }
    PrivateSshd() { start(); }

private:
    std::vector<std::string> argv() const override {
        return {env_or_empty("MORVAK_SSHD_BIN"),
                "-D",
                "-f",
                env_or_empty("MORVAK_SSHD_CONFIG"),
                "-o",
                "Port=" + std::to_string(port()),
                "-o",
                "PidFile=none"};
    }
};

// s3rver of the test's own on a data folder that outlives its restarts, with the test bucket;
// only where the local S3 server runs (available()).
class PrivateS3rver : public RestartableServer {
public:
    static bool available() {
        return !env_or_empty("S3RVER_ENDPOINT").empty() &&
               std::filesystem::exists(s3rver_script()) && process::find_program("node");
    }
    PrivateS3rver()
        : proxy_port_(free_loopback_port()), direct_("PRIVATE_S3RVER_DIRECT_ENDPOINT", endpoint()),
          proxied_("PRIVATE_S3RVER_ENDPOINT", "http://127.0.0.1:" + std::to_string(proxy_port_)),
          key_("PRIVATE_S3RVER_ACCESS_KEY", env_or_empty("S3RVER_ACCESS_KEY")),
          secret_("PRIVATE_S3RVER_SECRET_KEY", env_or_empty("S3RVER_SECRET_KEY")),
          region_("PRIVATE_S3RVER_REGION", env_or_empty("S3RVER_REGION")) {
        start();
        proxy_ = process::Child::start(
            {"/usr/bin/python3", std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/s3_sigv4_proxy.py",
             std::to_string(proxy_port_), std::to_string(port()), env_or_empty("S3RVER_ACCESS_KEY"),
             env_or_empty("S3RVER_SECRET_KEY"), data_.path().string()},
            true);
        EXPECT_TRUE(wait_for_port(proxy_port_, proxy_)) << "the signature proxy did not start";
    }
    ~PrivateS3rver() override {
        proxy_.stop(std::chrono::seconds(2));
        // Before its data folder goes.
        stop();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    static std::string s3rver_script() {
        return std::string(MORVAK_TEST_SOURCE_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    }
    std::vector<std::string> argv() const override {
        // As tests/services/s3rver starts the shared one.
        return {"node",
                "--openssl-legacy-provider",
                s3rver_script(),
                "-d",
                data_.path().string(),
                "-a",
                "127.0.0.1",
                "-p",
                std::to_string(port()),
                "--silent",
                "--no-vhost-buckets",
                "--configure-bucket",
                env_or_empty("S3RVER_BUCKET")};
    }

    TempDir data_;
    int proxy_port_;
    ScopedEnv direct_, proxied_, key_, secret_, region_;
    process::Child proxy_;
};

} // namespace morvak::test
