#include "backends/registry.h"

#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "backends/network_module.h"
#include "platform/error.h"

#include <algorithm>

namespace morvak {

namespace {

// Every backend but the local folder lives in the network module, which parses its section.
bool in_network_module(const std::string& id) {
    const auto& ids = backend_ids();
    return id != LocalSettings::ID && std::find(ids.begin(), ids.end(), id) != ids.end();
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
    return std::make_unique<LocalBackend>(LocalSettings::parse(s));
}

std::unique_ptr<UploadBackend> get_backend(const Json& settings) {
    const std::string id = active_backend(settings);
    return make_backend(id, section_of(settings, id));
}

std::unique_ptr<DropboxSyncBackend> get_mirror(const Json& settings) {
    const DropboxSettings mirror =
        DropboxSettings::parse(section_of(settings, DropboxSettings::ID));
    return mirror.enabled ? std::make_unique<DropboxSyncBackend>(mirror) : nullptr;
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
