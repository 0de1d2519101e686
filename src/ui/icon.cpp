#include "ui/icon.h"

#include <filesystem>
#include <system_error>

namespace morvak {

std::string icon_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = exe.parent_path() / "icons" / "morvak.png";
        if (std::filesystem::is_regular_file(beside, ec)) {
            return beside.string();
        }
    }
    if (std::filesystem::is_regular_file(MORVAK_ICON_INSTALL_PATH, ec)) {
        return MORVAK_ICON_INSTALL_PATH;
    }
    return {};
}

} // namespace morvak
