#include "store/config.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "store/backend_settings.h"

namespace morvak {

Json DEFAULTS(const Paths& paths) {
    Json tree = Json::object();
    tree[std::string(backend_key().name)] = backend_key().stored_default(paths);
    for (const SectionDecl& section : settings_sections()) {
        tree[std::string(section.id)] = section.defaults(paths);
    }
    return tree;
}

namespace {

// Merges `saved` into `defaults`: default keys keep their order, saved values replace them,
// keys only the file has follow at each level.
Json deep_merge(const Json& defaults, const Json& saved) {
    Json result = defaults;
    for (const auto& [key, value] : saved.items()) {
        auto it = result.find(key);
        if (it != result.end() && it->is_object() && value.is_object()) {
            *it = deep_merge(*it, value);
        } else {
            result[key] = value; // replaces in place, or appends a key the defaults lack
        }
    }
    return result;
}

} // namespace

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
    ensure_dirs();
    remove_stale_temp_files();
    load();
}

void Config::ensure_dirs() {
    fs::make_dirs(paths_.config_dir);
    fs::make_dirs(paths_.upload_dir_default);
}

void Config::remove_stale_temp_files() {
    // A save takes far less than this; anything older was cut short by a crash or a kill, while
    // a younger file may be a save another instance is making right now.
    constexpr std::chrono::seconds STALE_AFTER{60};
    fs::remove_stale_temp_files({paths_.config_file, paths_.history_file, paths_.passwords_file},
                                STALE_AFTER);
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
    data_ = deep_merge(DEFAULTS(paths_), *parsed);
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

} // namespace morvak
