#include "backends/local.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "utils/config.h"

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

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void chunked_copy(const std::string& from, const std::string& to, std::uint64_t size,
                  const ProgressCallback& progress) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        throw Error("Cannot open '" + from + "': " + fs::errno_text(errno));
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd < 0) {
        throw Error("Cannot create '" + to + "': " + fs::errno_text(errno));
    }
    (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buf(CHUNK);
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error("Cannot read '" + from + "': " + fs::errno_text(errno));
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw Error("Cannot write '" + to + "': " + fs::errno_text(errno));
            }
            done += w;
        }
        copied += static_cast<std::uint64_t>(n);
        progress(copied, size);
    }
    int rc = ::close(out.fd);
    out.fd = -1;
    if (rc != 0) {
        throw Error("Cannot write '" + to + "': " + fs::errno_text(errno));
    }
}

} // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

LocalBackend::LocalBackend(const Json& section) {
    const Json* dir = get_path(section, {"upload_dir"});
    upload_dir_ = dir && dir->is_string() ? dir->get<std::string>()
                                          : Paths::current().upload_dir_default.string();
    base_url_ = get_string(section, {"base_url"});
    while (!base_url_.empty() && base_url_.back() == '/') {
        base_url_.pop_back();
    }
}

std::string LocalBackend::upload(const std::string& local_path, const std::string& remote_filename,
                                 const ProgressCallback& progress_callback) {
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
        chunked_copy(local_path, dest, static_cast<std::uint64_t>(st.st_size), progress_callback);
    } else {
        fs::copy_with_metadata(local_path, dest);
    }
    if (!base_url_.empty()) {
        return base_url_ + "/" + remote_filename;
    }
    return "file://" + dest;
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
