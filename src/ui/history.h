#pragma once

#include "platform/json_file.h"

#include <gtkmm.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class ServerSession;
class UploadHistory;

namespace test {
struct HistoryDialogAccess;
}

// Lists the past uploads, newest first, with copy, delete and clear. Building it fills it. The
// owner shows it and destroys it once it has hidden itself, which any answer (Close, the window
// closed) does. With a session, an entry of a backend that signs links also offers a link that
// expires, from the toolbar and from the row's context menu.
class HistoryDialog : public Gtk::Dialog {
public:
    HistoryDialog(Gtk::Window& parent, UploadHistory& history, ServerSession* session = nullptr);
    ~HistoryDialog() override;

    // The Size column's text: bytes below 1 KB, then KB, MB or GB with one decimal.
    static std::string format_size(double size);
    // A size as stored; anything that is not a number shows as 0 B.
    static std::string format_size(const Json& size);

private:
    friend struct test::HistoryDialogAccess;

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

    void populate();
    std::optional<int> selected_row();
    std::optional<long> history_index_of(int row) const;

    void on_copy();
    void on_copy_expiring(std::chrono::seconds valid_for);
    // The toolbar follows the selection: a link that expires only for entries that can have one.
    void on_selection_changed();
    // The history entry the selected row shows, as it was when the rows were filled.
    const Json* selected_entry();
    bool selected_offers_expiring_link();
    bool on_tree_button(GdkEventButton* event);
    void show_context_menu(const GdkEvent* event);
    void on_delete();
    void on_clear();
    void on_clear_answered(int response);

    UploadHistory& history_;
    ServerSession* session_;
    // The entries as the rows show them, and the history's generation at that fill.
    std::vector<Json> shown_;
    unsigned long shown_generation_ = 0;

    Columns columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
    Gtk::Box toolbar_{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Button copy_button_{"Copy URL"};
    Gtk::Button delete_button_{"Delete Entry"};
    Gtk::Button clear_button_{"Clear All"};
    Gtk::MenuButton expiring_button_;
    // The row's menu, built at each opening for the entry under it.
    std::unique_ptr<Gtk::Menu> context_menu_;
    // What the last copy of a link that expires gave: until when, or why not.
    Gtk::Label result_label_;
    Gtk::ScrolledWindow scroller_;
    Gtk::TreeView tree_;

    // The "Clear all" question while it is shown, and answered ones waiting to be destroyed.
    std::unique_ptr<Gtk::MessageDialog> question_;
};

} // namespace morvak
