#pragma once

// The Preferences and History dialogs' private widgets and state, for the tests that drive them.

#include "ui/history.h"
#include "ui/preferences.h"

#include <gtk/gtk.h>
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

namespace morvak::test {

struct PreferencesDialogAccess {
#define MORVAK_PREFERENCES_MEMBER(name)                                                            \
    static auto& name(PreferencesDialog& d) {                                                      \
        return d.name##_;                                                                          \
    }
    MORVAK_PREFERENCES_MEMBER(notebook)
    MORVAK_PREFERENCES_MEMBER(backend_combo)
    MORVAK_PREFERENCES_MEMBER(filename_combo)
    MORVAK_PREFERENCES_MEMBER(screenshot_fmt_combo)
    MORVAK_PREFERENCES_MEMBER(delay_spin)
    MORVAK_PREFERENCES_MEMBER(copy_check)
    MORVAK_PREFERENCES_MEMBER(open_check)
    MORVAK_PREFERENCES_MEMBER(notify_check)
    MORVAK_PREFERENCES_MEMBER(minimized_check)
    MORVAK_PREFERENCES_MEMBER(drop_target_check)
    MORVAK_PREFERENCES_MEMBER(local_dir_entry)
    MORVAK_PREFERENCES_MEMBER(local_browse_button)
    MORVAK_PREFERENCES_MEMBER(local_url_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_host_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_port_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_user_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_pass_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_key_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_path_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_url_entry)
    MORVAK_PREFERENCES_MEMBER(sftp_test_button)
    MORVAK_PREFERENCES_MEMBER(s3_bucket_entry)
    MORVAK_PREFERENCES_MEMBER(s3_region_entry)
    MORVAK_PREFERENCES_MEMBER(s3_access_entry)
    MORVAK_PREFERENCES_MEMBER(s3_secret_entry)
    MORVAK_PREFERENCES_MEMBER(s3_endpoint_entry)
    MORVAK_PREFERENCES_MEMBER(s3_prefix_entry)
    MORVAK_PREFERENCES_MEMBER(s3_url_entry)
    MORVAK_PREFERENCES_MEMBER(s3_test_button)
    MORVAK_PREFERENCES_MEMBER(do_space_entry)
    MORVAK_PREFERENCES_MEMBER(do_region_combo)
    MORVAK_PREFERENCES_MEMBER(do_access_entry)
    MORVAK_PREFERENCES_MEMBER(do_secret_entry)
    MORVAK_PREFERENCES_MEMBER(do_prefix_entry)
    MORVAK_PREFERENCES_MEMBER(do_base_url_entry)
    MORVAK_PREFERENCES_MEMBER(do_cdn_check)
    MORVAK_PREFERENCES_MEMBER(do_acl_combo)
    MORVAK_PREFERENCES_MEMBER(do_test_button)
    MORVAK_PREFERENCES_MEMBER(dropbox_enabled_check)
    MORVAK_PREFERENCES_MEMBER(dropbox_folder_entry)
    MORVAK_PREFERENCES_MEMBER(dropbox_browse_button)
    MORVAK_PREFERENCES_MEMBER(dropbox_subfolder_entry)
#undef MORVAK_PREFERENCES_MEMBER

    static const std::optional<ResultPair>& last_test_result(const PreferencesDialog& d) {
        return d.last_test_result_;
    }
    static Json read_sftp_fields(const PreferencesDialog& d) {
        return d.read_sftp_fields();
    }
    static Json read_s3_fields(const PreferencesDialog& d) {
        return d.read_s3_fields();
    }
    static Json read_digitalocean_fields(const PreferencesDialog& d) {
        return d.read_digitalocean_fields();
    }
    static Json spaces_as_s3_section(const PreferencesDialog& d) {
        return d.spaces_as_s3_section();
    }
    // The child dialogs while they are shown; null once answered.
    static Gtk::FileChooserDialog* chooser(PreferencesDialog& d) {
        return d.chooser_.get();
    }
    static Gtk::MessageDialog* message(PreferencesDialog& d) {
        return d.message_.get();
    }
};

struct HistoryDialogAccess {
    static const auto& columns(HistoryDialog& d) { return d.columns_; }
    static Glib::RefPtr<Gtk::ListStore> store(HistoryDialog& d) { return d.store_; }
    static Gtk::TreeView& tree(HistoryDialog& d) { return d.tree_; }
    static Gtk::Button& copy_button(HistoryDialog& d) { return d.copy_button_; }
    static Gtk::Button& delete_button(HistoryDialog& d) { return d.delete_button_; }
    static Gtk::Button& clear_button(HistoryDialog& d) { return d.clear_button_; }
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
        found = found || match(GTK_WINDOW(l->data));
    }
    g_list_free(all);
    return found;
}

inline bool toplevel_exists(const std::string& title) {
    return toplevel_exists([&](GtkWindow* w) {
        const char* t = gtk_window_get_title(w);
        return t && title == t;
    });
}

inline bool toplevel_exists(GtkWindow* window) {
    return toplevel_exists([&](GtkWindow* w) { return w == window; });
}

} // namespace morvak::test
