// The smallest gtkmm program that maps a window with text on it, one label and one button, as
// Morvak's window has: the peer for start-up and memory figures, so that loading fonts and
// laying out text is paid on both sides.
#include <gtkmm.h>

int main(int argc, char** argv) {
    auto app = Gtk::Application::create(argc, argv, "io.github.morvak.MinimalBench",
                                        Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window window;
    window.set_title("MinimalGtkmm");
    window.set_default_size(480, 620);
    Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 12);
    box.set_border_width(24);
    Gtk::Label label("Drop files here to upload them");
    Gtk::Button button("Choose Files…");
    box.pack_start(label, Gtk::PACK_EXPAND_WIDGET);
    box.pack_start(button, Gtk::PACK_SHRINK);
    window.add(box);
    window.show_all();
    return app->run(window);
}
