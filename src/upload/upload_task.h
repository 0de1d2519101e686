#pragma once

#include "backends/base.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvak {

class Config;

// The name a file gets on the remote side. `mode` is "original", "uuid" or "timestamp"; anything
// else is "original". The name is one path component: never empty, "." or "..", and without "/".
// "timestamp" names the second `now`.
std::string generate_remote_filename(const std::string& local_path,
                                     const std::string& mode = "original",
                                     std::time_t now = std::time(nullptr));

// `name`, or the first of name_2, name_3, … (the number before the extension) that this process
// has not handed out yet; the one returned counts as handed out. Thread-safe.
std::string claim_remote_name(const std::string& name);

// The name shown for a local file: its base name, with bytes that are not UTF-8 replaced.
std::string display_name(const std::string& local_path);

// One upload of one local file on a thread of its own, with a copy of the settings taken when
// it starts. The callbacks run on that thread (progress possibly on a transfer thread).
class UploadTask {
public:
    using OnProgress =
        std::function<void(const std::string& name, std::uint64_t sent, std::uint64_t total)>;
    // `mirror_error` is set when the file reached the active backend but its Dropbox copy failed.
    using OnComplete =
        std::function<void(const std::string& name, const std::string& url, std::uint64_t size,
                           const std::optional<std::string>& mirror_error)>;
    using OnError = std::function<void(const std::string& name, const std::string& message)>;

    UploadTask(std::string local_path, const Config& config, OnProgress on_progress = {},
               OnComplete on_complete = {}, OnError on_error = {});

    void start();
    void cancel();

    // The time that names uploads in "timestamp" mode; the system clock unless set (tests).
    void set_clock(std::function<std::time_t()> clock);

    // The whole upload, on the calling thread, with the given settings. start() runs this on a
    // new thread; tests and benchmarks call it directly.
    void run(const Json& settings);

private:
    struct State {
        std::string local_path;
        OnProgress on_progress;
        OnComplete on_complete;
        OnError on_error;
        std::function<std::time_t()> clock;
        std::atomic<bool> cancelled{false};
    };
    static void run_state(State& state, const Json& settings);

    const Config& config_;
    std::shared_ptr<State> state_;
    bool started_ = false;
};

} // namespace morvak
