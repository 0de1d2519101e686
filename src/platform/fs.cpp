#include "platform/fs.h"

#include "platform/crypto.h"
#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glib.h>
#include <limits>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace morvak::fs {

namespace {

using Fd = UniqueFd;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
    throw Error(what + " '" + p.string() + "': " + errno_text(err));
}

void write_all(int fd, const char* data, size_t len, const std::filesystem::path& p) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot write", p, errno);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Copies `in` to `out` in chunks, calling `after_chunk` with the running total, and fails with
// FileChanged unless `in` gave exactly what `source` found in it.
void copy_content(int in, int out, const std::filesystem::path& from,
                  const std::filesystem::path& to, std::size_t chunk, const SourceState& source,
                  const CopyProgress& after_chunk) {
    std::vector<char> buf(chunk);
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot read", from, errno);
        }
        if (n == 0) {
            break;
        }
        // A file that keeps growing (a log being written) would otherwise never end the copy.
        if (static_cast<std::uint64_t>(n) > source.size() - copied) {
            throw FileChanged();
        }
        write_all(out, buf.data(), static_cast<size_t>(n), to);
        copied += static_cast<std::uint64_t>(n);
        if (after_chunk) {
            after_chunk(copied, source.size());
        }
    }
    source.check_unchanged(in, copied);
}

void copy_xattrs(int in, int out) {
    ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size <= 0) {
        return;
    }
    std::vector<char> names(static_cast<size_t>(size));
    size = ::flistxattr(in, names.data(), names.size());
    if (size <= 0) {
        return;
    }
    for (const char* name = names.data(); name < names.data() + size;
         name += std::strlen(name) + 1) {
        ssize_t vlen = ::fgetxattr(in, name, nullptr, 0);
        if (vlen < 0) {
            continue;
        }
        std::vector<char> value(static_cast<size_t>(vlen) + 1);
        vlen = ::fgetxattr(in, name, value.data(), value.size());
        if (vlen < 0) {
            continue;
        }
        // Attributes the target file system or our privileges refuse (security.*, trusted.*)
        // are skipped, as a desktop file copy does.
        (void)::fsetxattr(out, name, value.data(), static_cast<size_t>(vlen), 0);
    }
}

mode_t current_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

} // namespace

UniqueFd::~UniqueFd() {
    if (fd >= 0) {
        ::close(fd);
    }
}

SourceState::SourceState(const struct stat& st)
    : size_(static_cast<std::uint64_t>(st.st_size)), mtime_(st.st_mtim) {}

SourceState::SourceState(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail("Cannot read", path, errno);
    }
    *this = SourceState(st);
}

void SourceState::check_unchanged(int fd, std::uint64_t bytes_read) const {
    struct stat st {};
    // A file that cannot be looked at any more gives no assurance either.
    if (bytes_read != size_ || ::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
        st.st_mtim.tv_nsec != mtime_.tv_nsec) {
        throw FileChanged();
    }
}

std::string errno_text(int err) {
    return g_strerror(err);
}

std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) {
        return h;
    }
    return g_get_home_dir();
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (user.empty()) {
        return home_dir().string() + rest;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return path;
    }
    return std::string(found->pw_dir) + rest;
}

void make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw Error("Cannot create folder '" + dir.string() + "': " + ec.message());
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        throw Error("Cannot create folder '" + dir.string() + "': " + errno_text(ENOTDIR));
    }
}

namespace {

// The longest file name that Linux file systems (and OpenSSH's server on them) accept.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::string_view TEMP_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Lets `fill` write a new temporary file beside `to`, then sets `mode` (without one, the file has
// a new file's permissions), flushes the file and renames it over `to`. Messages name `to`: the
// temporary name means nothing to the user.
// Renames `from` to `to` unless `to` exists, in one step. Where the file system has no
// RENAME_NOREPLACE, link() gives the same guarantee and the temporary name is dropped after.
void rename_keeping(const std::filesystem::path& from, const std::filesystem::path& to) {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::link(from.c_str(), to.c_str());
        if (rc == 0) {
            (void)::unlink(from.c_str());
        }
    }
    if (rc != 0) {
        if (errno == EEXIST) {
            throw NameTaken(to.string());
        }
        fail("Cannot write", to, errno);
    }
}

void replace_through_temp(const std::filesystem::path& to, std::optional<mode_t> mode, bool replace,
                          const std::function<void(int)>& fill) {
    std::filesystem::path tmp_path;
    int fd = -1;
    // A clash of six random characters is next to impossible; the bound keeps a folder that
    // answers EEXIST to everything from looping.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp_path = to.parent_path() / temp_name_for(to.filename().string());
        fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) {
            fail("Cannot create", to, errno);
        }
    }
    if (fd < 0) {
        fail("Cannot create", to, EEXIST);
    }
    Fd tmp(fd);
    try {
        fill(tmp.fd);
        if (mode && ::fchmod(tmp.fd, *mode) != 0) {
            fail("Cannot set permissions of", to, errno);
        }
        if (::fsync(tmp.fd) != 0) {
            fail("Cannot write", to, errno);
        }
        const int rc = ::close(tmp.fd);
        tmp.fd = -1;
        if (rc != 0) {
            fail("Cannot write", to, errno);
        }
        if (!replace) {
            rename_keeping(tmp_path, to);
        } else if (::rename(tmp_path.c_str(), to.c_str()) != 0) {
            fail("Cannot write", to, errno);
        }
    } catch (...) {
        ::unlink(tmp_path.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here does not undo a completed copy.
    Fd dir(::open(to.parent_path().empty() ? "." : to.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) {
        (void)::fsync(dir.fd);
    }
}

} // namespace

std::string temp_name_for(const std::string& name) {
    constexpr std::size_t suffix = 7; // "." and six characters
    const std::size_t room = NAME_MAX_BYTES - 1 - suffix;
    std::size_t keep = name.size();
    if (keep > room) {
        keep = room;
        // Back off to the start of a UTF-8 sequence, so the name stays valid text.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
            --keep;
        }
    }
    return "." + name.substr(0, keep) + "." + crypto::random_string(6, TEMP_ALPHABET);
}

void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                        bool replace, const CopyProgress& progress) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        fail("Cannot open", from, errno);
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) {
        fail("Cannot read", from, errno);
    }
    const SourceState source(st);
    replace_through_temp(to, st.st_mode & 07777, replace, [&](int out) {
        copy_content(in.fd, out, from, to, 1 << 20, source, progress);
        copy_xattrs(in.fd, out);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) {
            fail("Cannot set times of", to, errno);
        }
    });
}

void copy_chunked(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::uint64_t size, std::size_t chunk, const CopyProgress& progress,
                  bool replace) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        fail("Cannot open", from, errno);
    }
    const SourceState source(in.fd, from);
    if (source.size() != size) {
        throw FileChanged();
    }
    // As an overwrite in place kept them: a replaced file's bits, else a new file's. The umask
    // is not read here: reading it means changing it, under other threads' feet.
    std::optional<mode_t> mode;
    struct stat old {};
    if (::lstat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }
    (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    replace_through_temp(to, mode, replace, [&](int out) {
        copy_content(in.fd, out, from, to, chunk, source, progress);
    });
}

namespace {

// mkostemp replaces these with letters and digits.
constexpr std::string_view TEMP_SUFFIX = "XXXXXX";

std::string temp_prefix(const std::filesystem::path& file) {
    return "." + file.filename().string() + ".";
}

} // namespace

void write_file_atomic(const std::filesystem::path& file, const std::string& data, mode_t mode) {
    const bool owner_only = mode == 0600;
    mode_t final_mode = owner_only ? 0600 : (mode & ~current_umask());
    struct stat old {};
    if (!owner_only && ::stat(file.c_str(), &old) == 0) {
        final_mode = old.st_mode & 07777;
    }
    std::string name = temp_prefix(file);
    name += TEMP_SUFFIX;
    std::string tmpl = (file.parent_path() / name).string();
    // mkstemp creates the file 0600, so nothing is ever readable by others before the rename.
    Fd tmp(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (tmp.fd < 0) {
        fail("Cannot write", file, errno);
    }
    std::filesystem::path tmp_path = tmpl;
    try {
        write_all(tmp.fd, data.data(), data.size(), file);
        if (::fchmod(tmp.fd, final_mode) != 0 || ::fsync(tmp.fd) != 0) {
            fail("Cannot write", file, errno);
        }
        int rc = ::close(tmp.fd);
        tmp.fd = -1;
        if (rc != 0) {
            fail("Cannot write", file, errno);
        }
        if (::rename(tmp_path.c_str(), file.c_str()) != 0) {
            fail("Cannot write", file, errno);
        }
    } catch (...) {
        ::unlink(tmp_path.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here does not undo a completed save.
    Fd dir(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) {
        (void)::fsync(dir.fd);
    }
}

namespace {

// The temporary files of `files` (all in one folder) last modified before `before`.
void remove_temps_before(const std::vector<std::filesystem::path>& files, std::time_t before) {
    if (files.empty()) {
        return;
    }
    const std::filesystem::path dir =
        files.front().parent_path().empty() ? "." : files.front().parent_path();
    const auto is_ours = [&](const std::string& name) {
        for (const auto& file : files) {
            const std::string prefix = temp_prefix(file);
            if (name.size() == prefix.size() + TEMP_SUFFIX.size() && name.rfind(prefix, 0) == 0 &&
                std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                            [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                       (c >= 'A' && c <= 'Z');
                            })) {
                return true;
            }
        }
        return false;
    };
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path p = it->path();
        if (!is_ours(p.filename().string())) {
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before) {
            (void)::unlink(p.c_str());
        }
    }
}

} // namespace

void remove_stale_temp_files(const std::vector<std::filesystem::path>& files,
                             std::chrono::seconds age) {
    remove_temps_before(files, std::time(nullptr) - age.count());
}

void remove_temp_files_of(const std::filesystem::path& file) {
    remove_temps_before({file}, std::numeric_limits<std::time_t>::max());
}

std::filesystem::path FileLock::lock_path(const std::filesystem::path& file) {
    std::filesystem::path p = file;
    p += ".lock";
    return p;
}

FileLock::FileLock(const std::filesystem::path& file)
    : fd_(::open(lock_path(file).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_.fd < 0) {
        fail("Cannot lock", file, errno);
    }
    while (::flock(fd_.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail("Cannot lock", file, errno);
        }
    }
}

std::filesystem::path private_temp_dir() {
    std::filesystem::path dir =
        std::filesystem::path(g_get_tmp_dir()) / ("morvak-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("Cannot create folder", dir, errno);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        fail("Cannot use folder", dir, errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        throw Error("Refusing to use temporary folder '" + dir.string() +
                    "': it is not a folder owned by this user");
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        fail("Cannot protect folder", dir, errno);
    }
    return dir;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) {
        return false;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace morvak::fs
