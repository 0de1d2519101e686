#include "platform/modules.h"

#include "platform/error.h"

#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>

namespace morvak::modules {

std::string path_of(const std::string& file) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto bin = exe.parent_path();
        for (const auto& candidate : {bin / file, bin / MORVAK_MODULE_FROM_BIN / file}) {
            if (::access(candidate.c_str(), F_OK) == 0) {
                return candidate.string();
            }
        }
    }
    return std::string(MORVAK_MODULE_DIR) + "/" + file;
}

void* open_entry(const std::string& path, const char* entry, bool global) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle) {
        const char* why = ::dlerror();
        throw Error(why ? why : path);
    }
    void* symbol = ::dlsym(handle, entry);
    if (!symbol) {
        const char* why = ::dlerror();
        throw Error(why ? why : path + ": no entry point");
    }
    return symbol;
}

} // namespace morvak::modules
