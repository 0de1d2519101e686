#pragma once

#include "backends/base.h"
#include "backends/dropbox_sync.h"
#include "store/backend_settings.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace morvak {

// A backend by id ("local", "sftp", "s3", "digitalocean") on the given settings section; an
// unknown id gives the local folder. The Preferences dialog tests a tab's values through this.
std::unique_ptr<UploadBackend> make_backend(const std::string& id, const Json& section);

// The active backend (see active_backend) on its section of `settings`.
std::unique_ptr<UploadBackend> get_backend(const Json& settings);

// The Dropbox folder mirror when "dropbox.enabled" is true, else null.
std::unique_ptr<DropboxSyncBackend> get_mirror(const Json& settings);

struct DeleteOutcome {
    std::string backend_name;
    bool success;
    std::string message;
    bool mirror = false; // the Dropbox copy, not the active backend
};

// Deletes from the active backend (when it can delete) and from the mirror (when it is on).
std::vector<DeleteOutcome> delete_remote_file(const Json& settings, const std::string& filename);

} // namespace morvak
