#pragma once

#include <string>

namespace morvak {

// Used where the application icon cannot be loaded.
inline constexpr const char* FALLBACK_ICON_NAME = "document-send-symbolic";

// The application icon: icons/morvak.png beside the binary in a build tree, else the installed
// copy. Empty when neither exists.
std::string icon_path();

} // namespace morvak
