#pragma once

#include "backends/base.h"
#include "net/s3/s3_client.h"
#include "store/backend_settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvak {

// Uploads into an Amazon S3 bucket, or a bucket of any store that speaks S3 at its own endpoint.
class S3Backend : public UploadBackend {
public:
    explicit S3Backend(const S3Settings& settings);

    ResultPair test_connection() override;
    bool can_resume() const override { return true; }
    void discard_partial(const std::string& remote_filename, const PartialUpload& partial) override;
    std::string get_name() const override { return "Amazon S3"; }

    // A presigned GET at the store itself (never through base_url: the signature names the
    // store's host). Computed here, no request sent.
    bool can_expire_links() const override { return true; }
    std::optional<std::string> expiring_link(const std::string& remote_filename,
                                             std::chrono::seconds valid_for) const override;

    std::optional<std::string> remote_name_of(const std::string& link) const override;
    std::optional<std::string> link_warning(const std::string& link) const override;

    static std::string detect_content_type(const std::string& name);
    // The link of an uploaded remote name; formed without asking the store.
    std::string link_for(const std::string& remote_filename) const;

    const std::string& bucket() const { return bucket_; }
    const std::string& region() const { return region_; }
    const std::string& endpoint_url() const { return endpoint_url_; }
    const std::string& prefix() const { return prefix_; }
    const std::string& base_url() const { return base_url_; }

private:
    std::string store(const std::string& local_path, const std::string& remote_filename,
                      const ProgressCallback& progress_callback, bool replace) override;
    std::unique_ptr<s3::Client> make_client() const;
    // Stores a small file, opens its link as a recipient would, and removes it: whether the
    // bucket's links are public can only be told from an object in it.
    std::optional<std::string> probe_link_warning();

    std::string bucket_;
    std::string region_;
    std::string access_key_;
    std::string secret_key_;
    std::string endpoint_url_;
    std::string prefix_;
    std::string base_url_;
    bool check_public_link_;
};

// Helpers the S3 and Spaces backends share.
namespace object_store {

// Every trailing "/" removed, then exactly one appended ("" becomes "/").
std::string normalise_prefix(std::string prefix);
std::string strip_trailing_slashes(std::string url);
// The size of a local file, read once before a transfer. Throws morvak::Error.
std::uint64_t local_file_size(const std::string& path);
// The managed upload's increments as cumulative reports of (total so far, size).
s3::IncrementCallback progress_adapter(const ProgressCallback& progress, std::uint64_t size);
// Whether an anonymous HEAD of `link` is refused (401 or 403), within a few seconds; false when
// it opens, answers anything else or cannot be reached. A public answer is remembered for a
// while for the link's folder and extension, so that many uploads do not each ask again; a
// refusal only in `run`, for that run's uploads of the same kind, so that a bucket made public is
// noticed at the next upload.
bool refuses_anonymous_reads(const std::string& link, bool remembered = true,
                             LinkCheckMemory* run = nullptr);
// Aborts the multipart upload that `partial` names under `key`; one the store no longer knows is
// gone already. Throws morvak::Error.
void abort_partial(s3::Client& client, const std::string& bucket, const std::string& key,
                   const PartialUpload& partial);
// "%XX" becomes that byte; any other "%" and "+" stay.
std::string percent_decode(std::string_view text);
// The remote name that `link_for` turns into `link`, read from the link's last path segment;
// absent when `link_for` of that name is another link.
std::optional<std::string>
remote_name_in_link(const std::string& link,
                    const std::function<std::string(const std::string&)>& link_for);

} // namespace object_store

} // namespace morvak
