#include "store/passwords.h"

#include "platform/error.h"
#include "platform/fs.h"

namespace morvak {

PasswordStore::PasswordStore(Paths paths) : paths_(std::move(paths)) {
    load();
}

void PasswordStore::load() {
    auto parsed = jsonfile::read(paths_.passwords_file);
    map_ = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

void PasswordStore::save() const {
    jsonfile::write_atomic(paths_.passwords_file, jsonfile::dump(map_), /*owner_only=*/true);
}

// As the history: re-read under the lock, so that another process's passwords survive. A file
// that is gone or unreadable has nothing to merge.
void PasswordStore::reload_for_change() {
    auto parsed = jsonfile::read(paths_.passwords_file);
    if (parsed && parsed->is_object()) {
        map_ = std::move(*parsed);
    }
}

void PasswordStore::set(const std::string& key, const std::string& password) {
    fs::FileLock lock(paths_.passwords_file);
    reload_for_change();
    map_[key] = password;
    save();
}

std::optional<std::string> PasswordStore::get(const std::string& key) const {
    auto it = map_.find(key);
    if (it == map_.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

void PasswordStore::remove(const std::string& key) {
    fs::FileLock lock(paths_.passwords_file);
    reload_for_change();
    auto it = map_.find(key);
    if (it == map_.end()) {
        return;
    }
    map_.erase(it);
    save();
}

} // namespace morvak
