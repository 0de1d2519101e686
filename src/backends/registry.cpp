#include "backends/registry.h"

#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "backends/network_module.h"
#include "platform/error.h"
#include "store/config.h"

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

// The backends that live in the network module, by id, with the settings section each reads.
const char* network_section(const std::string& id) {
    for (const char* known : {"sftp", "s3", "digitalocean"}) {
        if (id == known) {
            return known;
        }
    }
    return nullptr;
}

// Opens the network module on first use.
std::unique_ptr<UploadBackend> make_network_backend(const std::string& id, const Json& section) {
    if (auto backend = net::module().make_backend(id, section)) {
        return backend;
    }
    throw Error("The network module has no " + id + " backend");
}

} // namespace

std::unique_ptr<UploadBackend> make_backend(const std::string& id, const Json& section) {
    const Json& s = section.is_object() ? section : Json::object();
    if (network_section(id)) {
        return make_network_backend(id, s);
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
        if (const char* section = network_section(id->get<std::string>())) {
            return make_network_backend(section, section_of(settings, section));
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
