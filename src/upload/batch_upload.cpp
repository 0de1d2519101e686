#include "upload/batch_upload.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/workers.h"
#include "store/backend_settings.h"
#include "store/config.h"
#include "store/history.h"
#include "upload/upload_task.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>

namespace morvak {

namespace {

struct Outcome {
    bool finished = false;
    std::optional<std::string> url;
    std::string error;
    std::uint64_t size = 0;
    std::optional<std::string> mirror_error;
    std::optional<std::string> link_warning;
};

// Why a file cannot be uploaded at all, before any backend is asked; else nullopt and its size.
std::optional<std::string> unreadable(const std::string& path, std::uint64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fs::errno_text(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::string("not a regular file");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

// The finished uploads' entries on their way into the history, written by a thread of its own so
// that no link waits for a write of the file: at most one write per `interval` while uploads
// run, every entry as it comes once hurried, and the rest at finish(). The lines to say about
// the writes wait in `lines` for the thread that prints. Without a thread (the system gave
// none) the caller writes with keep_up() as the entries come.
class HistoryWriter {
public:
    HistoryWriter(UploadHistory& history, std::chrono::milliseconds interval, std::mutex& mutex,
                  std::condition_variable& said)
        : history_(history), interval_(interval), mutex_(mutex), said_(said) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~HistoryWriter() { stop(); }
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // These with `mutex` held, through `lock` where they let go of it meanwhile.
    void add(Json entry, std::string file) {
        if (queued_.empty()) {
            wake_.notify_one();
        }
        queued_.push_back(std::move(entry));
        files_.push_back(std::move(file));
    }
    // From now on each entry is written as it comes: when the links can no longer be written the
    // history is the only record, and after a stop a second signal may end the process at once.
    void hurry() {
        if (!hurried_) {
            hurried_ = true;
            wake_.notify_one();
        }
    }
    void keep_up(std::unique_lock<std::mutex>& lock) {
        if (!thread_.joinable()) {
            write(lock);
        }
    }
    // Writes what is left and ends the thread.
    void finish(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        stop();
        lock.lock();
        // Also what a thread that ended early (out of memory) left.
        write(lock);
    }
    std::vector<std::string> lines;

private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void run() {
        try {
            std::unique_lock lock(mutex_);
            // The first entries of a run wait as the others do: a run of quick uploads writes the
            // history once a second, the first time a second after it began.
            auto last = std::chrono::steady_clock::now();
            for (;;) {
                wake_.wait(lock, [&] { return done_ || !queued_.empty(); });
                if (queued_.empty()) {
                    return;
                }
                wake_.wait_until(lock, last + interval_, [&] { return done_ || hurried_; });
                write(lock);
                last = std::chrono::steady_clock::now();
            }
        } catch (...) {
            // finish() writes what is left.
        }
    }

    void write(std::unique_lock<std::mutex>& lock) {
        if (queued_.empty()) {
            return;
        }
        std::vector<Json> entries = std::exchange(queued_, {});
        const std::vector<std::string> files = std::exchange(files_, {});
        lock.unlock();
        std::vector<std::string> said;
        try {
            history_.add_all(std::move(entries));
        } catch (const std::exception& e) {
            for (const std::string& file : files) {
                said.push_back("morvak: " + file +
                               ": history could not be saved: " + text::printable(e.what()) + '\n');
            }
        }
        if (const auto kept = history_.take_kept_broken_file()) {
            said.push_back("morvak: " + text::printable(kept_broken_history_text(*kept)) + '\n');
        }
        lock.lock();
        if (!said.empty()) {
            lines.insert(lines.end(), said.begin(), said.end());
            said_.notify_all();
        }
    }

    UploadHistory& history_;
    const std::chrono::milliseconds interval_;
    std::mutex& mutex_;
    std::condition_variable& said_;
    std::condition_variable wake_;
    std::vector<Json> queued_;
    std::vector<std::string> files_; // as the messages quote them
    bool hurried_ = false;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int upload_batch(const std::vector<std::string>& files, const Config& config,
                 UploadHistory& history, const BatchOptions& options, std::ostream& out,
                 std::ostream& err) {
    Json settings = config.data();
    if (options.backend) {
        settings[std::string(backend_key().name)] = *options.backend;
    }
    const std::string backend_id = chosen_backend(settings);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Outcome> outcomes(files.size());
    std::vector<std::atomic<std::uint64_t>> sent(files.size());
    std::vector<std::atomic<std::uint64_t>> totals(files.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint64_t size = 0;
        if (auto why = unreadable(files[i], size)) {
            outcomes[i].finished = true;
            outcomes[i].error = *why;
        } else {
            pending.push_back(i);
            totals[i] = size;
        }
    }

    const auto stopping = [&] {
        return options.stop && options.stop->load();
    };
    // The uploads under way, for a stop to cancel.
    std::vector<UploadTask*> active(files.size(), nullptr);
    // Waits and resumed uploads, said on the error stream by this thread, as every other line.
    std::vector<std::string> retry_lines;
    bool cancelled_all = false;
    // Set with the stop, or once the links can no longer be written: then nobody would learn of
    // a new upload, so none begins; those under way still end and are recorded.
    bool start_no_more = false;

    // A folder whose links were refused is asked once in the run; every file still warns.
    LinkCheckMemory link_checks;
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t n = next++; n < pending.size(); n = next++) {
            const std::size_t i = pending[n];
            Outcome result;
            UploadTask task(
                files[i], config,
                [&, i](const std::string&, std::uint64_t done, std::uint64_t total) {
                    sent[i] = done;
                    totals[i] = total;
                },
                [&result](const std::string&, const UploadResult& done) {
                    result.url = done.url;
                    result.size = done.size;
                    result.mirror_error = done.mirror_error;
                    result.link_warning = done.link_warning;
                },
                [&result](const std::string&, const std::string& message) {
                    result.error = message;
                });
            // Once per wait, not each second: standard error may be a log.
            task.set_link_checks(&link_checks);
            task.set_on_retry(
                [&, i, waiting = false](const std::string&, int seconds_left) mutable {
                    if (seconds_left > 0 && !waiting) {
                        std::lock_guard lock(mutex);
                        retry_lines.push_back("morvak: " + text::printable(files[i]) + ": " +
                                              retry_status_text(seconds_left));
                        changed.notify_all();
                    }
                    waiting = seconds_left > 0;
                });
            task.set_on_resume([&, i](const std::string&) {
                std::lock_guard lock(mutex);
                retry_lines.push_back("morvak: " + text::printable(files[i]) +
                                      ": going on with the unfinished upload");
                changed.notify_all();
            });
            {
                std::lock_guard lock(mutex);
                active[i] = &task;
                // One not yet begun stops before it touches the server.
                if (start_no_more || stopping()) {
                    task.cancel();
                }
            }
            task.run(settings);
            {
                std::lock_guard lock(mutex);
                active[i] = nullptr;
            }
            if (!result.url && result.error.empty()) {
                result.error = "Cancelled";
            }
            result.finished = true;
            {
                std::lock_guard lock(mutex);
                outcomes[i] = std::move(result);
            }
            changed.notify_all();
        }
    };
    // Joined before the state the uploads use goes, however this ends.
    workers::Threads threads;
    const std::size_t count = std::min(std::max<std::size_t>(options.parallel, 1), pending.size());
    while (threads.started() < count && threads.start(worker)) {
    }
    // Fewer threads only take longer; none at all is the system's refusal, reported as such.
    if (count > 0 && threads.started() == 0) {
        throw Error(fs::errno_text(EAGAIN));
    }

    bool progress_shown = false;
    const auto clear_progress = [&] {
        if (progress_shown) {
            err << "\r\033[K";
            progress_shown = false;
        }
    };
    int status = 0;
    bool links_lost = false;
    std::size_t reported = 0;
    HistoryWriter recorder(history, options.history_interval, mutex, changed);
    std::vector<std::string> lines;
    std::vector<Json> entries;
    std::vector<std::string> entry_files;
    std::unique_lock lock(mutex);
    while (reported < files.size()) {
        if (options.show_progress) {
            std::uint64_t done = 0, total = 0;
            for (std::size_t i = 0; i < files.size(); ++i) {
                done += outcomes[i].finished ? totals[i].load() : sent[i].load();
                total += totals[i];
            }
            const auto percent = total > 0 ? done * 100 / total : 0;
            err << "\r\033[KUploading: " << reported << " of " << files.size() << " done, "
                << percent << "%" << std::flush;
            progress_shown = true;
        }
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] {
            return outcomes[reported].finished || !retry_lines.empty() || !recorder.lines.empty();
        });
        for (const std::string& line : retry_lines) {
            lines.push_back(line + '\n');
        }
        retry_lines.clear();
        lines.insert(lines.end(), recorder.lines.begin(), recorder.lines.end());
        recorder.lines.clear();
        if (!cancelled_all && stopping()) {
            cancelled_all = true;
            start_no_more = true;
            recorder.hurry();
            for (UploadTask* task : active) {
                if (task) {
                    task->cancel();
                }
            }
        }
        // A finished outcome is no worker's any more: it is read without the lock, so that no
        // upload waits while a slow reader takes the links.
        std::size_t ready = reported;
        while (ready < files.size() && outcomes[ready].finished) {
            ++ready;
        }
        lock.unlock();
        if (!lines.empty()) {
            clear_progress();
            for (const std::string& line : lines) {
                err << line;
            }
            err << std::flush;
            lines.clear();
        }
        // Links go out in the order of the arguments, each as soon as those before it are done.
        const bool links_were_lost = links_lost;
        for (; reported < ready; ++reported) {
            const Outcome& o = outcomes[reported];
            // As the messages quote it; the history keeps the name itself.
            const std::string file = text::printable(files[reported]);
            clear_progress();
            if (o.url) {
                if (!links_lost) {
                    errno = 0;
                    out << *o.url << '\n' << std::flush;
                    if (!out) {
                        // A reader that has gone or a full disk: the link is not lost, the
                        // history keeps it.
                        const int error = errno != 0 ? errno : EIO;
                        links_lost = true;
                        status = 1;
                        err << "morvak: cannot write the links: " << fs::errno_text(error)
                            << "; the finished uploads are in the history\n";
                    }
                }
                // Each line in one write: standard error is not buffered.
                if (o.mirror_error) {
                    err << ("morvak: " + file +
                            ": Dropbox copy failed: " + text::printable(*o.mirror_error) + '\n');
                }
                if (o.link_warning) {
                    err << ("morvak: " + file + ": " + text::printable(*o.link_warning) + '\n');
                }
                entries.push_back(
                    make_history_entry(display_name(files[reported]), *o.url, backend_id,
                                       history_timestamp(std::time(nullptr)), o.size));
                entry_files.push_back(file);
            } else {
                err << ("morvak: " + file + ": " + text::printable(o.error) + '\n');
                status = 1;
            }
        }
        lock.lock();
        if (links_lost && !links_were_lost) {
            start_no_more = true;
            recorder.hurry();
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            recorder.add(std::move(entries[i]), std::move(entry_files[i]));
        }
        entries.clear();
        entry_files.clear();
        recorder.keep_up(lock);
    }
    // Every finished upload is in the history before the run ends.
    recorder.finish(lock);
    lock.unlock();
    for (const std::string& line : recorder.lines) {
        clear_progress();
        err << line;
    }
    clear_progress();
    err << std::flush;
    threads.join();
    return status;
}

} // namespace morvak
