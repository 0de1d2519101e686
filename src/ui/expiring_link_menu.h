#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <string>

namespace morvak {

using LifetimeChosen = std::function<void(std::chrono::seconds valid_for)>;

// The lifetimes a link that expires can have, as menu items; `choose` gets the one picked.
Gtk::Menu* make_link_lifetime_menu(const LifetimeChosen& choose);

// The clock button of a row that opens that menu. `accessible_name` says whose link it copies.
Gtk::MenuButton* make_expiring_link_button(const std::string& accessible_name,
                                           const LifetimeChosen& choose);

} // namespace morvak
