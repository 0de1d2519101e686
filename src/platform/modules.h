#pragma once

#include <string>

// The program's own modules (the network code, the window), opened at run time so that a start
// maps only the libraries its path needs.
namespace morvak::modules {

// Where the module file `file` is: beside the running binary in a build tree, else where the
// install put it relative to the binary (an installed tree may be moved), else at the installed
// path. Neither the current folder nor the loader's search path decides which code runs.
std::string path_of(const std::string& file);

// Opens the module at `path` (and keeps it open for the life of the process: threads and the
// libraries' own globals may outlive any owner) and returns its symbol `entry`. `global` makes the
// module's libraries visible to those they open in turn, as a linked library is. Throws
// morvak::Error with the loader's own reason when either cannot be had.
void* open_entry(const std::string& path, const char* entry, bool global);

} // namespace morvak::modules
