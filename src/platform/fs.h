#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace morvak::fs {

// Owns one file descriptor and closes it.
struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
};

// The home folder as the environment names it ($HOME), else the password database's.
std::filesystem::path home_dir();

// "~" and "~user" at the start of a path become that user's home folder; anything else, and an
// unknown user, is returned unchanged.
std::string expand_home(const std::string& path);

// Creates a folder and its missing parents; an existing folder is fine. Throws morvak::Error.
void make_dirs(const std::filesystem::path& dir);

// The size and modification time of a file about to be sent, from its open descriptor. A transfer
// takes them at its start and checks them at its end: one that read any other number of bytes, or
// after which the file's size or time differ, sent neither the old content nor the new.
class SourceState {
public:
    // Throws morvak::Error naming `path` when the descriptor cannot be read.
    SourceState(int fd, const std::filesystem::path& path);
    // From an fstat of the open file that the caller has taken already.
    explicit SourceState(const struct stat& st);
    std::uint64_t size() const { return size_; }
    // Throws morvak::FileChanged unless `bytes_read` is the size taken at the start and the file
    // at `fd` still has that size and modification time (to the nanosecond).
    void check_unchanged(int fd, std::uint64_t bytes_read) const;

private:
    std::uint64_t size_ = 0;
    timespec mtime_{};
};

// Both copies below write a temporary file beside `to` (see temp_name_for), flush it and rename
// it over `to` only when it is complete: `to` is always either the earlier file or the whole new
// one, a symbolic link at `to` is replaced rather than followed, and the temporary file is removed
// on any failure. With `replace` false, an existing `to` is kept and morvak::NameTaken thrown.
// A source that changes during the copy (see SourceState) fails it with morvak::FileChanged.

// (bytes copied, size) after each chunk; it may throw to stop the copy.
using CopyProgress = std::function<void(std::uint64_t copied, std::uint64_t size)>;

// Copies content, permission bits, access and modification times and extended attributes, as a
// file manager's copy does, reporting to `progress` when one is given. Throws morvak::Error.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                        bool replace = true, const CopyProgress& progress = {});

// Copies content only, in chunks of `chunk` bytes, reporting (bytes copied, size) after each
// chunk; `size` is the caller's earlier look at the file, and a file found with another size once
// open has changed. The result keeps the permission bits of a regular file it replaces, else has
// those of a new file. The report may throw to stop the copy. Throws morvak::Error.
void copy_chunked(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::uint64_t size, std::size_t chunk, const CopyProgress& progress,
                  bool replace = true);

// A hidden name for a file being written before it is renamed to `name`:
// "." + name + "." + six random letters and digits, with `name` shortened at a character boundary
// when the whole would not fit in NAME_MAX.
std::string temp_name_for(const std::string& name);

// Replaces `file` with `data` through a temporary file in the same folder: write, flush, rename.
// `mode` is used for a new file (less the umask unless it is owner-only); an existing file keeps
// its permission bits unless `mode` is 0600, which is always enforced. Throws morvak::Error.
void write_file_atomic(const std::filesystem::path& file, const std::string& data, mode_t mode);

// Removes the temporary files that interrupted write_file_atomic calls of `files` (all in one
// folder, which is read once) left behind: regular files named exactly as it names them, last
// modified more than `age` ago, since a younger one may belong to a save still running in
// another process. Best effort, never throws.
void remove_stale_temp_files(const std::vector<std::filesystem::path>& files,
                             std::chrono::seconds age);

// As remove_stale_temp_files for `file`, whatever their age: for a caller that alone may write
// `file` (it holds its lock), so that no save of it can be running.
void remove_temp_files_of(const std::filesystem::path& file);

// An advisory lock (flock) on `file` + ".lock", held while the object lives; for files that
// several processes change by reading, changing and replacing them. The lock file is created
// owner-only beside `file` and never removed: removing it would let two holders lock different
// files. Blocks until the lock is free. Throws morvak::Error.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    static std::filesystem::path lock_path(const std::filesystem::path& file);

private:
    UniqueFd fd_;
};

// A folder inside the system temporary directory that only this user can enter. Created 0700 on
// first use; refused when it is a link, not a folder, or owned by someone else. Throws
// morvak::Error.
std::filesystem::path private_temp_dir();

// True when both paths name the same existing file (same device and inode). `a` is followed
// when it is a symbolic link, `b` is not: a link at a destination is not its target.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// strerror for errno values, as the user reads them ("No such file or directory").
std::string errno_text(int err);

} // namespace morvak::fs
