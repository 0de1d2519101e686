#pragma once

#include "backends/base.h"
#include "upload/retry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

// "2.4 MB/s, 12 s left" for `sent` of `total` bytes, `elapsed` after the transfer began;
// "Estimating time left…" until enough has moved to tell the speed.
std::string transfer_estimate_text(std::uint64_t sent, std::uint64_t total,
                                   std::chrono::duration<double> elapsed);

// What a finished upload hands back.
struct UploadResult {
    std::string url;
    std::uint64_t size = 0;
    // Set when the file reached the active backend but its Dropbox copy failed.
    std::optional<std::string> mirror_error;
    // Set when the link was found not to open for its recipients (see link_warning).
    std::optional<std::string> link_warning;
};

// One upload of one local file on a thread of its own, with a copy of the settings taken when
// it starts. The callbacks run on that thread (progress possibly on a transfer thread). The task
// owns its thread: destroying a running task cancels it and waits for its end, so that no upload
// outlives its owner (nor the network libraries at exit).
class UploadTask {
public:
    using OnProgress =
        std::function<void(const std::string& name, std::uint64_t sent, std::uint64_t total)>;
    using OnComplete = std::function<void(const std::string& name, const UploadResult& result)>;
    using OnError = std::function<void(const std::string& name, const std::string& message)>;
    // After a cancelled upload has stopped and removed what it had written.
    using OnCancelled = std::function<void(const std::string& name)>;
    // While the connection is lost: whole seconds until the next attempt, when a wait begins and
    // then each second; 0 when the attempt starts (see retry_status_text).
    using OnRetry = std::function<void(const std::string& name, int seconds_left)>;

    // When the upload goes on with what an earlier run left on the server (see run()).
    using OnResume = std::function<void(const std::string& name)>;

    UploadTask(std::string local_path, const Config& config, OnProgress on_progress = {},
               OnComplete on_complete = {}, OnError on_error = {});
    ~UploadTask();
    UploadTask(const UploadTask&) = delete;
    UploadTask& operator=(const UploadTask&) = delete;

    void set_on_cancelled(OnCancelled on_cancelled);
    void set_on_retry(OnRetry on_retry);
    void set_on_resume(OnResume on_resume);

    void start();
    // Stops the transfer at its next progress report, or a wait for the connection at once; the
    // backend then removes what it wrote. Any thread.
    void cancel();
    // As cancel(), for a program that quits: an upload that a later run can go on with (an S3
    // multipart or SFTP upload whose partial the journal records) leaves its partial on the
    // server and its entry in the journal; any other is cancelled as by cancel(). Any thread.
    void stop_for_later();
    // Whether stop_for_later() would now leave the upload for a later run: the journal holds
    // what the server has of it.
    bool resumable() const;
    bool cancelled() const;
    // Waits for the thread that start() began, if any, to end.
    void wait();
    // Started and not yet ended.
    bool running() const;
    // The link checks of a run of uploads, shared (see LinkCheckMemory); it must outlive the
    // upload.
    void set_link_checks(LinkCheckMemory* memory);

    // The time that names uploads in "timestamp" mode; the system clock unless set (tests).
    void set_clock(std::function<std::time_t()> clock);

    // An upload of a file that the journal holds unfinished for the same destination, with the
    // file's size and modification time unchanged, goes on with what the server has, under the
    // remote name it had; one whose file changed starts afresh and the old partial is removed.
    // The whole upload, on the calling thread, with the given settings. start() runs this on a
    // new thread; tests and benchmarks call it directly.
    void run(const Json& settings);

private:
    struct State {
        std::string local_path;
        LinkCheckMemory* link_checks = nullptr;
        OnProgress on_progress;
        OnComplete on_complete;
        OnError on_error;
        OnCancelled on_cancelled;
        OnRetry on_retry;
        OnResume on_resume;
        OutageRetry retry;
        std::function<std::time_t()> clock;
        // Where unfinished uploads are recorded, so that a later run goes on with them.
        std::filesystem::path journal_dir;
        std::atomic<bool> cancelled{false};
        // Set before `cancelled` by stop_for_later().
        std::atomic<bool> keep_partial{false};
        std::atomic<bool> journaled{false};
        std::atomic<bool> ended{false};
    };
    static void run_state(State& state, const Json& settings);

    const Config& config_;
    std::shared_ptr<State> state_;
    bool started_ = false;
    std::thread thread_;
};

} // namespace morvak
