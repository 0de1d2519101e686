#include "app/morvak_app.h"

#include "app/options.h"
#include "backends/network_module.h"

#include "backends/registry.h"
#include "backends/stale_uploads.h"
#include "desktop/global_shortcuts.h"
#include "desktop/notify.h"
#include "platform/c_ptr.h"
#include "platform/text.h"
#include "session/main_loop.h"
#include "session/server_session.h"
#include "store/backend_settings.h"
#include "store/config.h"
#include "store/history.h"
#include "store/passwords.h"
#include "ui/icon.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

namespace morvak {

namespace {

// The application icon as a notification server can find it: the build tree's own picture, else
// the name it is installed under in the icon theme.
std::string notification_icon() {
    const std::string dir = build_tree_icon_dir();
    if (dir.empty()) {
        return APP_ICON_NAME;
    }
    const std::string png = dir + "/hicolor/256x256/apps/" + std::string(APP_ICON_NAME) + ".png";
    const c_ptr<gchar, g_free> uri(g_filename_to_uri(png.c_str(), nullptr, nullptr));
    return uri ? uri.get() : APP_ICON_NAME;
}

// The file arguments, as given.
std::vector<std::string> file_arguments(GVariantDict* options) {
    std::vector<std::string> files;
    const gchar** names = nullptr;
    if (g_variant_dict_lookup(options, G_OPTION_REMAINING, "^a&ay", &names)) {
        // The array is ours, the strings in it the dictionary's.
        const c_ptr<const gchar*, g_free> owned(names);
        for (const gchar** n = names; *n; ++n) {
            files.emplace_back(*n);
        }
    }
    return files;
}

} // namespace

MorvakApp::MorvakApp(const Paths& paths, bool open_stores_now)
    : Gtk::Application(APPLICATION_ID,
                       Gio::APPLICATION_HANDLES_OPEN | Gio::APPLICATION_HANDLES_COMMAND_LINE),
      paths_(paths) {
    if (open_stores_now) {
        open_stores();
    }
    static const std::vector<GOptionEntry> entries = option_entries();
    g_application_add_main_option_entries(G_APPLICATION(gobj()), entries.data());
    g_application_set_option_context_summary(G_APPLICATION(gobj()), COMMAND_LINE_SUMMARY);
    signal_shutdown().connect(sigc::mem_fun(*this, &MorvakApp::on_shutdown));
}

MorvakApp::~MorvakApp() {
    tray_start_.disconnect();
    listing_link_.disconnect();
    // An application that never shut down (tests) must not leave its handlers behind.
    remove_signal_handlers();
}

void MorvakApp::remove_signal_handlers() {
    for (guint source : signal_sources_) {
        g_source_remove(source);
    }
    signal_sources_.clear();
}

Glib::RefPtr<MorvakApp> MorvakApp::create() {
    return create(Paths::current());
}

Glib::RefPtr<MorvakApp> MorvakApp::create(const Paths& paths) {
    return Glib::RefPtr<MorvakApp>(new MorvakApp(paths, true));
}

Glib::RefPtr<MorvakApp> MorvakApp::create_for_command_line() {
    // Before GTK starts (gtkmm starts it with the application object): the X11 window class and
    // the Wayland app_id are taken from it, and desktops match them to the desktop entry.
    g_set_prgname(APPLICATION_ID);
    // Else the id would be the name a screen reader announces.
    g_set_application_name("Morvak");
    return Glib::RefPtr<MorvakApp>(new MorvakApp(Paths::current(), false));
}

GeneralSettings MorvakApp::general_settings() const {
    return GeneralSettings::parse(section_of(config_->data(), GeneralSettings::ID));
}

void MorvakApp::open_stores() {
    config_ = std::make_unique<Config>(paths_);
    history_ = std::make_unique<UploadHistory>(paths_);
    passwords_ = std::make_unique<PasswordStore>(paths_);
    session_ = std::make_unique<ServerSession>(*config_, *passwords_);
}

void MorvakApp::on_startup() {
    // GTK made the class of its windows from the program name, capitalised; the desktop entry's
    // StartupWMClass names the id as it is.
    gdk_set_program_class(g_get_prgname());
    Gtk::Application::on_startup();
    set_notification_sender("Morvak", APPLICATION_ID, notification_icon());
    // A logout, a closed terminal, a service manager or Ctrl+C: the uploads stop as by Quit,
    // without a question, and the program ends normally.
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        signal_hooks_.push_back(std::make_unique<SignalHook>(SignalHook{this, signal}));
        signal_sources_.push_back(
            g_unix_signal_add(signal, &MorvakApp::on_quit_signal, signal_hooks_.back().get()));
    }
    if (!config_) {
        try {
            open_stores();
        } catch (const std::exception& e) {
            session_.reset();
            config_.reset();
            history_.reset();
            passwords_.reset();
            store_error_ = e.what();
        }
    }
    if (config_) {
        start_shortcuts();
    }
}

void MorvakApp::start_shortcuts() {
    shortcuts_ = std::make_unique<GlobalShortcuts>(
        APPLICATION_ID,
        std::vector<GlobalShortcut>{
            {"area-screenshot", "Take a screenshot of an area"},
            {"window-screenshot", "Take a screenshot of a window"},
            {"record", "Start or stop a screen recording"},
            {"upload-clipboard", "Upload what the clipboard holds"},
        },
        [this](const std::string& id) { run_shortcut(id); });
}

void MorvakApp::run_shortcut(const std::string& id) {
    // As the running instance runs the command-line options --area, --window, --record and
    // --clipboard.
    if (quitting()) {
        return;
    }
    if (id == "area-screenshot") {
        take_screenshot("area");
    } else if (id == "window-screenshot") {
        take_screenshot("window");
    } else if (id == "record") {
        toggle_recording();
    } else if (id == "upload-clipboard") {
        upload_clipboard();
    }
}

void MorvakApp::on_activate() {
    if (config_) {
        do_activate();
    }
}

void MorvakApp::on_open(const type_vec_files& files, const Glib::ustring&) {
    if (config_) {
        do_open(files);
    }
}

int MorvakApp::on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line) {
    if (!config_) {
        command_line->printerr("morvak: " + text::printable(store_error_) + "\n");
        return 1;
    }
    GVariantDict* options = command_line->get_options_dict()->gobj();
    std::vector<Glib::RefPtr<Gio::File>> files;
    for (const auto& file : file_arguments(options)) {
        files.push_back(command_line->create_file_for_arg(file));
    }
    const auto given = [options](const char* name) {
        return g_variant_dict_contains(options, name) != FALSE;
    };
    // The capture modes as the tray names them; the first one given is taken.
    std::optional<std::string> mode;
    for (const auto& [option, capture] :
         {std::pair{"screenshot", "full"}, std::pair{"area", "area"},
          std::pair{"window", "window"}}) {
        if (!mode && given(option)) {
            mode = capture;
        }
    }
    const bool choose = given("choose");
    const bool clipboard = given("clipboard");
    const bool record = given("record");
    const bool record_area = given("record-area");
    // Through the signals, as a launch without options always went.
    if (!files.empty()) {
        open(files);
    } else if (!mode && !choose && !clipboard && !record && !record_area) {
        activate();
    }
    if (clipboard) {
        upload_clipboard();
    }
    if (mode) {
        take_screenshot(*mode, given("edit"));
    }
    // Either one stops a running recording.
    if (record_area) {
        toggle_area_recording();
    } else if (record) {
        toggle_recording();
    }
    if (choose) {
        choose_files();
    }
    return 0;
}

gboolean MorvakApp::on_quit_signal(gpointer hook) {
    const auto& h = *static_cast<SignalHook*>(hook);
    if (h.app->quitting()) {
        h.app->end_at_once(h.signal);
    }
    h.app->quit_now();
    return G_SOURCE_CONTINUE;
}

void MorvakApp::end_at_once(int signal) {
    // Uploads that have finished still leave their link in the history; cleanups still under
    // way are given up.
    if (window_) {
        window_->deliver_upload_ends();
    }
    std::_Exit(128 + signal);
}

void MorvakApp::on_shutdown() {
    tray_start_.disconnect();
    shortcuts_.reset();
    if (session_) {
        session_->stop_refreshing();
    }
    remove_signal_handlers();
    if (window_) {
        window_->stop_recording_on_exit();
        // However the loop ended, no upload thread outlives the application.
        window_->stop_all_uploads();
        window_->remove_temp_products();
    }
    // A listing, a deletion or a capture has no cancel; it is given a moment to end rather than
    // be cut off inside the network libraries or a desktop's dialog.
    main_loop::wait_for_background_work(std::chrono::seconds(5));
    // Kept open for the uploads that follow; none follow now.
    net::close_idle_connections();
}

void MorvakApp::do_activate() {
    const bool first = !window_;
    if (first) {
        // What uploads killed in an earlier run left half written; a folder may be large, so
        // it is read off the GTK thread.
        main_loop::start_counted(
            [settings = config_->data()] { remove_stale_upload_temps(settings); });
        window_ = std::make_unique<MainWindow>(*config_, *history_, *session_);
        // The tray offers "Stop Recording" only while a recording runs.
        window_->signal_recording_changed().connect([this] {
            if (tray_) {
                tray_->refresh_menu_soon();
            }
        });
        // After the window's own: the notice follows the status that the listing set.
        listing_link_ = session_->signal_listing().connect(
            [this](const Listing&, const std::optional<std::string>&) { after_listing(); });
        add_window(*window_);
        add_action("quit", sigc::mem_fun(*this, &MorvakApp::quit_from_tray));
        set_accels_for_action("app.quit", {"<Primary>q"});
        if (general_settings().start_minimized) {
            start_tray();
            // Without a tray a hidden window could only be reached by launching again.
            if (!no_tray_notice_pending_) {
                return; // reachable through the tray or by launching again
            }
        } else {
            // The window comes first: the tray, the drop target and the first listing follow once
            // it has been drawn (redrawing goes before idle work).
            tray_start_ = Glib::signal_idle().connect([this] {
                start_tray();
                return false;
            });
        }
    }
    window_->present();
}

void MorvakApp::start_tray() {
    tray_start_.disconnect();
    if (tray_ || !window_) {
        return;
    }
    tray_ = std::make_unique<TrayIcon>(*config_, *history_, *session_, tray_actions());
    if (general_settings().show_drop_target) {
        tray_->show_drop_target();
    }
    session_->refresh();
    session_->refresh_every(std::chrono::seconds(60));
    no_tray_notice_pending_ = !tray_->tray_available();
}

TrayIcon* MorvakApp::tray() {
    start_tray();
    return tray_.get();
}

void MorvakApp::do_open(const std::vector<Glib::RefPtr<Gio::File>>& files) {
    do_activate();
    for (const auto& file : files) {
        const std::string path = file->get_path();
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        window_->upload_file(path);
    }
}

void MorvakApp::after_listing() {
    if (window_ && no_tray_notice_pending_) {
        no_tray_notice_pending_ = false;
        window_->set_status(NO_TRAY_TEXT);
    }
}

TrayActions MorvakApp::tray_actions() {
    TrayActions actions;
    actions.upload_file = [this](const std::string& path) {
        upload_from_tray(path);
    };
    actions.upload_files = [this](const std::vector<std::string>& paths) {
        upload_bundle_from_tray(paths);
    };
    actions.show_preferences = [this] {
        show_preferences();
    };
    actions.show_window = [this] {
        show_window();
    };
    actions.take_screenshot = [this](const std::string& mode) {
        take_screenshot(mode);
    };
    actions.upload_clipboard = [this] {
        upload_clipboard();
    };
    actions.recording = [this] {
        return window_ && window_->recording();
    };
    actions.stop_recording = [this] {
        if (window_) {
            window_->stop_recording();
        }
    };
    actions.quit = [this] {
        quit_from_tray();
    };
    return actions;
}

void MorvakApp::upload_from_tray(const std::string& path) {
    do_activate();
    window_->upload_file(path);
}

void MorvakApp::upload_bundle_from_tray(const std::vector<std::string>& paths) {
    do_activate();
    window_->upload_paths(paths, false);
}

void MorvakApp::show_preferences() {
    do_activate();
    window_->show_preferences();
}

void MorvakApp::show_window() {
    do_activate();
    window_->present();
}

void MorvakApp::take_screenshot(const std::string& mode, bool edit) {
    do_activate();
    window_->take_screenshot(mode, edit);
}

void MorvakApp::toggle_recording() {
    do_activate();
    window_->toggle_recording();
}

void MorvakApp::toggle_area_recording() {
    do_activate();
    window_->toggle_area_recording();
}

void MorvakApp::upload_clipboard() {
    do_activate();
    window_->upload_clipboard();
}

void MorvakApp::choose_files() {
    show_window();
    window_->choose_files();
}

void MorvakApp::quit_from_tray() {
    if (quitting()) {
        return;
    }
    const int running = window_ ? window_->running_uploads() : 0;
    if (running == 0) {
        quit_now();
        return;
    }
    if (quit_question_) {
        quit_question_->present();
        return;
    }
    const std::string text =
        running == 1 ? std::string("1 upload is still running. Quit anyway?")
                     : std::to_string(running) + " uploads are still running. Quit anyway?";
    quit_question_ = std::make_unique<Gtk::MessageDialog>(
        *window_, text, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, true);
    quit_question_->set_title("Quit Morvak");
    // Said only of what a quit would really keep: a local folder's upload, a small S3 one or a
    // capture's is cancelled.
    if (const int resumable = window_->resumable_uploads(); resumable > 0) {
        quit_question_->set_secondary_text(
            resumable == running
                ? std::string(running == 1 ? "It" : "They") + " can be resumed at the next start."
                : std::to_string(resumable) + " of them can be resumed at the next start.");
    }
    quit_question_->signal_response().connect([this](int response) {
        quit_question_->hide();
        // Not inside its own signal.
        Glib::signal_idle().connect_once([this] { quit_question_.reset(); });
        if (response == Gtk::RESPONSE_YES) {
            quit_now();
        }
    });
    quit_question_->show();
}

void MorvakApp::quit_now() {
    if (quitting()) {
        return;
    }
    if (quit_question_) {
        quit_question_->hide();
    }
    session_->stop_refreshing();
    if (window_) {
        window_->stop_uploads();
    }
    // Each upload leaves its partial for the next start or removes what it wrote (within a short
    // limit of its own); the ends (a link that was finished after all among them) reach the
    // window through the loop.
    quit_wait_ = Glib::signal_timeout().connect(
        [this] {
            if (window_ && window_->running_uploads() > 0) {
                return true;
            }
            if (tray_) {
                tray_->destroy();
            }
            quit();
            return false;
        },
        20);
}

} // namespace morvak
