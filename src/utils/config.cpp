#include "utils/config.h"

#include "platform/error.h"
#include "platform/fs.h"

namespace morvak {

Paths Paths::from_home(const std::filesystem::path& home) {
    Paths p;
    p.config_dir = home / ".config" / "morvak";
    p.config_file = p.config_dir / "config.json";
    p.history_file = p.config_dir / "history.json";
    p.passwords_file = p.config_dir / "passwords.json";
    p.upload_dir_default = home / "Morvak";
    return p;
}

const Paths& Paths::current() {
    static const Paths* paths = new Paths(from_home(fs::home_dir()));
    return *paths;
}

Json DEFAULTS(const Paths& paths) {
    const std::string home = paths.upload_dir_default.parent_path().string();
    return Json{
        {"backend", "local"},
        {"local", {{"upload_dir", paths.upload_dir_default.string()}, {"base_url", ""}}},
        {"sftp",
         {{"host", ""},
          {"port", 22},
          {"username", ""},
          {"password", ""},
          {"key_file", ""},
          {"remote_path", "/var/www/html/drops"},
          {"base_url", ""}}},
        {"s3",
         {{"bucket", ""},
          {"region", "us-east-1"},
          {"access_key", ""},
          {"secret_key", ""},
          {"endpoint_url", ""},
          {"prefix", "drops/"},
          {"base_url", ""}}},
        {"digitalocean",
         {{"space_name", ""},
          {"region", "nyc3"},
          {"access_key", ""},
          {"secret_key", ""},
          {"prefix", "morvak/"},
          {"custom_base_url", ""},
          {"cdn_enabled", true},
          {"acl", "public-read"}}},
        {"dropbox",
         {{"enabled", false},
          {"folder_path", (std::filesystem::path(home) / "Dropbox").string()},
          {"subfolder", "Morvak"}}},
        {"general",
         {{"copy_to_clipboard", true},
          {"open_in_browser", false},
          {"notification", true},
          {"shorten_url", false},
          {"filename_mode", "uuid"},
          {"screenshot_format", "png"},
          {"screenshot_delay", 0},
          {"start_minimized", true},
          {"upload_on_drop", true},
          {"show_drop_target", true}}},
    };
}

Json _deep_merge(const Json& defaults, const Json& saved) {
    Json result = defaults;
    for (const auto& [key, value] : saved.items()) {
        auto it = result.find(key);
        if (it != result.end() && it->is_object() && value.is_object()) {
            *it = _deep_merge(*it, value);
        } else {
            result[key] = value; // replaces in place, or appends a key the defaults lack
        }
    }
    return result;
}

const Json* get_path(const Json& tree, KeyPath keys) {
    const Json* cur = &tree;
    for (std::string_view k : keys) {
        if (!cur->is_object()) {
            return nullptr;
        }
        auto it = cur->find(std::string(k));
        if (it == cur->end()) {
            return nullptr;
        }
        cur = &*it;
    }
    return cur->is_null() ? nullptr : cur;
}

bool get_bool(const Json& tree, KeyPath keys, bool fallback) {
    const Json* v = get_path(tree, keys);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string get_string(const Json& tree, KeyPath keys, const std::string& fallback) {
    const Json* v = get_path(tree, keys);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

Config::Config(Paths paths) : paths_(std::move(paths)) {
    _ensure_dirs();
    load();
}

void Config::_ensure_dirs() {
    fs::make_dirs(paths_.config_dir);
    fs::make_dirs(paths_.upload_dir_default);
}

void Config::load() {
    std::error_code ec;
    if (!std::filesystem::exists(paths_.config_file, ec) &&
        !std::filesystem::is_symlink(paths_.config_file, ec)) {
        data_ = DEFAULTS(paths_);
        save();
        return;
    }
    auto parsed = jsonfile::read(paths_.config_file);
    if (!parsed || !parsed->is_object()) {
        data_ = DEFAULTS(paths_); // the file stays as it is until the next save
        return;
    }
    data_ = _deep_merge(DEFAULTS(paths_), *parsed);
}

void Config::save() const {
    jsonfile::write_atomic(paths_.config_file, jsonfile::dump(data_), /*owner_only=*/true);
}

std::optional<Json> Config::get(KeyPath keys) const {
    const Json* v = get_path(data_, keys);
    return v ? std::optional<Json>(*v) : std::nullopt;
}

void Config::set(KeyPath keys, Json value) {
    if (keys.size() == 0) {
        return;
    }
    Json* cur = &data_;
    auto last = keys.end() - 1;
    for (auto it = keys.begin(); it != last; ++it) {
        Json& next = (*cur)[std::string(*it)];
        if (!next.is_object()) {
            next = Json::object();
        }
        cur = &next;
    }
    (*cur)[std::string(*last)] = std::move(value);
}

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

UploadHistory::UploadHistory(Paths paths) : paths_(std::move(paths)) {
    load();
}

void UploadHistory::load() {
    auto parsed = jsonfile::read(paths_.history_file);
    entries_ = parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
    ++generation_;
}

void UploadHistory::save() const {
    jsonfile::write_atomic(paths_.history_file, jsonfile::dump(entries_), /*owner_only=*/false);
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
