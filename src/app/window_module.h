#pragma once

#include "desktop/clipboard_upload.h"

// The application with its windows, the tray and everything on GTK lives in a module of its own,
// opened only when the command line needs it, so that `--print`, `--help` and `--version` map no
// GTK library and start in a fraction of the time.
namespace morvak {

// Raised whenever the table below changes shape; a module built for another number is refused.
inline constexpr int WINDOW_MODULE_ABI = 1;

struct WindowModule {
    int abi;
    // Runs the application on this command line (or hands it to the running instance); returns
    // the exit status.
    int (*run)(int argc, char* argv[]);
    // What the clipboard holds, saved for an upload (`--print --clipboard`).
    ClipboardUpload (*read_clipboard)();
};

// Beside the binary in a build tree, under the installed library folder otherwise.
inline constexpr const char* WINDOW_MODULE_FILE = "morvak-ui.so";

// The module, opened on first use. Throws morvak::Error "The window module could not be loaded:
// ..." when it is missing or was built for another version.
const WindowModule& window_module();

// The window's side of main(): the module's run(), or the reason it cannot be had on standard
// error and status 1.
int run_window(int argc, char* argv[]);

} // namespace morvak

// The one symbol the module exports.
extern "C" const morvak::WindowModule* morvak_ui_module();
