#pragma once

// A PATH of chosen programs for one test: stand-ins from tests/fake-bin (which record each call)
// and installed programs linked in by name. Header-only so that every test binary can use it.

#include "support/test_support.h"

#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvak::test {

struct ToolCall {
    std::string name;
    std::vector<std::string> args;
    std::string input;
};

// Parses the records that tests/fake-bin/recording-tool appends to $FAKE_LOG.
inline std::vector<ToolCall> read_tool_calls(const std::filesystem::path& log) {
    const std::string data = read_file(log);
    std::vector<ToolCall> calls;
    size_t pos = 0;
    // A record still being written (a stand-in running right now) is left for the next read.
    while (pos < data.size()) {
        size_t eol = data.find('\n', pos);
        if (eol == std::string::npos) {
            break;
        }
        const std::string head = data.substr(pos, eol - pos);
        size_t at = eol + 1;
        ToolCall call;
        const size_t sp1 = head.find(' '), sp2 = head.rfind(' ');
        if (head.rfind("CALL ", 0) != 0 || sp1 == sp2) {
            throw std::runtime_error("bad fake-tool record: " + head);
        }
        call.name = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const int argc = std::stoi(head.substr(sp2 + 1));
        bool complete = true;
        for (int i = 0; i < argc && complete; ++i) {
            const size_t nul = data.find('\0', at);
            complete = nul != std::string::npos;
            if (complete) {
                call.args.push_back(data.substr(at, nul - at));
                at = nul + 1;
            }
        }
        eol = complete ? data.find('\n', at) : std::string::npos;
        if (eol == std::string::npos || data.compare(at, 6, "STDIN ") != 0) {
            break;
        }
        const size_t len = std::stoul(data.substr(at + 6, eol - at - 6));
        if (eol + 1 + len + 1 > data.size()) {
            break;
        }
        call.input = data.substr(eol + 1, len);
        pos = eol + 1 + len + 1;
        calls.push_back(std::move(call));
    }
    return calls;
}

class ToolDir {
public:
    // PATH holds only this folder while the object lives; FAKE_LOG points into it.
    ToolDir()
        : path_env_("PATH", dir_.path().string()),
          log_env_("FAKE_LOG", (dir_.path() / "calls.log").string()) {}

    // A stand-in that records its calls.
    void fake(const std::string& name) {
        std::filesystem::create_symlink(fake_bin_dir() / "recording-tool", dir_.path() / name);
    }

    // The installed program of that name; false when it is not installed.
    bool real(const std::string& name) {
        for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
            const auto p = std::filesystem::path(d) / name;
            if (process::find_program(p.string())) {
                std::filesystem::create_symlink(p, dir_.path() / name);
                return true;
            }
        }
        return false;
    }

    std::vector<ToolCall> calls() const {
        const auto log = dir_.path() / "calls.log";
        return std::filesystem::exists(log) ? read_tool_calls(log) : std::vector<ToolCall>{};
    }

    std::vector<std::string> names_called() const {
        std::vector<std::string> names;
        for (const auto& c : calls()) {
            names.push_back(c.name);
        }
        return names;
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv path_env_;
    ScopedEnv log_env_;
};

// Waits (without a main loop) until a started stand-in has recorded `n` calls.
inline bool pump_calls_until(const ToolDir& tools, size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (tools.calls().size() < n) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace morvak::test
