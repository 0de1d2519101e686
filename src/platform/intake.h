#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

// The local regular files named by a drop, in the source's order. A non-empty URI list is used
// alone: only "file://" URIs count, host parts are dropped, percent-escapes decoded. Otherwise
// the text's lines are taken: "file://" URIs as above, anything else as a path (relative to the
// working folder). Folders, devices and missing paths are left out; links are followed.
std::vector<std::string> paths_from_drop(const std::vector<std::string>& uris,
                                         const std::optional<std::string>& text);

// Packs two or more files into "morvak_bundle_{timestamp}.zip" (a suffix _2, _3, ... when that
// name is taken) in `dir`, by default the private temporary folder, one member per path named by
// its base name. Returns the archive's path. Throws morvak::Error.
std::string build_upload_bundle(const std::vector<std::string>& paths,
                                const std::optional<std::filesystem::path>& dir = std::nullopt,
                                std::time_t now = std::time(nullptr));

} // namespace morvak
