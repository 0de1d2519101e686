#include "ui/screenshot_editor.h"

#include "platform/error.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace morvak {

namespace {

namespace edit = image_edit;

// Room the editor's rows of buttons and the window's frame take from the work area.
constexpr int CHROME_WIDTH = 48;
constexpr int CHROME_HEIGHT = 160;
// A drag shorter than this, in image pixels, is taken for a click.
constexpr double LEAST_DRAG = 2;

Gdk::Rectangle work_area(Gtk::Window& near) {
    auto display = near.get_display();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (auto window = near.get_window()) {
        monitor = display->get_monitor_at_window(window);
    }
    if (!monitor) {
        monitor = display->get_primary_monitor();
    }
    if (!monitor && display->get_n_monitors() > 0) {
        monitor = display->get_monitor(0);
    }
    Gdk::Rectangle area(0, 0, 1024, 768);
    if (monitor) {
        monitor->get_workarea(area);
    }
    return area;
}

std::string format_for(const std::string& filename, const std::string& fallback) {
    const std::string ext = text::lower_ascii(text::extension_of(text::base_name(filename)));
    if (ext == ".jpg" || ext == ".jpeg") {
        return "jpg";
    }
    if (ext == ".png") {
        return "png";
    }
    return fallback;
}

} // namespace

ScreenshotEditor::ScreenshotEditor(Gtk::Window& parent, std::string path, std::string format,
                                   Tool tool, TextFn status)
    : path_(std::move(path)), format_(std::move(format)), status_(std::move(status)),
      history_([this] {
          std::string error;
          auto image = edit::load(path_, error);
          if (!image) {
              throw Error("the image cannot be read: " + error);
          }
          return image;
      }()) {
    set_title("Edit Screenshot");
    set_transient_for(parent);
    set_position(Gtk::WIN_POS_CENTER);
    set_border_width(8);
    const Gdk::Rectangle area = work_area(parent);
    room_width_ = std::max(area.get_width() - CHROME_WIDTH, 64);
    room_height_ = std::max(area.get_height() - CHROME_HEIGHT, 64);

    for (Gtk::RadioButton* b :
         {&crop_btn_, &arrow_btn_, &rectangle_btn_, &freehand_btn_, &text_btn_, &pixelate_btn_}) {
        // Shown as toggle buttons, one of which is down.
        b->set_mode(false);
        b->set_focus_on_click(false);
        tools_.pack_start(*b, Gtk::PACK_SHRINK);
    }
    const std::pair<Gtk::RadioButton*, Tool> tool_buttons[] = {
        {&crop_btn_, Tool::Crop},           {&arrow_btn_, Tool::Arrow},
        {&rectangle_btn_, Tool::Rectangle}, {&freehand_btn_, Tool::FreeHand},
        {&text_btn_, Tool::Text},           {&pixelate_btn_, Tool::Pixelate},
    };
    for (const auto& [button, t] : tool_buttons) {
        if (t == tool) {
            button->set_active(true);
        }
        button->signal_toggled().connect([this, button = button, t = t] {
            if (button->get_active()) {
                select_tool(t);
            }
        });
    }
    tool_ = tool;
    crop_btn_.set_tooltip_text("Drag over the part to keep");
    pixelate_btn_.set_tooltip_text("Drag over the part to hide");
    auto* gap = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
    tools_.pack_start(*gap, Gtk::PACK_SHRINK, 4);
    for (Gtk::Button* b : {&undo_btn_, &redo_btn_}) {
        b->set_focus_on_click(false);
        tools_.pack_start(*b, Gtk::PACK_SHRINK);
    }
    undo_btn_.set_tooltip_text("Undo (Ctrl+Z)");
    redo_btn_.set_tooltip_text("Redo (Ctrl+Shift+Z)");
    undo_btn_.signal_clicked().connect([this] { undo(); });
    redo_btn_.signal_clicked().connect([this] { redo(); });

    canvas_.set_halign(Gtk::ALIGN_CENTER);
    canvas_.set_valign(Gtk::ALIGN_CENTER);
    canvas_.set_can_focus(true);
    canvas_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK |
                       Gdk::BUTTON1_MOTION_MASK);
    canvas_.get_accessible()->set_name("Screenshot");
    canvas_.signal_draw().connect(sigc::mem_fun(*this, &ScreenshotEditor::on_canvas_draw));
    canvas_.signal_button_press_event().connect(
        sigc::mem_fun(*this, &ScreenshotEditor::on_canvas_press));
    canvas_.signal_motion_notify_event().connect(
        sigc::mem_fun(*this, &ScreenshotEditor::on_canvas_motion));
    canvas_.signal_button_release_event().connect(
        sigc::mem_fun(*this, &ScreenshotEditor::on_canvas_release));
    canvas_.signal_realize().connect([this] {
        canvas_.get_window()->set_cursor(Gdk::Cursor::create(get_display(), "crosshair"));
    });

    text_entry_.get_accessible()->set_name("Text");
    text_entry_.set_width_chars(24);
    text_entry_.signal_activate().connect([this] { commit_text(); });
    text_popover_.add(text_entry_);
    text_popover_.set_border_width(6);
    text_entry_.show();

    actions_.set_layout(Gtk::BUTTONBOX_END);
    actions_.set_spacing(6);
    for (Gtk::Button* b : {&cancel_btn_, &save_btn_, &copy_btn_, &upload_btn_}) {
        actions_.pack_start(*b, Gtk::PACK_SHRINK);
    }
    upload_btn_.get_style_context()->add_class("suggested-action");
    upload_btn_.set_tooltip_text("Publish the edited image (Enter)");
    copy_btn_.set_tooltip_text("Put the image on the clipboard (Ctrl+C)");
    upload_btn_.signal_clicked().connect([this] { upload(); });
    cancel_btn_.signal_clicked().connect([this] { cancel(); });
    copy_btn_.signal_clicked().connect([this] { copy_image(); });
    save_btn_.signal_clicked().connect([this] { save_as(); });

    layout_.pack_start(tools_, Gtk::PACK_SHRINK);
    layout_.pack_start(canvas_, Gtk::PACK_EXPAND_WIDGET);
    layout_.pack_start(actions_, Gtk::PACK_SHRINK);
    add(layout_);
    show_image();
    layout_.show_all();
    canvas_.grab_focus();
}

ScreenshotEditor::~ScreenshotEditor() {
    // Closed with its owner, unanswered: the capture goes nowhere, and neither does its file.
    if (!finished_) {
        ::unlink(path_.c_str());
    }
}

void ScreenshotEditor::select_tool(Tool tool) {
    tool_ = tool;
    dragging_ = false;
    text_popover_.popdown();
    canvas_.queue_draw();
}

edit::Point ScreenshotEditor::image_point(double x, double y) const {
    return {x / zoom_, y / zoom_};
}

void ScreenshotEditor::show_image() {
    const auto& image = history_.current();
    const int w = edit::width(image), h = edit::height(image);
    // The whole image in view: smaller where the screen has no room, never enlarged.
    zoom_ =
        std::clamp(std::min({1.0, double(room_width_) / w, double(room_height_) / h}), 0.01, 1.0);
    canvas_.set_size_request(static_cast<int>(std::ceil(w * zoom_)),
                             static_cast<int>(std::ceil(h * zoom_)));
    undo_btn_.set_sensitive(history_.can_undo());
    redo_btn_.set_sensitive(history_.can_redo());
    canvas_.queue_draw();
}

bool ScreenshotEditor::on_canvas_draw(const Cairo::RefPtr<Cairo::Context>& context) {
    cairo_t* cr = context->cobj();
    const auto& image = history_.current();
    cairo_scale(cr, zoom_, zoom_);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr),
                             zoom_ < 1 ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    if (!dragging_) {
        return true;
    }
    const edit::Rect r =
        edit::rect_between(drag_start_, drag_end_, edit::width(image), edit::height(image));
    const auto outline = [&] {
        const double dash[] = {6 / zoom_, 4 / zoom_};
        cairo_set_dash(cr, dash, 2, 0);
        cairo_set_line_width(cr, 1.5 / zoom_);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_stroke_preserve(cr);
        cairo_set_dash(cr, dash, 2, dash[0]);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_stroke(cr);
    };
    switch (tool_) {
    case Tool::Crop:
        // What will go is dimmed.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, edit::width(image), edit::height(image));
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
        cairo_fill(cr);
        outline();
        break;
    case Tool::Pixelate:
        outline();
        break;
    case Tool::Arrow:
        edit::draw_arrow(cr, drag_start_, drag_end_, {});
        break;
    case Tool::Rectangle:
        edit::draw_rectangle(cr, drag_start_, drag_end_, {});
        break;
    case Tool::FreeHand:
        edit::draw_path(cr, stroke_, {});
        break;
    case Tool::Text:
        break;
    }
    return true;
}

bool ScreenshotEditor::on_canvas_press(GdkEventButton* event) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) {
        return false;
    }
    canvas_.grab_focus();
    const edit::Point at = image_point(event->x, event->y);
    if (tool_ == Tool::Text) {
        place_text(at, event->x, event->y);
        return true;
    }
    dragging_ = true;
    drag_start_ = drag_end_ = at;
    stroke_ = {at};
    canvas_.queue_draw();
    return true;
}

bool ScreenshotEditor::on_canvas_motion(GdkEventMotion* event) {
    if (!dragging_) {
        return false;
    }
    drag_end_ = image_point(event->x, event->y);
    if (tool_ == Tool::FreeHand) {
        stroke_.push_back(drag_end_);
    }
    canvas_.queue_draw();
    return true;
}

bool ScreenshotEditor::on_canvas_release(GdkEventButton* event) {
    if (!dragging_ || event->button != 1) {
        return false;
    }
    dragging_ = false;
    drag_end_ = image_point(event->x, event->y);
    const auto& image = history_.current();
    const edit::Rect r =
        edit::rect_between(drag_start_, drag_end_, edit::width(image), edit::height(image));
    const bool area = r.width >= LEAST_DRAG && r.height >= LEAST_DRAG;
    const bool line =
        std::hypot(drag_end_.x - drag_start_.x, drag_end_.y - drag_start_.y) >= LEAST_DRAG;
    edit::Image next;
    switch (tool_) {
    case Tool::Crop:
        if (area) {
            next = edit::cropped(image, r);
        }
        break;
    case Tool::Pixelate:
        if (area) {
            next = edit::pixelated(image, r);
        }
        break;
    case Tool::Rectangle:
        if (area) {
            next = edit::with_rectangle(image, drag_start_, drag_end_);
        }
        break;
    case Tool::Arrow:
        if (line) {
            next = edit::with_arrow(image, drag_start_, drag_end_);
        }
        break;
    case Tool::FreeHand:
        stroke_.push_back(drag_end_);
        next = edit::with_path(image, stroke_);
        break;
    case Tool::Text:
        break;
    }
    stroke_.clear();
    if (next) {
        history_.apply(std::move(next));
        show_image();
    } else {
        canvas_.queue_draw();
    }
    return true;
}

void ScreenshotEditor::place_text(edit::Point at, double widget_x, double widget_y) {
    text_at_ = at;
    text_entry_.set_text("");
    text_popover_.set_pointing_to(
        Gdk::Rectangle(static_cast<int>(widget_x), static_cast<int>(widget_y), 1, 1));
    text_popover_.popup();
    text_entry_.grab_focus();
}

void ScreenshotEditor::commit_text() {
    const std::string text = text_entry_.get_text();
    text_popover_.popdown();
    canvas_.grab_focus();
    if (text.empty()) {
        return;
    }
    history_.apply(edit::with_text(history_.current(), text_at_, text));
    show_image();
}

void ScreenshotEditor::undo() {
    if (history_.undo()) {
        show_image();
    }
}

void ScreenshotEditor::redo() {
    if (history_.redo()) {
        show_image();
    }
}

void ScreenshotEditor::upload() {
    if (finished_) {
        return;
    }
    // The capture's own file and format: the upload names it as it would have named the capture.
    const std::string failure = edit::save(history_.current(), path_, format_);
    if (!failure.empty()) {
        status_("Screenshot failed: " + failure);
        return;
    }
    finish(Outcome::Upload);
}

void ScreenshotEditor::cancel() {
    if (finished_) {
        return;
    }
    ::unlink(path_.c_str());
    finish(Outcome::Cancel);
}

void ScreenshotEditor::finish(Outcome outcome) {
    finished_ = true;
    text_popover_.popdown();
    if (save_dialog_) {
        save_dialog_->hide();
    }
    hide();
    if (done_) {
        done_(outcome);
    }
}

void ScreenshotEditor::copy_image() {
    const auto& image = history_.current();
    GdkPixbuf* raw =
        gdk_pixbuf_get_from_surface(image.get(), 0, 0, edit::width(image), edit::height(image));
    if (!raw) {
        status_("Copy failed: the image cannot be converted");
        return;
    }
    Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_image(Glib::wrap(raw));
    status_("Image copied to clipboard");
}

void ScreenshotEditor::save_as() {
    if (save_dialog_) {
        save_dialog_->present();
        return;
    }
    save_dialog_ = std::make_unique<Gtk::FileChooserDialog>(*this, "Save Screenshot As",
                                                            Gtk::FILE_CHOOSER_ACTION_SAVE);
    save_dialog_->set_modal(true);
    save_dialog_->add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    save_dialog_->add_button("_Save", Gtk::RESPONSE_ACCEPT);
    save_dialog_->set_default_response(Gtk::RESPONSE_ACCEPT);
    save_dialog_->set_do_overwrite_confirmation(true);
    save_dialog_->set_current_folder(Glib::get_home_dir());
    save_dialog_->set_current_name(text::base_name(path_));
    save_dialog_->signal_response().connect([this](int response) {
        const std::string filename = save_dialog_->get_filename();
        save_dialog_->hide();
        Glib::signal_idle().connect_once([this] { save_dialog_.reset(); });
        if (response != Gtk::RESPONSE_ACCEPT || filename.empty()) {
            return;
        }
        const std::string failure =
            edit::save(history_.current(), filename, format_for(filename, format_));
        status_(failure.empty() ? "Saved a copy: " + text::base_name(filename)
                                : "Save failed: " + failure);
    });
    save_dialog_->show();
}

bool ScreenshotEditor::on_key_press_event(GdkEventKey* event) {
    // The text being typed takes its keys, Enter and Escape included.
    if (text_popover_.get_visible()) {
        return Gtk::Window::on_key_press_event(event);
    }
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const bool ctrl = mods == static_cast<guint>(GDK_CONTROL_MASK);
    const bool ctrl_shift = mods == static_cast<guint>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        // A button reached with Tab answers Enter itself.
        if (mods == 0) {
            auto* focus = dynamic_cast<Gtk::Button*>(get_focus());
            if (focus && focus != &upload_btn_) {
                break;
            }
            upload();
            return true;
        }
        break;
    case GDK_KEY_Escape:
        if (mods == 0) {
            cancel();
            return true;
        }
        break;
    case GDK_KEY_z:
    case GDK_KEY_Z:
        if (ctrl) {
            undo();
            return true;
        }
        if (ctrl_shift) {
            redo();
            return true;
        }
        break;
    case GDK_KEY_c:
    case GDK_KEY_C:
        if (ctrl) {
            copy_image();
            return true;
        }
        break;
    default:
        break;
    }
    return Gtk::Window::on_key_press_event(event);
}

bool ScreenshotEditor::on_delete_event(GdkEventAny*) {
    cancel();
    return true;
}

} // namespace morvak
