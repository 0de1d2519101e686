// A network module as another build of the program leaves it: its table carries an interface
// number this build does not know, and its entry has the name given by MORVAK_TEST_ENTRY.
#include "backends/network_module.h"

namespace {

std::unique_ptr<morvak::UploadBackend> no_backend(const std::string&, const morvak::Json&) {
    return nullptr;
}

constexpr morvak::net::Module table{morvak::net::MODULE_ABI + 1, &no_backend, nullptr};

} // namespace

extern "C" const morvak::net::Module* MORVAK_TEST_ENTRY() {
    return &table;
}
