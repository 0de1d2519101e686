#pragma once

#include "backends/base.h"

#include <gtkmm.h>

#include <map>
#include <optional>
#include <string>

namespace morvak {

class Config;

// Edits every setting the program reads. Building it fills the widgets from the store; run()
// (inherited) is what the program uses; tests call the handlers and save_settings directly.
class PreferencesDialog : public Gtk::Dialog {
public:
    // Shown when the Port field holds something other than a whole number.
    static constexpr const char* PORT_ERROR = "The port must be a whole number, such as 22.";

    PreferencesDialog(Gtk::Window& parent, Config& config);

    // Writes every shown field into the store and saves it once. False when nothing was saved
    // (a bad port, or the file could not be written); the user has been told why.
    bool save_settings();

    // One backend section each, built from the widgets. _read_sftp_fields throws morvak::Error
    // with PORT_ERROR when the port is not a whole number.
    Json _read_sftp_fields() const;
    Json _read_s3_fields() const;
    Json _read_digitalocean_fields() const;
    // The Spaces tab expressed as an S3 section on the regional endpoint.
    Json _spaces_as_s3_section() const;

    void _on_browse_local_dir();
    void _on_browse_dropbox_folder();
    void _on_test_sftp();
    void _on_test_s3();
    void _on_test_digitalocean();

    // The result of the last connection test, as shown to the user.
    std::optional<ResultPair> last_test_result;

    Gtk::Notebook notebook;

    // General
    Gtk::ComboBoxText backend_combo;
    Gtk::ComboBoxText filename_combo;
    Gtk::ComboBoxText screenshot_fmt_combo;
    Gtk::SpinButton delay_spin;
    Gtk::CheckButton copy_check{"Copy link to clipboard after upload"};
    Gtk::CheckButton open_check{"Open link in browser after upload"};
    Gtk::CheckButton notify_check{"Show desktop notification on upload"};
    Gtk::CheckButton minimized_check{"Start minimized to tray"};
    Gtk::CheckButton drop_target_check{"Show drop target on desktop"};

    // Local
    Gtk::Entry local_dir_entry;
    Gtk::Button local_browse_btn{"Browse..."};
    Gtk::Entry local_url_entry;

    // SFTP
    Gtk::Entry sftp_host_entry, sftp_port_entry, sftp_user_entry, sftp_pass_entry, sftp_key_entry,
        sftp_path_entry, sftp_url_entry;
    Gtk::Button sftp_test_btn{"Test Connection"};

    // S3
    Gtk::Entry s3_bucket_entry, s3_region_entry, s3_access_entry, s3_secret_entry,
        s3_endpoint_entry, s3_prefix_entry, s3_url_entry;
    Gtk::Button s3_test_btn{"Test Connection"};

    // DigitalOcean
    Gtk::Entry do_space_entry;
    Gtk::ComboBoxText do_region_combo;
    Gtk::Entry do_access_entry, do_secret_entry, do_prefix_entry, do_base_url_entry;
    Gtk::CheckButton do_cdn_check{"CDN Enabled"};
    Gtk::ComboBoxText do_acl_combo;
    Gtk::Button do_test_btn{"Test Connection"};

    // Dropbox
    Gtk::CheckButton dropbox_enabled_check{"Enable Dropbox Sync"};
    Gtk::Entry dropbox_folder_entry;
    Gtk::Button dropbox_browse_btn{"Browse..."};
    Gtk::Entry dropbox_subfolder_entry;

private:
    Gtk::Grid& _add_page(const char* title);
    void _build_general();
    void _build_local();
    void _build_sftp();
    void _build_s3();
    void _build_digitalocean();
    void _build_dropbox();

    void _fill_combo(Gtk::ComboBoxText& combo, const std::optional<Json>& stored,
                     const char* fallback);
    Json _combo_value(const Gtk::ComboBoxText& combo) const;
    void _choose_folder(const char* title, Gtk::Entry& entry);
    void _run_test(const std::string& id, const Json& section);
    void _show_message(bool success, const std::string& text);

    Config& config_;
    // A stored value that matches no row of its combo, written back as it was.
    std::map<const Gtk::ComboBoxText*, Json> kept_;
    Gtk::Grid pages_[6];
    int page_count_ = 0;
};

} // namespace morvak
