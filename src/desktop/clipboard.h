#pragma once

#include <string>

namespace morvak {

// Puts text on the CLIPBOARD selection: wl-copy, then xclip or xsel when DISPLAY is set, then
// GTK's own clipboard. True when a method confirmed success. UI thread only.
bool copy_to_clipboard(const std::string& text);

} // namespace morvak
