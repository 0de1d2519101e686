#include "ui/preferences.h"

#include "ui/dialog_owner.h"

#include "backends/registry.h"
#include "backends/spaces_endpoint.h"
#include "platform/error.h"
#include "store/config.h"

#include <cctype>
#include <climits>

namespace morvak {

namespace {

// A stored value written as text, for entries (numbers as their digits).
std::string as_text(const Json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_null()) {
        return {};
    }
    if (v.is_number_integer()) {
        return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                      : std::to_string(v.get<std::int64_t>());
    }
    return v.dump();
}

bool truthy(const Json& v) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_number_float()) {
        return v.get<double>() != 0.0;
    }
    if (v.is_number()) {
        return v.dump() != "0";
    }
    if (v.is_string() || v.is_object() || v.is_array()) {
        return !v.empty();
    }
    return false;
}

// "text or F": the stored text; F when it is empty or absent.
std::string text_or(const std::optional<Json>& v, const std::string& fallback) {
    std::string t = v ? as_text(*v) : std::string();
    return t.empty() ? fallback : t;
}

// "as text": empty for an empty, zero or absent value.
std::string text_unless_falsy(const std::optional<Json>& v) {
    return v && truthy(*v) ? as_text(*v) : std::string();
}

// A row's label with its mnemonic: it moves the focus to `target` and names it on the
// accessibility bus (a combo box would otherwise be called by its current value, an entry not
// at all).
Gtk::Label* field_label(const char* text, Gtk::Widget& target) {
    auto* label = Gtk::make_managed<Gtk::Label>(text, true);
    label->set_xalign(0);
    label->set_mnemonic_widget(target);
    std::string name = label->get_text();
    if (!name.empty() && name.back() == ':') {
        name.pop_back();
    }
    target.get_accessible()->set_name(name);
    return label;
}

Gtk::Label* help_label(const char* markup) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup(markup);
    label->set_xalign(0);
    label->set_line_wrap(true);
    return label;
}

void add_row(Gtk::Grid& grid, int row, const char* label, Gtk::Widget& widget, int width = 1) {
    grid.attach(*field_label(label, widget), 0, row, 1, 1);
    grid.attach(widget, 1, row, width, 1);
}

void entry_row(Gtk::Grid& grid, int row, const char* label, Gtk::Entry& entry,
               const std::string& text, const char* placeholder = nullptr, int width = 1) {
    entry.set_text(text);
    entry.set_hexpand(true);
    // Enter in any field saves, as the Save button would.
    entry.set_activates_default(true);
    if (placeholder) {
        entry.set_placeholder_text(placeholder);
    }
    add_row(grid, row, label, entry, width);
}

// One text row per key of a section: label, entry filled by the "unless false" rule, hint.
struct EntrySpec {
    const char* label;
    Gtk::Entry& entry;
    const char* key;
    const char* placeholder;
};

template <size_t N>
void fill_entry_rows(Gtk::Grid& grid, const Config& config, const char* section,
                     const EntrySpec (&rows)[N]) {
    int row = 0;
    for (const auto& r : rows) {
        entry_row(grid, row++, r.label, r.entry, text_unless_falsy(config.get({section, r.key})),
                  r.placeholder);
    }
}

// Decimal digits only (spaces around them are forgiven); empty is the default port.
std::optional<int> parse_port(const std::string& raw) {
    const auto first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return 22;
    }
    const auto last = raw.find_last_not_of(" \t");
    const std::string digits = raw.substr(first, last - first + 1);
    long long value = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<int>(value);
}

} // namespace

PreferencesDialog::PreferencesDialog(Gtk::Window& parent, Config& config,
                                     std::function<void()> on_saved)
    : Gtk::Dialog("Morvak Preferences", parent, true), config_(config),
      on_saved_(std::move(on_saved)) {
    set_default_size(550, 520);
    add_button("Cancel", Gtk::RESPONSE_CANCEL);
    add_button("Save", Gtk::RESPONSE_OK);
    set_default_response(Gtk::RESPONSE_OK);
    signal_response().connect([this](int response) { on_response_given(response); });

    notebook_.set_margin_start(8);
    notebook_.set_margin_end(8);
    notebook_.set_margin_top(8);
    notebook_.set_margin_bottom(8);
    get_content_area()->pack_start(notebook_, true, true, 0);

    build_general();
    build_local();
    build_sftp();
    build_s3();
    build_digitalocean();
    build_dropbox();

    show_all_children();
}

PreferencesDialog::~PreferencesDialog() = default;

void PreferencesDialog::on_response_given(int response) {
    // A refused save has told the user why and keeps the edits on screen for a fix or a cancel.
    if (response == Gtk::RESPONSE_OK && !save_settings()) {
        return;
    }
    if (response == Gtk::RESPONSE_OK && on_saved_) {
        on_saved_();
    }
    // A child left open (only a program can answer past a modal one) does not outlive the form.
    if (chooser_) {
        ui::close_later(chooser_);
    }
    if (message_) {
        ui::close_later(message_);
    }
    hide();
}

Gtk::Grid& PreferencesDialog::add_page(const char* title) {
    Gtk::Grid& grid = pages_[page_count_++];
    grid.set_column_spacing(12);
    grid.set_row_spacing(8);
    grid.set_margin_start(12);
    grid.set_margin_end(12);
    grid.set_margin_top(12);
    notebook_.append_page(grid, title);
    return grid;
}

void PreferencesDialog::fill_combo(Gtk::ComboBoxText& combo, const std::optional<Json>& stored,
                                   const char* fallback) {
    if (stored && stored->is_string() && !stored->get<std::string>().empty()) {
        if (!combo.set_active_id(stored->get<std::string>())) {
            combo.set_active(-1);
            kept_[&combo] = *stored;
        }
        return;
    }
    // Empty, absent, or of another type than text.
    combo.set_active_id(fallback);
}

Json PreferencesDialog::combo_value(const Gtk::ComboBoxText& combo) const {
    const Glib::ustring id = combo.get_active_id();
    if (!id.empty()) {
        return id.raw();
    }
    auto it = kept_.find(&combo);
    return it != kept_.end() ? it->second : Json("");
}

void PreferencesDialog::build_general() {
    Gtk::Grid& g = add_page("General");
    backend_combo_.append("local", "Local Directory");
    backend_combo_.append("sftp", "SFTP");
    backend_combo_.append("s3", "Amazon S3");
    backend_combo_.append("digitalocean", "DigitalOcean Spaces");
    fill_combo(backend_combo_, config_.get({"backend"}), "local");
    add_row(g, 0, "Upload _Backend:", backend_combo_);

    filename_combo_.append("original", "Original");
    filename_combo_.append("uuid", "Random UUID");
    filename_combo_.append("timestamp", "Timestamp");
    fill_combo(filename_combo_, config_.get({"general", "filename_mode"}), "original");
    add_row(g, 1, "_Filename Mode:", filename_combo_);

    screenshot_fmt_combo_.append("png", "PNG");
    screenshot_fmt_combo_.append("jpg", "JPEG");
    fill_combo(screenshot_fmt_combo_, config_.get({"general", "screenshot_format"}), "png");
    add_row(g, 2, "Screenshot F_ormat:", screenshot_fmt_combo_);

    delay_spin_.set_adjustment(Gtk::Adjustment::create(0, 0, 30, 1, 5, 0));
    delay_spin_.set_digits(0);
    auto delay = config_.get({"general", "screenshot_delay"});
    // The spin button's range clamps what is stored (45 shows as 30, -3 as 0).
    delay_spin_.set_value(delay && delay->is_number() ? delay->get<double>() : 0.0);
    add_row(g, 3, "Screenshot _Delay (sec):", delay_spin_);

    const struct {
        Gtk::CheckButton& check;
        const char* key;
        bool only_when_true;
    } checks[] = {
        {copy_check_, "copy_to_clipboard", false},
        {open_check_, "open_in_browser", true},
        {notify_check_, "notification", false},
        {minimized_check_, "start_minimized", true},
        {drop_target_check_, "show_drop_target", false},
    };
    int row = 4;
    for (const auto& c : checks) {
        auto v = config_.get({"general", c.key});
        const bool ticked =
            c.only_when_true ? v && truthy(*v) : !(v && v->is_boolean() && !v->get<bool>());
        c.check.set_active(ticked);
        g.attach(c.check, 0, row++, 2, 1);
    }
}

void PreferencesDialog::build_local() {
    Gtk::Grid& g = add_page("Local");
    entry_row(g, 0, "Upload _Directory:", local_dir_entry_,
              text_or(config_.get({"local", "upload_dir"}), ""));
    local_browse_button_.signal_clicked().connect([this] { on_browse_local_dir(); });
    g.attach(local_browse_button_, 2, 0, 1, 1);
    entry_row(g, 1, "Base _URL:", local_url_entry_, text_or(config_.get({"local", "base_url"}), ""),
              "https://example.com/drops", 2);
    g.attach(*help_label("<small>Files are copied to the upload directory.\n"
                         "Set Base URL to the web-accessible URL for that directory.\n"
                         "Example: nginx serving /var/www/drops at "
                         "https://example.com/drops</small>"),
             0, 2, 3, 1);
}

void PreferencesDialog::build_sftp() {
    Gtk::Grid& g = add_page("SFTP");
    const EntrySpec rows[] = {
        {"_Host:", sftp_host_entry_, "host", "example.com"},
        {"_Port:", sftp_port_entry_, "port", "22"},
        {"_Username:", sftp_user_entry_, "username", nullptr},
        {"Pass_word:", sftp_pass_entry_, "password", nullptr},
        {"_Key File:", sftp_key_entry_, "key_file", "~/.ssh/id_rsa"},
        {"_Remote Path:", sftp_path_entry_, "remote_path", "/var/www/html/drops"},
        {"_Base URL:", sftp_url_entry_, "base_url", "https://example.com/drops"},
    };
    fill_entry_rows(g, config_, "sftp", rows);
    sftp_pass_entry_.set_visibility(false);
    sftp_test_button_.signal_clicked().connect([this] { on_test_sftp(); });
    g.attach(sftp_test_button_, 1, 7, 1, 1);
}

void PreferencesDialog::build_s3() {
    Gtk::Grid& g = add_page("S3");
    const EntrySpec rows[] = {
        {"_Bucket:", s3_bucket_entry_, "bucket", "my-bucket"},
        {"Re_gion:", s3_region_entry_, "region", "us-east-1"},
        {"_Access Key:", s3_access_entry_, "access_key", nullptr},
        {"Secret _Key:", s3_secret_entry_, "secret_key", nullptr},
        {"_Endpoint URL:", s3_endpoint_entry_, "endpoint_url",
         "https://s3.example.com (for MinIO, etc.)"},
        {"Path _Prefix:", s3_prefix_entry_, "prefix", "drops/"},
        {"Base _URL:", s3_url_entry_, "base_url", "https://cdn.example.com/drops"},
    };
    fill_entry_rows(g, config_, "s3", rows);
    s3_secret_entry_.set_visibility(false);
    s3_test_button_.signal_clicked().connect([this] { on_test_s3(); });
    g.attach(s3_test_button_, 1, 7, 1, 1);
}

void PreferencesDialog::build_digitalocean() {
    Gtk::Grid& g = add_page("DigitalOcean");
    auto get = [this](const char* key) {
        return config_.get({"digitalocean", key});
    };
    entry_row(g, 0, "Space _Name:", do_space_entry_, text_or(get("space_name"), ""));
    for (const char* region : {"nyc3", "sfo3", "ams3", "sgp1", "fra1", "lon1", "blr1"}) {
        do_region_combo_.append(region, region);
    }
    fill_combo(do_region_combo_, get("region"), "nyc3");
    add_row(g, 1, "Re_gion:", do_region_combo_);
    entry_row(g, 2, "_Access Key:", do_access_entry_, text_or(get("access_key"), ""));
    entry_row(g, 3, "Secret _Key:", do_secret_entry_, text_or(get("secret_key"), ""));
    do_secret_entry_.set_visibility(false);
    entry_row(g, 4, "Path _Prefix:", do_prefix_entry_, text_or(get("prefix"), "morvak/"));
    entry_row(g, 5, "Custom Base _URL:", do_base_url_entry_, text_or(get("custom_base_url"), ""),
              "Leave blank for default");
    auto cdn = get("cdn_enabled");
    do_cdn_check_.set_active(!(cdn && cdn->is_boolean() && !cdn->get<bool>()));
    g.attach(do_cdn_check_, 0, 6, 2, 1);
    do_acl_combo_.append("public-read", "public-read");
    do_acl_combo_.append("private", "private");
    fill_combo(do_acl_combo_, get("acl"), "public-read");
    add_row(g, 7, "AC_L:", do_acl_combo_);
    do_test_button_.signal_clicked().connect([this] { on_test_digitalocean(); });
    g.attach(do_test_button_, 1, 8, 1, 1);
}

void PreferencesDialog::build_dropbox() {
    Gtk::Grid& g = add_page("Dropbox");
    auto enabled = config_.get({"dropbox", "enabled"});
    dropbox_enabled_check_.set_active(enabled && truthy(*enabled));
    g.attach(dropbox_enabled_check_, 0, 0, 3, 1);
    entry_row(g, 1, "Dropbox _Folder Path:", dropbox_folder_entry_,
              text_or(config_.get({"dropbox", "folder_path"}), "~/Dropbox"));
    dropbox_browse_button_.signal_clicked().connect([this] { on_browse_dropbox_folder(); });
    g.attach(dropbox_browse_button_, 2, 1, 1, 1);
    entry_row(g, 2, "Subfolder _Name:", dropbox_subfolder_entry_,
              text_or(config_.get({"dropbox", "subfolder"}), "Morvak"), nullptr, 2);
    g.attach(*help_label("<small>Files will be copied to {dropbox_folder}/{subfolder}/ and synced "
                         "by the Dropbox desktop client.</small>"),
             0, 3, 3, 1);
}

Json PreferencesDialog::read_sftp_fields() const {
    auto port = parse_port(sftp_port_entry_.get_text().raw());
    if (!port) {
        throw Error(PORT_ERROR);
    }
    return Json{
        {"host", sftp_host_entry_.get_text().raw()},
        {"port", *port},
        {"username", sftp_user_entry_.get_text().raw()},
        {"password", sftp_pass_entry_.get_text().raw()},
        {"key_file", sftp_key_entry_.get_text().raw()},
        {"remote_path", sftp_path_entry_.get_text().raw()},
        {"base_url", sftp_url_entry_.get_text().raw()},
    };
}

Json PreferencesDialog::read_s3_fields() const {
    return Json{
        {"bucket", s3_bucket_entry_.get_text().raw()},
        {"region", s3_region_entry_.get_text().raw()},
        {"access_key", s3_access_entry_.get_text().raw()},
        {"secret_key", s3_secret_entry_.get_text().raw()},
        {"endpoint_url", s3_endpoint_entry_.get_text().raw()},
        {"prefix", s3_prefix_entry_.get_text().raw()},
        {"base_url", s3_url_entry_.get_text().raw()},
    };
}

Json PreferencesDialog::read_digitalocean_fields() const {
    return Json{
        {"space_name", do_space_entry_.get_text().raw()},
        {"region", combo_value(do_region_combo_)},
        {"access_key", do_access_entry_.get_text().raw()},
        {"secret_key", do_secret_entry_.get_text().raw()},
        {"prefix", do_prefix_entry_.get_text().raw()},
        {"custom_base_url", do_base_url_entry_.get_text().raw()},
        {"cdn_enabled", do_cdn_check_.get_active()},
        {"acl", combo_value(do_acl_combo_)},
    };
}

Json PreferencesDialog::spaces_as_s3_section() const {
    const Json d = read_digitalocean_fields();
    const std::string region = d["region"].is_string() ? d["region"].get<std::string>() : "";
    return Json{
        {"bucket", d["space_name"]},
        {"region", region},
        {"access_key", d["access_key"]},
        {"secret_key", d["secret_key"]},
        {"endpoint_url", spaces_endpoint_for_region(region)},
        {"prefix", d["prefix"]},
        {"base_url", d["custom_base_url"]},
    };
}

bool PreferencesDialog::save_settings() {
    Json sftp;
    try {
        sftp = read_sftp_fields();
    } catch (const Error& e) {
        show_message(false, e.what());
        return false;
    }
    delay_spin_.update();
    Config& c = config_;
    c.set({"backend"}, combo_value(backend_combo_));
    c.set({"general", "filename_mode"}, combo_value(filename_combo_));
    c.set({"general", "screenshot_format"}, combo_value(screenshot_fmt_combo_));
    c.set({"general", "screenshot_delay"}, delay_spin_.get_value_as_int());
    c.set({"general", "copy_to_clipboard"}, copy_check_.get_active());
    c.set({"general", "open_in_browser"}, open_check_.get_active());
    c.set({"general", "notification"}, notify_check_.get_active());
    c.set({"general", "start_minimized"}, minimized_check_.get_active());
    c.set({"general", "show_drop_target"}, drop_target_check_.get_active());
    c.set({"local", "upload_dir"}, local_dir_entry_.get_text().raw());
    c.set({"local", "base_url"}, local_url_entry_.get_text().raw());
    for (const auto& [section, fields] : {std::pair<const char*, Json>{"sftp", sftp},
                                          {"s3", read_s3_fields()},
                                          {"digitalocean", read_digitalocean_fields()}}) {
        for (const auto& [key, value] : fields.items()) {
            c.set({section, key}, value);
        }
    }
    c.set({"dropbox", "enabled"}, dropbox_enabled_check_.get_active());
    c.set({"dropbox", "folder_path"}, dropbox_folder_entry_.get_text().raw());
    c.set({"dropbox", "subfolder"}, dropbox_subfolder_entry_.get_text().raw());
    try {
        c.save();
    } catch (const std::exception& e) {
        show_message(false, std::string("Preferences could not be saved: ") + e.what());
        return false;
    }
    return true;
}

void PreferencesDialog::choose_folder(const char* title, Gtk::Entry& entry) {
    if (chooser_) {
        ui::close_later(chooser_);
    }
    chooser_ = std::make_unique<Gtk::FileChooserDialog>(*this, title,
                                                        Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    chooser_->set_modal(true);
    chooser_->add_button("Cancel", Gtk::RESPONSE_CANCEL);
    chooser_->add_button("Select", Gtk::RESPONSE_OK);
    chooser_->set_default_response(Gtk::RESPONSE_OK);
    chooser_->signal_response().connect([this, &entry](int response) {
        if (response == Gtk::RESPONSE_OK) {
            const std::string folder = chooser_->get_filename();
            if (!folder.empty()) {
                entry.set_text(folder);
            }
        }
        ui::close_later(chooser_);
    });
    chooser_->show();
}

void PreferencesDialog::on_browse_local_dir() {
    choose_folder("Choose Upload Directory", local_dir_entry_);
}

void PreferencesDialog::on_browse_dropbox_folder() {
    choose_folder("Choose Dropbox Folder", dropbox_folder_entry_);
}

void PreferencesDialog::run_test(const std::string& id, const Json& section) {
    ResultPair result;
    try {
        result = make_backend(id, section)->test_connection();
    } catch (const std::exception& e) {
        result = {false, e.what()};
    }
    show_message(result.first, result.second);
    last_test_result_ = result;
}

void PreferencesDialog::on_test_sftp() {
    Json section;
    try {
        section = read_sftp_fields();
    } catch (const Error& e) {
        last_test_result_.reset();
        show_message(false, e.what());
        return;
    }
    run_test("sftp", section);
}

void PreferencesDialog::on_test_s3() {
    run_test("s3", read_s3_fields());
}

void PreferencesDialog::on_test_digitalocean() {
    run_test("s3", spaces_as_s3_section());
}

void PreferencesDialog::show_message(bool success, const std::string& text) {
    if (message_) {
        ui::close_later(message_);
    }
    message_ = std::make_unique<Gtk::MessageDialog>(
        *this, text, false, success ? Gtk::MESSAGE_INFO : Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK,
        true);
    message_->set_default_response(Gtk::RESPONSE_OK);
    message_->signal_response().connect([this](int) { ui::close_later(message_); });
    message_->show();
}

} // namespace morvak
