#pragma once

#include "platform/json_file.h"
#include "store/paths.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace morvak {

using KeyPath = std::initializer_list<std::string_view>;

// The complete settings tree with every default, in the order a saved file lists it.
Json DEFAULTS(const Paths& paths = Paths::current());

// Reads a key path through a tree; absent for a missing step, a non-map step or a stored null.
const Json* get_path(const Json& tree, KeyPath keys);

// Typed reads with a fallback for an absent value or one of another type.
bool get_bool(const Json& tree, KeyPath keys, bool fallback);
std::string get_string(const Json& tree, KeyPath keys, const std::string& fallback = {});

class Config {
public:
    explicit Config(Paths paths = Paths::current());

    void load();
    void save() const; // throws morvak::Error

    std::optional<Json> get(KeyPath keys) const;
    void set(KeyPath keys, Json value);

    // The whole tree, to read or to copy; every change goes through set().
    const Json& data() const { return data_; }
    const Paths& paths() const { return paths_; }

private:
    void ensure_dirs();
    void remove_stale_temp_files();

    Paths paths_;
    Json data_ = Json::object();
};

} // namespace morvak
