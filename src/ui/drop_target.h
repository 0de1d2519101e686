#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

namespace test {
struct DropTargetAccess;
}

// A small square that floats above every window on every workspace and takes files dragged
// onto it, so that uploading does not need the main window.
class DropTargetWindow : public Gtk::Window {
public:
    static constexpr int SIZE = 52;
    using UploadCallback = std::function<void(const std::vector<std::string>&)>;

    // The window is not shown.
    explicit DropTargetWindow(UploadCallback upload_callback);
    ~DropTargetWindow() override;

    // Where the target starts on a monitor of this geometry, or without any monitor.
    static Gdk::Point initial_position(const std::optional<Gdk::Rectangle>& monitor);

private:
    friend struct test::DropTargetAccess;

    // Named apart from Gtk::Widget's virtual default handlers (on_draw, on_drag_motion, ...),
    // which a method of the same name and signature would replace.
    bool handle_draw(const Cairo::RefPtr<Cairo::Context>& cr);
    bool handle_button_press(GdkEventButton* event);
    bool handle_button_release(GdkEventButton* event);
    bool handle_motion(GdkEventMotion* event);
    bool handle_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                            guint time);
    void handle_drag_leave(const Glib::RefPtr<Gdk::DragContext>& context, guint time);
    bool handle_drag_drop(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time);
    void handle_drag_data_received(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                                   const Gtk::SelectionData& data, guint info, guint time);
    void show_context_menu(GdkEventButton* event);

    UploadCallback upload_callback_;
    bool dragging_ = false;
    double drag_offset_x_ = 0;
    double drag_offset_y_ = 0;
    bool highlight_ = false;
    Glib::RefPtr<Gdk::Pixbuf> icon_pixbuf_;
    std::unique_ptr<Gtk::Menu> context_menu_;
};

} // namespace morvak
