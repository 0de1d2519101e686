#include "store/history.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/time_text.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace morvak {

Json make_history_entry(const std::string& filename, const std::string& url,
                        const std::string& backend, const std::string& timestamp,
                        std::uintmax_t size) {
    Json e = Json::object();
    e["filename"] = filename;
    e["url"] = url;
    e["backend"] = backend;
    e["timestamp"] = timestamp;
    e["size"] = size;
    return e;
}

std::string history_timestamp(std::time_t when) {
    return time_text::local(when, "%Y-%m-%d %H:%M:%S");
}

std::string kept_broken_history_text(const std::filesystem::path& kept) {
    return "the upload history could not be read; it was kept as " + kept.string() +
           " and a new one begun";
}

UploadHistory::UploadHistory(Paths paths) : paths_(std::move(paths)) {
    load();
}

void UploadHistory::load() {
    auto text = jsonfile::read_text(paths_.history_file);
    auto parsed = text ? jsonfile::parse(*text) : std::nullopt;
    if (parsed && parsed->is_array()) {
        entries_ = std::move(*parsed);
        known_text_ = std::move(text);
    } else {
        entries_ = Json::array();
        known_text_.reset();
    }
    ++generation_;
}

void UploadHistory::save() const {
    write_text(jsonfile::dump(entries_));
}

void UploadHistory::write_text(const std::string& text) const {
    // The links may be unguessable addresses that grant access, so the file is private.
    jsonfile::write_atomic(paths_.history_file, text, /*owner_only=*/true);
}

// A window and `morvak --print` may both be adding: each change starts from the file as it is
// now, under the lock, so that neither writes back a list without the other's entries.
void UploadHistory::change(const std::function<bool()>& edit) {
    std::optional<fs::FileLock> lock;
    std::optional<Error> lock_error;
    bool unreadable = false;
    try {
        lock.emplace(paths_.history_file);
        // A file that is gone has nothing to merge; one that cannot be read is kept aside
        // below. Either way what this process holds stays. Bytes equal to those this process
        // last read or wrote are the entries held here: another writer's change, even one of
        // the same size and time, differs in its bytes.
        auto text = jsonfile::read_text(paths_.history_file);
        if (!text || text != known_text_) {
            auto parsed = text ? jsonfile::parse(*text) : std::nullopt;
            if (parsed && parsed->is_array()) {
                entries_ = std::move(*parsed);
                known_text_ = std::move(text);
                ++generation_;
            } else {
                known_text_.reset();
                struct stat st {};
                unreadable = ::stat(paths_.history_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            }
        }
    } catch (const Error& e) {
        // As with a failed save: the change is kept in memory and the failure reported.
        lock_error = e;
    }
    // Whatever the edit does, the entries are no longer known to be any file's bytes.
    known_text_.reset();
    if (!edit()) {
        return;
    }
    ++generation_;
    if (lock_error) {
        throw *lock_error;
    }
    if (unreadable) {
        keep_broken_file();
    }
    std::optional<std::string> exact = jsonfile::dump_exact(entries_);
    write_text(exact ? *exact : jsonfile::dump(entries_));
    known_text_ = std::move(exact);
}

void UploadHistory::keep_broken_file() {
    const std::filesystem::path base = paths_.history_file.string() + ".broken-" +
                                       time_text::local(std::time(nullptr), "%Y%m%d-%H%M%S");
    std::filesystem::path kept = base;
    // Two breakages within one second each keep their own copy.
    for (int n = 2; n < 1000 && ::access(kept.c_str(), F_OK) == 0; ++n) {
        kept = base.string() + "-" + std::to_string(n);
    }
    if (::rename(paths_.history_file.c_str(), kept.c_str()) != 0) {
        // Never written over: the change stays in memory and fails as a failed save would.
        throw Error("The history file could not be read and could not be kept aside: " +
                    fs::errno_text(errno));
    }
    // The broken file may hold links that grant access: it stays as private as the history.
    (void)::chmod(kept.c_str(), 0600);
    kept_broken_ = kept;
}

std::optional<std::filesystem::path> UploadHistory::take_kept_broken_file() {
    return std::exchange(kept_broken_, std::nullopt);
}

void UploadHistory::add(Json entry) {
    std::vector<Json> one;
    one.push_back(std::move(entry));
    add_all(std::move(one));
}

void UploadHistory::add_all(std::vector<Json> entries) {
    if (entries.empty()) {
        return;
    }
    change([&] {
        for (Json& entry : entries) {
            entries_.insert(entries_.begin(), std::move(entry));
        }
        if (entries_.size() > MAX_ENTRIES) {
            entries_.erase(entries_.begin() + MAX_ENTRIES, entries_.end());
        }
        return true;
    });
}

std::vector<Json> UploadHistory::get_all() const {
    return {entries_.begin(), entries_.end()};
}

void UploadHistory::clear() {
    change([&] {
        entries_ = Json::array();
        return true;
    });
}

void UploadHistory::remove(long index) {
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) {
        return;
    }
    // The index is into the list as this process saw it; another process may have added entries
    // in front since, so the entry itself is looked for in the file.
    const Json gone = entries_[static_cast<size_t>(index)];
    change([&] {
        auto it = std::find(entries_.begin(), entries_.end(), gone);
        if (it == entries_.end()) {
            return false;
        }
        entries_.erase(it);
        return true;
    });
}

} // namespace morvak
