#pragma once

#include <gtk/gtk.h>
#include <gtkmm.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace morvak::test {

// Real selection data as a drop delivers it: offered on a private X selection by this process
// and fetched back through the X server for one target.
class Offer {
public:
    Offer(std::vector<std::string> uris, std::string text)
        : uris_(std::move(uris)), text_(std::move(text)) {}

    Gtk::SelectionData fetch(const char* target) {
        GtkClipboard* cb = gtk_clipboard_get(gdk_atom_intern_static_string("MORVAK_TEST_DROP"));
        const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                                          {const_cast<gchar*>("text/plain"), 0, 1}};
        gtk_clipboard_set_with_data(cb, targets, 2, &Offer::get, nullptr, this);
        GtkSelectionData* raw = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(target, FALSE));
        gtk_clipboard_clear(cb);
        if (!raw) {
            throw std::runtime_error(std::string("no selection data for ") + target);
        }
        return Gtk::SelectionData(raw, false);
    }

private:
    static void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer self_ptr) {
        auto* self = static_cast<Offer*>(self_ptr);
        if (info == 0) {
            std::vector<gchar*> list;
            for (auto& u : self->uris_) {
                list.push_back(u.data());
            }
            list.push_back(nullptr);
            gtk_selection_data_set_uris(data, list.data());
        } else {
            gtk_selection_data_set(data, gdk_atom_intern_static_string("text/plain"), 8,
                                   reinterpret_cast<const guchar*>(self->text_.data()),
                                   static_cast<gint>(self->text_.size()));
        }
    }

    std::vector<std::string> uris_;
    std::string text_;
};

} // namespace morvak::test
