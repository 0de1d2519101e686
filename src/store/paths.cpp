#include "store/paths.h"

#include "platform/fs.h"

#include <cstdlib>

namespace morvak {

Paths Paths::from_home(const std::filesystem::path& home) {
    return from_home(home, nullptr);
}

Paths Paths::from_home(const std::filesystem::path& home, const char* xdg_config_home) {
    std::filesystem::path config_home = home / ".config";
    if (xdg_config_home && std::filesystem::path(xdg_config_home).is_absolute()) {
        config_home = xdg_config_home;
    }
    Paths p;
    p.config_dir = config_home / "morvak";
    p.config_file = p.config_dir / "config.json";
    p.history_file = p.config_dir / "history.json";
    p.passwords_file = p.config_dir / "passwords.json";
    p.journal_dir = p.config_dir / "unfinished";
    p.upload_dir_default = home / "Morvak";
    return p;
}

const Paths& Paths::current() {
    static const Paths* paths =
        new Paths(from_home(fs::home_dir(), std::getenv("XDG_CONFIG_HOME")));
    return *paths;
}

} // namespace morvak
