#include "store/history.h"

#include "platform/error.h"
#include "platform/fs.h"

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

void UploadHistory::add(Json entry) {
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > MAX_ENTRIES) {
        entries_.erase(entries_.begin() + MAX_ENTRIES, entries_.end());
    }
    ++generation_;
    save();
}

std::vector<Json> UploadHistory::get_all() const {
    return {entries_.begin(), entries_.end()};
}

void UploadHistory::clear() {
    entries_ = Json::array();
    ++generation_;
    save();
}

void UploadHistory::remove(long index) {
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) {
        return;
    }
    entries_.erase(entries_.begin() + index);
    ++generation_;
    save();
}

} // namespace morvak
