#pragma once

// The running application for whole-program tests in this process.

#include "app/morvak_app.h"
#include "gui/main_window_access.h"
#include "store/config.h"
#include "support/test_support.h"
#include "ui/main_window.h"

#include <gtkmm.h>

#include <filesystem>
#include <string>

namespace morvak::test {

// An application on `paths` whose settings file holds `settings` (merged into the defaults).
inline Glib::RefPtr<MorvakApp> app_with_settings(const Paths& paths, const Json& settings) {
    std::filesystem::create_directories(paths.config_dir);
    write_file(paths.config_file, settings.dump());
    return MorvakApp::create(paths);
}

// The text of the list area when it holds a single label (a message), else empty.
inline std::string list_message(MainWindow& window) {
    auto children = window_parts(window).progress_box.get_children();
    auto* label = children.size() == 1 ? dynamic_cast<Gtk::Label*>(children[0]) : nullptr;
    return label ? std::string(label->get_text()) : "";
}

} // namespace morvak::test
