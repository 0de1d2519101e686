#include "app/window_module.h"

#include "platform/error.h"
#include "platform/modules.h"
#include "platform/text.h"

#include <iostream>

namespace morvak {

const WindowModule& window_module() {
    // Only the main thread asks, and once a process.
    static const WindowModule* opened = nullptr;
    if (opened) {
        return *opened;
    }
    const std::string path = modules::path_of(WINDOW_MODULE_FILE);
    try {
        using Entry = const WindowModule* (*)();
        // Global, as a linked GTK is: its own modules (input methods, themes, accessibility)
        // expect to find it.
        auto entry = reinterpret_cast<Entry>(modules::open_entry(path, "morvak_ui_module", true));
        const WindowModule* m = entry();
        if (!m || m->abi != WINDOW_MODULE_ABI) {
            throw Error(path + " was built for another version of Morvak (interface " +
                        std::to_string(m ? m->abi : 0) + ", this program needs " +
                        std::to_string(WINDOW_MODULE_ABI) + ")");
        }
        opened = m;
    } catch (const Error& e) {
        throw Error(std::string("The window module could not be loaded: ") + e.what());
    }
    return *opened;
}

int run_window(int argc, char* argv[]) {
    const WindowModule* m = nullptr;
    try {
        m = &window_module();
    } catch (const Error& e) {
        std::cerr << "morvak: " << text::printable(e.what()) << "\n";
        return 1;
    }
    return m->run(argc, argv);
}

} // namespace morvak
