#include "app/morvak_app.h"
#include "app/window_module.h"

namespace {

int run(int argc, char* argv[]) {
    return morvak::MorvakApp::create_for_command_line()->run(argc, argv);
}

morvak::ClipboardUpload read_clipboard() {
    return morvak::read_clipboard_for_upload();
}

constexpr morvak::WindowModule table{morvak::WINDOW_MODULE_ABI, &run, &read_clipboard};

} // namespace

extern "C" __attribute__((visibility("default"))) const morvak::WindowModule* morvak_ui_module() {
    return &table;
}
