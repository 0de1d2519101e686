#include "ui/preferences.h"

#include "session/server_session.h"

#include "ui/dialog_owner.h"

#include "backends/registry.h"
#include "platform/error.h"
#include "store/config.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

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
Gtk::Label* field_label(std::string_view text, Gtk::Widget& target) {
    auto* label = Gtk::make_managed<Gtk::Label>(std::string(text), true);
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

void add_row(Gtk::Grid& grid, int row, std::string_view label, Gtk::Widget& widget, int width) {
    grid.attach(*field_label(label, widget), 0, row, 1, 1);
    grid.attach(widget, 1, row, width, 1);
}

// The text an entry shows for a stored value.
std::string entry_text(const std::optional<Json>& v, const KeyDecl& key) {
    switch (key.field->shown) {
    case Field::Shown::AsText:
        return text_or(v, "");
    case Field::Shown::OrFallback:
        return text_or(v, key.fallback().get<std::string>());
    case Field::Shown::UnlessFalsy:
        break;
    }
    return text_unless_falsy(v);
}

bool ticked(const std::optional<Json>& v, Field::Ticked rule) {
    if (rule == Field::Ticked::WhenTruthy) {
        return v && truthy(*v);
    }
    return !(v && v->is_boolean() && !v->get<bool>());
}

// Notes under a page's fields, or null.
const char* help_markup(std::string_view section_id) {
    if (section_id == LocalSettings::ID) {
        return "<small>Files are copied to the upload directory.\n"
               "Set Base URL to the web-accessible URL for that directory.\n"
               "Example: nginx serving /var/www/drops at "
               "https://example.com/drops</small>";
    }
    if (section_id == DropboxSettings::ID) {
        return "<small>Files will be copied to {dropbox_folder}/{subfolder}/ and synced "
               "by the Dropbox desktop client.</small>";
    }
    return nullptr;
}

// Decimal digits only (spaces around them are forgiven); empty is `empty_port`.
std::optional<int> parse_port(const std::string& raw, int empty_port) {
    const auto first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return empty_port;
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

PreferencesDialog::PreferencesDialog(Gtk::Window& parent, Config& config, ServerSession& session,
                                     std::function<void()> on_saved)
    : Gtk::Dialog("Morvak Preferences", parent, true), config_(config), session_(session),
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

    build_page(settings_section(GeneralSettings::ID), &backend_key());
    for (const SectionDecl& section : settings_sections()) {
        if (section.id != GeneralSettings::ID) {
            build_page(section);
        }
    }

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
    // A test still under way reports to no one.
    ++test_run_;
    show_testing(nullptr);
    // A child left open (only a program can answer past a modal one) does not outlive the form.
    if (chooser_) {
        ui::close_later(chooser_);
    }
    if (message_) {
        ui::close_later(message_);
    }
    hide();
}

void PreferencesDialog::build_page(const SectionDecl& section, const KeyDecl* first) {
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_column_spacing(12);
    grid->set_row_spacing(8);
    grid->set_margin_start(12);
    grid->set_margin_end(12);
    grid->set_margin_top(12);
    notebook_.append_page(*grid, std::string(section.title));

    std::vector<std::pair<const SectionDecl*, const KeyDecl*>> keys;
    if (first) {
        keys.emplace_back(nullptr, first);
    }
    for (const KeyDecl* key : section.fields()) {
        keys.emplace_back(&section, key);
    }
    // A page with a Browse button has a third column; its other fields span the last two.
    const bool browse = std::any_of(keys.begin(), keys.end(), [](const auto& k) {
        return k.second->field->kind == Field::Kind::Folder;
    });
    const int columns = browse ? 3 : 2;

    Page page{&section};
    int row = 0;
    for (const auto& [owner, key] : keys) {
        const Field& field = *key->field;
        Gtk::Widget& widget = make_field(page, owner, *key);
        if (field.kind == Field::Kind::Check) {
            grid->attach(widget, 0, row, columns, 1);
        } else if (field.kind == Field::Kind::Folder) {
            add_row(*grid, row, field.label, widget, 1);
            auto* button = Gtk::make_managed<Gtk::Button>("Browse...");
            auto& entry = dynamic_cast<Gtk::Entry&>(widget);
            button->signal_clicked().connect(
                [this, &entry, title = std::string(field.chooser_title)] {
                    choose_folder(title, entry);
                });
            grid->attach(*button, 2, row, 1, 1);
            page.browse_button = button;
        } else {
            add_row(*grid, row, field.label, widget, columns - 1);
        }
        ++row;
    }
    if (section.testable) {
        auto* button = Gtk::make_managed<Gtk::Button>("Test Connection");
        button->signal_clicked().connect([this, id = section.id] { on_test(id); });
        grid->attach(*button, 1, row, 1, 1);
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->set_halign(Gtk::ALIGN_START);
        spinner->set_tooltip_text("Testing the connection\u2026");
        spinner->get_accessible()->set_name("Testing the connection");
        spinner->set_no_show_all(true);
        grid->attach(*spinner, 2, row++, 1, 1);
        page.test_button = button;
        page.test_spinner = spinner;
    }
    if (const char* help = help_markup(section.id)) {
        grid->attach(*help_label(help), 0, row, 3, 1);
    }
    pages_.push_back(std::move(page));
}

Gtk::Widget& PreferencesDialog::make_field(Page& page, const SectionDecl* section,
                                           const KeyDecl& key) {
    const Field& field = *key.field;
    const std::optional<Json> stored =
        section ? config_.get({section->id, key.name}) : config_.get({key.name});
    Gtk::Widget* widget = nullptr;
    switch (field.kind) {
    case Field::Kind::Text:
    case Field::Kind::Secret:
    case Field::Kind::Port:
    case Field::Kind::Folder: {
        auto* entry = Gtk::make_managed<Gtk::Entry>();
        entry->set_text(entry_text(stored, key));
        entry->set_hexpand(true);
        // Enter in any field saves, as the Save button would.
        entry->set_activates_default(true);
        if (!field.placeholder.empty()) {
            entry->set_placeholder_text(std::string(field.placeholder));
        }
        entry->set_visibility(field.kind != Field::Kind::Secret);
        widget = entry;
        break;
    }
    case Field::Kind::Choice: {
        auto* combo = Gtk::make_managed<Gtk::ComboBoxText>();
        for (const Field::Choice& c : field.choices) {
            combo->append(std::string(c.id), std::string(c.label));
        }
        fill_combo(*combo, stored, key.fallback().get<std::string>());
        widget = combo;
        break;
    }
    case Field::Kind::Check: {
        auto* check = Gtk::make_managed<Gtk::CheckButton>(std::string(field.label));
        check->set_active(ticked(stored, field.ticked));
        widget = check;
        break;
    }
    case Field::Kind::Seconds: {
        auto* spin = Gtk::make_managed<Gtk::SpinButton>();
        spin->set_adjustment(Gtk::Adjustment::create(0, 0, field.max, 1, 5, 0));
        spin->set_digits(0);
        // The spin button's range clamps what is stored (45 shows as 30, -3 as 0).
        spin->set_value(stored && stored->is_number() ? stored->get<double>()
                                                      : key.fallback().get<double>());
        widget = spin;
        break;
    }
    }
    page.fields.push_back({section, &key, widget});
    return *widget;
}

void PreferencesDialog::fill_combo(Gtk::ComboBoxText& combo, const std::optional<Json>& stored,
                                   const std::string& fallback) {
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

Json PreferencesDialog::read_field(const FieldWidget& f) const {
    switch (f.key->field->kind) {
    case Field::Kind::Text:
    case Field::Kind::Secret:
    case Field::Kind::Folder:
        return dynamic_cast<Gtk::Entry&>(*f.widget).get_text().raw();
    case Field::Kind::Port: {
        const auto port = parse_port(dynamic_cast<Gtk::Entry&>(*f.widget).get_text().raw(),
                                     f.key->fallback().get<int>());
        if (!port) {
            throw Error(PORT_ERROR);
        }
        return *port;
    }
    case Field::Kind::Choice:
        return combo_value(dynamic_cast<Gtk::ComboBoxText&>(*f.widget));
    case Field::Kind::Check:
        return dynamic_cast<Gtk::CheckButton&>(*f.widget).get_active();
    case Field::Kind::Seconds: {
        auto& spin = dynamic_cast<Gtk::SpinButton&>(*f.widget);
        // Takes in a number typed but not yet confirmed.
        spin.update();
        return spin.get_value_as_int();
    }
    }
    return nullptr;
}

Json PreferencesDialog::read_fields(const Page& page) const {
    Json section = Json::object();
    for (const FieldWidget& f : page.fields) {
        section[std::string(f.key->name)] = read_field(f);
    }
    return section;
}

const PreferencesDialog::Page& PreferencesDialog::page(std::string_view section_id) const {
    for (const Page& p : pages_) {
        if (p.section->id == section_id) {
            return p;
        }
    }
    throw std::out_of_range("no page for " + std::string(section_id));
}

Gtk::Widget& PreferencesDialog::field_widget(std::string_view section_id,
                                             std::string_view key) const {
    for (const Page& p : pages_) {
        for (const FieldWidget& f : p.fields) {
            const std::string_view owner = f.section ? f.section->id : std::string_view();
            if (owner == section_id && f.key->name == key) {
                return *f.widget;
            }
        }
    }
    throw std::out_of_range("no field for " + std::string(section_id) + "." + std::string(key));
}

bool PreferencesDialog::save_settings() {
    // Every field is read before any is stored, so that a refused one leaves the store as it was.
    std::vector<std::pair<const FieldWidget*, Json>> values;
    try {
        for (const Page& p : pages_) {
            for (const FieldWidget& f : p.fields) {
                values.emplace_back(&f, read_field(f));
            }
        }
    } catch (const Error& e) {
        show_message(false, e.what());
        return false;
    }
    for (auto& [f, value] : values) {
        if (f->section) {
            config_.set({f->section->id, f->key->name}, std::move(value));
        } else {
            config_.set({f->key->name}, std::move(value));
        }
    }
    try {
        config_.save();
    } catch (const std::exception& e) {
        show_message(false, std::string("Preferences could not be saved: ") + e.what());
        return false;
    }
    return true;
}

void PreferencesDialog::choose_folder(const std::string& title, Gtk::Entry& entry) {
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

void PreferencesDialog::run_test(const Page& page, const std::string& id, const Json& section) {
    const unsigned run = ++test_run_;
    show_testing(&page);
    session_.test_connection(id, section,
                             [this, alive = std::weak_ptr<char>(alive_), run](const ResultPair& r) {
                                 if (!alive.lock() || run != test_run_) {
                                     return;
                                 }
                                 show_testing(nullptr);
                                 show_message(r.first, r.second);
                                 last_test_result_ = r;
                             });
}

void PreferencesDialog::show_testing(const Page* testing) {
    for (const Page& p : pages_) {
        if (!p.test_button) {
            continue;
        }
        p.test_button->set_sensitive(!testing);
        if (&p == testing) {
            p.test_spinner->show();
            p.test_spinner->start();
        } else {
            p.test_spinner->stop();
            p.test_spinner->hide();
        }
    }
}

void PreferencesDialog::on_test(std::string_view section_id) {
    Json fields;
    try {
        fields = read_fields(page(section_id));
    } catch (const Error& e) {
        last_test_result_.reset();
        show_message(false, e.what());
        return;
    }
    const auto [backend, section] = connection_test_target(section_id, fields);
    run_test(page(section_id), backend, section);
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
