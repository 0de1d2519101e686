#pragma once

#include <glib.h>

#include <optional>
#include <vector>

namespace morvak {

// The options of the program, for the application's own parser (the running instance reads
// them from its options dictionary): no storage of their own, and the file arguments as the
// remaining ones.
std::vector<GOptionEntry> option_entries();

inline constexpr const char* COMMAND_LINE_SUMMARY =
    "Upload files to your storage and copy their shareable links.";

// Reads the command line before GTK is touched, so that it needs no display and creates no
// file: prints the help, the version or a parse error, and says on standard error which file
// arguments will be skipped. With --print it uploads the files itself, without GTK, and is done.
// Returns the exit status when the program is done, else nullopt.
std::optional<int> check_command_line(int argc, char* argv[]);

} // namespace morvak
