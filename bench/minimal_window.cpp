// The smallest gtkmm program that maps a window: the peer for start-up and memory figures.
#include <gtkmm.h>

int main(int argc, char** argv) {
    auto app = Gtk::Application::create(argc, argv, "io.github.morvak.MinimalBench",
                                        Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window window;
    window.set_title("MinimalGtkmm");
    window.set_default_size(480, 620);
    return app->run(window);
}
