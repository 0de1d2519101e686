#include "backends/network_module.h"

#include "platform/error.h"
#include "platform/modules.h"

#include <atomic>
#include <mutex>

namespace morvak::net {

namespace {

// Constant-initialised, so that a static registration in another file may run first.
std::atomic<const Module*> linked_module{nullptr};
// The module once module() has opened it.
std::atomic<const Module*> opened_module{nullptr};

[[noreturn]] void fail(const std::string& why) {
    throw Error("The network module could not be loaded: " + why);
}

} // namespace

const Module& load_module(const std::string& path) {
    using Entry = const Module* (*)();
    Entry entry = nullptr;
    try {
        entry = reinterpret_cast<Entry>(modules::open_entry(path, "morvak_net_module", false));
    } catch (const Error& e) {
        fail(e.what());
    }
    const Module* m = entry();
    if (!m || m->abi != MODULE_ABI) {
        fail(path + " was built for another version of Morvak (interface " +
             std::to_string(m ? m->abi : 0) + ", this program needs " + std::to_string(MODULE_ABI) +
             ")");
    }
    return *m;
}

const Module& module() {
    if (const Module* m = linked_module.load()) {
        return *m;
    }
    // An upload thread and the UI thread may ask at once; one of them opens the file. A failure
    // is remembered, so every later use reports the same text without trying again.
    static std::once_flag once;
    static const std::string* error = nullptr; // never freed: a worker may read it at exit
    std::call_once(once, [] {
        try {
            opened_module.store(&load_module(modules::path_of(MODULE_FILE)));
        } catch (const Error& e) {
            error = new std::string(e.what());
        }
    });
    const Module* loaded = opened_module.load();
    if (!loaded) {
        throw Error(*error);
    }
    return *loaded;
}

void close_idle_connections() {
    const Module* m = linked_module.load();
    if (!m) {
        m = opened_module.load();
    }
    if (m && m->close_idle_connections) {
        m->close_idle_connections();
    }
}

void use_linked(const Module& linked) {
    linked_module.store(&linked);
}

} // namespace morvak::net
