#include "desktop/clipboard.h"

#include "platform/process.h"

#include <chrono>
#include <cstdlib>
#include <gtk/gtk.h>

namespace morvak {

namespace {

using namespace std::chrono_literals;

bool try_tool(const std::vector<std::string>& argv, const std::string& bytes,
              process::OnTimeout on_timeout) {
    if (!process::find_program(argv[0])) {
        return false;
    }
    process::Options opt;
    opt.input = bytes;
    opt.timeout = 5s;
    opt.on_timeout = on_timeout;
    return process::run(argv, opt).ok();
}

} // namespace

bool copy_to_clipboard(const std::string& text) {
    try {
        // wl-copy is tried wherever it is installed; without a Wayland display it fails quickly.
        // A hung one is killed, since it would otherwise hold the selection forever.
        if (try_tool({"wl-copy"}, text, process::OnTimeout::Kill)) {
            return true;
        }
        const char* display = std::getenv("DISPLAY");
        if (display && *display) {
            // xclip and xsel serve the selection from a background child; a slow one is left to
            // finish on its own.
            if (try_tool({"xclip", "-selection", "clipboard"}, text, process::OnTimeout::Leave) ||
                try_tool({"xsel", "--clipboard", "--input"}, text, process::OnTimeout::Leave)) {
                return true;
            }
        }
        GdkDisplay* gdk_display = gdk_display_get_default();
        if (!gdk_display) {
            return false;
        }
        GtkClipboard* cb = gtk_clipboard_get_for_display(gdk_display, GDK_SELECTION_CLIPBOARD);
        if (!cb) {
            return false;
        }
        gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
        gtk_clipboard_store(cb);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace morvak
