#pragma once

// The journal of unfinished uploads: one small owner-only file per S3 multipart or SFTP upload
// that has something partial on the server, so that a later process (after a crash, a kill or a
// reboot) can go on with it or remove it. An entry names the local file as it was, where it goes
// and what the server holds, never a credential. One process at a time holds an entry (a lock
// beside it), and an entry held by a running upload is not offered to any other.

#include "backends/base.h"
#include "platform/fs.h"
#include "platform/json_file.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace morvak {

// Where uploads go, without secrets: the backend id and the settings that name the place (server,
// port, user and folder; endpoint, bucket and prefix). Two equal destinations are one place.
struct Destination {
    std::string backend;
    Json where;
    // For people: "sftp://user@host:2222/folder", "s3://bucket/prefix/".
    std::string shown;

    bool operator==(const Destination& other) const {
        return backend == other.backend && where == other.where;
    }
};

// The destination of the active backend in `settings`; absent for one whose uploads cannot go
// on later (the local folder). Throws morvak::Error for settings that do not parse.
std::optional<Destination> destination_of(const Json& settings);

struct JournalEntry {
    std::string id;
    std::string local_path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    Destination destination;
    std::string remote_name;
    PartialUpload partial;
    // The upload was cancelled and its partial could not be removed: it is only to be removed,
    // never continued.
    bool abandoned = false;
    std::time_t started = 0;

    // Whether the local file still is as it was when this upload began.
    bool same_file_state(std::uint64_t file_size, std::int64_t file_mtime_ns) const {
        return size == file_size && mtime_ns == file_mtime_ns;
    }
};

// A file's modification time in nanoseconds.
std::int64_t mtime_ns_of(const struct stat& st);

class UploadJournal;

// An entry this process holds; the lock goes when it is dropped.
class JournalClaim {
public:
    ~JournalClaim();
    JournalClaim(const JournalClaim&) = delete;
    JournalClaim& operator=(const JournalClaim&) = delete;

    JournalEntry entry;
    // Writes the entry as it is now. Throws morvak::Error.
    void save();
    // Removes the entry and its lock; never throws.
    void remove();

private:
    friend class UploadJournal;
    JournalClaim(std::filesystem::path dir, JournalEntry e, int lock_fd, bool inherited);
    std::filesystem::path dir_;
    int lock_fd_ = -1;
    // Taken over from a process that has gone, which may have been killed in a save.
    bool inherited_ = false;
    bool removed_ = false;
};

// One look at the journal's folder: the entries nobody held then, and the folder as it was.
struct JournalLook {
    // Oldest first; unreadable files are passed over.
    std::vector<JournalEntry> unclaimed;
    // Whether the folder was there, its identity and times then, and whether a later look may
    // take equal ones to mean that nothing came, went or changed since: not when an entry was
    // held (its holder may let go of it without a trace) nor when the folder changed too close
    // to the look for its times to tell a second change in that instant.
    bool present = false;
    struct stat folder {};
    bool comparable = false;
};

class UploadJournal {
public:
    // `dir`: the folder beside the settings (Paths::journal_dir).
    explicit UploadJournal(std::filesystem::path dir);

    JournalLook look() const;
    // The entries that no running upload holds, oldest first; unreadable files are passed over.
    std::vector<JournalEntry> unclaimed() const { return look().unclaimed; }
    // True when a look now would find what `earlier` found (see JournalLook::comparable).
    bool unchanged_since(const JournalLook& earlier) const;
    // Takes the entry `id` for this process; absent when another holds it or it is gone.
    std::unique_ptr<JournalClaim> claim(const std::string& id) const;
    // A new entry, held by this process and not yet written. Throws morvak::Error.
    std::unique_ptr<JournalClaim> begin(JournalEntry entry) const;

private:
    std::filesystem::path dir_;
};

// An upload's record in the journal (see ResumeRecord). The entry is written when the server first
// holds something partial, rewritten as that grows, and removed once nothing is left partial.
class JournalRecord : public ResumeRecord {
public:
    // `earlier`, when given, is the entry of an earlier run to go on with.
    JournalRecord(UploadJournal journal, JournalEntry fresh,
                  std::unique_ptr<JournalClaim> earlier = nullptr);
    ~JournalRecord() override;

    // The remote name the upload is now trying; what was left under another name is not used.
    void set_remote_name(const std::string& name);

    std::optional<PartialUpload> earlier() const override;
    void note(const PartialUpload& partial) override;
    void forget() override;
    // True once `stopping` says so, while the journal holds this upload's entry.
    bool keeps_partial_on_cancel() const override;

    // A cancel while `stopping` returns true only stops the upload: what the server holds stays
    // there and in the journal, for a later run to go on with. Before the upload starts.
    // `held`, when given, says meanwhile whether the journal holds the entry.
    void keep_partial_when(std::function<bool()> stopping, std::atomic<bool>* held = nullptr);

    // After the upload was cancelled: what the server still holds stays in the journal, marked
    // to be removed, unless it was kept for a later run (see keep_partial_when). Never throws.
    void abandon();

private:
    mutable std::mutex mutex_;
    UploadJournal journal_;
    JournalEntry fresh_;
    std::unique_ptr<JournalClaim> claim_;
    bool resumable_ = false;
    // Whether the entry is in the journal's folder (written once at least, or read from there).
    bool written_ = false;
    std::function<bool()> stopping_;
    std::atomic<bool>* held_ = nullptr;

    bool keeps_partial_locked() const;
};

// What an upload of `local_path` to `destination` finds in the journal (`look`, just taken): the
// entry to go on with, when one matches the file's size and time, taken; entries of the same file
// and place that no longer match are removed from the server through `backend` and forgotten.
// Never throws.
std::unique_ptr<JournalClaim> take_resumable(const UploadJournal& journal, const JournalLook& look,
                                             UploadBackend& backend, const Destination& destination,
                                             const std::string& local_path, std::uint64_t size,
                                             std::int64_t mtime_ns);

// Removes through `backend` the partial uploads that entries marked abandoned left at
// `destination`, and forgets them. `earlier`, a look taken before, spares reading the folder
// again when nothing changed since. Never throws.
void remove_abandoned(const UploadJournal& journal, UploadBackend& backend,
                      const Destination& destination, const JournalLook* earlier = nullptr);

// Discards the entry `id`: removes what it left on the server when its destination is the active
// one of `settings`, else only forgets it (the place it names is no longer configured). Returns
// false when another process holds the entry or it is gone. Throws morvak::Error when the server
// could not remove the partial upload (the entry is kept then).
bool discard_entry(const UploadJournal& journal, const Json& settings, const std::string& id);

} // namespace morvak
