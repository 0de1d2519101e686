#pragma once

#include <gdkmm/pixbuf.h>

#include <string>
#include <vector>

namespace morvak {

// The application icon's name in the icon theme; also the application id and the desktop entry's
// name, so that a desktop shows the same icon for the entry and the window.
inline constexpr const char* APP_ICON_NAME = "io.github.morvak.morvak";
// Used where the application icon cannot be found.
inline constexpr const char* FALLBACK_ICON_NAME = "document-send-symbolic";

// icons/ beside the binary when it holds the icon (a build tree, where icons/hicolor is generated
// from the SVG), else empty: an installed program has its icon in the system's theme.
std::string build_tree_icon_dir();

// The name to give windows and status icons: APP_ICON_NAME when the icon theme has it, else
// FALLBACK_ICON_NAME. The first call (with GTK up) adds build_tree_icon_dir() to the theme.
std::string app_icon_name();

// The application icon in the theme's sizes up to 128 pixels, for a window's icon list; empty
// when the theme has no such size. GTK, given only the name, would load every size the theme
// holds and keep them in its icon cache for the life of the process: over a megabyte for the 256
// and 512 pixel pictures, which window managers do not draw.
std::vector<Glib::RefPtr<Gdk::Pixbuf>> app_window_icons();

} // namespace morvak
