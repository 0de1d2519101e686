#include "net/s3/digitalocean_backend.h"

#include "net/s3/password_hash.h"
#include "net/s3/s3_backend.h"
#include "net/s3/s3_signer.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/time_text.h"

#include <algorithm>
#include <ctime>

namespace morvak {

namespace {

bool is_ascii_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Keeps ASCII that is safe inside a quoted header parameter: no non-ASCII byte, no control
// character, no double quotation mark, no backslash.
std::string header_safe_ascii(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80 || is_ascii_control(c) || c == '"' || c == '\\') {
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string trim_spaces(const std::string& s) {
    // After header_safe_ascii only the space is left of the whitespace characters.
    auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    auto last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

std::string format_utc(std::int64_t ms) {
    const auto t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    return time_text::utc(t, "%Y-%m-%d %H:%M:%S");
}

} // namespace

std::string percent_decode_for_display(const std::string& text) {
    return text::make_valid_utf8(object_store::percent_decode(text));
}

DigitalOceanBackend::DigitalOceanBackend(const SpacesSettings& settings,
                                         std::optional<std::string> endpoint_override)
    : space_name_(settings.space_name), region_(settings.region), access_key_(settings.access_key),
      secret_key_(settings.secret_key), prefix_(object_store::normalise_prefix(settings.prefix)),
      base_url_(object_store::strip_trailing_slashes(settings.base_url)),
      cdn_enabled_(settings.cdn_enabled), acl_(settings.acl),
      link_expiry_(static_cast<long>(settings.link_expiry.count())),
      endpoint_url_(endpoint_override ? *endpoint_override
                                      : spaces_endpoint_for_region(settings.region)) {}

std::unique_ptr<s3::Client> DigitalOceanBackend::make_client(s3::Addressing addressing) const {
    s3::ClientConfig config;
    config.retry = retry_;
    config.region = region_;
    config.endpoint = endpoint_url_;
    config.credentials = {access_key_, secret_key_};
    config.addressing = addressing;
    return std::make_unique<s3::Client>(config);
}

std::unique_ptr<s3::Client> DigitalOceanBackend::make_api_client() const {
    return make_client(s3::Addressing::Path);
}

std::unique_ptr<s3::Client> DigitalOceanBackend::make_presign_client() const {
    return make_client(s3::Addressing::Virtual);
}

std::string DigitalOceanBackend::bucket_host_url() const {
    const s3::Endpoint e = s3::parse_endpoint(endpoint_url_);
    return e.scheme + "://" + space_name_ + "." + e.authority();
}

std::string DigitalOceanBackend::detect_content_type(const std::string& name) {
    static const auto* types = new std::map<std::string, std::string>{
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},       {".svg", "image/svg+xml"},
        {".mp4", "video/mp4"},         {".webm", "video/webm"},
        {".mov", "video/quicktime"},   {".pdf", "application/pdf"},
        {".txt", "text/plain"},        {".html", "text/html"},
        {".css", "text/css"},          {".js", "application/javascript"},
        {".json", "application/json"}, {".zip", "application/zip"},
        {".tar", "application/x-tar"}, {".gz", "application/gzip"},
    };
    auto it = types->find(text::lower_ascii(text::extension_of(name)));
    return it == types->end() ? "application/octet-stream" : it->second;
}

std::string DigitalOceanBackend::encode_meta(const std::string& text) {
    return s3::uri_encode(text, false);
}

std::string DigitalOceanBackend::format_content_disposition(const std::string& filename,
                                                            const std::string& fallback,
                                                            const std::string& disposition) {
    const std::string ext = text::extension_of(filename);
    const std::string stem = filename.substr(0, filename.size() - ext.size());
    const std::string ascii_stem = trim_spaces(header_safe_ascii(stem));
    const bool usable = std::any_of(ascii_stem.begin(), ascii_stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    std::string ascii_name;
    if (usable) {
        ascii_name = ascii_stem + header_safe_ascii(ext);
    } else {
        // The fallback is a remote name, which keeps its extension uncleaned in some naming
        // modes, so it gets the same treatment.
        ascii_name = trim_spaces(header_safe_ascii(fallback));
        if (ascii_name.empty()) {
            ascii_name = "download";
        }
    }
    return disposition + "; filename=\"" + ascii_name + "\"; filename*=UTF-8''" +
           encode_meta(filename);
}

std::string DigitalOceanBackend::hash_password(const std::string& password,
                                               const std::string& salt_hex) {
    return crypto::to_hex(
        crypto::pbkdf2_hmac_sha256(password, crypto::from_hex(salt_hex), PBKDF2_ROUNDS, 32));
}

std::string DigitalOceanBackend::short_url(const std::string& remote_filename) const {
    const std::string base = base_url_.empty() ? bucket_host_url() : base_url_;
    return base + "/s/" + text::link_path_encode(remote_filename);
}

std::optional<std::string> DigitalOceanBackend::remote_name_of(const std::string& link) const {
    return object_store::remote_name_in_link(
        link, [this](const std::string& name) { return short_url(name); });
}

std::optional<std::string>
DigitalOceanBackend::expiring_link(const std::string& remote_filename,
                                   std::chrono::seconds valid_for) const {
    if (space_name_.empty()) {
        throw Error("No Space name configured");
    }
    return make_presign_client()->presign_get(space_name_, prefix_ + remote_filename,
                                              static_cast<long>(valid_for.count()));
}

std::string DigitalOceanBackend::presigned_url(const std::string& remote_filename,
                                               long expires_in) const {
    const std::string signed_url = make_presign_client()->presign_get(
        space_name_, prefix_ + remote_filename, expires_in > 0 ? expires_in : link_expiry_);
    if (base_url_.empty()) {
        return signed_url;
    }
    // The base URL's scheme and host (with port) carry the signed link's path and query.
    auto split_origin = [](const std::string& url) -> std::pair<std::string, std::string> {
        auto sep = url.find("://");
        size_t start = sep == std::string::npos ? 0 : sep + 3;
        auto end = url.find_first_of("/?#", start);
        if (end == std::string::npos) {
            end = url.size();
        }
        return {url.substr(0, end), url.substr(end)};
    };
    std::string rest = split_origin(signed_url).second;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        rest.resize(hash);
    }
    return split_origin(base_url_).first + rest;
}

std::string DigitalOceanBackend::store(const std::string& local_path,
                                       const std::string& remote_filename,
                                       const ProgressCallback& progress_callback, bool replace) {
    if (space_name_.empty()) {
        throw Error("No Space name configured");
    }
    auto client = make_api_client();
    const std::string key = prefix_ + remote_filename;
    const std::uint64_t size = object_store::local_file_size(local_path);
    const std::string local_name = text::base_name(local_path);

    s3::ObjectOptions options;
    options.content_type = detect_content_type(remote_filename);
    options.acl = acl_;
    options.content_disposition = format_content_disposition(local_name, remote_filename, "inline");
    options.metadata["filename"] = encode_meta(local_name);
    options.metadata["expires"] =
        std::to_string(static_cast<long long>(std::time(nullptr)) + link_expiry_);
    options.only_new = !replace;

    client->upload_file(local_path, space_name_, key, options,
                        object_store::progress_adapter(progress_callback, size), resume_);
    return short_url(remote_filename);
}

void DigitalOceanBackend::discard_partial(const std::string& remote_filename,
                                          const PartialUpload& partial) {
    if (!partial.upload_id.empty()) {
        object_store::abort_partial(*make_api_client(), space_name_, prefix_ + remote_filename,
                                    partial);
    }
}

ResultPair DigitalOceanBackend::test_connection() {
    if (space_name_.empty()) {
        return {false, "No Space name configured"};
    }
    if (access_key_.empty() || secret_key_.empty()) {
        return {false, "Missing access key or secret key"};
    }
    try {
        make_api_client()->head_bucket(space_name_);
        return {true, "Connected to Space: " + space_name_ + " (" + region_ + ")"};
    } catch (const std::exception& e) {
        return {false, std::string("DigitalOcean Spaces connection failed: ") + e.what()};
    }
}

std::optional<std::vector<RemoteFileEntry>> DigitalOceanBackend::list_files(size_t limit) {
    auto client = make_api_client();

    struct Pending {
        RemoteFileEntry entry;
        std::optional<std::int64_t> modified_ms;
    };
    std::vector<Pending> pending;
    for (auto& o : client->list_all_objects(space_name_, prefix_)) {
        std::string name = o.key.rfind(prefix_, 0) == 0 ? o.key.substr(prefix_.size()) : o.key;
        if (name.empty()) {
            continue; // the folder marker whose key is the prefix itself
        }
        Pending p;
        p.entry.filename = name;
        p.entry.display = name;
        p.entry.key = o.key;
        p.entry.url = short_url(name);
        p.entry.size = o.size;
        p.entry.timestamp = o.last_modified_ms ? format_utc(*o.last_modified_ms) : "";
        p.modified_ms = o.last_modified_ms;
        pending.push_back(std::move(p));
    }

    // Newest first; equal times keep the listing's order; entries without a time go last.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        if (!a.modified_ms || !b.modified_ms) {
            return a.modified_ms.has_value() && !b.modified_ms.has_value();
        }
        return *a.modified_ms > *b.modified_ms;
    });
    if (pending.size() > limit) {
        pending.resize(limit);
    }

    // One HEAD per shown entry, several at once; a failed HEAD only costs its entry the display
    // name and the protection flag.
    std::vector<std::string> keys;
    keys.reserve(pending.size());
    for (const auto& p : pending) {
        keys.push_back(p.entry.key);
    }
    const auto heads = client->head_objects(space_name_, keys);
    std::vector<RemoteFileEntry> out;
    out.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
        if (heads[i]) {
            const auto& meta = heads[i]->metadata;
            if (auto it = meta.find("filename"); it != meta.end() && !it->second.empty()) {
                pending[i].entry.display = percent_decode_for_display(it->second);
            }
            auto hash = meta.find("pwhash");
            pending[i].entry.is_protected = hash != meta.end() && !hash->second.empty();
        }
        out.push_back(std::move(pending[i].entry));
    }
    return out;
}

ResultPair DigitalOceanBackend::delete_file(const std::string& remote_filename) {
    const std::string key = prefix_ + remote_filename;
    try {
        make_api_client()->delete_object(space_name_, key);
        return {true, "Deleted " + key + " from " + space_name_};
    } catch (const std::exception& e) {
        return {false, "Failed to delete " + key + ": " + e.what()};
    }
}

void DigitalOceanBackend::rewrite_metadata(
    const std::string& remote_filename,
    const std::function<void(std::map<std::string, std::string>&)>& mutate) {
    const std::string key = prefix_ + remote_filename;
    auto client = make_api_client();
    const s3::ObjectHead head = client->head_object(space_name_, key);
    std::map<std::string, std::string> metadata = head.metadata;
    mutate(metadata);
    s3::ObjectOptions options;
    options.metadata = std::move(metadata);
    options.acl = acl_;
    options.content_type =
        head.content_type.empty() ? "application/octet-stream" : head.content_type;
    options.content_disposition = head.content_disposition;
    client->copy_object(space_name_, key, space_name_, key, options);
}

void DigitalOceanBackend::set_password(const std::string& remote_filename,
                                       const std::string& password) {
    const std::string salt = crypto::to_hex(crypto::random_bytes(16));
    const std::string hash = hash_password(password, salt);
    rewrite_metadata(remote_filename, [&](std::map<std::string, std::string>& m) {
        m["pwsalt"] = salt;
        m["pwhash"] = hash;
    });
}

void DigitalOceanBackend::clear_password(const std::string& remote_filename) {
    rewrite_metadata(remote_filename, [](std::map<std::string, std::string>& m) {
        m.erase("pwsalt");
        m.erase("pwhash");
    });
}

} // namespace morvak
