#pragma once

#include "platform/json_file.h"

#include <gtkmm.h>

#include <optional>
#include <string>
#include <vector>

namespace morvak {

class UploadHistory;

// Lists the past uploads, newest first, with copy, delete and clear. Building it fills it;
// run() (inherited) is what the program uses; tests call the handlers directly.
class HistoryDialog : public Gtk::Dialog {
public:
    HistoryDialog(Gtk::Window& parent, UploadHistory& history);

    void _populate();
    static std::string _format_size(double size);
    static std::string _format_size(const Json& size);
    std::optional<int> _get_selected_row();

    void _on_copy(Gtk::Button* button = nullptr);
    void _on_delete(Gtk::Button* button = nullptr);
    void _on_clear(Gtk::Button* button = nullptr);

    struct Columns : Gtk::TreeModelColumnRecord {
        Gtk::TreeModelColumn<Glib::ustring> filename, url, backend, timestamp, size;
        Columns() {
            add(filename);
            add(url);
            add(backend);
            add(timestamp);
            add(size);
        }
    };

    Columns columns;
    Glib::RefPtr<Gtk::ListStore> store;
    Gtk::TreeView tree;
    Gtk::Button copy_btn{"Copy URL"};
    Gtk::Button delete_btn{"Delete Entry"};
    Gtk::Button clear_btn{"Clear All"};

private:
    std::optional<long> _history_index_of(int row) const;

    UploadHistory& history_;
    // The entries as the rows show them, and the history's generation at that fill.
    std::vector<Json> shown_;
    unsigned long shown_generation_ = 0;
    Gtk::Box toolbar_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::ScrolledWindow scroller_;
};

} // namespace morvak
