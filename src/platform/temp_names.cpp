#include "platform/temp_names.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/time_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak::fs {

namespace {

// Far more than two products begun in one second; a bound keeps a broken folder from looping.
constexpr int MAX_SUFFIX = 10000;

std::string candidate(const std::string& stem, const std::string& ext, int n) {
    return n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext;
}

bool exists_no_follow(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

[[noreturn]] void no_free_name(const std::filesystem::path& dir, const std::string& stem,
                               const std::string& ext) {
    throw Error("Cannot create '" + (dir / (stem + ext)).string() + "': no free name left");
}

} // namespace

std::string compact_timestamp(std::time_t when) {
    return time_text::local(when, "%Y%m%d_%H%M%S");
}

std::filesystem::path create_unique_file(const std::filesystem::path& dir, const std::string& stem,
                                         const std::string& ext, mode_t mode) {
    for (int n = 1; n <= MAX_SUFFIX; ++n) {
        const auto path = dir / candidate(stem, ext, n);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) {
            throw Error("Cannot create '" + path.string() + "': " + errno_text(errno));
        }
    }
    no_free_name(dir, stem, ext);
}

NameClaim::NameClaim(NameClaim&& other) noexcept
    : path_(std::move(other.path_)), marker_(std::move(other.marker_)) {
    other.path_.clear();
    other.marker_.clear();
}

NameClaim& NameClaim::operator=(NameClaim&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        marker_ = std::move(other.marker_);
        other.path_.clear();
        other.marker_.clear();
    }
    return *this;
}

NameClaim::~NameClaim() {
    release();
}

void NameClaim::release() {
    if (!marker_.empty()) {
        ::unlink(marker_.c_str());
        marker_.clear();
    }
}

NameClaim claim_unique_name(const std::filesystem::path& dir, const std::string& stem,
                            const std::string& ext) {
    for (int n = 1; n <= MAX_SUFFIX; ++n) {
        const std::string name = candidate(stem, ext, n);
        const auto marker = dir / ("." + name + ".claim");
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw Error("Cannot create '" + marker.string() + "': " + errno_text(errno));
        }
        ::close(fd);
        if (exists_no_follow(dir / name)) {
            ::unlink(marker.c_str());
            continue;
        }
        NameClaim claim;
        claim.path_ = dir / name;
        claim.marker_ = marker;
        return claim;
    }
    no_free_name(dir, stem, ext);
}

} // namespace morvak::fs
