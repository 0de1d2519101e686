#include "store/paths.h"

#include "platform/fs.h"

namespace morvak {

Paths Paths::from_home(const std::filesystem::path& home) {
    Paths p;
    p.config_dir = home / ".config" / "morvak";
    p.config_file = p.config_dir / "config.json";
    p.history_file = p.config_dir / "history.json";
    p.passwords_file = p.config_dir / "passwords.json";
    p.upload_dir_default = home / "Morvak";
    return p;
}

const Paths& Paths::current() {
    static const Paths* paths = new Paths(from_home(fs::home_dir()));
    return *paths;
}

} // namespace morvak
