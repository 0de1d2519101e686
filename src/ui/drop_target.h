#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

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

    bool _dragging = false;
    double _drag_offset_x = 0;
    double _drag_offset_y = 0;
    bool _highlight = false;
    Glib::RefPtr<Gdk::Pixbuf> _icon_pixbuf;

    // Handlers, reachable for the tests.
    bool _on_draw(const Cairo::RefPtr<Cairo::Context>& cr);
    bool _on_button_press(GdkEventButton* event);
    bool _on_button_release(GdkEventButton* event);
    bool _on_motion(GdkEventMotion* event);
    bool _on_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time);
    void _on_drag_leave(const Glib::RefPtr<Gdk::DragContext>& context, guint time);
    void _on_drag_data_received(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                                const Gtk::SelectionData& data, guint info, guint time);

private:
    void _show_context_menu(GdkEventButton* event);
    bool _on_drag_drop(const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time);

    UploadCallback _upload_cb;
    std::unique_ptr<Gtk::Menu> context_menu_;
};

} // namespace morvak
