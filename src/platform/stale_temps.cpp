#include "platform/stale_temps.h"

#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace morvak::fs {

namespace {

// "." and the six random characters that end the name.
constexpr std::size_t SUFFIX = 7;

bool is_letter_or_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

bool is_upload_temp_name(std::string_view name) {
    if (name.size() < 1 + 1 + SUFFIX || name.front() != '.') {
        return false;
    }
    const std::string_view base = name.substr(1, name.size() - 1 - SUFFIX);
    const std::string_view suffix = name.substr(name.size() - SUFFIX);
    // The base is the name of a file, which "." and ".." cannot be.
    return base != "." && base != ".." && suffix.front() == '.' &&
           std::all_of(suffix.begin() + 1, suffix.end(), is_letter_or_digit);
}

std::size_t remove_stale_upload_temps(const std::filesystem::path& dir, std::time_t cutoff) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return 0;
    }
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_upload_temp_name(entry->d_name)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_mtime < cutoff && st.st_ctime < cutoff &&
            ::unlinkat(dir_fd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(listing);
    return removed;
}

bool remove_private_temp_file(const std::filesystem::path& file) {
    const std::filesystem::path name = file.filename();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    try {
        const std::filesystem::path own = private_temp_dir();
        // The folder the path names is compared with the private one by identity, so neither
        // ".." nor a link on the way can lead outside it; the name is then looked at and removed
        // through the folder that was compared.
        const UniqueFd parent(::open(file.has_parent_path() ? file.parent_path().c_str() : ".",
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat folder {
        }, expected{}, st{};
        if (parent.fd < 0 || ::fstat(parent.fd, &folder) != 0 ||
            ::lstat(own.c_str(), &expected) != 0 || folder.st_dev != expected.st_dev ||
            folder.st_ino != expected.st_ino) {
            return false;
        }
        return ::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(st.st_mode) && ::unlinkat(parent.fd, name.c_str(), 0) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace morvak::fs
