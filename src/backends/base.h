#pragma once

#include "platform/error.h"
#include "platform/json_file.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvak {

// (bytes sent so far, total bytes). Cumulative; may be called from a transfer thread, so a
// receiver only records or schedules. Throwing morvak::Cancelled from it stops the transfer; it
// is also called again with unchanged values while a transfer waits, so that a stalled one can
// be stopped too.
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// (success, message) as returned by test_connection and delete_file.
using ResultPair = std::pair<bool, std::string>;

// One file listed from the server.
struct RemoteFileEntry {
    std::string filename; // remote name without the key prefix
    std::string display;  // the name before upload, else the remote name
    std::string key;      // full object key
    bool is_protected = false;
    std::string url;
    std::optional<std::uint64_t> size; // absent when the server gave none
    std::string timestamp;             // last-modified, UTC, "%Y-%m-%d %H:%M:%S"

    // What the user sees: the name before upload when known.
    const std::string& shown_name() const { return display.empty() ? filename : display; }
};

// How an upload rides out a connection that fails for a while. The upload engine implements it;
// a backend calls it where a transient failure (TransientError) would otherwise end the upload.
// Calls may come from several threads at once (the parts of one upload).
class RetryWait {
public:
    virtual ~RetryWait() = default;
    // After `error` failed an attempt: waits before the next one. Throws morvak::Cancelled when
    // the upload is cancelled meanwhile, or a permanent morvak::Error with the text of `error` once
    // the time for retrying has run out.
    virtual void wait_after(const TransientError& error) = 0;
    // An attempt went through: the next failure starts a new outage, with its own time.
    virtual void recovered() = 0;
    // Whether it waits at all; with no time for retrying, failures end uploads as they come.
    virtual bool retries() const = 0;
};

// What an unfinished upload has on the server, so that a later run can go on with it. Nothing
// in it is a secret: it is kept in a file.
struct PartialUpload {
    // S3 multipart: the upload id, the part size it was cut with, and the parts confirmed so far
    // (number, ETag as the server sent it).
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::vector<std::pair<int, std::string>> parts;
    // SFTP: the temporary file, as a full remote path.
    std::string temp;
    // When the upload began, in seconds since the epoch; 0 when not known. Not kept with the
    // rest: the journal has it as the entry's start.
    std::int64_t started = 0;

    bool empty() const { return upload_id.empty() && temp.empty(); }
};

// Where a backend says what one upload leaves on the server while it runs, and learns what an
// earlier run left. The upload engine keeps it in its journal. Calls may come from the threads
// of one upload at once.
class ResumeRecord {
public:
    virtual ~ResumeRecord() = default;
    // What an earlier run of this upload left on the server; absent to start afresh.
    virtual std::optional<PartialUpload> earlier() const = 0;
    // The server now holds `partial` for this upload.
    virtual void note(const PartialUpload& partial) = 0;
    // Nothing of this upload is left partial on the server: it was published or removed.
    virtual void forget() = 0;
    // Whether a cancel now is a stop for a later run to go on from (the program quits): what the
    // server holds and this record names is then left there, not removed.
    virtual bool keeps_partial_on_cancel() const { return false; }
};

// Said beside a link that its recipients cannot open.
inline constexpr const char* LINK_NOT_PUBLIC =
    "Uploaded, but the link is not public: recipients will see Access Denied";

// What the link checks of one run of uploads (a `--print` run) found refused, for the run's
// later uploads of the same kind (folder and file type): they are not asked again for a while,
// and each still gets the warning. Uploads in the window have none, so that a bucket made public
// is noticed at the next upload there. Shared by the run's upload threads.
class LinkCheckMemory {
public:
    static constexpr std::chrono::minutes KEPT_FOR{10};

    bool refused(const std::string& folder, std::chrono::steady_clock::time_point now) const {
        std::lock_guard lock(mutex_);
        const auto it = refused_.find(folder);
        return it != refused_.end() && now - it->second < KEPT_FOR;
    }
    void note(const std::string& folder, bool refused, std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (refused) {
            refused_[folder] = now;
        } else {
            refused_.erase(folder);
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> refused_;
};

// Every storage backend. Built from its settings section for one operation, then dropped.
class UploadBackend {
public:
    // The longest life of a signed S3 link (SigV4 refuses more than seven days).
    static constexpr std::chrono::seconds MAX_LINK_LIFETIME{7 * 24 * 3600};

    virtual ~UploadBackend() = default;

    // Stores the file under `remote_filename` and returns its link. Throws morvak::Error.
    std::string upload(const std::string& local_path, const std::string& remote_filename,
                       const ProgressCallback& progress_callback) {
        return store(local_path, remote_filename, progress_callback, true);
    }
    // As upload(), for a name the program made up: a file the backend already holds under that
    // name is kept and morvak::NameTaken thrown. A backend that cannot tell cheaply replaces it.
    std::string upload_new(const std::string& local_path, const std::string& remote_filename,
                           const ProgressCallback& progress_callback) {
        return store(local_path, remote_filename, progress_callback, false);
    }
    virtual ResultPair test_connection() = 0;
    virtual std::string get_name() const = 0;

    // Absent: this backend cannot list its files. Throws morvak::Error when listing fails.
    virtual std::optional<std::vector<RemoteFileEntry>> list_files(size_t limit = 500);

    // Optional capabilities; callers ask before using them.
    virtual bool can_delete() const { return false; }
    virtual bool can_protect() const { return false; }

    // Whether expiring_link can give a link; the UI offers the choice only then.
    virtual bool can_expire_links() const { return false; }
    // A link to the file that stops working `valid_for` from now (held to 1 s ..
    // MAX_LINK_LIFETIME); absent where this backend has no such links. Throws morvak::Error for
    // settings that give no link.
    virtual std::optional<std::string> expiring_link(const std::string& remote_filename,
                                                     std::chrono::seconds valid_for) const;
    // What the recipients of an upload's `link` would meet, when it is not the file
    // (LINK_NOT_PUBLIC), found by opening it as they would, without credentials. Absent when it
    // opens, when this backend does not check, or when the check cannot reach the server. Takes a
    // few seconds at most.
    virtual std::optional<std::string> link_warning(const std::string& link) const;
    // link_warning goes by, and adds to, what the run's other uploads found. It must outlive
    // the uploads.
    void share_link_checks(LinkCheckMemory* memory) { link_checks_ = memory; }
    // The remote name behind `link` when it is a link this backend, as configured now, hands out
    // for an upload; absent for any other link (older settings, another backend).
    virtual std::optional<std::string> remote_name_of(const std::string& link) const;

    virtual ResultPair delete_file(const std::string& remote_filename);
    virtual void set_password(const std::string& remote_filename, const std::string& password);
    virtual void clear_password(const std::string& remote_filename);

    // Uploads wait in `wait` after a transient failure; without one they fail at once. It must
    // outlive the uploads.
    void retry_through(RetryWait* wait) { retry_ = wait; }

    // Uploads tell `record` what they leave on the server and go on from what it held before;
    // without one every upload starts afresh. It must outlive the uploads.
    void resume_through(ResumeRecord* record) { resume_ = record; }
    // Whether uploads can go on after the process ended (S3 multipart, SFTP).
    virtual bool can_resume() const { return false; }
    // Removes what an unfinished upload of `remote_filename` left: aborts the multipart upload,
    // removes the temporary file. One the server no longer has counts as removed. Throws
    // morvak::Error when the server cannot be reached or refuses.
    virtual void discard_partial(const std::string& remote_filename, const PartialUpload& partial);

protected:
    RetryWait* retry_ = nullptr;
    ResumeRecord* resume_ = nullptr;

    // Both uploads: `replace` false keeps a file already stored under the name (NameTaken).
    virtual std::string store(const std::string& local_path, const std::string& remote_filename,
                              const ProgressCallback& progress_callback, bool replace) = 0;

    LinkCheckMemory* link_checks_ = nullptr;
};

} // namespace morvak
