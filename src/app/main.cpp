#include "app/command_line.h"
#include "app/morvak_app.h"

int main(int argc, char* argv[]) {
    if (const auto done = morvak::check_command_line(argc, argv)) {
        return *done;
    }
    return morvak::MorvakApp::create_for_command_line()->run(argc, argv);
}
