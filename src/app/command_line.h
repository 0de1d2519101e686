#pragma once

#include <optional>

namespace morvak {

// Reads the command line before any window code is loaded, so that it needs no display and
// creates no file: prints the help, the version or a parse error, and says on standard error
// which file arguments will be skipped. With --print it uploads the files itself, without GTK,
// and is done. Returns the exit status when the program is done, else nullopt: then the window
// module takes the command line.
std::optional<int> check_command_line(int argc, char* argv[]);

} // namespace morvak
