#include "net/s3/s3_backend.h"

#include "net/s3/s3_http.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace morvak {

namespace object_store {

std::string normalise_prefix(std::string prefix) {
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix + "/";
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

std::uint64_t local_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw Error("Cannot read '" + path + "': " + fs::errno_text(errno));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

s3::IncrementCallback progress_adapter(const ProgressCallback& progress, std::uint64_t size) {
    if (!progress) {
        return {};
    }
    auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
    return [progress, size, total](std::uint64_t increment) {
        const std::uint64_t now = total->fetch_add(increment) + increment;
        progress(now, size);
    };
}

bool refuses_anonymous_reads(const std::string& link, bool remembered, LinkCheckMemory* run) {
    if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0) {
        return false;
    }
    constexpr auto REMEMBERED_FOR = std::chrono::minutes(10);
    static std::mutex mutex;
    // By folder and type of file: a bucket's policy may open some types and not others (say,
    // images only).
    static std::map<std::string, std::chrono::steady_clock::time_point> public_kinds;
    const std::string folder = link.substr(0, link.rfind('/') + 1);
    const std::string kind =
        folder + "*" + text::lower_ascii(text::extension_of(link.substr(folder.size())));
    const auto now = std::chrono::steady_clock::now();
    if (remembered) {
        std::lock_guard lock(mutex);
        const auto it = public_kinds.find(kind);
        if (it != public_kinds.end() && now - it->second < REMEMBERED_FOR) {
            return false;
        }
    }
    if (run && run->refused(kind, now)) {
        return true;
    }
    long status = 0;
    try {
        // Over a connection that the upload left open where the link is on its server.
        const std::string key = s3::pool_key(s3::parse_endpoint(link));
        auto connection = s3::pooled_connection(
            key, s3::TransportOptions{.stall_seconds = 5, .connect_timeout_seconds = 5});
        s3::HttpRequest head;
        head.method = "HEAD";
        head.url = link;
        head.timeout_ms = 5000;
        status = connection->perform(head).status;
        s3::connection_pool().give_back(key, std::move(connection));
    } catch (const std::exception&) {
        return false; // not reached: nothing to say about the link
    }
    const bool refused = status == 401 || status == 403;
    if (run) {
        run->note(kind, refused, now);
    }
    std::lock_guard lock(mutex);
    if (refused) {
        public_kinds.erase(kind);
        return true;
    }
    if (status >= 200 && status < 300) {
        public_kinds[kind] = now;
    }
    return false;
}

std::string percent_decode(std::string_view text) {
    const auto hex = crypto::hex_digit_value;
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

std::optional<std::string>
remote_name_in_link(const std::string& link,
                    const std::function<std::string(const std::string&)>& link_for) {
    const auto slash = link.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const std::string name = percent_decode(std::string_view(link).substr(slash + 1));
    // Formed again from the name, the link must come out the same: that proves the name, and
    // that these settings made it.
    if (name.empty() || link_for(name) != link) {
        return std::nullopt;
    }
    return name;
}

void abort_partial(s3::Client& client, const std::string& bucket, const std::string& key,
                   const PartialUpload& partial) {
    try {
        client.abort_multipart_upload(bucket, key, partial.upload_id);
    } catch (const Error& e) {
        if (std::string_view(e.what()).rfind(s3::Client::NO_SUCH_UPLOAD, 0) != 0) {
            throw;
        }
    }
}

} // namespace object_store

S3Backend::S3Backend(const S3Settings& settings)
    : bucket_(settings.bucket), region_(settings.region), access_key_(settings.access_key),
      secret_key_(settings.secret_key), endpoint_url_(settings.endpoint_url),
      prefix_(object_store::normalise_prefix(settings.prefix)),
      base_url_(object_store::strip_trailing_slashes(settings.base_url)),
      check_public_link_(settings.check_public_link) {}

std::unique_ptr<s3::Client> S3Backend::make_client() const {
    s3::ClientConfig config;
    config.retry = retry_;
    config.region = region_;
    config.credentials = {access_key_, secret_key_};
    config.endpoint = endpoint_url_;
    config.addressing = endpoint_url_.empty() ? s3::Addressing::Virtual : s3::Addressing::Path;
    return std::make_unique<s3::Client>(config);
}

std::string S3Backend::detect_content_type(const std::string& name) {
    static const auto* types = new std::map<std::string, std::string>{
        {".png", "image/png"},   {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},   {".webp", "image/webp"},     {".mp4", "video/mp4"},
        {".webm", "video/webm"}, {".pdf", "application/pdf"}, {".txt", "text/plain"},
        {".html", "text/html"},  {".zip", "application/zip"},
    };
    auto it = types->find(text::lower_ascii(text::extension_of(name)));
    return it == types->end() ? "application/octet-stream" : it->second;
}

std::string S3Backend::link_for(const std::string& remote_filename) const {
    if (!base_url_.empty()) {
        return base_url_ + "/" + text::link_path_encode(remote_filename);
    }
    // The key as the client sends it in a request path, so the link names the same object.
    const std::string key = text::link_path_encode(prefix_ + remote_filename);
    if (!endpoint_url_.empty()) {
        return endpoint_url_ + "/" + bucket_ + "/" + key;
    }
    return "https://" + bucket_ + ".s3." + region_ + ".amazonaws.com/" + key;
}

std::optional<std::string> S3Backend::remote_name_of(const std::string& link) const {
    return object_store::remote_name_in_link(
        link, [this](const std::string& name) { return link_for(name); });
}

std::optional<std::string> S3Backend::link_warning(const std::string& link) const {
    if (check_public_link_ && object_store::refuses_anonymous_reads(link, true, link_checks_)) {
        return std::string(LINK_NOT_PUBLIC);
    }
    return std::nullopt;
}

std::optional<std::string> S3Backend::probe_link_warning() {
    const std::string name = ".morvak-link-check-" + crypto::uuid4_hex();
    auto client = make_client();
    s3::ObjectOptions options;
    options.content_type = "text/plain";
    options.only_new = true;
    try {
        client->put_object(bucket_, prefix_ + name, s3::Body::bytes("link check\n"), options);
    } catch (const std::exception&) {
        return std::nullopt; // a bucket that refuses writes says so at the first upload
    }
    const bool refused = object_store::refuses_anonymous_reads(link_for(name), false);
    try {
        client->delete_object(bucket_, prefix_ + name);
    } catch (const std::exception&) {
        // A leftover of a few bytes under a name of its own; the next test tries with another.
    }
    if (refused) {
        return std::string(LINK_NOT_PUBLIC);
    }
    return std::nullopt;
}

std::optional<std::string> S3Backend::expiring_link(const std::string& remote_filename,
                                                    std::chrono::seconds valid_for) const {
    if (bucket_.empty()) {
        throw Error("No bucket configured");
    }
    // The same client form as the uploads, so the link names the host and path they wrote to.
    return make_client()->presign_get(bucket_, prefix_ + remote_filename,
                                      static_cast<long>(valid_for.count()));
}

std::string S3Backend::store(const std::string& local_path, const std::string& remote_filename,
                             const ProgressCallback& progress_callback, bool replace) {
    if (bucket_.empty()) {
        throw Error("No bucket configured");
    }
    auto client = make_client();
    const std::string key = prefix_ + remote_filename;
    const std::uint64_t size = object_store::local_file_size(local_path);
    s3::ObjectOptions options;
    options.content_type = detect_content_type(remote_filename);
    options.only_new = !replace;
    client->upload_file(local_path, bucket_, key, options,
                        object_store::progress_adapter(progress_callback, size), resume_);
    return link_for(remote_filename);
}

void S3Backend::discard_partial(const std::string& remote_filename, const PartialUpload& partial) {
    if (!partial.upload_id.empty()) {
        object_store::abort_partial(*make_client(), bucket_, prefix_ + remote_filename, partial);
    }
}

ResultPair S3Backend::test_connection() {
    if (bucket_.empty()) {
        return {false, "No bucket configured"};
    }
    try {
        make_client()->head_bucket(bucket_);
        std::string said = "Connected to bucket: " + bucket_;
        if (check_public_link_) {
            if (const auto warning = probe_link_warning()) {
                said += "\n" + *warning;
            }
        }
        return {true, said};
    } catch (const std::exception& e) {
        return {false, std::string("S3 connection failed: ") + e.what()};
    }
}

} // namespace morvak
