#include "backends/registry.h"

#include "backends/digitalocean.h"
#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "backends/s3.h"
#include "backends/sftp.h"
#include "store/config.h"

#include <functional>
#include <map>

namespace morvak {

namespace {

// A section that is absent, null or not a map reaches the backend as an empty map.
Json section_of(const Json& settings, const std::string& name) {
    if (settings.is_object()) {
        auto it = settings.find(name);
        if (it != settings.end() && it->is_object()) {
            return *it;
        }
    }
    return Json::object();
}

using Factory = std::function<std::unique_ptr<UploadBackend>(const Json&)>;

struct Entry {
    const char* section;
    Factory make;
};

// Ids are compared exactly. Backends that are not built yet fall back to the local folder.
const std::map<std::string, Entry>& table() {
    static const auto* t = new std::map<std::string, Entry>{
        {"sftp",
         {"sftp",
          [](const Json& s) {
              return std::make_unique<SFTPBackend>(s);
          }}},
        {"s3",
         {"s3",
          [](const Json& s) {
              return std::make_unique<S3Backend>(s);
          }}},
        {"digitalocean",
         {"digitalocean",
          [](const Json& s) {
              return std::make_unique<DigitalOceanBackend>(s);
          }}},
    };
    return *t;
}

} // namespace

std::unique_ptr<UploadBackend> make_backend(const std::string& id, const Json& section) {
    auto it = table().find(id);
    const Json& s = section.is_object() ? section : Json::object();
    if (it != table().end()) {
        return it->second.make(s);
    }
    return std::make_unique<LocalBackend>(s);
}

const std::vector<std::string>& backend_ids() {
    static const auto* ids = new std::vector<std::string>{"local", "sftp", "s3", "digitalocean"};
    return *ids;
}

std::unique_ptr<UploadBackend> get_backend(const Json& settings) {
    const Json* id = settings.is_object() ? get_path(settings, {"backend"}) : nullptr;
    if (id && id->is_string()) {
        auto it = table().find(id->get<std::string>());
        if (it != table().end()) {
            return it->second.make(section_of(settings, it->second.section));
        }
    }
    return std::make_unique<LocalBackend>(section_of(settings, "local"));
}

std::unique_ptr<UploadBackend> get_mirror(const Json& settings) {
    if (!settings.is_object() || !get_bool(settings, {"dropbox", "enabled"}, false)) {
        return nullptr;
    }
    return std::make_unique<DropboxSyncBackend>(section_of(settings, "dropbox"));
}

std::vector<DeleteOutcome> delete_remote_file(const Json& settings, const std::string& filename) {
    std::vector<DeleteOutcome> results;
    auto backend = get_backend(settings);
    if (backend->can_delete()) {
        auto [ok, msg] = backend->delete_file(filename);
        results.push_back({backend->get_name(), ok, msg});
    }
    if (auto mirror = get_mirror(settings)) {
        auto [ok, msg] = mirror->delete_file(filename);
        results.push_back({"Dropbox Folder", ok, msg, true});
    }
    return results;
}

} // namespace morvak
