#include "gui/dialog_watch.h"
#include "gui/selection_offer.h"
#include "platform/process.h"
#include "session/server_session.h"
#include "store/config.h"
#include "store/history.h"
#include "store/passwords.h"
#include "support/gui_support.h"
#include "support/test_support.h"
#include "ui/drop_target.h"
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace morvak {

namespace test {

// The target's pointer and drag handlers and the state they keep.
struct DropTargetAccess {
    static bool dragging(const DropTargetWindow& t) { return t.dragging_; }
    static bool highlighted(const DropTargetWindow& t) { return t.highlight_; }
    static bool draw(DropTargetWindow& t, const Cairo::RefPtr<Cairo::Context>& cr) {
        return t.handle_draw(cr);
    }
    static bool button_press(DropTargetWindow& t, GdkEventButton* e) {
        return t.handle_button_press(e);
    }
    static bool button_release(DropTargetWindow& t, GdkEventButton* e) {
        return t.handle_button_release(e);
    }
    static bool motion(DropTargetWindow& t, GdkEventMotion* e) { return t.handle_motion(e); }
    static bool drag_motion(DropTargetWindow& t, int x, int y) {
        return t.handle_drag_motion({}, x, y, 0);
    }
    static void drag_leave(DropTargetWindow& t) { t.handle_drag_leave({}, 0); }
    static void drag_data_received(DropTargetWindow& t, const Gtk::SelectionData& data,
                                   guint info) {
        t.handle_drag_data_received({}, 1, 1, data, info, 0);
    }
};

} // namespace test

namespace {

using namespace std::chrono_literals;
using test::DropTargetAccess;
using test::Offer;
using test::pump_for;
using test::pump_until;
using test::TempDir;
using Strings = std::vector<std::string>;

// One premultiplied ARGB pixel of an image surface.
struct Pixel {
    int a, r, g, b;
};

Pixel pixel_at(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
    s->flush();
    const auto* row = s->get_data() + y * s->get_stride();
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
    return {int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
}

class DropTarget : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        target = std::make_unique<DropTargetWindow>(
            [this](const Strings& paths) { drops.push_back(paths); });
        test::write_file(files / "a.txt", "a");
        test::write_file(files / "b c.txt", "b");
        test::write_file(files / "d.txt", "d");
    }

    std::string f(const std::string& name) const { return (files / name).string(); }

    void show() {
        target->show_all();
        ASSERT_TRUE(pump_until([&] {
            return target->get_mapped() && target->get_allocated_width() == DropTargetWindow::SIZE;
        }));
    }

    Gdk::Point position() const {
        int x = 0, y = 0;
        target->get_position(x, y);
        return Gdk::Point(x, y);
    }

    bool moved_to(int x, int y) {
        return pump_until(
            [&] {
                int wx = 0, wy = 0;
                target->get_window()->get_origin(wx, wy);
                return wx == x && wy == y;
            },
            5s);
    }

    // A pointer event as the X server would deliver it to the window.
    GdkEvent* event(GdkEventType type) {
        GdkEvent* ev = gdk_event_new(type);
        GdkWindow* window = target->get_window()->gobj();
        ev->any.window = GDK_WINDOW(g_object_ref(window));
        gdk_event_set_device(
            ev, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
        return ev;
    }

    bool press(guint button, double x, double y) {
        GdkEvent* ev = event(GDK_BUTTON_PRESS);
        ev->button.button = button;
        ev->button.x = x;
        ev->button.y = y;
        ev->button.time = GDK_CURRENT_TIME;
        const bool handled = DropTargetAccess::button_press(*target, &ev->button);
        gdk_event_free(ev);
        return handled;
    }

    bool release(guint button) {
        GdkEvent* ev = event(GDK_BUTTON_RELEASE);
        ev->button.button = button;
        const bool handled = DropTargetAccess::button_release(*target, &ev->button);
        gdk_event_free(ev);
        return handled;
    }

    bool motion(double x_root, double y_root) {
        GdkEvent* ev = event(GDK_MOTION_NOTIFY);
        ev->motion.x_root = x_root;
        ev->motion.y_root = y_root;
        const bool handled = DropTargetAccess::motion(*target, &ev->motion);
        gdk_event_free(ev);
        return handled;
    }

    Cairo::RefPtr<Cairo::ImageSurface> render() {
        auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, DropTargetWindow::SIZE,
                                                   DropTargetWindow::SIZE);
        auto cr = Cairo::Context::create(surface);
        cr->set_source_rgb(1, 0, 0); // whatever was there before is cleared
        cr->paint();
        EXPECT_TRUE(DropTargetAccess::draw(*target, cr));
        return surface;
    }

    TempDir files;
    std::unique_ptr<DropTargetWindow> target;
    std::vector<Strings> drops;
};

TEST(DropTargetPosition, NearTheTopRightOfTheMonitor) {
    const std::vector<std::pair<std::optional<Gdk::Rectangle>, std::pair<int, int>>> cases = {
        {Gdk::Rectangle(0, 0, 1280, 1024), {1148, 40}},
        {Gdk::Rectangle(1920, 300, 2560, 1440), {1920 + 2560 - 132, 340}},
        {Gdk::Rectangle(-1024, -200, 1024, 768), {-1024 + 1024 - 132, -160}},
        {std::nullopt, {200, 40}},
    };
    for (const auto& [monitor, expected] : cases) {
        const Gdk::Point p = DropTargetWindow::initial_position(monitor);
        EXPECT_EQ(p.get_x(), expected.first);
        EXPECT_EQ(p.get_y(), expected.second);
    }
}

TEST_F(DropTarget, AFloatingSquareStartingOnThePrimaryMonitor) {
    EXPECT_FALSE(target->get_visible()) << "not shown by construction";
    EXPECT_EQ(target->get_title(), "Morvak Drop Target");
    EXPECT_FALSE(target->get_decorated());
    EXPECT_FALSE(target->get_resizable());
    EXPECT_TRUE(target->get_skip_taskbar_hint());
    EXPECT_TRUE(target->get_skip_pager_hint());
    EXPECT_EQ(target->get_type_hint(), Gdk::WINDOW_TYPE_HINT_UTILITY);
    EXPECT_TRUE(target->get_style_context()->has_class("drop-target"));
    show();
    auto display = Gdk::Display::get_default();
    auto monitor =
        display->get_primary_monitor() ? display->get_primary_monitor() : display->get_monitor(0);
    ASSERT_TRUE(monitor);
    Gdk::Rectangle r;
    monitor->get_geometry(r);
    const int x = r.get_x() + r.get_width() - 132, y = r.get_y() + 40;
    EXPECT_TRUE(moved_to(x, y)) << "the screen is " << r.get_width() << "x" << r.get_height();
    EXPECT_EQ(target->get_allocated_height(), DropTargetWindow::SIZE);
    // Showing again does not move it back.
    target->move(300, 200);
    ASSERT_TRUE(moved_to(300, 200));
    target->hide();
    target->show_all();
    pump_for(100ms);
    EXPECT_TRUE(moved_to(300, 200));
}

TEST_F(DropTarget, LeftButtonDragMovesTheWindow) {
    show();
    EXPECT_FALSE(motion(700, 700)) << "motion without a press is not ours";
    EXPECT_FALSE(press(2, 1, 1));
    EXPECT_FALSE(DropTargetAccess::dragging(*target));
    EXPECT_TRUE(press(1, 10, 20));
    EXPECT_TRUE(DropTargetAccess::dragging(*target));
    EXPECT_TRUE(motion(500, 300));
    EXPECT_TRUE(moved_to(490, 280));
    // Fractions are cut toward zero.
    EXPECT_TRUE(motion(600.9, 400.95));
    EXPECT_TRUE(moved_to(590, 380));
    EXPECT_FALSE(release(2));
    EXPECT_TRUE(DropTargetAccess::dragging(*target));
    EXPECT_TRUE(release(1));
    EXPECT_FALSE(DropTargetAccess::dragging(*target));
    EXPECT_FALSE(motion(100, 100));
    pump_for(100ms);
    EXPECT_TRUE(moved_to(590, 380));
}

TEST_F(DropTarget, RightClickMenuHidesTheWindow) {
    show();
    EXPECT_TRUE(press(3, 5, 5));
    GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(target->gobj()));
    ASSERT_EQ(g_list_length(menus), 1u);
    auto* menu = Glib::wrap(GTK_MENU(menus->data));
    auto children = menu->get_children();
    ASSERT_EQ(children.size(), 1u);
    auto* item = dynamic_cast<Gtk::MenuItem*>(children[0]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->get_label(), "Hide Drop Target");
    EXPECT_TRUE(target->get_visible());
    item->activate();
    EXPECT_FALSE(target->get_visible());
    menu->popdown();
    EXPECT_FALSE(DropTargetAccess::dragging(*target)) << "the right button does not start a move";
}

TEST_F(DropTarget, DrawsAGreySquareWithRoundCornersAndBlueWhileADragHovers) {
    show();
    auto grey = pixel_at(render(), DropTargetWindow::SIZE / 2, 0);
    EXPECT_NEAR(grey.a, 153, 2);
    EXPECT_NEAR(grey.r, 31, 2);
    EXPECT_NEAR(grey.g, 31, 2);
    EXPECT_NEAR(grey.b, 31, 2);
    auto corner = pixel_at(render(), 0, 0);
    EXPECT_EQ(corner.a, 0) << "the corner outside the curve is cleared";
    EXPECT_EQ(corner.r, 0);
    const auto left_edge = pixel_at(render(), 0, DropTargetWindow::SIZE / 2);
    EXPECT_NEAR(left_edge.a, 153, 2);

    EXPECT_TRUE(DropTargetAccess::drag_motion(*target, 5, 5));
    EXPECT_TRUE(DropTargetAccess::highlighted(*target));
    auto blue = pixel_at(render(), DropTargetWindow::SIZE / 2, DropTargetWindow::SIZE - 1);
    EXPECT_NEAR(blue.a, 178, 2);
    EXPECT_NEAR(blue.r, 37, 2);
    EXPECT_NEAR(blue.g, 93, 2);
    EXPECT_NEAR(blue.b, 159, 2);
    EXPECT_EQ(pixel_at(render(), DropTargetWindow::SIZE - 1, DropTargetWindow::SIZE - 1).a, 0);
    EXPECT_TRUE(DropTargetAccess::drag_motion(*target, 6, 6));

    DropTargetAccess::drag_leave(*target);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
    EXPECT_NEAR(pixel_at(render(), DropTargetWindow::SIZE / 2, 0).b, 31, 2);
    DropTargetAccess::drag_leave(*target);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
}

TEST_F(DropTarget, DropsHandTheExistingFilesOverInOneCall) {
    Offer three({"file://" + f("a.txt"), "file://" + f("b%20c.txt"), "file://" + f("d.txt")}, "");
    DropTargetAccess::drag_motion(*target, 1, 1);
    DropTargetAccess::drag_data_received(*target, three.fetch("text/uri-list"), 0);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], (Strings{f("a.txt"), f("b c.txt"), f("d.txt")}));

    // Plain text naming one file; text naming none, or only a folder, uploads nothing.
    Offer one({}, f("d.txt") + "\n");
    DropTargetAccess::drag_data_received(*target, one.fetch("text/plain"), 1);
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[1], Strings{f("d.txt")});
    Offer none({}, "no such file\n" + files.path().string() + "\n");
    DropTargetAccess::drag_motion(*target, 1, 1);
    DropTargetAccess::drag_data_received(*target, none.fetch("text/plain"), 1);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
    EXPECT_EQ(drops.size(), 2u);
}

TEST_F(DropTarget, TheTraysTargetUploadsOneFileOrSeveralAsOneAction) {
    const auto paths = Paths::from_home(files.path());
    Config config(paths);
    UploadHistory history(paths);
    PasswordStore passwords(paths);
    ServerSession session(config, passwords);
    Strings calls;
    TrayActions cb;
    cb.upload_file = [&](const std::string& p) {
        calls.push_back("one " + p);
    };
    cb.upload_files = [&](const Strings& ps) {
        calls.push_back("several " + std::to_string(ps.size()) + " " + ps.front());
    };
    TrayIcon tray(config, history, session, cb, {});
    tray.show_drop_target();
    ASSERT_NE(tray.drop_target(), nullptr);
    Offer one({"file://" + f("a.txt")}, "");
    DropTargetAccess::drag_data_received(*tray.drop_target(), one.fetch("text/uri-list"), 0);
    Offer three({"file://" + f("a.txt"), "file://" + f("b%20c.txt"), "file://" + f("d.txt")}, "");
    DropTargetAccess::drag_data_received(*tray.drop_target(), three.fetch("text/uri-list"), 0);
    Offer none({"https://example.com/a.txt"}, "");
    DropTargetAccess::drag_data_received(*tray.drop_target(), none.fetch("text/uri-list"), 0);
    EXPECT_EQ(calls, (Strings{"one " + f("a.txt"), "several 3 " + f("a.txt")}));
}

// A real drag from another window of this process onto the target, driven through the X server
// with xdotool.
class RealDragOnTarget : public DropTarget {
protected:
    void SetUp() override {
        DropTarget::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!process::find_program("xdotool")) {
            GTEST_SKIP() << "xdotool is not installed";
        }
        show();
        target->move(600, 100);
        ASSERT_TRUE(moved_to(600, 100));
    }
    void TearDown() override {
        source_box.reset();
        source.reset();
    }

    // Offers `uris` (or, when empty, `text` as plain text, or as `other_type` when given) from a
    // window at 300,100. With `raw`, the text's bytes are sent as they are, NUL bytes included,
    // rather than through GTK's text conversion.
    void make_source(Strings uris, std::string text, const std::string& other_type = "",
                     bool raw = false) {
        source = std::make_unique<Gtk::Window>();
        source_box = std::make_unique<Gtk::EventBox>();
        source_box->add(*Gtk::manage(new Gtk::Label("drag me")));
        source->add(*source_box);
        source->set_default_size(100, 100);
        source->set_decorated(false);
        source->move(300, 100);
        std::vector<Gtk::TargetEntry> targets = {Gtk::TargetEntry(!other_type.empty() ? other_type
                                                                  : uris.empty()
                                                                      ? "text/plain"
                                                                      : "text/uri-list")};
        source_box->drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_COPY);
        source_box->signal_drag_data_get().connect(
            [uris, text, raw](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data,
                              guint, guint) {
                if (raw) {
                    gtk_selection_data_set(data.gobj(), gtk_selection_data_get_target(data.gobj()),
                                           8, reinterpret_cast<const guchar*>(text.data()),
                                           static_cast<gint>(text.size()));
                } else if (uris.empty()) {
                    data.set_text(text);
                } else {
                    data.set_uris(std::vector<Glib::ustring>(uris.begin(), uris.end()));
                }
            });
        source_box->signal_drag_end().connect([this](const Glib::RefPtr<Gdk::DragContext>& c) {
            succeeded = gdk_drag_drop_succeeded(c->gobj());
            ended = true;
        });
        // A drag that no window accepts ends without a drop at all.
        source_box->signal_drag_failed().connect(
            [this](const Glib::RefPtr<Gdk::DragContext>&, Gtk::DragResult) {
                no_drop = true;
                return false;
            });
        source->show_all();
        ASSERT_TRUE(pump_until([&] { return source->get_mapped(); }));
        pump_for(300ms);
    }

    // Drags from the source's centre to (end_x, end_y), passing over the target's centre.
    void drag_to(int end_x, int end_y) {
        auto s = [](int v) {
            return std::to_string(v);
        };
        const int sx = 350, sy = 150, tx = 626, ty = 126;
        auto xdotool = process::Child::start(
            {"xdotool", "mousemove", s(sx),       s(sy),       "sleep",     "0.2",     "mousedown",
             "1",       "sleep",     "0.2",       "mousemove", s(sx + 20),  s(sy + 5), "sleep",
             "0.2",     "mousemove", s(sx + 60),  s(sy),       "sleep",     "0.2",     "mousemove",
             s(tx - 5), s(ty),       "sleep",     "0.3",       "mousemove", s(tx),     s(ty + 2),
             "sleep",   "0.3",       "mousemove", s(end_x),    s(end_y),    "sleep",   "0.4",
             "mouseup", "1"},
            true);
        pump_until(
            [&] {
                highlighted = highlighted || DropTargetAccess::highlighted(*target);
                return ended && !xdotool.running();
            },
            20s);
        pump_for(100ms);
    }

    std::unique_ptr<Gtk::Window> source;
    std::unique_ptr<Gtk::EventBox> source_box;
    bool ended = false;
    bool succeeded = false;
    bool highlighted = false;
    bool no_drop = false;
};

TEST_F(RealDragOnTarget, FilesDroppedAreUploadedAndTheDropSucceeds) {
    make_source({"file://" + f("a.txt"), "file://" + f("d.txt")}, "");
    drag_to(627, 127);
    ASSERT_TRUE(ended) << "the drag did not end";
    EXPECT_TRUE(highlighted);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(drops, std::vector<Strings>{(Strings{f("a.txt"), f("d.txt")})});
}

TEST_F(RealDragOnTarget, TextNamingNoFileFailsTheDrop) {
    make_source({}, "no such file here");
    drag_to(627, 127);
    ASSERT_TRUE(ended) << "the drag did not end";
    EXPECT_TRUE(highlighted);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(drops.empty());
}

TEST_F(RealDragOnTarget, PlainTextWithNulBytesNamesTheFilesAroundThem) {
    // GTK's own text conversion read past such data; the NUL now ends a line.
    const std::string nul(1, '\0');
    make_source({}, f("a.txt") + nul + f("d.txt") + nul, "", true);
    drag_to(627, 127);
    ASSERT_TRUE(ended) << "the drag did not end";
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(drops, std::vector<Strings>{(Strings{f("a.txt"), f("d.txt")})});
}

TEST_F(RealDragOnTarget, HoveringAndLeavingClearsTheHighlight) {
    make_source({"file://" + f("a.txt")}, "");
    drag_to(500, 400);
    ASSERT_TRUE(ended) << "the drag did not end";
    EXPECT_TRUE(highlighted);
    EXPECT_FALSE(DropTargetAccess::highlighted(*target));
    EXPECT_TRUE(drops.empty());
}

TEST_F(RealDragOnTarget, DataOfAnotherKindIsRefusedWithoutHighlight) {
    make_source({}, f("a.txt"), "application/x-morvak-other");
    drag_to(627, 127);
    ASSERT_TRUE(ended) << "the drag did not end";
    EXPECT_FALSE(highlighted);
    EXPECT_TRUE(no_drop) << "the target took the drop";
    EXPECT_TRUE(drops.empty());
}

} // namespace
} // namespace morvak
