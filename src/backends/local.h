#pragma once

#include "backends/base.h"
#include "store/backend_settings.h"

namespace morvak {

// Copies files into a folder that a web server may publish.
class LocalBackend : public UploadBackend {
public:
    explicit LocalBackend(const LocalSettings& settings);

    ResultPair test_connection() override;
    std::string get_name() const override { return "Local Directory"; }

    // The link to a file uploaded as `remote_filename`.
    std::string link_for(const std::string& remote_filename) const;

    const std::string& upload_dir() const { return upload_dir_; }
    const std::string& base_url() const { return base_url_; }

private:
    std::string store(const std::string& local_path, const std::string& remote_filename,
                      const ProgressCallback& progress_callback, bool replace) override;
    std::string upload_dir_;
    std::string base_url_;
};

// Joins a folder and a name the way the links show them: one "/" between.
std::string join_path(const std::string& dir, const std::string& name);

} // namespace morvak
