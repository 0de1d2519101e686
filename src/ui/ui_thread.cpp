#include "ui/ui_thread.h"

#include <glib.h>

namespace morvak::ui {

void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // One priority for every post: GLib dispatches sources of equal priority in the order they
    // were added, which gives FIFO.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace morvak::ui
