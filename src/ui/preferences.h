#pragma once

#include "backends/base.h"
#include "store/backend_settings.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvak {

class Config;
class ServerSession;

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
    // Connection tests run through `session`, off the GTK thread.
    PreferencesDialog(Gtk::Window& parent, Config& config, ServerSession& session,
                      std::function<void()> on_saved = {});
    ~PreferencesDialog() override;

    // Writes every shown field into the store and saves it once. False when nothing was saved
    // (a bad port, or the file could not be written); the user has been told why.
    bool save_settings();

private:
    friend struct test::PreferencesDialogAccess;

    // One shown key: its section (null for a top-level key), its declaration and its widget.
    struct FieldWidget {
        const SectionDecl* section;
        const KeyDecl* key;
        Gtk::Widget* widget;
    };
    // One page, built from the declarations of its section.
    struct Page {
        const SectionDecl* section;
        std::vector<FieldWidget> fields = {}; // in the page's order
        Gtk::Button* test_button = nullptr;
        Gtk::Spinner* test_spinner = nullptr; // turns while the page's test runs
        Gtk::Button* browse_button = nullptr;
    };

    // `first`, a top-level key, heads the page (the choice of backend on the General page).
    void build_page(const SectionDecl& section, const KeyDecl* first = nullptr);
    // A filled widget for the key, added to `page`.
    Gtk::Widget& make_field(Page& page, const SectionDecl* section, const KeyDecl& key);

    void fill_combo(Gtk::ComboBoxText& combo, const std::optional<Json>& stored,
                    const std::string& fallback);
    Json combo_value(const Gtk::ComboBoxText& combo) const;

    // A page's fields as its section, in the page's order. Throws morvak::Error with PORT_ERROR
    // when a port is not a whole number.
    Json read_fields(const Page& page) const;
    Json read_field(const FieldWidget& field) const;
    // Throw std::out_of_range for a section or key without a field; "" names the top level.
    const Page& page(std::string_view section_id) const;
    Gtk::Widget& field_widget(std::string_view section_id, std::string_view key) const;

    void on_response_given(int response);
    void on_test(std::string_view section_id);

    void choose_folder(const std::string& title, Gtk::Entry& entry);
    // Runs in the background; the dialog answers meanwhile, and one test runs at a time.
    void run_test(const Page& page, const std::string& id, const Json& section);
    void show_testing(const Page* page);
    void show_message(bool success, const std::string& text);

    Config& config_;
    ServerSession& session_;
    std::function<void()> on_saved_;
    // A stored value that matches no row of its combo, written back as it was.
    std::map<const Gtk::ComboBoxText*, Json> kept_;
    // The result of the last connection test, as shown to the user.
    std::optional<ResultPair> last_test_result_;
    // Counts the tests started and the answers given: a result that comes after an answer, or
    // after another test, is not shown.
    unsigned test_run_ = 0;
    // Results from the session hold it weakly: one that comes after the dialog has gone finds
    // it expired.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

    Gtk::Notebook notebook_;
    std::vector<Page> pages_;

    // Child dialogs while they are shown, and the answered ones waiting to be destroyed.
    std::unique_ptr<Gtk::FileChooserDialog> chooser_;
    std::unique_ptr<Gtk::MessageDialog> message_;
};

} // namespace morvak
