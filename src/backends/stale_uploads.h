#pragma once

#include "platform/json_file.h"

#include <chrono>
#include <ctime>

namespace morvak {

// How old a hidden upload temporary must be before a start removes it: older than any upload
// still running in another instance could leave it.
inline constexpr std::chrono::hours STALE_UPLOAD_AGE{24};

// Removes what uploads killed midway (a closed terminal, a crash, a power cut) left in the local
// upload folder and the Dropbox folder that `settings` name, whether or not they are in use now:
// our own hidden temporaries only, older than STALE_UPLOAD_AGE at `now` (see
// fs::remove_stale_upload_temps). An empty folder setting, which would mean the working
// directory, is left alone. Reads the folders only; never throws.
void remove_stale_upload_temps(const Json& settings, std::time_t now = std::time(nullptr));

} // namespace morvak
