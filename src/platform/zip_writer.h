#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvak::zip {

struct Member {
    std::filesystem::path source; // links are followed
    std::string name;             // the name inside the archive; repeated names are kept
};

// Writes a ZIP archive at `archive` (replacing its content, never following a link there) with
// one Deflate member per entry, in order, each carrying its file's modification date and
// permission bits; ZIP64 records where sizes, offsets or the count need them. A date outside what
// a member can carry (1980 to 2107, local time) becomes the nearest one it can. Throws
// morvak::Error.
void write_archive(const std::filesystem::path& archive, const std::vector<Member>& members,
                   int level = 6);

} // namespace morvak::zip
