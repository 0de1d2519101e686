#include "backends/stale_uploads.h"

#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "platform/stale_temps.h"
#include "store/config.h"

namespace morvak {

namespace {

Json section(const Json& settings, const char* name) {
    const Json* found = settings.is_object() ? get_path(settings, {name}) : nullptr;
    return found && found->is_object() ? *found : Json::object();
}

} // namespace

void remove_stale_upload_temps(const Json& settings, std::time_t now) {
    try {
        const std::time_t cutoff =
            now - std::chrono::duration_cast<std::chrono::seconds>(STALE_UPLOAD_AGE).count();
        for (const std::string& dir :
             {LocalBackend(section(settings, "local")).upload_dir(),
              DropboxSyncBackend(section(settings, "dropbox")).target_dir()}) {
            if (!dir.empty()) {
                fs::remove_stale_upload_temps(dir, cutoff);
            }
        }
    } catch (...) {
        // A folder setting the backends refuse is reported by the upload that uses it.
    }
}

} // namespace morvak
