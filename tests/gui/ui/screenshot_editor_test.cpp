#include "desktop/image_edit.h"
#include "gui/window_fixture.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "support/fake_tools.h"
#include "ui/screenshot_editor.h"

#include <cstdint>
#include <filesystem>

namespace morvak {

namespace test {

struct ScreenshotEditorAccess {
    explicit ScreenshotEditorAccess(ScreenshotEditor& e) : editor(e) {}
    ScreenshotEditor& editor;
    Gtk::DrawingArea& canvas() { return editor.canvas_; }
    const image_edit::Image& image() { return editor.history_.current(); }
    Gtk::RadioButton& tool(ScreenshotEditor::Tool t) {
        using T = ScreenshotEditor::Tool;
        switch (t) {
        case T::Crop:
            return editor.crop_btn_;
        case T::Arrow:
            return editor.arrow_btn_;
        case T::Rectangle:
            return editor.rectangle_btn_;
        case T::FreeHand:
            return editor.freehand_btn_;
        case T::Text:
            return editor.text_btn_;
        case T::Pixelate:
            return editor.pixelate_btn_;
        }
        throw std::logic_error("no such tool");
    }
    Gtk::Button& undo() { return editor.undo_btn_; }
    Gtk::Button& redo() { return editor.redo_btn_; }
    Gtk::Button& upload() { return editor.upload_btn_; }
    Gtk::Button& copy() { return editor.copy_btn_; }
    Gtk::Button& save() { return editor.save_btn_; }
    Gtk::Button& cancel() { return editor.cancel_btn_; }
    Gtk::Popover& text_popover() { return editor.text_popover_; }
    Gtk::Entry& text_entry() { return editor.text_entry_; }
};

} // namespace test

namespace {

using namespace std::chrono_literals;
using test::pump_until;
using test::ScopedEnv;
using test::ToolDir;
using Tool = ScreenshotEditor::Tool;
using Access = test::ScreenshotEditorAccess;
namespace edit = image_edit;

// A picture in which every pixel differs from its neighbours.
edit::Image pattern(int w, int h) {
    edit::Image image = edit::blank(w, h);
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) {
            row[x] = 0xff000000u | static_cast<std::uint32_t>((x * 5) & 0xff) << 16 |
                     static_cast<std::uint32_t>((y * 3) & 0xff) << 8 |
                     static_cast<std::uint32_t>((x + y) & 0xff);
        }
    }
    cairo_surface_mark_dirty(image.get());
    return image;
}

std::uint32_t pixel(const edit::Image& image, int x, int y) {
    cairo_surface_flush(image.get());
    const unsigned char* data = cairo_image_surface_get_data(image.get());
    return reinterpret_cast<const std::uint32_t*>(
        data + y * cairo_image_surface_get_stride(image.get()))[x];
}

bool same_pixels(const edit::Image& a, const edit::Image& b) {
    if (edit::width(a) != edit::width(b) || edit::height(a) != edit::height(b)) {
        return false;
    }
    for (int y = 0; y < edit::height(a); ++y) {
        for (int x = 0; x < edit::width(a); ++x) {
            if (pixel(a, x, y) != pixel(b, x, y)) {
                return false;
            }
        }
    }
    return true;
}

GdkDevice* device(bool pointer) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    return pointer ? gdk_seat_get_pointer(seat) : gdk_seat_get_keyboard(seat);
}

// What the window system would deliver for a press, a move with the button held, or a release.
void mouse(Gtk::Widget& w, GdkEventType type, double x, double y) {
    GdkEvent* ev = gdk_event_new(type);
    GdkWindow* window = w.get_window()->gobj();
    if (type == GDK_MOTION_NOTIFY) {
        ev->motion.window = GDK_WINDOW(g_object_ref(window));
        ev->motion.x = x;
        ev->motion.y = y;
        ev->motion.state = GDK_BUTTON1_MASK;
    } else {
        ev->button.window = GDK_WINDOW(g_object_ref(window));
        ev->button.x = x;
        ev->button.y = y;
        ev->button.button = 1;
    }
    gdk_event_set_device(ev, device(true));
    gtk_widget_event(w.gobj(), ev);
    gdk_event_free(ev);
}

void drag(Gtk::Widget& w, double x0, double y0, double x1, double y1) {
    mouse(w, GDK_BUTTON_PRESS, x0, y0);
    mouse(w, GDK_MOTION_NOTIFY, (x0 + x1) / 2, (y0 + y1) / 2);
    mouse(w, GDK_MOTION_NOTIFY, x1, y1);
    mouse(w, GDK_BUTTON_RELEASE, x1, y1);
}

void key(Gtk::Window& w, guint keyval, unsigned state = 0) {
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
    ev->key.keyval = keyval;
    ev->key.state = static_cast<GdkModifierType>(state);
    gdk_event_set_device(ev, device(false));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

class Editor : public test::WindowTest {
protected:
    void SetUp() override {
        test::WindowTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        app->config().set({"backend"}, "local");
        app->config().set({"local", "upload_dir"}, uploads.path().string());
        app->config().set({"general", "edit_after_capture"}, true);
        win->show();
    }

    // A stand-in capture program that writes `image` as a PNG, whatever it is asked for.
    void capture_program(const std::string& name, const edit::Image& image) {
        const auto png = source.path() / "screen.png";
        ASSERT_EQ(edit::save(image, png.string(), "png"), "");
        const auto program = tools.path() / name;
        test::write_file(program, "#!/bin/sh\necho \"$@\" >>\"" +
                                      (source.path() / "args").string() +
                                      "\"\nfor a; do last=$a; done\n/bin/cp \"" + png.string() +
                                      "\" \"$last\"\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    std::string capture_args() { return test::read_file(source.path() / "args"); }

    // The editor window on the screen, if any.
    static ScreenshotEditor* shown_editor() {
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
            if (auto* e = dynamic_cast<ScreenshotEditor*>(w); e && e->get_mapped()) {
                return e;
            }
        }
        return nullptr;
    }

    // The editor window once a capture has opened it.
    static ScreenshotEditor* wait_for_editor() {
        pump_until([] { return shown_editor() != nullptr; }, 40s);
        return shown_editor();
    }

    bool wait_status(const std::string& text) {
        return pump_until([&] { return win->status_text() == text; }, 40s);
    }

    ToolDir tools;
    test::TempDir source;
    test::TempDir uploads;
};

TEST_F(Editor, OpensInsteadOfUploadingAndEachWayOfCancellingUploadsNothing) {
    capture_program("scrot", pattern(200, 150));
    const std::vector<std::pair<std::string, std::function<void(ScreenshotEditor&)>>> ways{
        {"Cancel",
         [](ScreenshotEditor& e) {
             Access(e).cancel().clicked();
         }},
        {"Escape",
         [](ScreenshotEditor& e) {
             key(e, GDK_KEY_Escape);
         }},
        {"closing the window",
         [](ScreenshotEditor& e) {
             GdkEvent* ev = gdk_event_new(GDK_DELETE);
             ev->any.window = GDK_WINDOW(g_object_ref(e.get_window()->gobj()));
             gtk_main_do_event(ev);
             gdk_event_free(ev);
         }},
    };
    for (const auto& [way, cancel] : ways) {
        SCOPED_TRACE(way);
        win->take_screenshot("full");
        ScreenshotEditor* editor = wait_for_editor();
        ASSERT_NE(editor, nullptr) << win->status_text();
        EXPECT_EQ(editor->get_title(), "Edit Screenshot");
        EXPECT_EQ(editor->zoom(), 1.0) << "a small image is shown as it is";
        const std::string capture = editor->path();
        EXPECT_EQ(std::filesystem::path(capture).parent_path(), fs::private_temp_dir());
        EXPECT_TRUE(std::filesystem::exists(capture));
        test::pump_for(200ms);
        EXPECT_TRUE(history().empty()) << "uploaded before the editor said so";

        cancel(*editor);
        ASSERT_TRUE(wait_status("Screenshot cancelled")) << win->status_text();
        EXPECT_FALSE(std::filesystem::exists(capture));
        EXPECT_EQ(shown_editor(), nullptr) << "the editor stays open";
        test::pump_for(200ms);
        EXPECT_TRUE(history().empty());
        EXPECT_EQ(test::names_in(uploads.path()), std::vector<std::string>{});
    }
}

TEST_F(Editor, CropThenUploadPublishesTheCroppedImageInTheConfiguredFormat) {
    const struct {
        const char* format;
        int width, height;
    } cases[] = {{"png", 200, 150}, {"jpg", 200, 150}, {"png", 2600, 2000}};
    size_t uploaded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        const edit::Image screen = pattern(c.width, c.height);
        capture_program("scrot", screen);
        app->config().set({"general", "screenshot_format"}, c.format);
        win->take_screenshot("full");
        ScreenshotEditor* editor = wait_for_editor();
        ASSERT_NE(editor, nullptr) << win->status_text();
        Access a(*editor);
        // The whole image is in the work area; a large one is shown smaller, never larger.
        const double zoom = editor->zoom();
        EXPECT_LE(zoom, 1.0);
        Gdk::Rectangle area;
        editor->get_display()->get_monitor(0)->get_workarea(area);
        int w = 0, h = 0;
        a.canvas().get_size_request(w, h);
        EXPECT_LE(w, area.get_width());
        EXPECT_LE(h, area.get_height());
        EXPECT_NEAR(w, c.width * zoom, 1);
        if (c.width > area.get_width()) {
            EXPECT_LT(zoom, 1.0);
        }

        a.tool(Tool::Crop).clicked();
        ASSERT_TRUE(a.tool(Tool::Crop).get_active());
        // Dragged from the bottom right up to the top left, on the screen's pixels.
        drag(a.canvas(), 120, 90, 20, 30);
        const edit::Rect want =
            edit::rect_between({20 / zoom, 30 / zoom}, {120 / zoom, 90 / zoom}, c.width, c.height);
        ASSERT_EQ(edit::width(a.image()), want.width);
        ASSERT_EQ(edit::height(a.image()), want.height);
        key(*editor, GDK_KEY_Return);

        ASSERT_TRUE(wait_for_uploads(++uploaded)) << win->status_text();
        const std::string name = history()[0]["filename"];
        EXPECT_EQ(text::extension_of(name), std::string(".") + c.format);
        std::string error;
        const edit::Image published = edit::load(uploaded_path(history()[0]), error);
        ASSERT_TRUE(published) << error;
        EXPECT_EQ(edit::width(published), want.width);
        EXPECT_EQ(edit::height(published), want.height);
        if (std::string(c.format) == "png") {
            const edit::Image expected = edit::cropped(screen, want);
            EXPECT_TRUE(same_pixels(published, expected)) << "not the part that was chosen";
        } else {
            EXPECT_EQ(test::read_file(uploaded_path(history()[0])).substr(0, 3), "\xFF\xD8\xFF");
        }
        EXPECT_EQ(shown_editor(), nullptr);
    }
}

TEST_F(Editor, ToolsPaintInImagePixelsAndUndoRedoRestoreThem) {
    capture_program("scrot", pattern(240, 180));
    win->take_screenshot("full");
    ScreenshotEditor* editor = wait_for_editor();
    ASSERT_NE(editor, nullptr) << win->status_text();
    Access a(*editor);
    const edit::Image original = edit::copy(a.image());
    EXPECT_FALSE(a.undo().get_sensitive());
    EXPECT_FALSE(a.redo().get_sensitive());

    const struct {
        Tool tool;
        const char* name;
        edit::Rect bounds; // what the drag from (40, 50) to (140, 110) may change
    } cases[] = {
        {Tool::Pixelate, "Pixelate", {40, 50, 100, 60}},
        {Tool::Rectangle, "Rectangle", {36, 46, 108, 68}},
        {Tool::Arrow, "Arrow", {30, 40, 120, 80}},
        {Tool::FreeHand, "Free-hand", {36, 46, 108, 68}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(a.tool(c.tool).get_label(), c.name);
        a.tool(c.tool).clicked();
        const edit::Image before = edit::copy(a.image());
        drag(a.canvas(), 40, 50, 140, 110);
        const edit::Image after = edit::copy(a.image());
        int changed = 0;
        for (int y = 0; y < 180; ++y) {
            for (int x = 0; x < 240; ++x) {
                if (pixel(after, x, y) != pixel(before, x, y)) {
                    ++changed;
                    const auto& b = c.bounds;
                    ASSERT_TRUE(x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height)
                        << "changed " << x << "," << y;
                }
            }
        }
        EXPECT_GT(changed, 0);
        EXPECT_TRUE(a.undo().get_sensitive());

        key(*editor, GDK_KEY_z, GDK_CONTROL_MASK);
        EXPECT_TRUE(same_pixels(a.image(), before));
        EXPECT_TRUE(a.redo().get_sensitive());
        key(*editor, GDK_KEY_Z, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
        EXPECT_TRUE(same_pixels(a.image(), after));
        a.undo().clicked();
        a.redo().clicked();
        EXPECT_TRUE(same_pixels(a.image(), after));
        EXPECT_FALSE(a.redo().get_sensitive());
    }

    // Text: a click opens an entry there; Enter in it puts the text on the image.
    a.tool(Tool::Text).clicked();
    const edit::Image before_text = edit::copy(a.image());
    mouse(a.canvas(), GDK_BUTTON_PRESS, 20, 140);
    mouse(a.canvas(), GDK_BUTTON_RELEASE, 20, 140);
    ASSERT_TRUE(pump_until([&] { return a.text_popover().get_visible(); }, 10s));
    a.text_entry().set_text("Look");
    a.text_entry().activate();
    EXPECT_TRUE(pump_until([&] { return !a.text_popover().get_visible(); }, 10s));
    EXPECT_FALSE(same_pixels(a.image(), before_text));
    EXPECT_TRUE(same_pixels(edit::cropped(a.image(), {0, 0, 240, 135}),
                            edit::cropped(before_text, {0, 0, 240, 135})))
        << "text above the place clicked";

    // Every step back leads to the capture as it was.
    while (a.undo().get_sensitive()) {
        a.undo().clicked();
    }
    EXPECT_TRUE(same_pixels(a.image(), original));
    a.cancel().clicked();
    ASSERT_TRUE(wait_status("Screenshot cancelled"));
}

TEST_F(Editor, CopyImagePutsTheEditedImageOnTheClipboard) {
    capture_program("scrot", pattern(90, 70));
    win->take_screenshot("full");
    ScreenshotEditor* editor = wait_for_editor();
    ASSERT_NE(editor, nullptr) << win->status_text();
    Access a(*editor);
    a.tool(Tool::Crop).clicked();
    drag(a.canvas(), 10, 10, 50, 40);
    key(*editor, GDK_KEY_c, GDK_CONTROL_MASK);
    EXPECT_EQ(win->status_text(), "Image copied to clipboard");
    Glib::RefPtr<Gdk::Pixbuf> copied;
    bool answered = false;
    Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)
        ->request_image([&](const Glib::RefPtr<Gdk::Pixbuf>& image) {
            copied = image;
            answered = true;
        });
    ASSERT_TRUE(pump_until([&] { return answered; }, 10s));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->get_width(), 40);
    EXPECT_EQ(copied->get_height(), 30);
    // Copying publishes nothing, and the editor stays.
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(editor->get_visible());
    EXPECT_EQ(a.copy().get_label(), "Copy Image");
    EXPECT_EQ(a.save().get_label(), "Save As\u2026");
    a.cancel().clicked();
    ASSERT_TRUE(wait_status("Screenshot cancelled"));
}

// Where "Area" has no picker, the whole screen is taken and cropped in the editor; with the editor
// off, the capture is uploaded at once as before.
TEST_F(Editor, AreaWithoutAPickerIsCroppedInTheEditor) {
    ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    capture_program("grim", pattern(160, 120));
    const struct {
        const char* what;
        bool setting, request, editor;
    } cases[] = {
        {"the setting", true, false, true},
        {"the request (--edit)", false, true, true},
        {"neither", false, false, false},
    };
    size_t uploaded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->config().set({"general", "edit_after_capture"}, c.setting);
        std::filesystem::remove(source.path() / "args");
        win->take_screenshot("area", c.request);
        if (!c.editor) {
            ASSERT_TRUE(wait_for_uploads(++uploaded)) << win->status_text();
            EXPECT_EQ(shown_editor(), nullptr);
            continue;
        }
        ScreenshotEditor* editor = wait_for_editor();
        ASSERT_NE(editor, nullptr) << win->status_text();
        Access a(*editor);
        EXPECT_TRUE(a.tool(Tool::Crop).get_active());
        EXPECT_EQ(capture_args().find("-g"), std::string::npos) << "grim took an area";
        drag(a.canvas(), 30, 20, 90, 70);
        a.upload().clicked();
        ASSERT_TRUE(wait_for_uploads(++uploaded)) << win->status_text();
        std::string error;
        const edit::Image published = edit::load(uploaded_path(history()[0]), error);
        ASSERT_TRUE(published) << error;
        EXPECT_EQ(edit::width(published), 60);
        EXPECT_EQ(edit::height(published), 50);
    }
}

TEST_F(Editor, AnImageThatCannotBeReadIsNeitherEditedNorUploaded) {
    tools.fake("scrot");
    ScopedEnv w("FAKE_SCROT_WRITE", "not an image");
    win->take_screenshot("full");
    ASSERT_TRUE(pump_until(
        [&] {
            return win->status_text().rfind("Screenshot failed: the image cannot be read", 0) == 0;
        },
        40s))
        << win->status_text();
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(tools.calls()[0].args.back()));
    test::pump_for(200ms);
    EXPECT_TRUE(history().empty());
}

} // namespace
} // namespace morvak
