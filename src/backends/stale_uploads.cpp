#include "backends/stale_uploads.h"

#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "platform/stale_temps.h"

namespace morvak {

void remove_stale_upload_temps(const Json& settings, std::time_t now) {
    try {
        const std::time_t cutoff =
            now - std::chrono::duration_cast<std::chrono::seconds>(STALE_UPLOAD_AGE).count();
        for (const std::string& dir :
             {LocalBackend(LocalSettings::parse(section_of(settings, LocalSettings::ID)))
                  .upload_dir(),
              DropboxSyncBackend(DropboxSettings::parse(section_of(settings, DropboxSettings::ID)))
                  .target_dir()}) {
            if (!dir.empty()) {
                fs::remove_stale_upload_temps(dir, cutoff);
            }
        }
    } catch (...) {
        // A folder setting the backends refuse is reported by the upload that uses it.
    }
}

} // namespace morvak
