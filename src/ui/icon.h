#pragma once

#include <string>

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

} // namespace morvak
