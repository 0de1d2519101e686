#include "ui/drop_data.h"

#include "platform/intake.h"

namespace morvak {

std::vector<std::string> paths_from_drop_data(const Gtk::SelectionData& data) {
    const GtkSelectionData* raw = data.gobj();
    if (!raw) {
        return {};
    }
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(raw)) {
        for (gchar** u = list; *u; ++u) {
            uris.emplace_back(*u);
        }
        g_strfreev(list);
    }
    std::optional<std::string> text;
    if (uris.empty()) {
        if (guchar* t = gtk_selection_data_get_text(raw)) {
            text = reinterpret_cast<const char*>(t);
            g_free(t);
        }
    }
    return paths_from_drop(uris, text);
}

} // namespace morvak
