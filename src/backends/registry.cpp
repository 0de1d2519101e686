#include "backends/registry.h"

#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "backends/network_module.h"
#include "platform/error.h"
#include "store/config.h"

#include <algorithm>

namespace morvak {

namespace {

// Every backend but the local folder lives in the network module; each reads the settings
// section named after its id.
bool in_network_module(const std::string& id) {
    const auto& ids = backend_ids();
    return id != "local" && std::find(ids.begin(), ids.end(), id) != ids.end();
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
    if (in_network_module(id)) {
        return make_network_backend(id, s);
    }
    return std::make_unique<LocalBackend>(s);
}

const std::vector<std::string>& backend_ids() {
    static const auto* ids = new std::vector<std::string>{"local", "sftp", "s3", "digitalocean"};
    return *ids;
}

Json section_of(const Json& settings, const std::string& name) {
    if (settings.is_object()) {
        auto it = settings.find(name);
        if (it != settings.end() && it->is_object()) {
            return *it;
        }
    }
    return Json::object();
}

std::unique_ptr<UploadBackend> get_backend(const Json& settings) {
    const Json* id = settings.is_object() ? get_path(settings, {"backend"}) : nullptr;
    if (id && id->is_string()) {
        const std::string& name = id->get_ref<const std::string&>();
        if (in_network_module(name)) {
            return make_network_backend(name, section_of(settings, name));
        }
    }
    return std::make_unique<LocalBackend>(section_of(settings, "local"));
}

std::unique_ptr<DropboxSyncBackend> get_mirror(const Json& settings) {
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
