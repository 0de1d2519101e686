#include "backends/network_module.h"

#include "platform/error.h"

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace morvak::net {

namespace {

// Constant-initialised, so that a static registration in another file may run first.
std::atomic<const Module*> linked_module{nullptr};
// The module once module() has opened it.
std::atomic<const Module*> opened_module{nullptr};

[[noreturn]] void fail(const std::string& why) {
    throw Error("The network module could not be loaded: " + why);
}

// Beside the running binary in a build tree, else where the install put it relative to the
// binary (an installed tree may be moved), else at the installed path. Neither the current folder
// nor the loader's search path decides which code the program runs.
std::string module_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto bin = exe.parent_path();
        for (const auto& candidate :
             {bin / MODULE_FILE, bin / MORVAK_NET_MODULE_FROM_BIN / MODULE_FILE}) {
            if (::access(candidate.c_str(), F_OK) == 0) {
                return candidate.string();
            }
        }
    }
    return std::string(MORVAK_NET_MODULE_DIR) + "/" + MODULE_FILE;
}

} // namespace

const Module& load_module(const std::string& path) {
    // Never closed: upload threads and the library's own globals may outlive any owner.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        fail(why ? why : path);
    }
    using Entry = const Module* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "morvak_net_module"));
    if (!entry) {
        const char* why = ::dlerror();
        fail(why ? why : path + ": no entry point");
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
            opened_module.store(&load_module(module_path()));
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
