#pragma once

#include "backends/base.h"
#include "store/backend_settings.h"

#include <functional>
#include <string>

namespace morvak {

// Mirrors uploads into a folder that the Dropbox desktop client keeps in sync. Not a selectable
// backend: the upload engine adds it beside the active one when "dropbox.enabled" is true.
class DropboxSyncBackend : public UploadBackend {
public:
    // Expands "~" in the folder; touches no file.
    explicit DropboxSyncBackend(const DropboxSettings& settings);

    ResultPair test_connection() override;
    std::string get_name() const override { return "Dropbox Folder"; }

    bool can_delete() const override { return true; }
    ResultPair delete_file(const std::string& remote_filename) override;

    std::string get_dropbox_path(const std::string& filename) const;
    // The folder the copies go to: the Dropbox folder, or the subfolder in it when one is set.
    std::string target_dir() const;

    const std::string& dropbox_folder() const { return dropbox_folder_; }
    const std::string& subfolder() const { return subfolder_; }

    // Stops a copy without progress reports (the upload engine's) as soon as `stop` says so,
    // with morvak::Cancelled; its partial copy is removed as on any failure.
    void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }

    // The chunk size of a copy with progress reports: a hundredth of the file, at least 8 KiB.
    static std::uint64_t chunk_size(std::uint64_t file_size);

private:
    // Copies the file to the target folder under `remote_filename` and returns the copy's path.
    std::string store(const std::string& local_path, const std::string& remote_filename,
                      const ProgressCallback& progress_callback, bool replace) override;

    std::string dropbox_folder_;
    std::string subfolder_;
    std::function<bool()> stop_;
};

} // namespace morvak
