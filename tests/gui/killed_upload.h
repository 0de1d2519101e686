#pragma once

// An upload cut by a killed process: the real program is started with --print on a large file,
// through a counting relay in front of the test sshd or the local S3 server, and killed (SIGKILL)
// once its journal entry shows part of the file on the server. Shared by the tests of the
// command line and of the window that go on with it or discard it.

#include "net/s3/s3_signer.h"
#include "platform/json_file.h"
#include "platform/process.h"
#include "support/s3_tool.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <thread>

namespace morvak::test {

namespace killed_upload {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
// Per connection: slow enough that the kill lands in the middle, fast enough for a short test.
constexpr long RELAY_RATE = 4'000'000;
// Connection set-up, requests and replies beside the file's bytes.
constexpr std::uint64_t OVERHEAD = 512 * 1024;

// Relay statistics without an outage: one that never comes.
inline const Outage COUNT_ONLY{std::numeric_limits<std::uint64_t>::max() / 2, 0};

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

template <typename Condition>
inline bool wait_for(Condition condition, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class KilledUpload {
public:
    bool s3() const { return backend == "s3"; }

    // False when the server of `backend_id` ("s3", "sftp") does not run. `home_dir` is the home
    // of the program under test; its settings file is written.
    bool open(const std::string& backend_id, const fsys::path& home_dir) {
        backend = backend_id;
        program_home = home_dir;
        if (s3() ? env_or_empty("S3RVER_ENDPOINT").empty()
                 : env_or_empty("MORVAK_SSHD_PORT").empty()) {
            return false;
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        tag = std::string(info->name()).substr(0, std::string(info->name()).find('/')) + "-" +
              std::to_string(::getpid());
        const std::string endpoint = env_or_empty("S3RVER_ENDPOINT");
        const int server_port = s3() ? std::stoi(endpoint.substr(endpoint.rfind(':') + 1))
                                     : std::stoi(env_or_empty("MORVAK_SSHD_PORT"));
        relay = std::make_unique<SlowRelay>(server_port, RELAY_RATE, COUNT_ONLY);
        settings = Json{{"backend", backend}, {"general", {{"filename_mode", "original"}}}};
        if (s3()) {
            prefix = "resume-" + tag + "/";
            settings["s3"] =
                s3rver_section(prefix, "http://127.0.0.1:" + std::to_string(relay->port()));
        } else {
            sftp_dir = fsys::path(env_or_empty("MORVAK_SSHD_ROOT")) / ("resume-" + tag);
            fsys::create_directories(sftp_dir);
            fsys::permissions(sftp_dir, fsys::perms::all);
            settings["sftp"] = sshd_sftp_section(sftp_dir.string(), relay->port());
        }
        write_settings(program_home, settings);
        file = scratch.path() / "resumed-upload.bin";
        content = random_bytes(40 * MiB, 24);
        write_file(file, content);
        return true;
    }

    ~KilledUpload() {
        std::error_code ec;
        if (!sftp_dir.empty()) {
            fsys::remove_all(sftp_dir, ec);
        }
    }

    fsys::path journal_dir() const { return program_home / ".config" / "morvak" / "unfinished"; }

    std::vector<Json> entries() const {
        std::vector<Json> out;
        std::error_code ec;
        for (const auto& item : fsys::directory_iterator(journal_dir(), ec)) {
            if (item.path().extension() == ".json") {
                if (auto j = jsonfile::read(item.path())) {
                    out.push_back(*j);
                }
            }
        }
        return out;
    }

    std::vector<std::string> environment() const {
        return environment_for_child(
            {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"},
            {"HOME=" + program_home.string(),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch.path() / "no-bus").string()});
    }

    // Starts `morvak --print FILE` and kills it (SIGKILL) once `far_enough` holds for the
    // journal's entry; returns that entry as it was at the kill.
    Json kill_in_the_middle(const std::function<bool(const Json&)>& far_enough) {
        auto child =
            process::Child::start({MORVAK_BINARY, "--print", file.string()}, true, environment());
        Json seen;
        const bool reached = wait_for([&] {
            const auto now = entries();
            if (now.size() == 1 && far_enough(now[0])) {
                seen = now[0];
                return true;
            }
            return !child.running();
        });
        ::kill(child.pid(), SIGKILL);
        child.stop(5s);
        // What the killed process had handed to its sockets still drains through the relay; the
        // count of the next run starts once it has.
        std::uint64_t last = relay->stats().sent;
        auto since = std::chrono::steady_clock::now();
        wait_for([&] {
            const std::uint64_t now = relay->stats().sent;
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since > 1s;
        });
        EXPECT_TRUE(reached) << "the upload never got far enough";
        EXPECT_FALSE(seen.is_null()) << "the upload ended before the kill";
        return seen;
    }

    // The bytes that the relay passed on during `run`.
    template <typename Run> std::uint64_t sent_during(Run run) {
        const std::uint64_t before = relay->stats().sent;
        run();
        return relay->stats().sent - before;
    }

    process::Result print_again() const {
        process::Options opt;
        opt.env = environment();
        opt.capture_output = true;
        opt.timeout = 240s;
        const auto err = scratch.path() / "stderr";
        auto r = process::run({"sh", "-c", "exec 2>\"$0\"; exec \"$@\"", err.string(),
                               MORVAK_BINARY, "--print", file.string()},
                              opt);
        r.error += read_file(err);
        return r;
    }

    std::string stored_sha256() const {
        if (s3()) {
            const Json head = run_s3_tool(
                {"head", env_or_empty("S3RVER_BUCKET"), prefix + file.filename().string()});
            return head.value("sha256", std::string());
        }
        return s3::sha256_hex(read_file(sftp_dir / file.filename()));
    }

    // What the server still holds partial: unfinished multipart uploads, hidden files.
    std::vector<std::string> partial_on_server() const {
        if (s3()) {
            return run_s3_tool({"multipart_uploads", env_or_empty("S3RVER_BUCKET"), prefix})
                .get<std::vector<std::string>>();
        }
        std::vector<std::string> hidden;
        for (const auto& name : names_in(sftp_dir)) {
            if (name.front() == '.') {
                hidden.push_back(name);
            }
        }
        return hidden;
    }

    // How much of the file the server kept at the kill, as the journal or the server says.
    std::uint64_t kept_at_kill(const Json& entry) const {
        if (s3()) {
            return static_cast<std::uint64_t>(entry.at("parts").size()) *
                   entry.at("part_size").get<std::uint64_t>();
        }
        const fsys::path temp = entry.at("sftp_temp").get<std::string>();
        return fsys::file_size(temp);
    }

    // Far enough for a kill in the middle: some of the file is on the server, not all.
    bool half_way(const Json& entry) const {
        if (s3()) {
            return entry.contains("parts") && entry["parts"].size() >= 2;
        }
        std::error_code ec;
        const auto size = entry.contains("sftp_temp")
                              ? fsys::file_size(entry["sftp_temp"].get<std::string>(), ec)
                              : 0;
        return !ec && size >= 12 * MiB;
    }

    std::string backend;
    fsys::path program_home;
    TempDir scratch;
    std::string tag;
    std::unique_ptr<SlowRelay> relay;
    Json settings;
    std::string prefix;
    fsys::path sftp_dir;
    fsys::path file;
    std::string content;
};

} // namespace killed_upload

using killed_upload::KilledUpload;

} // namespace morvak::test
