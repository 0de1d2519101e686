#pragma once

#include "platform/json_file.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvak {

// Where the three stores live, fixed from the home folder when the program starts.
struct Paths {
    std::filesystem::path config_dir;
    std::filesystem::path config_file;
    std::filesystem::path history_file;
    std::filesystem::path passwords_file;
    std::filesystem::path upload_dir_default;

    static Paths from_home(const std::filesystem::path& home);
    static const Paths& current(); // from $HOME at first use
};

using KeyPath = std::initializer_list<std::string_view>;

// The complete settings tree with every default, in the order a saved file lists it.
Json DEFAULTS(const Paths& paths = Paths::current());

// Merges `saved` into `defaults`: default keys keep their order, saved values replace them,
// keys only the file has follow at each level.
Json _deep_merge(const Json& defaults, const Json& saved);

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

    Json& data() { return data_; }
    const Json& data() const { return data_; }
    const Paths& paths() const { return paths_; }

private:
    void _ensure_dirs();

    Paths paths_;
    Json data_ = Json::object();
};

// One past upload: filename, url, backend, timestamp, size (in this order in the file).
Json make_history_entry(const std::string& filename, const std::string& url,
                        const std::string& backend, const std::string& timestamp,
                        std::uintmax_t size);

class UploadHistory {
public:
    static constexpr size_t MAX_ENTRIES = 500;

    explicit UploadHistory(Paths paths = Paths::current());

    void load();
    void save() const; // throws morvak::Error

    // Puts the entry first, keeps at most 500, saves. The entry stays in memory if the save fails.
    void add(Json entry);
    std::vector<Json> get_all() const;
    void clear();
    void remove(long index);

    // Bumped by every change, so a view can tell that the list it shows is stale.
    unsigned long generation() const { return generation_; }

private:
    Paths paths_;
    Json entries_ = Json::array();
    unsigned long generation_ = 0;
};

class PasswordStore {
public:
    explicit PasswordStore(Paths paths = Paths::current());

    void load();
    void save() const; // throws morvak::Error

    void set(const std::string& key, const std::string& password);
    std::optional<std::string> get(const std::string& key) const;
    void remove(const std::string& key);

private:
    Paths paths_;
    Json map_ = Json::object();
};

} // namespace morvak
