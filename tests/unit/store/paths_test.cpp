#include "store/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using morvak::Paths;

namespace {

struct ConfigHomeCase {
    const char* what;
    std::optional<std::string> xdg_config_home; // nullopt: unset
    std::string config_dir;
};

} // namespace

// Only an absolute XDG_CONFIG_HOME counts; the upload folder stays in the home folder either way.
TEST(Paths, SettingsFolderFollowsAnAbsoluteXdgConfigHome) {
    const ConfigHomeCase cases[] = {
        {"unset", std::nullopt, "/home/ann/.config/morvak"},
        {"empty", std::string(), "/home/ann/.config/morvak"},
        {"relative", std::string("cfg"), "/home/ann/.config/morvak"},
        {"dot-relative", std::string("./cfg"), "/home/ann/.config/morvak"},
        {"absolute", std::string("/srv/cfg"), "/srv/cfg/morvak"},
        {"absolute, trailing slash", std::string("/srv/cfg/"), "/srv/cfg/morvak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Paths p =
            Paths::from_home("/home/ann", c.xdg_config_home ? c.xdg_config_home->c_str() : nullptr);
        EXPECT_EQ(p.config_dir.lexically_normal(), std::filesystem::path(c.config_dir));
        EXPECT_EQ(p.config_file.parent_path(), p.config_dir);
        EXPECT_EQ(p.config_file.filename(), "config.json");
        EXPECT_EQ(p.history_file, p.config_dir / "history.json");
        EXPECT_EQ(p.passwords_file, p.config_dir / "passwords.json");
        EXPECT_EQ(p.upload_dir_default, std::filesystem::path("/home/ann/Morvak"));
    }
}
