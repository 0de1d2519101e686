#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace morvak {

// The local regular files named by the data of a drop: its URI list when it has one, else the
// lines of its text.
std::vector<std::string> paths_from_drop_data(const Gtk::SelectionData& data);

} // namespace morvak
