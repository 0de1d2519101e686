#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

// Packs two or more files into "morvak_bundle_{timestamp}.zip" (a suffix _2, _3, ... when that
// name is taken) in `dir`, by default the private temporary folder, one member per path named by
// its base name. Returns the archive's path. Throws morvak::Error.
std::string build_upload_bundle(const std::vector<std::string>& paths,
                                const std::optional<std::filesystem::path>& dir = std::nullopt,
                                std::time_t now = std::time(nullptr));

} // namespace morvak
