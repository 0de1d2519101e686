#pragma once

#include "desktop/image_edit.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

namespace test {
struct ScreenshotEditorAccess;
}

// A capture shown before it is published: crop, arrows, rectangles, free-hand lines, text and
// pixelated areas, with undo and redo. Only "Upload" publishes: it writes the edited image over
// the capture's file, in the capture's format, and hands it on; "Cancel" (or closing the window)
// publishes nothing. The editor does not remove itself: its owner does, once told the outcome.
class ScreenshotEditor : public Gtk::Window {
public:
    enum class Tool { Crop, Arrow, Rectangle, FreeHand, Text, Pixelate };
    enum class Outcome { Upload, Cancel };
    using TextFn = std::function<void(const std::string&)>;
    using DoneFn = std::function<void(Outcome)>;

    // Throws morvak::Error when the image at `path` cannot be read.
    ScreenshotEditor(Gtk::Window& parent, std::string path, std::string format, Tool tool,
                     TextFn status);
    ~ScreenshotEditor() override;

    // Told once, when the person uploads or cancels; the window is hidden by then.
    void on_done(DoneFn done) { done_ = std::move(done); }

    const std::string& path() const { return path_; }
    // Image pixels per screen pixel shown: the whole image fits the work area, never enlarged.
    double zoom() const { return zoom_; }

protected:
    bool on_key_press_event(GdkEventKey* event) override;
    bool on_delete_event(GdkEventAny* event) override;

private:
    friend struct test::ScreenshotEditorAccess;

    void select_tool(Tool tool);
    image_edit::Point image_point(double x, double y) const;
    bool on_canvas_draw(const Cairo::RefPtr<Cairo::Context>& cr);
    bool on_canvas_press(GdkEventButton* event);
    bool on_canvas_motion(GdkEventMotion* event);
    bool on_canvas_release(GdkEventButton* event);
    void place_text(image_edit::Point at, double widget_x, double widget_y);
    void commit_text();
    // The image changed: the canvas takes its size and the undo buttons their state.
    void show_image();
    void undo();
    void redo();
    void upload();
    void cancel();
    void copy_image();
    void save_as();
    void finish(Outcome outcome);

    std::string path_;
    std::string format_;
    TextFn status_;
    DoneFn done_;
    image_edit::EditHistory history_;
    double zoom_ = 1;
    int room_width_ = 0; // the most of the work area the image may take
    int room_height_ = 0;
    Tool tool_ = Tool::Crop;
    bool finished_ = false;

    // The drag under way, in image pixels.
    bool dragging_ = false;
    image_edit::Point drag_start_;
    image_edit::Point drag_end_;
    std::vector<image_edit::Point> stroke_;
    image_edit::Point text_at_;

    Gtk::Box layout_{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::Box tools_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::RadioButton::Group tool_group_;
    Gtk::RadioButton crop_btn_{tool_group_, "Crop"};
    Gtk::RadioButton arrow_btn_{tool_group_, "Arrow"};
    Gtk::RadioButton rectangle_btn_{tool_group_, "Rectangle"};
    Gtk::RadioButton freehand_btn_{tool_group_, "Free-hand"};
    Gtk::RadioButton text_btn_{tool_group_, "Text"};
    Gtk::RadioButton pixelate_btn_{tool_group_, "Pixelate"};
    Gtk::Button undo_btn_{"Undo"};
    Gtk::Button redo_btn_{"Redo"};
    Gtk::DrawingArea canvas_;
    Gtk::Popover text_popover_{canvas_};
    Gtk::Entry text_entry_;
    Gtk::ButtonBox actions_{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button upload_btn_{"Upload"};
    Gtk::Button copy_btn_{"Copy Image"};
    Gtk::Button save_btn_{"Save As\u2026"};
    Gtk::Button cancel_btn_{"Cancel"};
    std::unique_ptr<Gtk::FileChooserDialog> save_dialog_;
};

} // namespace morvak
