#include "upload/bundle.h"

#include "platform/fs.h"
#include "platform/temp_names.h"
#include "platform/text.h"
#include "platform/zip_writer.h"

#include <unistd.h>

namespace morvak {

std::string build_upload_bundle(const std::vector<std::string>& paths,
                                const std::optional<std::filesystem::path>& dir, std::time_t now) {
    const std::filesystem::path folder = dir ? *dir : fs::private_temp_dir();
    const auto archive =
        fs::create_unique_file(folder, "morvak_bundle_" + fs::compact_timestamp(now), ".zip");
    std::vector<zip::Member> members;
    members.reserve(paths.size());
    for (const auto& p : paths) {
        members.push_back({p, text::base_name(p)});
    }
    try {
        zip::write_archive(archive, members);
    } catch (...) {
        // The archive was created for this bundle alone and nothing will upload a broken one.
        ::unlink(archive.c_str());
        throw;
    }
    return archive.string();
}

} // namespace morvak
