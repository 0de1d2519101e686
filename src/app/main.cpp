#include "app/morvak_app.h"

#include <iostream>

int main(int argc, char* argv[]) {
    Glib::RefPtr<morvak::MorvakApp> app;
    try {
        app = morvak::MorvakApp::create();
    } catch (const std::exception& e) {
        std::cerr << "morvak: " << e.what() << "\n";
        return 1;
    }
    return app->run(argc, argv);
}
