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
    std::vector<Json> to_record;
    std::vector<std::string> recorded_files; // as the messages quote them
    std::unique_lock lock(mutex);
    while (reported < files.size()) {
        if (options.show_progress && reported < files.size()) {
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
        changed.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return outcomes[reported].finished || !retry_lines.empty(); });
        if (!retry_lines.empty()) {
            clear_progress();
            for (const std::string& line : retry_lines) {
                err << line << '\n';
            }
            err << std::flush;
            retry_lines.clear();
        }
        if (!cancelled_all && stopping()) {
            cancelled_all = true;
            start_no_more = true;
            for (UploadTask* task : active) {
                if (task) {
                    task->cancel();
                }
            }
        }
        // Links go out in the order of the arguments, each as soon as those before it are done.
        while (reported < files.size() && outcomes[reported].finished) {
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
                        // history below keeps it.
                        const int error = errno != 0 ? errno : EIO;
                        links_lost = true;
                        start_no_more = true;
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
                to_record.push_back(
                    make_history_entry(display_name(files[reported]), *o.url, backend_id,
                                       history_timestamp(std::time(nullptr)), o.size));
                recorded_files.push_back(file);
            } else {
                err << ("morvak: " + file + ": " + text::printable(o.error) + '\n');
                status = 1;
            }
            ++reported;
        }
        // The uploads done by now go into the history in one write of the file, not one each,
        // and the uploads under way need not wait for it.
        if (!to_record.empty()) {
            lock.unlock();
            try {
                history.add_all(std::move(to_record));
            } catch (const std::exception& e) {
                for (const std::string& file : recorded_files) {
                    err << "morvak: " << file
                        << ": history could not be saved: " << text::printable(e.what()) << '\n';
                }
            }
            if (const auto kept = history.take_kept_broken_file()) {
                err << "morvak: " << text::printable(kept_broken_history_text(*kept)) << '\n';
            }
            to_record.clear();
            recorded_files.clear();
            lock.lock();
        }
    }
    lock.unlock();
    clear_progress();
    err << std::flush;
    threads.join();
    return status;
}

} // namespace morvak
