#include "ui/icon.h"

#include <gtkmm/icontheme.h>

#include <filesystem>
#include <system_error>

namespace morvak {

std::string build_tree_icon_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    const auto dir = exe.parent_path() / "icons";
    const auto png = dir / "hicolor" / "256x256" / "apps" / (std::string(APP_ICON_NAME) + ".png");
    return std::filesystem::is_regular_file(png, ec) ? dir.string() : std::string();
}

std::string app_icon_name() {
    auto theme = Gtk::IconTheme::get_default();
    if (!theme) {
        return FALLBACK_ICON_NAME;
    }
    static const bool added = [&theme] {
        // Searched before the system folders, so a build tree shows its own icon even when an
        // older version is installed.
        if (const std::string dir = build_tree_icon_dir(); !dir.empty()) {
            theme->prepend_search_path(dir);
        }
        return true;
    }();
    (void)added;
    return theme->has_icon(APP_ICON_NAME) ? APP_ICON_NAME : FALLBACK_ICON_NAME;
}

std::vector<Glib::RefPtr<Gdk::Pixbuf>> app_window_icons() {
    std::vector<Glib::RefPtr<Gdk::Pixbuf>> icons;
    const std::string name = app_icon_name();
    auto theme = Gtk::IconTheme::get_default();
    if (!theme || name != APP_ICON_NAME) {
        return icons;
    }
    for (int size : theme->get_icon_sizes(name)) {
        if (size <= 0 || size > 128) {
            continue; // -1 is the scalable picture
        }
        try {
            if (auto pixbuf = theme->load_icon(name, size, Gtk::ICON_LOOKUP_FORCE_SIZE)) {
                icons.push_back(pixbuf);
            }
        } catch (const Glib::Error&) {
            // a size that does not load is left out of the list
        }
    }
    return icons;
}

} // namespace morvak
