#include "backends/dropbox_sync.h"

#include "backends/local.h"
#include "platform/error.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace morvak {

namespace {

constexpr std::uint64_t MIN_CHUNK = 8192;

// Names reach delete_file from a server listing: one that could step out of the target folder
// ("../x", "a/b") is refused rather than followed.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

DropboxSyncBackend::DropboxSyncBackend(const DropboxSettings& settings)
    : dropbox_folder_(fs::expand_home(settings.folder_path)), subfolder_(settings.subfolder) {}

std::uint64_t DropboxSyncBackend::chunk_size(std::uint64_t file_size) {
    return std::max<std::uint64_t>(file_size / 100, MIN_CHUNK);
}

std::string DropboxSyncBackend::target_dir() const {
    if (subfolder_.empty()) {
        return dropbox_folder_;
    }
    return join_path(dropbox_folder_, subfolder_);
}

std::string DropboxSyncBackend::get_dropbox_path(const std::string& filename) const {
    return join_path(target_dir(), filename);
}

std::string DropboxSyncBackend::store(const std::string& local_path,
                                      const std::string& remote_filename,
                                      const ProgressCallback& progress_callback, bool replace) {
    if (!is_plain_name(remote_filename)) {
        throw Error("Invalid file name for the Dropbox folder: '" + remote_filename + "'");
    }
    const std::string target = target_dir();
    // An empty folder setting names the working directory, which exists already.
    if (!target.empty()) {
        fs::make_dirs(target);
    }
    const std::string dest = get_dropbox_path(remote_filename);
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) {
        throw Error("Cannot read '" + local_path + "': " + fs::errno_text(errno));
    }
    // A file picked from inside the mirror under its own name is already there; copying it
    // onto itself would truncate it.
    if (fs::same_file(local_path, dest)) {
        return dest;
    }
    if (progress_callback) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        fs::copy_chunked(local_path, dest, size, chunk_size(size), progress_callback, replace);
    } else if (stop_) {
        fs::copy_with_metadata(local_path, dest, replace, [this](std::uint64_t, std::uint64_t) {
            if (stop_()) {
                throw Cancelled();
            }
        });
    } else {
        fs::copy_with_metadata(local_path, dest, replace);
    }
    return dest;
}

ResultPair DropboxSyncBackend::delete_file(const std::string& remote_filename) {
    const std::string path = get_dropbox_path(remote_filename);
    if (!is_plain_name(remote_filename)) {
        return {false, "Failed to delete " + path + ": not a plain file name"};
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return {false, "File not found: " + path};
        }
        return {false, "Failed to delete " + path + ": " + fs::errno_text(errno)};
    }
    if (S_ISDIR(st.st_mode)) {
        return {false, "Failed to delete " + path + ": " + fs::errno_text(EISDIR)};
    }
    if (::unlink(path.c_str()) != 0) {
        return {false, "Failed to delete " + path + ": " + fs::errno_text(errno)};
    }
    return {true, "Deleted " + path};
}

ResultPair DropboxSyncBackend::test_connection() {
    std::error_code ec;
    // The folder itself, not the subfolder: an upload creates the subfolder when needed.
    if (std::filesystem::is_directory(dropbox_folder_.empty() ? "." : dropbox_folder_, ec)) {
        return {true, "Dropbox folder found: " + dropbox_folder_};
    }
    return {false, "Dropbox folder not found at " + dropbox_folder_};
}

} // namespace morvak
