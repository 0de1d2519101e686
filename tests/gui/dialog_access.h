/*
 * Gives tests a way into the Preferences and History dialogs without making their internals
 * public. Static accessors take a dialog and return references to its live widgets, so a test
 * changes exactly what a user would, or read its current state. Settings widgets are looked up by
 * section and key through one checked cast, while buttons and test state come from the dialog's
 * page records. Child dialogs are returned as pointers that are null while none is shown. The free
 * functions at the end search GTK's list of toplevel windows, to show whether a window has really
 * been destroyed.
 */
#pragma once

// The Preferences and History dialogs' private widgets and state, for the tests that drive them.

#include "ui/history.h"
#include "ui/preferences.h"

#include <gtk/gtk.h>
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvak::test {

// Reaching private members works only while the dialog names this struct as a friend, so renaming
// it or moving it to another namespace has to be matched there.
struct PreferencesDialogAccess {
    static Gtk::Notebook& notebook(PreferencesDialog& d) { return d.notebook_; }
    // The field of a key; "" names the top level.
    template <typename Widget>
    static Widget& field(PreferencesDialog& d, std::string_view section, std::string_view key) {
        // Casting to a reference throws std::bad_cast if the widget has another type. A wrong type
        // in the table below therefore fails the test at once instead of yielding a null pointer.
        return dynamic_cast<Widget&>(d.field_widget(section, key));
    }
// Each use defines one static accessor. The entry for "delay_spin", for example, becomes a
// function returning field<Gtk::SpinButton>(d, "general", "screenshot_delay"). The strings have to
// match the settings keys the dialog knows.
#define MORVAK_PREFERENCES_FIELD(name, type, section, key)                                         \
    static type& name(PreferencesDialog& d) {                                                      \
        return field<type>(d, section, key);                                                       \
    }
    MORVAK_PREFERENCES_FIELD(backend_combo, Gtk::ComboBoxText, "", "backend")
    MORVAK_PREFERENCES_FIELD(filename_combo, Gtk::ComboBoxText, "general", "filename_mode")
    MORVAK_PREFERENCES_FIELD(screenshot_fmt_combo, Gtk::ComboBoxText, "general",
                             "screenshot_format")
    MORVAK_PREFERENCES_FIELD(delay_spin, Gtk::SpinButton, "general", "screenshot_delay")
    MORVAK_PREFERENCES_FIELD(retry_spin, Gtk::SpinButton, "general", "retry_minutes")
    MORVAK_PREFERENCES_FIELD(copy_check, Gtk::CheckButton, "general", "copy_to_clipboard")
    MORVAK_PREFERENCES_FIELD(open_check, Gtk::CheckButton, "general", "open_in_browser")
    MORVAK_PREFERENCES_FIELD(notify_check, Gtk::CheckButton, "general", "notification")
    MORVAK_PREFERENCES_FIELD(minimized_check, Gtk::CheckButton, "general", "start_minimized")
    MORVAK_PREFERENCES_FIELD(drop_target_check, Gtk::CheckButton, "general", "show_drop_target")
    MORVAK_PREFERENCES_FIELD(edit_check, Gtk::CheckButton, "general", "edit_after_capture")
    MORVAK_PREFERENCES_FIELD(local_dir_entry, Gtk::Entry, "local", "upload_dir")
    MORVAK_PREFERENCES_FIELD(local_url_entry, Gtk::Entry, "local", "base_url")
    MORVAK_PREFERENCES_FIELD(sftp_host_entry, Gtk::Entry, "sftp", "host")
    MORVAK_PREFERENCES_FIELD(sftp_port_entry, Gtk::Entry, "sftp", "port")
    MORVAK_PREFERENCES_FIELD(sftp_user_entry, Gtk::Entry, "sftp", "username")
    MORVAK_PREFERENCES_FIELD(sftp_pass_entry, Gtk::Entry, "sftp", "password")
    MORVAK_PREFERENCES_FIELD(sftp_key_entry, Gtk::Entry, "sftp", "key_file")
    MORVAK_PREFERENCES_FIELD(sftp_path_entry, Gtk::Entry, "sftp", "remote_path")
    MORVAK_PREFERENCES_FIELD(sftp_url_entry, Gtk::Entry, "sftp", "base_url")
    MORVAK_PREFERENCES_FIELD(s3_bucket_entry, Gtk::Entry, "s3", "bucket")
    MORVAK_PREFERENCES_FIELD(s3_region_entry, Gtk::Entry, "s3", "region")
    MORVAK_PREFERENCES_FIELD(s3_access_entry, Gtk::Entry, "s3", "access_key")
    MORVAK_PREFERENCES_FIELD(s3_secret_entry, Gtk::Entry, "s3", "secret_key")
    MORVAK_PREFERENCES_FIELD(s3_endpoint_entry, Gtk::Entry, "s3", "endpoint_url")
    MORVAK_PREFERENCES_FIELD(s3_prefix_entry, Gtk::Entry, "s3", "prefix")
    MORVAK_PREFERENCES_FIELD(s3_url_entry, Gtk::Entry, "s3", "base_url")
    MORVAK_PREFERENCES_FIELD(s3_check_public, Gtk::CheckButton, "s3", "check_public_link")
    MORVAK_PREFERENCES_FIELD(do_space_entry, Gtk::Entry, "digitalocean", "space_name")
    MORVAK_PREFERENCES_FIELD(do_region_combo, Gtk::ComboBoxText, "digitalocean", "region")
    MORVAK_PREFERENCES_FIELD(do_access_entry, Gtk::Entry, "digitalocean", "access_key")
    MORVAK_PREFERENCES_FIELD(do_secret_entry, Gtk::Entry, "digitalocean", "secret_key")
    MORVAK_PREFERENCES_FIELD(do_prefix_entry, Gtk::Entry, "digitalocean", "prefix")
    MORVAK_PREFERENCES_FIELD(do_base_url_entry, Gtk::Entry, "digitalocean", "custom_base_url")
    MORVAK_PREFERENCES_FIELD(do_cdn_check, Gtk::CheckButton, "digitalocean", "cdn_enabled")
    MORVAK_PREFERENCES_FIELD(do_acl_combo, Gtk::ComboBoxText, "digitalocean", "acl")
    MORVAK_PREFERENCES_FIELD(dropbox_enabled_check, Gtk::CheckButton, "dropbox", "enabled")
    MORVAK_PREFERENCES_FIELD(dropbox_folder_entry, Gtk::Entry, "dropbox", "folder_path")
    MORVAK_PREFERENCES_FIELD(dropbox_subfolder_entry, Gtk::Entry, "dropbox", "subfolder")
#undef MORVAK_PREFERENCES_FIELD

    static Gtk::Button& local_browse_button(PreferencesDialog& d) {
        // The pointer is dereferenced unchecked, so these accessors are valid only for pages that
        // have such a button; the same goes for the test buttons and the spinner.
        return *d.page("local").browse_button;
    }
    static Gtk::Button& dropbox_browse_button(PreferencesDialog& d) {
        return *d.page("dropbox").browse_button;
    }
    static Gtk::Button& sftp_test_button(PreferencesDialog& d) {
        return *d.page("sftp").test_button;
    }
    static Gtk::Button& s3_test_button(PreferencesDialog& d) {
        return *d.page("s3").test_button;
    }
    static Gtk::Button& do_test_button(PreferencesDialog& d) {
        return *d.page("digitalocean").test_button;
    }

    static Gtk::Spinner& sftp_test_spinner(PreferencesDialog& d) {
        return *d.page("sftp").test_spinner;
    }
    // Returns a reference into the dialog, so a test can look again after pumping the main loop
    // without another call. It must not be used once the dialog is gone.
    static const std::optional<ResultPair>& last_test_result(const PreferencesDialog& d) {
        return d.last_test_result_;
    }
    static Json read_sftp_fields(const PreferencesDialog& d) {
        // Reads the values now in the page's widgets, including edits that have not been saved.
        return d.read_fields(d.page("sftp"));
    }
    static Json read_s3_fields(const PreferencesDialog& d) {
        return d.read_fields(d.page("s3"));
    }
    static Json read_digitalocean_fields(const PreferencesDialog& d) {
        return d.read_fields(d.page("digitalocean"));
    }
    // The Spaces page as its connection test sees it.
    static Json spaces_as_s3_section(const PreferencesDialog& d) {
        // The page's current fields go through connection_test_target, the conversion to the
        // section that gets tested. Only the second part of the returned pair, the section's
        // values, is kept.
        return connection_test_target("digitalocean", read_digitalocean_fields(d)).second;
    }
    // The child dialogs while they are shown; null once answered.
    static Gtk::FileChooserDialog* chooser(PreferencesDialog& d) {
        // The dialog keeps ownership. Fetch the pointer again after each answer, since an earlier
        // one may then refer to a destroyed window.
        return d.chooser_.get();
    }
    static Gtk::MessageDialog* message(PreferencesDialog& d) {
        return d.message_.get();
    }
};

struct HistoryDialogAccess {
    // The deduced return type lets tests use the column record without naming its type.
    static const auto& columns(HistoryDialog& d) { return d.columns_; }
    // The RefPtr is returned by value but shares the dialog's own model, so rows changed through
    // it change in the dialog.
    static Glib::RefPtr<Gtk::ListStore> store(HistoryDialog& d) { return d.store_; }
    static Gtk::TreeView& tree(HistoryDialog& d) { return d.tree_; }
    static Gtk::Button& copy_button(HistoryDialog& d) { return d.copy_button_; }
    static Gtk::Button& delete_button(HistoryDialog& d) { return d.delete_button_; }
    static Gtk::Button& clear_button(HistoryDialog& d) { return d.clear_button_; }
    static Gtk::MenuButton& expiring_button(HistoryDialog& d) { return d.expiring_button_; }
    static Gtk::Label& result_label(HistoryDialog& d) { return d.result_label_; }
    // The row's context menu, as the menu key opens it; null before the first opening.
    static Gtk::Menu* open_context_menu(HistoryDialog& d) {
        // A null event stands for opening without a mouse click, so no pointer position is
        // available to choose a row.
        d.show_context_menu(nullptr);
        return d.context_menu_.get();
    }
    // Empty when no row is selected, which keeps that apart from row 0.
    static std::optional<int> selected_row(HistoryDialog& d) { return d.selected_row(); }
    // The "Clear all" question while it is shown; null once answered.
    static Gtk::MessageDialog* question(HistoryDialog& d) { return d.question_.get(); }
};

// Whether a toplevel window of this title, or this window, still exists (shown or not): a
// destroyed one is gone from the list.
inline bool toplevel_exists(const std::function<bool(GtkWindow*)>& match) {
    bool found = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        // Once a window has matched, the short circuit stops further calls of `match`, though the
        // loop still walks to the end.
        found = found || match(GTK_WINDOW(l->data));
    }
    // Frees the list's nodes only; the windows in it still belong to GTK.
    g_list_free(all);
    return found;
}

inline bool toplevel_exists(const std::string& title) {
    return toplevel_exists([&](GtkWindow* w) {
        const char* t = gtk_window_get_title(w);
        // A window without a title returns null, which must not be compared with a std::string.
        return t && title == t;
    });
}

inline bool toplevel_exists(GtkWindow* window) {
    // Only addresses are compared and `window` is never dereferenced, so the pointer may be one
    // whose window has already been destroyed.
    return toplevel_exists([&](GtkWindow* w) { return w == window; });
}

} // namespace morvak::test
