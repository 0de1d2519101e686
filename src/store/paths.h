#pragma once

#include <filesystem>

namespace morvak {

// Where the three stores live, fixed from the home folder when the program starts.
struct Paths {
    std::filesystem::path config_dir;
    std::filesystem::path config_file;
    std::filesystem::path history_file;
    std::filesystem::path passwords_file;
    // One small file per unfinished upload, for going on with it after the process ended.
    std::filesystem::path journal_dir;
    std::filesystem::path upload_dir_default;

    static Paths from_home(const std::filesystem::path& home);
    // The settings folder under `xdg_config_home` (null when unset) when that is an absolute path,
    // as the XDG base directory rules ask; else under ~/.config.
    static Paths from_home(const std::filesystem::path& home, const char* xdg_config_home);
    static const Paths& current(); // from $HOME and $XDG_CONFIG_HOME at first use
};

} // namespace morvak
