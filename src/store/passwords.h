#pragma once

#include "platform/json_file.h"
#include "store/paths.h"

#include <optional>
#include <string>

namespace morvak {

class PasswordStore {
public:
    explicit PasswordStore(Paths paths = Paths::current());

    void load();
    void save() const; // throws morvak::Error

    void set(const std::string& key, const std::string& password);
    std::optional<std::string> get(const std::string& key) const;
    void remove(const std::string& key);

private:
    void reload_for_change();

    Paths paths_;
    Json map_ = Json::object();
};

} // namespace morvak
