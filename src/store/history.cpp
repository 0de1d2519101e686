#include "store/history.h"

#include "platform/error.h"
#include "platform/fs.h"

#include <algorithm>
#include <optional>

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
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

UploadHistory::UploadHistory(Paths paths) : paths_(std::move(paths)) {
    load();
}

void UploadHistory::load() {
    auto parsed = jsonfile::read(paths_.history_file);
    entries_ = parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
    ++generation_;
}

void UploadHistory::save() const {
    // The links may be unguessable addresses that grant access, so the file is private.
    jsonfile::write_atomic(paths_.history_file, jsonfile::dump(entries_), /*owner_only=*/true);
}

// A window and `morvak --print` may both be adding: each change starts from the file as it is
// now, under the lock, so that neither writes back a list without the other's entries.
void UploadHistory::change(const std::function<bool()>& edit) {
    std::optional<fs::FileLock> lock;
    std::optional<Error> lock_error;
    try {
        lock.emplace(paths_.history_file);
        // A file that is gone or unreadable has nothing to merge: what this process holds stays.
        auto parsed = jsonfile::read(paths_.history_file);
        if (parsed && parsed->is_array()) {
            entries_ = std::move(*parsed);
            ++generation_;
        }
    } catch (const Error& e) {
        // As with a failed save: the change is kept in memory and the failure reported.
        lock_error = e;
    }
    if (!edit()) {
        return;
    }
    ++generation_;
    if (lock_error) {
        throw *lock_error;
    }
    save();
}

void UploadHistory::add(Json entry) {
    change([&] {
        entries_.insert(entries_.begin(), std::move(entry));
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
