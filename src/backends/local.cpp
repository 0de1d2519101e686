#include "backends/local.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morvak {

namespace {

constexpr size_t CHUNK = 65536;

void ensure_dir(const std::string& dir) {
    if (dir.empty()) {
        throw Error("Cannot create folder '': " + fs::errno_text(ENOENT));
    }
    fs::make_dirs(dir);
}

} // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

LocalBackend::LocalBackend(const LocalSettings& settings)
    : upload_dir_(settings.upload_dir), base_url_(settings.base_url) {
    while (!base_url_.empty() && base_url_.back() == '/') {
        base_url_.pop_back();
    }
}

std::string LocalBackend::store(const std::string& local_path, const std::string& remote_filename,
                                const ProgressCallback& progress_callback, bool replace) {
    ensure_dir(upload_dir_);
    const std::string dest = join_path(upload_dir_, remote_filename);
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) {
        throw Error("Cannot read '" + local_path + "': " + fs::errno_text(errno));
    }
    if (fs::same_file(local_path, dest)) {
        throw Error("'" + local_path + "' and '" + dest + "' are the same file");
    }
    if (progress_callback) {
        fs::copy_chunked(local_path, dest, static_cast<std::uint64_t>(st.st_size), CHUNK,
                         progress_callback, replace);
    } else {
        fs::copy_with_metadata(local_path, dest, replace);
    }
    return link_for(remote_filename);
}

std::string LocalBackend::link_for(const std::string& remote_filename) const {
    if (!base_url_.empty()) {
        return base_url_ + "/" + text::link_path_encode(remote_filename);
    }
    // The folder is a path as the user wrote it and stays so; only the name is ours to encode.
    return "file://" + join_path(upload_dir_, text::link_path_encode(remote_filename));
}

ResultPair LocalBackend::test_connection() {
    try {
        ensure_dir(upload_dir_);
        const std::string probe = join_path(upload_dir_, ".morvak_test");
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            out << "test";
            out.close();
            if (!out) {
                throw Error("Cannot write '" + probe + "': " + fs::errno_text(errno ? errno : EIO));
            }
        }
        if (::unlink(probe.c_str()) != 0) {
            throw Error("Cannot remove '" + probe + "': " + fs::errno_text(errno));
        }
        return {true, "Directory writable: " + upload_dir_};
    } catch (const std::exception& e) {
        return {false, "Cannot write to " + upload_dir_ + ": " + e.what()};
    }
}

} // namespace morvak
