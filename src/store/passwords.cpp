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

void PasswordStore::set(const std::string& key, const std::string& password) {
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
    auto it = map_.find(key);
    if (it == map_.end()) {
        return;
    }
    map_.erase(it);
    save();
}

} // namespace morvak
