/*
 * Shows the stored uploads as a table and acts on the selected row. populate() copies the history
 * together with its generation number and fills the list store in the same order, so a row number
 * is also an index into that copy. Copying works from what the table shows; deleting first
 * translates the row number into the entry's present place, because uploads can finish while the
 * dialog is open. Deleting and clearing then fill the table again from the history.
 */
#include "ui/history.h"

#include "ui/dialog_owner.h"

#include "desktop/clipboard.h"
#include "session/expiring_link.h"
#include "session/server_session.h"
#include "store/config.h"
#include "store/history.h"
#include "ui/expiring_link_menu.h"

#include <cstdio>

namespace morvak {

namespace {

// A member the entry lacks (or holds as null) shows empty; any other non-text value as its JSON.
Glib::ustring field_text(const Json& entry, const char* key) {
    if (!entry.is_object()) {
        return {};
    }
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

HistoryDialog::HistoryDialog(Gtk::Window& parent, UploadHistory& history, ServerSession* session)
    : Gtk::Dialog("Upload History", parent, true), history_(history), session_(session) {
    set_default_size(700, 450);
    add_button("Close", Gtk::RESPONSE_CLOSE);
    set_default_response(Gtk::RESPONSE_CLOSE);
    signal_response().connect([this](int) {
        // A question left open (only a program can answer past a modal one) goes with the list.
        if (question_) {
            ui::close_later(question_);
        }
        hide();
    });

    auto* content = get_content_area();
    content->set_spacing(8);
    content->set_margin_start(8);
    content->set_margin_end(8);
    content->set_margin_top(8);

    copy_button_.signal_clicked().connect([this] { on_copy(); });
    delete_button_.signal_clicked().connect([this] { on_delete(); });
    clear_button_.signal_clicked().connect([this] { on_clear(); });
    toolbar_.pack_start(copy_button_, false, false, 0);
    toolbar_.pack_start(delete_button_, false, false, 0);
    // A null session leaves the button out of the toolbar. on_selection_changed still runs then,
    // finds nothing to offer and keeps the button insensitive.
    if (session_) {
        auto* label = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
        label->pack_start(*Gtk::make_managed<Gtk::Label>(EXPIRING_LINK_ACTION), false, false, 0);
        label->pack_start(
            *Gtk::make_managed<Gtk::Image>("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON), false,
            false, 0);
        expiring_button_.add(*label);
        expiring_button_.get_accessible()->set_name(EXPIRING_LINK_ACTION);
        expiring_button_.set_popup(*make_link_lifetime_menu(
            [this](std::chrono::seconds valid_for) { on_copy_expiring(valid_for); }));
        expiring_button_.set_sensitive(false);
        toolbar_.pack_start(expiring_button_, false, false, 0);
    }
    toolbar_.pack_end(clear_button_, false, false, 0);
    content->pack_start(toolbar_, false, false, 0);

    store_ = Gtk::ListStore::create(columns_);
    populate();

    tree_.set_model(store_);
    tree_.set_headers_visible(true);
    tree_.get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    const struct {
        const char* title;
        Gtk::TreeModelColumn<Glib::ustring>& column;
        int width;
    } layout[] = {
        {"File", columns_.filename, 180},  {"URL", columns_.url, 260},
        {"Backend", columns_.backend, 70}, {"Time", columns_.timestamp, 130},
        {"Size", columns_.size, 60},
    };
    for (const auto& c : layout) {
        auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
        cell->property_ellipsize() = Pango::ELLIPSIZE_END;
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(c.title, *cell);
        column->add_attribute(cell->property_text(), c.column);
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        column->set_fixed_width(c.width);
        column->set_resizable(true);
        tree_.append_column(*column);
    }
    tree_.get_accessible()->set_name("Uploads");
    tree_.get_selection()->signal_changed().connect([this] { on_selection_changed(); });
    // Connected ahead of the tree's default handler (the false), which handles button presses
    // itself and would keep a later handler from seeing them.
    tree_.signal_button_press_event().connect(sigc::mem_fun(*this, &HistoryDialog::on_tree_button),
                                              false);
    // The keyboard's request for a menu, such as Shift+F10, has no pointer event, hence the null.
    // True marks it as handled.
    tree_.signal_popup_menu().connect([this] {
        show_context_menu(nullptr);
        return true;
    });
    scroller_.set_hexpand(true);
    scroller_.set_vexpand(true);
    scroller_.add(tree_);
    content->pack_start(scroller_, true, true, 0);
    result_label_.set_xalign(0);
    result_label_.set_line_wrap(true);
    content->pack_start(result_label_, false, false, 0);

    show_all_children();
}

HistoryDialog::~HistoryDialog() = default;

// Replaces the rows, the copied entries and the generation together: selected_entry and
// history_index_of rely on row i showing shown_[i]. The rows go first, so a selection change
// caused by clearing them never pairs an old row number with a new entry.
void HistoryDialog::populate() {
    store_->clear();
    shown_ = history_.get_all();
    shown_generation_ = history_.generation();
    for (const auto& entry : shown_) {
        auto row = *store_->append();
        row[columns_.filename] = field_text(entry, "filename");
        row[columns_.url] = field_text(entry, "url");
        row[columns_.backend] = field_text(entry, "backend");
        row[columns_.timestamp] = field_text(entry, "timestamp");
        // The contains test has to come before the index: on a const object, [] requires the key
        // to exist. An entry with no size counts as 0 and shows "0 B".
        row[columns_.size] =
            format_size(entry.is_object() && entry.contains("size") ? entry["size"] : Json(0));
    }
}

// Picks the unit from the unrounded size, dividing by powers of 1024: 1536 gives "1.5 KB", and
// 1048575, one byte short of the MB range, gives "1024.0 KB".
std::string HistoryDialog::format_size(double size) {
    char buf[64];
    if (size < 1024) {
        if (size == static_cast<double>(static_cast<long long>(size))) {
            std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(size));
        } else {
            std::snprintf(buf, sizeof buf, "%g B", size);
        }
    } else if (size < 1048576) {
        std::snprintf(buf, sizeof buf, "%.1f KB", size / 1024);
    } else if (size < 1073741824) {
        std::snprintf(buf, sizeof buf, "%.1f MB", size / 1048576);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f GB", size / 1073741824);
    }
    return buf;
}

std::string HistoryDialog::format_size(const Json& size) {
    // True for signed and unsigned integers alike, so the unsigned kind is told apart inside: read
    // as int64, a value above that type's maximum would turn negative.
    if (size.is_number_integer()) {
        // Whole numbers below 1024 print exactly; above that a double is exact enough.
        if (size.is_number_unsigned()) {
            return format_size(static_cast<double>(size.get<std::uint64_t>()));
        }
        return format_size(static_cast<double>(size.get<std::int64_t>()));
    }
    if (size.is_number_float()) {
        return format_size(size.get<double>());
    }
    // A hand-edited size that is not a number.
    return format_size(0.0);
}

std::optional<int> HistoryDialog::selected_row() {
    auto it = tree_.get_selection()->get_selected();
    if (!it) {
        return std::nullopt;
    }
    auto path = store_->get_path(it);
    if (path.empty()) {
        return std::nullopt;
    }
    // The model is a flat, unsorted list, so the path's first index is the row number and matches
    // the position in shown_.
    return path[0];
}

void HistoryDialog::on_copy() {
    auto row = selected_row();
    if (!row) {
        return;
    }
    auto it = store_->children()[static_cast<unsigned>(*row)];
    copy_to_clipboard(Glib::ustring((*it)[columns_.url]).raw());
}

// The pointer goes into shown_, so it is good only until the next populate(); callers use it at
// once and do not keep it. Null means no selection or a row past the copied entries.
const Json* HistoryDialog::selected_entry() {
    const auto row = selected_row();
    if (!row || static_cast<size_t>(*row) >= shown_.size()) {
        return nullptr;
    }
    return &shown_[static_cast<size_t>(*row)];
}

bool HistoryDialog::selected_offers_expiring_link() {
    const Json* entry = selected_entry();
    return session_ && entry &&
           session_->offers_expiring_link_for(field_text(*entry, "backend").raw());
}

void HistoryDialog::on_selection_changed() {
    expiring_button_.set_sensitive(selected_offers_expiring_link());
}

void HistoryDialog::on_copy_expiring(std::chrono::seconds valid_for) {
    const Json* entry = selected_entry();
    if (!session_ || !entry) {
        return;
    }
    // The backend and URL stored with the entry go in, whichever backend is active now. The text
    // is shown whether or not the copy succeeded, as it also carries the reason for a failure.
    const auto [copied, text] = session_->copy_expiring_link_for(
        field_text(*entry, "backend").raw(), field_text(*entry, "url").raw(), valid_for);
    result_label_.set_text(text);
}

bool HistoryDialog::on_tree_button(GdkEventButton* event) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) {
        return false;
    }
    // The menu is for the row under the pointer, as in a file manager.
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cell_x = 0;
    int cell_y = 0;
    if (!tree_.get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path, column,
                               cell_x, cell_y)) {
        return false;
    }
    // Selecting comes first because the menu and its actions look at the selection, not at the
    // event.
    tree_.get_selection()->select(path);
    show_context_menu(reinterpret_cast<const GdkEvent*>(event));
    return true;
}

void HistoryDialog::show_context_menu(const GdkEvent* event) {
    if (!selected_row()) {
        return;
    }
    // The earlier menu is freed only when the next one replaces it or the dialog goes, so a picked
    // item's handler runs while its menu still exists.
    context_menu_ = std::make_unique<Gtk::Menu>();
    const auto add = [this](const std::string& label, const std::function<void()>& run) {
        auto* item = Gtk::make_managed<Gtk::MenuItem>(label);
        item->signal_activate().connect(run);
        context_menu_->append(*item);
        return item;
    };
    add(copy_button_.get_label(), [this] { on_copy(); });
    if (selected_offers_expiring_link()) {
        add(EXPIRING_LINK_ACTION, [] {
        })->set_submenu(*make_link_lifetime_menu([this](std::chrono::seconds valid_for) {
            on_copy_expiring(valid_for);
        }));
    }
    add(delete_button_.get_label(), [this] { on_delete(); });
    context_menu_->attach_to_widget(tree_);
    context_menu_->show_all();
    if (event) {
        context_menu_->popup_at_pointer(event);
    } else {
        context_menu_->popup_at_widget(&tree_, Gdk::GRAVITY_CENTER, Gdk::GRAVITY_NORTH_WEST,
                                       nullptr);
    }
}

// Where the entry that row `row` shows stands in the history now. Uploads that finished while
// the dialog was open put entries in front of the ones shown, so the rows are matched again.
std::optional<long> HistoryDialog::history_index_of(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= shown_.size()) {
        return std::nullopt;
    }
    if (history_.generation() == shown_generation_) {
        return row;
    }
    const std::vector<Json> now = history_.get_all();
    // New entries only ever arrive at the top: find the shift that lines the shown list up
    // with the current one (its tail may have been cut at the history's limit).
    for (size_t shift = 0; shift + static_cast<size_t>(row) < now.size(); ++shift) {
        bool aligned = true;
        // Compares the whole overlap, not just the wanted entry, so that identical uploads can be
        // told apart by their neighbours. With A, B, C shown and D added, the history is D, A, B,
        // C: shift 0 fails on D against A, shift 1 matches, and row 1 (B) becomes index 2. If a
        // limit of three has cut C off, shift 1 still matches on A and B, while row 2 finds no
        // place.
        for (size_t k = 0; k < shown_.size() && shift + k < now.size(); ++k) {
            if (now[shift + k] != shown_[k]) {
                aligned = false;
                break;
            }
        }
        if (aligned) {
            return static_cast<long>(shift + static_cast<size_t>(row));
        }
    }
    // Changed in some other way: fall back to the first entry with the same fields.
    for (size_t i = 0; i < now.size(); ++i) {
        if (now[i] == shown_[static_cast<size_t>(row)]) {
            return static_cast<long>(i);
        }
    }
    return std::nullopt;
}

void HistoryDialog::on_delete() {
    auto row = selected_row();
    if (!row) {
        return;
    }
    if (auto index = history_index_of(*row)) {
        try {
            history_.remove(*index);
        } catch (const std::exception&) {
            // The entry is gone from memory; the file catches up at the next successful save.
        }
    }
    // Refills even when nothing was removed or the save failed, so the table matches what the
    // history holds in memory.
    populate();
}

void HistoryDialog::on_clear() {
    if (question_) {
        question_->present();
        return;
    }
    question_ =
        std::make_unique<Gtk::MessageDialog>(*this, "Clear all upload history?", false,
                                             Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, true);
    // Enter keeps the history: clearing it cannot be taken back.
    question_->set_default_response(Gtk::RESPONSE_NO);
    question_->signal_response().connect([this](int response) { on_clear_answered(response); });
    // Returns at once; the answer arrives later in on_clear_answered, so the question has to live
    // in a member rather than on the stack.
    question_->show();
}

void HistoryDialog::on_clear_answered(int response) {
    // This runs inside the question's own response signal, so destroying the dialog right here
    // would free it while it is still emitting.
    ui::close_later(question_);
    // Any other response, including closing the question, leaves the history alone.
    if (response == Gtk::RESPONSE_YES) {
        try {
            history_.clear();
        } catch (const std::exception&) {
            // As for a delete: memory is cleared, the file follows at the next save.
        }
        populate();
    }
}

} // namespace morvak
