#include "gui/main_window_access.h"
#include "gui/window_fixture.h"
#include "platform/process.h"

namespace morvak {
namespace {

using namespace std::chrono_literals;
using test::pump_for;
using test::pump_until;

// A real drag from another window of this process onto the drop zone, driven through the X
// server with xdotool, the move modifier held as a user moving files would.
class RealDrag : public test::WindowTest {
protected:
    void SetUp() override {
        test::WindowTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!process::find_program("xdotool")) {
            GTEST_SKIP() << "xdotool is not installed";
        }
        test::write_file(files / "moved.txt", "stay");
        source_window = std::make_unique<Gtk::Window>();
        source_box_ptr = std::make_unique<Gtk::EventBox>();
        source_label = std::make_unique<Gtk::Label>("drag me");
        auto& source = *source_window;
        auto& source_box = *source_box_ptr;
        source_box.add(*source_label);
        source.add(source_box);
        source.set_default_size(120, 120);
        source.set_decorated(false);
        source.move(500, 20); // beside the main window, on a 640x480 screen too
        std::vector<Gtk::TargetEntry> targets = {Gtk::TargetEntry("text/uri-list")};
        source_box.drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_COPY | Gdk::ACTION_MOVE);
        source_box.signal_drag_data_get().connect(
            [this](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
                data.set_uris({"file://" + (files / "moved.txt").string()});
            });
        source_box.signal_drag_data_delete().connect(
            [this](const Glib::RefPtr<Gdk::DragContext>&) { deleted = true; });
        source_box.signal_drag_end().connect([this](const Glib::RefPtr<Gdk::DragContext>& c) {
            action = c->get_selected_action();
            ended = true;
        });
        win->move(0, 0);
        win->show();
        source.show_all();
        pump_for(500ms);
    }
    void TearDown() override {
        source_window.reset();
        test::WindowTest::TearDown();
    }

    // Root coordinates of a widget's centre.
    static std::pair<int, int> centre(Gtk::Widget& w) {
        int x = 0, y = 0;
        w.get_window()->get_origin(x, y);
        auto a = w.get_allocation();
        if (!w.get_has_window()) {
            x += a.get_x();
            y += a.get_y();
        }
        return {x + a.get_width() / 2, y + a.get_height() / 2};
    }

    test::TempDir files;
    // Built in SetUp, once the application object has initialised gtkmm.
    std::unique_ptr<Gtk::Window> source_window;
    std::unique_ptr<Gtk::EventBox> source_box_ptr;
    std::unique_ptr<Gtk::Label> source_label;
    bool deleted = false;
    bool ended = false;
    Gdk::DragAction action = Gdk::DragAction(0);
};

TEST_F(RealDrag, DropFromASourceProposingMoveIsAnsweredWithCopy) {
    const auto [sx, sy] = centre(*source_box_ptr);
    const auto [dx, dy] = centre(test::window_parts(*win).drop_frame);
    auto s = [](int v) {
        return std::to_string(v);
    };
    auto drag = process::Child::start(
        {"xdotool", "mousemove", s(sx),      s(sy),       "sleep",    "0.3",       "keydown",
         "shift",   "mousedown", "1",        "sleep",     "0.2",      "mousemove", s(sx - 20),
         s(sy + 5), "sleep",     "0.2",      "mousemove", s(sx - 60), s(sy + 10),  "sleep",
         "0.3",     "mousemove", s(dx + 10), s(dy),       "sleep",    "0.4",       "mousemove",
         s(dx),     s(dy + 3),   "sleep",    "0.6",       "mouseup",  "1",         "sleep",
         "0.2",     "keyup",     "shift"},
        true);
    bool highlighted = false;
    pump_until(
        [&] {
            highlighted =
                highlighted || has_class(test::window_parts(*win).drop_frame, "drop-zone-active");
            return ended && !drag.running();
        },
        20s);
    ASSERT_TRUE(ended) << "the drag did not end; status: " << win->status_text();
    EXPECT_TRUE(highlighted);
    EXPECT_FALSE(has_class(test::window_parts(*win).drop_frame, "drop-zone-active"));
    EXPECT_EQ(action, Gdk::ACTION_COPY);
    EXPECT_FALSE(deleted) << "the source was told to delete its file";
    ASSERT_TRUE(wait_for_uploads(1));
    EXPECT_EQ(history()[0]["filename"], "moved.txt");
    EXPECT_EQ(test::read_file(files / "moved.txt"), "stay");
}

} // namespace
} // namespace morvak
