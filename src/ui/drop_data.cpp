#include "ui/drop_data.h"

#include "desktop/drop.h"
#include "platform/c_ptr.h"

#include <memory>

namespace morvak {

namespace {

std::string atom_name(GdkAtom atom) {
    if (atom == GDK_NONE) {
        return {};
    }
    c_ptr<gchar, g_free> name(gdk_atom_name(atom));
    return name ? std::string(name.get()) : std::string();
}

} // namespace

std::vector<std::string> paths_from_drop_data(const Gtk::SelectionData& data) {
    const GtkSelectionData* raw = data.gobj();
    if (!raw) {
        return {};
    }
    // GTK's own text conversion reads past the data when it holds a NUL byte, so the bytes are
    // taken with their length and decoded here.
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(raw, &length);
    if (!bytes || length <= 0 || gtk_selection_data_get_format(raw) != 8) {
        return {};
    }
    std::string type = atom_name(gtk_selection_data_get_data_type(raw));
    if (type.empty()) {
        type = atom_name(gtk_selection_data_get_target(raw));
    }
    return paths_from_drop_bytes(
        type, std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
}

} // namespace morvak
