/*
 * Builds the popup menu of link lifetimes and the icon button that opens it; picking an item
 * passes that lifetime to the caller's callback, which does the rest.
 */
#include "ui/expiring_link_menu.h"

#include "session/expiring_link.h"
#include "ui/main_window.h"

namespace morvak {

Gtk::Menu* make_link_lifetime_menu(const LifetimeChosen& choose) {
    auto* choices = Gtk::manage(new Gtk::Menu());
    for (const auto& lifetime : LINK_LIFETIMES) {
        auto* item = Gtk::manage(new Gtk::MenuItem(lifetime.label));
        // Called from a copy: what it reports may rebuild the menu that holds this handler.
        item->signal_activate().connect([choose, valid_for = lifetime.valid_for] {
            const auto keep = choose;
            keep(valid_for);
        });
        choices->append(*item);
    }
    choices->show_all();
    return choices;
}

Gtk::MenuButton* make_expiring_link_button(const std::string& accessible_name,
                                           const LifetimeChosen& choose) {
    auto* button = Gtk::manage(new Gtk::MenuButton());
    set_icon_button(*button, "alarm-symbolic", EXPIRING_LINK_ACTION);
    // Has to follow set_icon_button, which names the button after the action alone; this replaces
    // that name with the one for the row.
    button->get_accessible()->set_name(accessible_name);
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_popup(*make_link_lifetime_menu(choose));
    return button;
}

} // namespace morvak
