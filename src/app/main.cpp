#include "app/command_line.h"
#include "app/window_module.h"
#include "platform/process.h"

int main(int argc, char* argv[]) {
    // A reader of our output that has gone (`morvak --print … | head -1`, a closed terminal)
    // must give a write error that is reported and leaves the uploads to end cleanly, not kill
    // the process in the middle of them.
    morvak::process::ignore_sigpipe();
    if (const auto done = morvak::check_command_line(argc, argv)) {
        return *done;
    }
    return morvak::run_window(argc, argv);
}
