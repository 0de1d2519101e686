#pragma once

#include "backends/base.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

class Config;

namespace test {
struct PreferencesDialogAccess;
}

// Edits every setting the program reads. Building it fills the widgets from the store. The owner
// shows it and destroys it once it has hidden itself: Save stores the fields (a refused save keeps
// it open with the edits), any other answer just hides it.
class PreferencesDialog : public Gtk::Dialog {
public:
    // Shown when the Port field holds something other than a whole number.
    static constexpr const char* PORT_ERROR = "The port must be a whole number, such as 22.";

    // `on_saved` runs after each successful save from the Save button, before the dialog hides.
    PreferencesDialog(Gtk::Window& parent, Config& config, std::function<void()> on_saved = {});
    ~PreferencesDialog() override;

    // Writes every shown field into the store and saves it once. False when nothing was saved
    // (a bad port, or the file could not be written); the user has been told why.
    bool save_settings();

private:
    friend struct test::PreferencesDialogAccess;

    Gtk::Grid& add_page(const char* title);
    void build_general();
    void build_local();
    void build_sftp();
    void build_s3();
    void build_digitalocean();
    void build_dropbox();

    void fill_combo(Gtk::ComboBoxText& combo, const std::optional<Json>& stored,
                    const char* fallback);
    Json combo_value(const Gtk::ComboBoxText& combo) const;

    // One backend section each, built from the widgets. read_sftp_fields throws morvak::Error
    // with PORT_ERROR when the port is not a whole number.
    Json read_sftp_fields() const;
    Json read_s3_fields() const;
    Json read_digitalocean_fields() const;
    // The Spaces tab expressed as an S3 section on the regional endpoint.
    Json spaces_as_s3_section() const;

    void on_response_given(int response);
    void on_browse_local_dir();
    void on_browse_dropbox_folder();
    void on_test_sftp();
    void on_test_s3();
    void on_test_digitalocean();

    void choose_folder(const char* title, Gtk::Entry& entry);
    void run_test(const std::string& id, const Json& section);
    void show_message(bool success, const std::string& text);
    // Hides an answered child dialog and destroys it from an idle callback, not inside its own
    // response signal.

    Config& config_;
    std::function<void()> on_saved_;
    // A stored value that matches no row of its combo, written back as it was.
    std::map<const Gtk::ComboBoxText*, Json> kept_;
    // The result of the last connection test, as shown to the user.
    std::optional<ResultPair> last_test_result_;

    Gtk::Notebook notebook_;
    Gtk::Grid pages_[6];
    int page_count_ = 0;

    // General
    Gtk::ComboBoxText backend_combo_;
    Gtk::ComboBoxText filename_combo_;
    Gtk::ComboBoxText screenshot_fmt_combo_;
    Gtk::SpinButton delay_spin_;
    Gtk::CheckButton copy_check_{"Copy link to clipboard after upload"};
    Gtk::CheckButton open_check_{"Open link in browser after upload"};
    Gtk::CheckButton notify_check_{"Show desktop notification on upload"};
    Gtk::CheckButton minimized_check_{"Start minimized to tray"};
    Gtk::CheckButton drop_target_check_{"Show drop target on desktop"};

    // Local
    Gtk::Entry local_dir_entry_;
    Gtk::Button local_browse_button_{"Browse..."};
    Gtk::Entry local_url_entry_;

    // SFTP
    Gtk::Entry sftp_host_entry_, sftp_port_entry_, sftp_user_entry_, sftp_pass_entry_,
        sftp_key_entry_, sftp_path_entry_, sftp_url_entry_;
    Gtk::Button sftp_test_button_{"Test Connection"};

    // S3
    Gtk::Entry s3_bucket_entry_, s3_region_entry_, s3_access_entry_, s3_secret_entry_,
        s3_endpoint_entry_, s3_prefix_entry_, s3_url_entry_;
    Gtk::Button s3_test_button_{"Test Connection"};

    // DigitalOcean
    Gtk::Entry do_space_entry_;
    Gtk::ComboBoxText do_region_combo_;
    Gtk::Entry do_access_entry_, do_secret_entry_, do_prefix_entry_, do_base_url_entry_;
    Gtk::CheckButton do_cdn_check_{"CDN Enabled"};
    Gtk::ComboBoxText do_acl_combo_;
    Gtk::Button do_test_button_{"Test Connection"};

    // Dropbox
    Gtk::CheckButton dropbox_enabled_check_{"Enable Dropbox Sync"};
    Gtk::Entry dropbox_folder_entry_;
    Gtk::Button dropbox_browse_button_{"Browse..."};
    Gtk::Entry dropbox_subfolder_entry_;

    // Child dialogs while they are shown, and the answered ones waiting to be destroyed.
    std::unique_ptr<Gtk::FileChooserDialog> chooser_;
    std::unique_ptr<Gtk::MessageDialog> message_;
};

} // namespace morvak
