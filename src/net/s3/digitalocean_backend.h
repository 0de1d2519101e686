#pragma once

#include "backends/base.h"
#include "net/s3/s3_client.h"
#include "store/backend_settings.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace morvak {

// Uploads into a DigitalOcean Space and hands back the short link that an outside short-link
// service serves; also lists, deletes and password-protects the files under its prefix.
class DigitalOceanBackend : public UploadBackend {
public:
    static constexpr unsigned PBKDF2_ROUNDS = 100000;

    // `endpoint_override` points the backend at another S3 server (tests). Without it the
    // variable MORVAK_SPACES_ENDPOINT does the same for whole-program tests; a user never sets
    // either.
    explicit DigitalOceanBackend(const SpacesSettings& settings,
                                 std::optional<std::string> endpoint_override = std::nullopt);

    ResultPair test_connection() override;
    bool can_resume() const override { return true; }
    void discard_partial(const std::string& remote_filename, const PartialUpload& partial) override;
    std::string get_name() const override { return "DigitalOcean Spaces"; }

    std::optional<std::vector<RemoteFileEntry>> list_files(size_t limit = 500) override;
    bool can_delete() const override { return true; }
    bool can_protect() const override { return true; }
    ResultPair delete_file(const std::string& remote_filename) override;
    void set_password(const std::string& remote_filename, const std::string& password) override;
    void clear_password(const std::string& remote_filename) override;

    // A presigned GET at the Space's own host, which the signature names (custom_base_url is a
    // short-link service, not the Space). Computed here, no request sent.
    bool can_expire_links() const override { return true; }
    std::optional<std::string> expiring_link(const std::string& remote_filename,
                                             std::chrono::seconds valid_for) const override;

    std::optional<std::string> remote_name_of(const std::string& link) const override;

    std::string short_url(const std::string& remote_filename) const;
    // A signed GET link; `expires_in` 0 means the configured link lifetime.
    std::string presigned_url(const std::string& remote_filename, long expires_in = 0) const;

    static std::string detect_content_type(const std::string& name);
    static std::string encode_meta(const std::string& text);
    static std::string format_content_disposition(const std::string& filename,
                                                  const std::string& fallback = "download",
                                                  const std::string& disposition = "inline");
    static std::string hash_password(const std::string& password, const std::string& salt_hex);

    const std::string& space_name() const { return space_name_; }
    const std::string& region() const { return region_; }
    const std::string& prefix() const { return prefix_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& acl() const { return acl_; }
    bool cdn_enabled() const { return cdn_enabled_; }
    long link_expiry() const { return link_expiry_; }
    const std::string& endpoint_url() const { return endpoint_url_; }

private:
    std::string store(const std::string& local_path, const std::string& remote_filename,
                      const ProgressCallback& progress_callback, bool replace) override;
    std::unique_ptr<s3::Client> make_client(s3::Addressing addressing) const;
    // Path-style addressing for the API calls; the links use the Space's own host.
    std::unique_ptr<s3::Client> make_api_client() const;
    std::unique_ptr<s3::Client> make_presign_client() const;
    // Reads the object's metadata, lets `mutate` change it, and copies the object onto itself
    // with the result (S3 cannot change metadata in place).
    void rewrite_metadata(const std::string& remote_filename,
                          const std::function<void(std::map<std::string, std::string>&)>& mutate);
    // scheme://{space}.{endpoint host}, the Space's own host.
    std::string bucket_host_url() const;

    std::string space_name_;
    std::string region_;
    std::string access_key_;
    std::string secret_key_;
    std::string prefix_;
    std::string base_url_;
    bool cdn_enabled_ = true;
    std::string acl_;
    long link_expiry_ = 7 * 86400;
    std::string endpoint_url_;
};

// Percent-decoding for display: "%XX" becomes that byte, any other "%" and "+" stay, and the
// result is read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_for_display(const std::string& text);

} // namespace morvak
