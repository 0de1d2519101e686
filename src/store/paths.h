#pragma once

#include <filesystem>

namespace morvak {

// Where the three stores live, fixed from the home folder when the program starts.
struct Paths {
    std::filesystem::path config_dir;
    std::filesystem::path config_file;
    std::filesystem::path history_file;
    std::filesystem::path passwords_file;
    std::filesystem::path upload_dir_default;

    static Paths from_home(const std::filesystem::path& home);
    static const Paths& current(); // from $HOME at first use
};

} // namespace morvak
