// Text contrast measured on the rendered window, in the light and the dark Adwaita, against the
// WCAG AA threshold; and a stylesheet that leaves text sizes to the desktop's scale.

#include "gui/window_fixture.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

struct Rgb {
    int r, g, b;
    bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

double channel(int v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgb c) {
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(Rgb a, Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Measure {
    Rgb background{}, text{};
    double ratio = 0;
};

// In a label's own area the commonest colour is what the text stands on; the pixel farthest
// from it in contrast is the text's full colour (the darkest one on a light background, the
// lightest one on a dark one); anti-aliased edges only lie between the two.
Measure measure(const Glib::RefPtr<Gdk::Pixbuf>& shot, Gtk::Widget& widget, Gtk::Window& window) {
    int x = 0, y = 0;
    widget.translate_coordinates(window, 0, 0, x, y);
    const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
    std::map<Rgb, int> counts;
    std::vector<Rgb> pixels;
    const int n = shot->get_n_channels(), stride = shot->get_rowstride();
    const guint8* data = shot->get_pixels();
    for (int row = std::max(y, 0); row < std::min(y + h, shot->get_height()); ++row) {
        for (int col = std::max(x, 0); col < std::min(x + w, shot->get_width()); ++col) {
            const guint8* p = data + row * stride + col * n;
            Rgb c{p[0], p[1], p[2]};
            ++counts[c];
            pixels.push_back(c);
        }
    }
    Measure m;
    int most = 0;
    for (const auto& [c, count] : counts) {
        if (count > most) {
            most = count;
            m.background = c;
        }
    }
    for (const Rgb& c : pixels) {
        if (const double r = contrast(c, m.background); r > m.ratio) {
            m.ratio = r;
            m.text = c;
        }
    }
    return m;
}

std::string hex(Rgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

// The first label below `root` showing `text`, internal children (a header bar's) included.
Gtk::Label* find_label(Gtk::Widget& root, const std::string& text) {
    if (auto* l = dynamic_cast<Gtk::Label*>(&root); l && l->get_text() == text) {
        return l;
    }
    Gtk::Label* found = nullptr;
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
        c->forall([&](Gtk::Widget& child) {
            if (!found) {
                found = find_label(child, text);
            }
        });
    }
    return found;
}

class ReadableText : public WindowTest {
protected:
    // The link or error label of each upload row, in order.
    std::vector<Gtk::Label*> upload_labels() {
        std::vector<Gtk::Label*> out;
        for (Gtk::Widget* child : window_parts(*win).uploads_box.get_children()) {
            auto* row = dynamic_cast<Gtk::Box*>(child);
            auto parts = row ? row->get_children() : std::vector<Gtk::Widget*>{};
            auto* link_box = parts.size() > 2 ? dynamic_cast<Gtk::Box*>(parts[2]) : nullptr;
            if (link_box) {
                // The link (or the error) is the label among the row's icon and buttons.
                Gtk::Label* label = nullptr;
                for (Gtk::Widget* part : link_box->get_children()) {
                    label = label ? label : dynamic_cast<Gtk::Label*>(part);
                }
                out.push_back(label);
            }
        }
        return out;
    }
};

} // namespace

TEST_F(ReadableText, EveryTextStyleMeetsTheContrastMinimumInLightAndDarkAdwaita) {
    // A link, then an error, in the list area; the listing that follows an upload would take
    // the finished rows away while they are measured.
    window_parts(*win).stop_following_the_session();
    const auto files = home.path() / "files";
    std::filesystem::create_directories(files);
    write_file(files / "ok.txt", "fine");
    write_file(files / "bad.txt", "fails");
    write_file(files / "blocker", "x");
    win->upload_file((files / "ok.txt").string());
    ASSERT_TRUE(wait_for_uploads(1));
    app->config().set({"local", "upload_dir"}, (files / "blocker" / "sub").string());
    win->upload_file((files / "bad.txt").string());
    ASSERT_TRUE(pump_until([&] { return win->status_text() == "Upload failed: bad.txt"; }));
    const auto rows = upload_labels();
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(rows[0] && rows[1]);

    auto parts = window_parts(*win);
    Gtk::Label* subtitle = find_label(parts.header, "Drop files to upload");
    ASSERT_NE(subtitle, nullptr);
    const struct {
        const char* what;
        Gtk::Widget& label;
    } texts[] = {
        {"status text", parts.statusbar},
        {"upload link", *rows[0]},
        {"upload error", *rows[1]},
        {"Screenshots heading", parts.shots_label},
        {"server list heading", parts.list_label},
        {"drop zone text", parts.drop_label},
        {"window subtitle", *subtitle},
    };

    auto settings = Gtk::Settings::get_default();
    settings->property_gtk_theme_name() = "Adwaita";
    win->show();
    for (const bool dark : {false, true}) {
        settings->property_gtk_application_prefer_dark_theme() = dark;
        // Restyled and drawn on the X server before it is read back.
        pump_for(600ms);
        win->get_window()->process_updates(true);
        gdk_display_sync(gdk_display_get_default());
        pump_for(200ms);
        auto shot = Gdk::Pixbuf::create(win->get_window(), 0, 0, win->get_window()->get_width(),
                                        win->get_window()->get_height());
        ASSERT_TRUE(shot);
        for (const auto& t : texts) {
            const Measure m = measure(shot, t.label, *win);
            EXPECT_GE(m.ratio, 4.5) << t.what << (dark ? " in Adwaita-dark" : " in Adwaita")
                                    << ": text " << hex(m.text) << " on " << hex(m.background);
        }
    }
}

TEST(Stylesheet, FontSizesFollowTheDesktopsTextScale) {
    // px and pt would pin a size; em, %, larger/smaller and named sizes scale with the desktop.
    const std::regex absolute(R"(font(-size)?\s*:[^;]*\d\s*(px|pt)\b)");
    std::string css = MAIN_CSS;
    EXPECT_FALSE(std::regex_search(css, absolute)) << css;
    EXPECT_NE(css.find("font-size"), std::string::npos) << "the check reads the sizes it guards";
}
