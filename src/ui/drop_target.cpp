#include "ui/drop_target.h"

#include "ui/drop_data.h"
#include "ui/icon.h"

#include <gdk/gdkwayland.h>

#include <cmath>

namespace morvak {

namespace {

constexpr int ICON_SIZE = DropTargetWindow::SIZE - 8;
constexpr double CORNER_RADIUS = 10;

// The theme paints nothing behind the window's own drawing. One provider for the screen, however
// many targets are made.
void add_screen_style() {
    static bool added = false;
    if (added) {
        return;
    }
    auto css = Gtk::CssProvider::create();
    css->load_from_data(".drop-target { background-color: transparent; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    added = true;
}

Glib::RefPtr<Gdk::Pixbuf> load_icon() {
    try {
        // Scaled from the SVG when the theme has no PNG of this size.
        return Gtk::IconTheme::get_default()->load_icon(app_icon_name(), ICON_SIZE,
                                                        Gtk::ICON_LOOKUP_FORCE_SIZE);
    } catch (const Glib::Error&) {
    }
    return {};
}

bool on_wayland() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
}

} // namespace

DropTargetWindow::DropTargetWindow(UploadCallback upload_callback)
    : Gtk::Window(Gtk::WINDOW_TOPLEVEL), upload_callback_(std::move(upload_callback)) {
    set_title("Morvak Drop Target");
    set_default_size(SIZE, SIZE);
    set_size_request(SIZE, SIZE);
    set_resizable(false);
    set_decorated(false);
    set_skip_taskbar_hint(true);
    set_skip_pager_hint(true);
    set_keep_above(true);
    stick();
    set_type_hint(Gdk::WINDOW_TYPE_HINT_UTILITY);

    // Without compositing there is no RGBA visual; the corners are then up to the display.
    if (auto visual = get_screen()->get_rgba_visual()) {
        gtk_widget_set_visual(GTK_WIDGET(gobj()), visual->gobj());
    }
    set_app_paintable(true);

    add_screen_style();
    get_style_context()->add_class("drop-target");

    icon_pixbuf_ = load_icon();

    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
    signal_draw().connect(sigc::mem_fun(*this, &DropTargetWindow::handle_draw), false);
    signal_button_press_event().connect(
        sigc::mem_fun(*this, &DropTargetWindow::handle_button_press), false);
    signal_button_release_event().connect(
        sigc::mem_fun(*this, &DropTargetWindow::handle_button_release), false);
    signal_motion_notify_event().connect(sigc::mem_fun(*this, &DropTargetWindow::handle_motion),
                                         false);

    drag_dest_set({Gtk::TargetEntry("text/uri-list", Gtk::TargetFlags(0), 0),
                   Gtk::TargetEntry("text/plain", Gtk::TargetFlags(0), 1)},
                  Gtk::DEST_DEFAULT_MOTION | Gtk::DEST_DEFAULT_HIGHLIGHT,
                  Gdk::ACTION_COPY | Gdk::ACTION_MOVE);
    signal_drag_motion().connect(sigc::mem_fun(*this, &DropTargetWindow::handle_drag_motion),
                                 false);
    signal_drag_leave().connect(sigc::mem_fun(*this, &DropTargetWindow::handle_drag_leave), false);
    signal_drag_drop().connect(sigc::mem_fun(*this, &DropTargetWindow::handle_drag_drop), false);
    signal_drag_data_received().connect(
        sigc::mem_fun(*this, &DropTargetWindow::handle_drag_data_received), false);

    std::optional<Gdk::Rectangle> geometry;
    if (auto display = Gdk::Display::get_default()) {
        auto monitor = display->get_primary_monitor();
        if (!monitor) {
            monitor = display->get_monitor(0);
        }
        if (monitor) {
            Gdk::Rectangle r;
            monitor->get_geometry(r);
            geometry = r;
        }
    }
    // A Wayland compositor places windows itself and ignores a position asked for.
    if (!on_wayland()) {
        const Gdk::Point at = initial_position(geometry);
        move(at.get_x(), at.get_y());
    }
}

DropTargetWindow::~DropTargetWindow() = default;

Gdk::Point DropTargetWindow::initial_position(const std::optional<Gdk::Rectangle>& monitor) {
    if (!monitor) {
        return Gdk::Point(200, 40);
    }
    return Gdk::Point(monitor->get_x() + monitor->get_width() - SIZE - 80, monitor->get_y() + 40);
}

bool DropTargetWindow::handle_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    cr->set_operator(Cairo::OPERATOR_SOURCE);
    cr->set_source_rgba(0, 0, 0, 0);
    cr->paint();
    cr->set_operator(Cairo::OPERATOR_OVER);
    if (highlight_) {
        cr->set_source_rgba(0.21, 0.52, 0.89, 0.7);
    } else {
        cr->set_source_rgba(0.2, 0.2, 0.2, 0.6);
    }
    const double r = CORNER_RADIUS;
    cr->begin_new_sub_path();
    cr->arc(w - r, r, r, -M_PI / 2, 0);
    cr->arc(w - r, h - r, r, 0, M_PI / 2);
    cr->arc(r, h - r, r, M_PI / 2, M_PI);
    cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    cr->fill();
    if (icon_pixbuf_) {
        Gdk::Cairo::set_source_pixbuf(cr, icon_pixbuf_, (w - icon_pixbuf_->get_width()) / 2,
                                      (h - icon_pixbuf_->get_height()) / 2);
        cr->paint_with_alpha(0.9);
    }
    return true;
}

bool DropTargetWindow::handle_button_press(GdkEventButton* event) {
    if (event->button == 1 && on_wayland()) {
        // Only the compositor can move a window there, through an interactive move.
        begin_move_drag(static_cast<int>(event->button), static_cast<int>(event->x_root),
                        static_cast<int>(event->y_root), event->time);
        return true;
    }
    if (event->button == 1) {
        dragging_ = true;
        drag_offset_x_ = event->x;
        drag_offset_y_ = event->y;
        return true;
    }
    if (event->button == 3) {
        show_context_menu(event);
        return true;
    }
    return false;
}

bool DropTargetWindow::handle_button_release(GdkEventButton* event) {
    if (event->button != 1) {
        return false;
    }
    dragging_ = false;
    return true;
}

bool DropTargetWindow::handle_motion(GdkEventMotion* event) {
    if (!dragging_) {
        return false;
    }
    move(static_cast<int>(std::trunc(event->x_root - drag_offset_x_)),
         static_cast<int>(std::trunc(event->y_root - drag_offset_y_)));
    return true;
}

void DropTargetWindow::show_context_menu(GdkEventButton* event) {
    context_menu_ = std::make_unique<Gtk::Menu>();
    auto* hide_item = Gtk::manage(new Gtk::MenuItem("Hide Drop Target"));
    hide_item->signal_activate().connect([this] { hide(); });
    context_menu_->append(*hide_item);
    context_menu_->attach_to_widget(*this);
    context_menu_->show_all();
    context_menu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
}

bool DropTargetWindow::handle_drag_motion(const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                                          guint time) {
    if (!highlight_) {
        highlight_ = true;
        queue_draw();
    }
    // Copy, whatever the source suggested, so that a drop never moves a file away.
    if (context) {
        context->drag_status(Gdk::ACTION_COPY, time);
    }
    return true;
}

void DropTargetWindow::handle_drag_leave(const Glib::RefPtr<Gdk::DragContext>&, guint) {
    if (highlight_) {
        highlight_ = false;
        queue_draw();
    }
}

// The toolkit's default drop handling would finish every drop a second time, as a success
// whenever any data arrived, and the source could take a drop of no usable file as done. Here the
// data is asked for by hand and the received-data handler alone finishes the drop.
bool DropTargetWindow::handle_drag_drop(const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                                        guint time) {
    GtkWidget* self = GTK_WIDGET(gobj());
    const GdkAtom target = gtk_drag_dest_find_target(self, context->gobj(), nullptr);
    if (target == GDK_NONE) {
        context->drag_finish(false, false, time);
    } else {
        gtk_drag_get_data(self, context->gobj(), target, time);
    }
    return true;
}

void DropTargetWindow::handle_drag_data_received(const Glib::RefPtr<Gdk::DragContext>& context, int,
                                                 int, const Gtk::SelectionData& data, guint,
                                                 guint time) {
    highlight_ = false;
    queue_draw();
    const auto paths = paths_from_drop_data(data);
    if (!paths.empty() && upload_callback_) {
        upload_callback_(paths);
    }
    if (context) {
        context->drag_finish(!paths.empty(), false, time);
    }
}

} // namespace morvak
