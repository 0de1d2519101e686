#include "upload/upload_task.h"

#include "backends/registry.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_names.h"
#include "platform/text.h"
#include "store/backend_settings.h"
#include "store/config.h"
#include "upload/journal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace morvak {

namespace {

// Enough for every upload of one second to find a free name even against a busy server.
constexpr int MAX_NAME_TRIES = 1000;

// Stores the file under `remote`. A name the program made up (`generated`, from `made`) never
// replaces a file the backend already holds (another process's upload, an earlier run): the next
// free one is taken instead, and `remote` says which. Original names replace on purpose.
std::string store_file(UploadBackend& backend, const std::string& local_path,
                       const std::string& made, bool generated, std::string& remote,
                       const ProgressCallback& report, JournalRecord* record = nullptr) {
    for (int attempt = 1;; ++attempt) {
        if (record) {
            record->set_remote_name(remote);
        }
        if (!generated) {
            return backend.upload(local_path, remote, report);
        }
        try {
            return backend.upload_new(local_path, remote, report);
        } catch (const NameTaken&) {
            if (attempt >= MAX_NAME_TRIES) {
                throw;
            }
            remote = claim_remote_name(made);
        }
    }
}

} // namespace

std::string claim_remote_name(const std::string& name) {
    // Never destroyed: an upload thread may still claim a name while the process exits.
    static auto* mutex = new std::mutex;
    static auto* handed_out = new std::set<std::string>;
    std::lock_guard lock(*mutex);
    if (handed_out->insert(name).second) {
        return name;
    }
    const std::string ext = text::extension_of(name);
    const std::string stem = name.substr(0, name.size() - ext.size());
    for (unsigned long n = 2;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (handed_out->insert(candidate).second) {
            return candidate;
        }
    }
}

std::string generate_remote_filename(const std::string& local_path, const std::string& mode,
                                     std::time_t now) {
    const std::string name = text::base_name(local_path);
    if (mode == "uuid") {
        return crypto::uuid4_hex().substr(0, 8) + text::extension_of(name);
    }
    if (mode == "timestamp") {
        return fs::compact_timestamp(now) + text::extension_of(name);
    }
    std::string out;
    out.reserve(name.size());
    text::for_each_code_point(name, [&](char32_t c) {
        if (c == '.' || c == '-' || c == '_' || text::is_letter_or_number(c)) {
            text::append_utf8(out, c);
        } else {
            out.push_back('_');
        }
    });
    // A path ending in "/" has no base name, and "." or ".." would name a folder on every backend.
    if (out.empty() || out == "." || out == "..") {
        out.assign(std::max<size_t>(out.size(), 1), '_');
    }
    return out;
}

std::string transfer_estimate_text(std::uint64_t sent, std::uint64_t total,
                                   std::chrono::duration<double> elapsed) {
    // Under a second, or before any byte, the speed says more about the connection's start.
    if (sent == 0 || elapsed.count() < 1.0) {
        return "Estimating time left\u2026";
    }
    const double speed = static_cast<double>(sent) / elapsed.count();
    // The sizes the window shows elsewhere are in units of 1024.
    static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    double shown = speed;
    size_t unit = 0;
    while (shown >= 1024 && unit + 1 < std::size(units)) {
        shown /= 1024;
        ++unit;
    }
    char speed_text[64];
    if (unit == 0) {
        std::snprintf(speed_text, sizeof speed_text, "%.0f %s", shown, units[unit]);
    } else {
        std::snprintf(speed_text, sizeof speed_text, "%.1f %s", shown, units[unit]);
    }
    const std::uint64_t left_bytes = total > sent ? total - sent : 0;
    const auto left =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(left_bytes) / speed));
    std::string left_text;
    if (left < 60) {
        left_text = std::to_string(left) + " s";
    } else if (left < 600) {
        left_text = std::to_string(left / 60) + " min " + std::to_string(left % 60) + " s";
    } else if (left < 3600) {
        left_text = std::to_string((left + 30) / 60) + " min";
    } else {
        const std::uint64_t minutes = (left + 30) / 60;
        left_text = std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
    }
    return std::string(speed_text) + ", " + left_text + " left";
}

std::string display_name(const std::string& local_path) {
    return text::make_valid_utf8(text::base_name(local_path));
}

UploadTask::UploadTask(std::string local_path, const Config& config, OnProgress on_progress,
                       OnComplete on_complete, OnError on_error)
    : config_(config), state_(std::make_shared<State>()) {
    state_->local_path = std::move(local_path);
    state_->on_progress = std::move(on_progress);
    state_->on_complete = std::move(on_complete);
    state_->on_error = std::move(on_error);
    state_->journal_dir = config.paths().journal_dir;
}

UploadTask::~UploadTask() {
    if (thread_.joinable()) {
        cancel();
        thread_.join();
    }
}

void UploadTask::set_on_cancelled(OnCancelled on_cancelled) {
    state_->on_cancelled = std::move(on_cancelled);
}

void UploadTask::set_on_retry(OnRetry on_retry) {
    state_->on_retry = std::move(on_retry);
}

void UploadTask::set_on_resume(OnResume on_resume) {
    state_->on_resume = std::move(on_resume);
}

void UploadTask::start() {
    if (started_) {
        return;
    }
    started_ = true;
    // The copy is taken here, on the caller's (UI) thread; the job never reads the store.
    thread_ = std::thread([state = state_, settings = config_.data()] {
        run_state(*state, settings);
        state->ended = true;
    });
}

void UploadTask::cancel() {
    state_->cancelled = true;
    state_->retry.cancel();
}

void UploadTask::stop_for_later() {
    state_->keep_partial = true;
    cancel();
}

bool UploadTask::resumable() const {
    return running() && state_->journaled;
}

bool UploadTask::cancelled() const {
    return state_->cancelled;
}

void UploadTask::wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool UploadTask::running() const {
    return started_ && !state_->ended;
}

void UploadTask::set_clock(std::function<std::time_t()> clock) {
    state_->clock = std::move(clock);
}

void UploadTask::set_link_checks(LinkCheckMemory* memory) {
    state_->link_checks = memory;
}

void UploadTask::run(const Json& settings) {
    run_state(*state_, settings);
}

void UploadTask::run_state(State& st, const Json& settings) {
    const std::string name = display_name(st.local_path);
    try {
        if (st.cancelled) {
            throw Cancelled();
        }
        auto backend = get_backend(settings);
        const GeneralSettings general =
            GeneralSettings::parse(section_of(settings, GeneralSettings::ID));
        const std::string& mode = general.filename_mode;
        st.retry.set_budget(retry_budget(general.retry_minutes));
        if (st.on_retry) {
            st.retry.set_report(
                [&st, &name](int seconds_left) { st.on_retry(name, seconds_left); });
        }
        backend->retry_through(&st.retry);
        backend->share_link_checks(st.link_checks);
        const std::time_t now = st.clock ? st.clock() : std::time(nullptr);
        // Generated names must not meet: two uploads of one second would share a timestamp, and
        // the second would silently replace the first. Original names replace on purpose.
        const bool generated = mode == "uuid" || mode == "timestamp";
        const std::string made = generate_remote_filename(st.local_path, mode, now);
        std::string remote = generated ? claim_remote_name(made) : made;
        struct stat sb {};
        if (::stat(st.local_path.c_str(), &sb) != 0) {
            throw Error("Cannot read '" + st.local_path + "': " + fs::errno_text(errno));
        }
        const auto size = static_cast<std::uint64_t>(sb.st_size);
        // The journal, for the backends whose uploads can go on after this process ends.
        std::unique_ptr<JournalRecord> record;
        std::optional<Destination> destination;
        const UploadJournal journal(st.journal_dir);
        JournalLook looked;
        if (backend->can_resume() && !st.journal_dir.empty()) {
            destination = destination_of(settings);
        }
        if (destination) {
            const std::int64_t mtime = mtime_ns_of(sb);
            looked = journal.look();
            auto earlier =
                take_resumable(journal, looked, *backend, *destination, st.local_path, size, mtime);
            if (earlier) {
                // The name it had: the server's partial is stored under it.
                remote = earlier->entry.remote_name;
                if (st.on_resume) {
                    st.on_resume(name);
                }
            }
            JournalEntry fresh;
            fresh.local_path = st.local_path;
            fresh.size = size;
            fresh.mtime_ns = mtime;
            fresh.destination = *destination;
            fresh.started = now;
            record = std::make_unique<JournalRecord>(journal, std::move(fresh), std::move(earlier));
            record->keep_partial_when([&st] { return st.keep_partial.load(); }, &st.journaled);
            backend->resume_through(record.get());
        }
        // Transfers also call this while no byte moves, so that a stalled one can be cancelled;
        // the receiver hears only of change. Calls never overlap (the S3 parts report in turn).
        std::optional<std::uint64_t> last_sent;
        ProgressCallback report = [&st, &name, &last_sent](std::uint64_t sent,
                                                           std::uint64_t total) {
            if (st.cancelled) {
                throw Cancelled();
            }
            if (st.on_progress && last_sent != sent) {
                last_sent = sent;
                st.on_progress(name, sent, total);
            }
        };
        UploadResult result;
        result.size = size;
        try {
            result.url =
                store_file(*backend, st.local_path, made, generated, remote, report, record.get());
        } catch (const Cancelled&) {
            // What a cancel could not remove (the server away) stays recorded, only to be
            // removed; what a stop for later kept stays resumable. After any other failure the
            // record stays as the backend left it: an upload that stopped on the server's side
            // goes on at the next try.
            if (record) {
                record->abandon();
            }
            throw;
        }
        if (record) {
            record->forget();
            // The server answers now: a good time to remove what cancelled uploads left there.
            remove_abandoned(journal, *backend, *destination, &looked);
        }
        // A cancel that comes after the backend took the whole file is too late: the file is
        // there and its link is reported as for any upload. The link exists once the active backend
        // holds the file; a failing mirror copy is reported beside it rather than losing it.
        if (auto mirror = get_mirror(settings)) {
            // A cancel (a quit) stops a long copy at once and removes its partial; the link
            // stands and is reported with the failed copy.
            mirror->stop_when([&st] { return st.cancelled.load(); });
            try {
                std::string mirror_name = remote;
                store_file(*mirror, st.local_path, made, generated, mirror_name, nullptr);
            } catch (const Cancelled&) {
                result.mirror_error = "cancelled before it was complete";
            } catch (const std::exception& e) {
                result.mirror_error = e.what();
            }
        }
        // Asked after the file is safe: a check that finds the link closed warns, never fails.
        if (!st.cancelled) {
            result.link_warning = backend->link_warning(result.url);
        }
        if (st.on_complete) {
            st.on_complete(name, result);
        }
    } catch (const Cancelled&) {
        if (st.on_cancelled) {
            st.on_cancelled(name);
        }
    } catch (const std::exception& e) {
        if (st.on_error) {
            st.on_error(name, e.what());
        }
    } catch (...) {
        if (st.on_error) {
            st.on_error(name, "Unknown error");
        }
    }
}

} // namespace morvak
