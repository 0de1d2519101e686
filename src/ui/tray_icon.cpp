#include "ui/tray_icon.h"

#include "ui/dialog_owner.h"

#include "desktop/clipboard.h"
#include "desktop/notify.h"
#include "desktop/tray_host.h"
#include "platform/text.h"
#include "session/expiring_link.h"
#include "ui/drop_target.h"
#include "ui/expiring_link_menu.h"
#include "ui/icon.h"

#include <dlfcn.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvak {

namespace {

// The few AppIndicator3 entry points used, declared here so that its headers are not needed.
enum { APP_INDICATOR_CATEGORY_APPLICATION_STATUS = 0 };
enum { APP_INDICATOR_STATUS_ACTIVE = 1 };
using IndicatorNew = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using IndicatorSetIconThemePath = void (*)(GObject* indicator, const gchar* path);
using IndicatorSetStatus = void (*)(GObject*, int status);
using IndicatorSetTitle = void (*)(GObject*, const gchar* title);
using IndicatorSetMenu = void (*)(GObject*, GtkMenu*);

constexpr const char* ELLIPSIS = "\u2026";
constexpr size_t MAX_FILE_ITEMS = 20;

// A text holding a decimal whole number, with optional sign and surrounding blanks.
std::optional<double> parse_whole(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    bool negative = false;
    if (b < e && (s[b] == '+' || s[b] == '-')) {
        negative = s[b] == '-';
        ++b;
    }
    if (b == e) {
        return std::nullopt;
    }
    for (size_t i = b; i < e; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return std::nullopt;
        }
    }
    const double v = std::strtod(s.substr(b, e - b).c_str(), nullptr);
    return negative ? -v : v;
}

std::optional<double> whole_number(const Json& size) {
    if (size.is_number_unsigned()) {
        return static_cast<double>(size.get<std::uint64_t>());
    }
    if (size.is_number_integer()) {
        return static_cast<double>(size.get<std::int64_t>());
    }
    if (size.is_number_float()) {
        const double v = size.get<double>();
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
        return std::trunc(v);
    }
    if (size.is_string()) {
        return parse_whole(size.get<std::string>());
    }
    return std::nullopt;
}

// Runs an action when the table offers it. The call goes through a copy: an action such as quit
// may end the tray, and the table with it, before it returns.
template <typename F, typename... Args> void run_action(const F& action, const Args&... args) {
    if (action) {
        const F copy = action;
        copy(args...);
    }
}

std::string one_decimal(double value, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
    return buf;
}

} // namespace

std::string format_size(const Json& size) {
    const auto n = whole_number(size);
    if (!n) {
        return "unknown";
    }
    const double v = *n;
    if (v < 0) {
        return "0 B";
    }
    constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    if (v < KB) {
        return std::to_string(static_cast<int>(v)) + " B";
    }
    if (v < MB) {
        return one_decimal(v / KB, "KB");
    }
    if (v < GB) {
        return one_decimal(v / MB, "MB");
    }
    if (v < TB) {
        return one_decimal(v / GB, "GB");
    }
    return one_decimal(v / TB, "TB");
}

std::string truncate_label(const std::string& text, size_t max_len) {
    // Labels need valid UTF-8; for valid text this changes nothing.
    const std::string valid = text::make_valid_utf8(text);
    const auto length = static_cast<size_t>(g_utf8_strlen(valid.c_str(), -1));
    if (length <= max_len) {
        return valid;
    }
    if (max_len == 0) {
        return {};
    }
    const char* cut = g_utf8_offset_to_pointer(valid.c_str(), static_cast<glong>(max_len - 1));
    return valid.substr(0, static_cast<size_t>(cut - valid.c_str())) + ELLIPSIS;
}

const std::vector<std::string> TrayIcon::INDICATOR_LIBRARIES = {"libayatana-appindicator3.so.1",
                                                                "libappindicator3.so.1"};

TrayIcon::TrayIcon(Config& config, UploadHistory& history, ServerSession& session,
                   TrayActions actions, const std::vector<std::string>& indicator_libraries)
    : session_(session), actions_(std::move(actions)), config_(config), history_(history) {
    menu_ = build_menu();
    session_links_.push_back(
        session_.signal_listing().connect(sigc::mem_fun(*this, &TrayIcon::set_files)));
    // The window is often hidden while the tray is in use.
    session_links_.push_back(session_.signal_report().connect([](const ActionReport& report) {
        if (report.origin == Origin::Tray && report.action == ActionReport::Action::ExpiringLink) {
            send_notification("Morvak", report.status);
        }
    }));
    for (const auto& name : indicator_libraries) {
        void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            continue;
        }
        if (::dlsym(library, "app_indicator_new") && ::dlsym(library, "app_indicator_set_status") &&
            ::dlsym(library, "app_indicator_set_title") &&
            ::dlsym(library, "app_indicator_set_menu")) {
            setup_indicator(library);
            break;
        }
        ::dlclose(library);
    }
    if (!indicator_) {
        setup_status_icon();
    }
}

TrayIcon::~TrayIcon() {
    for (auto& c : session_links_) {
        c.disconnect();
    }
    destroy();
    // The indicator lets go of the menu it holds before the menu is destroyed. The library
    // stays loaded: its types stay registered for the life of the process.
    indicator_.reset();
}

void TrayIcon::setup_indicator(void* library) {
    auto make = reinterpret_cast<IndicatorNew>(::dlsym(library, "app_indicator_new"));
    auto set_status =
        reinterpret_cast<IndicatorSetStatus>(::dlsym(library, "app_indicator_set_status"));
    auto set_title =
        reinterpret_cast<IndicatorSetTitle>(::dlsym(library, "app_indicator_set_title"));
    indicator_set_menu_ =
        reinterpret_cast<IndicatorSetMenu>(::dlsym(library, "app_indicator_set_menu"));
    auto set_theme_path = reinterpret_cast<IndicatorSetIconThemePath>(
        ::dlsym(library, "app_indicator_set_icon_theme_path"));
    GObject* indicator = make("morvak-indicator", app_icon_name().c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        ::dlclose(library);
        indicator_set_menu_ = nullptr;
        return;
    }
    indicator_library_ = library;
    indicator_.reset(indicator);
    // The tray host looks the name up in its own theme, which knows nothing of a build tree.
    if (const std::string dir = build_tree_icon_dir(); !dir.empty() && set_theme_path) {
        set_theme_path(indicator_.get(), dir.c_str());
    }
    set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    set_title(indicator_.get(), "Morvak");
    indicator_set_menu_(indicator_.get(), menu_->gobj());
}

bool TrayIcon::tray_available() const {
    if (indicator_ && status_notifier_host_registered()) {
        return true;
    }
    return x11_system_tray_present();
}

void TrayIcon::setup_status_icon() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    status_icon_.reset(gtk_status_icon_new_from_icon_name(app_icon_name().c_str()));
    gtk_status_icon_set_tooltip_text(status_icon_.get(), "Morvak");
    gtk_status_icon_set_visible(status_icon_.get(), TRUE);
    g_signal_connect(status_icon_.get(), "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint button, guint32 time, gpointer self) {
                         static_cast<TrayIcon*>(self)->popup_status_menu(button, time);
                     }),
                     this);
    g_signal_connect(status_icon_.get(), "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                         static_cast<TrayIcon*>(self)->popup_status_menu(
                             0, gtk_get_current_event_time());
                     }),
                     this);
#pragma GCC diagnostic pop
}

void TrayIcon::popup_status_menu(guint button, guint32 time) {
    refresh_menu();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gtk_menu_popup(menu_->gobj(), nullptr, nullptr, gtk_status_icon_position_menu,
                   status_icon_.get(), button, time);
#pragma GCC diagnostic pop
}

void TrayIcon::set_files(const Listing& entries, const std::optional<std::string>&) {
    files_ = entries ? *entries : std::vector<RemoteFileEntry>{};
    refresh_menu();
}

void TrayIcon::refresh_menu() {
    auto menu = build_menu();
    if (indicator_ && indicator_set_menu_) {
        // The indicator takes its own reference to the new menu and drops the old one first.
        indicator_set_menu_(indicator_.get(), menu->gobj());
    }
    menu_ = std::move(menu);
}

void TrayIcon::refresh_menu_soon() {
    // The status icon's menu is built anew at each popup, and one open now stays as it is.
    if (!indicator_ || refresh_soon_.connected()) {
        return;
    }
    refresh_soon_ = Glib::signal_idle().connect([this] {
        refresh_menu();
        return false;
    });
}

std::unique_ptr<Gtk::Menu> TrayIcon::build_menu() {
    auto menu = std::make_unique<Gtk::Menu>();
    auto add = [&menu](Gtk::MenuItem* item) {
        menu->append(*item);
        return item;
    };
    auto action = [&add](const std::string& label, std::function<void()> run) {
        auto* item = add(Gtk::manage(new Gtk::MenuItem(label)));
        item->signal_activate().connect([run = std::move(run)] {
            // An action that rebuilds the menu or ends the tray frees this slot while it runs.
            const auto keep = run;
            keep();
        });
        return item;
    };
    auto separator = [&add] {
        add(Gtk::manage(new Gtk::SeparatorMenuItem()));
    };

    const size_t shown = std::min(files_.size(), MAX_FILE_ITEMS);
    const bool expiring = shown > 0 && session_.offers_expiring_links();
    for (size_t i = 0; i < shown; ++i) {
        add(make_file_item(files_[i], expiring));
    }
    if (shown == 0) {
        add(Gtk::manage(new Gtk::MenuItem("No files on the server")))->set_sensitive(false);
    }
    separator();
    action(std::string("Upload File") + ELLIPSIS, [this] { choose_files_to_upload(); });

    auto* screenshot = add(Gtk::manage(new Gtk::MenuItem("Take Screenshot")));
    auto* modes = Gtk::manage(new Gtk::Menu());
    for (const auto& [label, mode] : std::vector<std::pair<std::string, std::string>>{
             {"Full Screen", "full"}, {"Window", "window"}, {"Area", "area"}}) {
        auto* item = Gtk::manage(new Gtk::MenuItem(label));
        item->signal_activate().connect([this, mode = mode] {
            const std::string m = mode;
            run_action(actions_.take_screenshot, m);
        });
        modes->append(*item);
    }
    screenshot->set_submenu(*modes);
    action("Upload Clipboard", [this] { run_action(actions_.upload_clipboard); });
    if (actions_.recording && actions_.recording()) {
        action("Stop Recording", [this] { run_action(actions_.stop_recording); });
    }
    separator();

    action(drop_target_visible() ? "Hide Drop Target" : "Show Drop Target",
           [this] { toggle_drop_target(); });
    action(std::string("Preferences") + ELLIPSIS,
           [this] { run_action(actions_.show_preferences); });
    action("Show Main Window", [this] { run_action(actions_.show_window); });
    separator();
    action("Quit", [this] { run_action(actions_.quit); });
    menu->show_all();
    return menu;
}

Gtk::MenuItem* TrayIcon::make_file_item(const RemoteFileEntry& entry, bool offer_expiring_link) {
    std::string name = entry.shown_name();
    if (name.empty()) {
        name = "unknown";
    }
    auto* item = Gtk::manage(
        new Gtk::MenuItem(truncate_label(name) + "  \u2014  " + format_size(entry.size)));
    auto* sub = Gtk::manage(new Gtk::Menu());
    auto add = [sub](const std::string& label, std::function<void()> run) {
        auto* it = Gtk::manage(new Gtk::MenuItem(label));
        it->signal_activate().connect([run = std::move(run)] {
            const auto keep = run;
            keep();
        });
        sub->append(*it);
        return it;
    };

    add("Copy Link", [url = entry.url] { copy_to_clipboard(url); });
    if (offer_expiring_link && !entry.filename.empty()) {
        auto* expiring = Gtk::manage(new Gtk::MenuItem(EXPIRING_LINK_ACTION));
        expiring->set_submenu(
            *make_link_lifetime_menu([this, entry](std::chrono::seconds valid_for) {
                session_.copy_expiring_link(entry, valid_for, Origin::Tray);
            }));
        sub->append(*expiring);
    }
    add(std::string("Email Link") + ELLIPSIS,
        [this, name = text::make_valid_utf8(name), url = entry.url] { email_link(name, url); });
    if (entry.is_protected) {
        const auto password = session_.password_for(entry);
        if (password && !password->empty()) {
            add("Copy Password", [this, entry] { session_.copy_password(entry, Origin::Tray); });
        }
    } else {
        add("Protect with Password", [this, entry] { session_.protect(entry, Origin::Tray); });
    }
    sub->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
    auto* del = add("Delete", [this, entry] { confirm_delete(entry); });
    if (auto* label = dynamic_cast<Gtk::Label*>(del->get_child())) {
        auto css = Gtk::CssProvider::create();
        css->load_from_data("label { color: #cc0000; }");
        label->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    item->set_submenu(*sub);
    return item;
}

void TrayIcon::email_link(const std::string& filename, const std::string& url) {
    email_link_from_tray(filename, url);
}

void TrayIcon::choose_files_to_upload() {
    chooser_.open(nullptr);
}

void TrayIcon::confirm_delete(const RemoteFileEntry& entry) {
    if (entry.filename.empty()) {
        return;
    }
    ui::close_later(delete_question_);
    delete_question_ = std::make_unique<Gtk::MessageDialog>(
        "Delete \u201c" + entry.shown_name() + "\u201d from the server?", false,
        Gtk::MESSAGE_WARNING, Gtk::BUTTONS_NONE, true);
    delete_question_->set_title("Delete from Server");
    delete_question_->set_secondary_text(
        "Its name on the server is \u201c" + entry.filename +
        "\u201d. This permanently removes the file. The share link will stop working.");
    delete_question_->add_button("Cancel", Gtk::RESPONSE_CANCEL);
    auto* remove = delete_question_->add_button("Delete", Gtk::RESPONSE_OK);
    remove->get_style_context()->add_class("destructive-action");
    // Enter keeps the file: deleting it is the answer that cannot be taken back.
    delete_question_->set_default_response(Gtk::RESPONSE_CANCEL);
    delete_question_->signal_response().connect([this, entry](int response) {
        ui::close_later(delete_question_);
        if (response == Gtk::RESPONSE_OK) {
            session_.delete_file(entry, DeleteScope::EverywhereWithPassword, Origin::Tray);
        }
    });
    delete_question_->show();
}

bool TrayIcon::drop_target_visible() const {
    return drop_target_ && drop_target_->get_visible();
}

void TrayIcon::ensure_drop_target() {
    if (!drop_target_) {
        drop_target_ = std::make_unique<DropTargetWindow>(
            [this](const std::vector<std::string>& paths) { upload_paths(paths); });
    }
}

void TrayIcon::toggle_drop_target() {
    if (drop_target_visible()) {
        drop_target_->hide();
    } else {
        show_drop_target();
    }
}

void TrayIcon::upload_paths(const std::vector<std::string>& paths) {
    if (paths.size() == 1) {
        run_action(actions_.upload_file, paths.front());
    } else if (paths.size() > 1) {
        run_action(actions_.upload_files, paths);
    }
}

void TrayIcon::show_drop_target() {
    ensure_drop_target();
    drop_target_->show_all();
}

void TrayIcon::hide_drop_target() {
    if (drop_target_) {
        drop_target_->hide();
    }
}

void TrayIcon::destroy() {
    refresh_soon_.disconnect();
    drop_target_.reset();
    chooser_.close();
    ui::close_later(delete_question_);
    if (status_icon_) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        gtk_status_icon_set_visible(status_icon_.get(), FALSE);
#pragma GCC diagnostic pop
        g_signal_handlers_disconnect_by_data(status_icon_.get(), this);
        status_icon_.reset();
    }
}

} // namespace morvak
