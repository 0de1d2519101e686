#include "net/s3/s3_client.h"

#include "platform/cleanup.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <iterator>
#include <openssl/evp.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace morvak::s3 {

namespace {

// The store does not take "If-None-Match: *" on a write: a store that does not know the header
// answers 501 NotImplemented, or 400 for a header it will not weigh.
class ConditionRefused : public Error {
public:
    ConditionRefused() : Error("The server does not accept conditional writes") {}
};

// Endpoints (scheme, authority and base path) that refused the condition in this process.
std::mutex refusing_mutex;
std::unordered_set<std::string> refusing_endpoints;

bool refuses_condition(long status, const std::optional<ErrorBody>& err) {
    if (status == 501) {
        return true;
    }
    if (status != 400) {
        return false;
    }
    const std::string code = err ? err->code : std::string();
    return code.empty() || code == "NotImplemented" || code == "InvalidArgument" ||
           code == "InvalidRequest";
}

const char* reason_phrase(long status) {
    switch (status) {
    case 301:
        return "Moved Permanently";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "HTTP error";
    }
}

// Full jitter: a random wait up to 200 ms, 400 ms, ... so that parallel retries spread out.
void back_off(int attempt) {
    thread_local std::mt19937 rng{std::random_device{}()};
    const int ceiling_ms = 200 << std::min(attempt - 1, 4);
    std::uniform_int_distribution<int> pick(ceiling_ms / 4, ceiling_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng)));
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) {
        return std::nullopt;
    }
    return timegm(&tm);
}

// A call with a deadline ran out of time; the caller says what that means for the user.
struct DeadlinePassed {};

// Turns per-attempt byte counts into increments that never repeat bytes a failed attempt had
// already reported, so the running total never exceeds the body.
class IncrementTracker {
public:
    explicit IncrementTracker(const IncrementCallback& cb) : cb_(cb) {}
    SentCallback sent_callback() {
        if (!cb_) {
            return {};
        }
        return [this](std::uint64_t sent) {
            if (sent > reported_) {
                std::uint64_t inc = sent - reported_;
                reported_ = sent;
                cb_(inc);
            } else {
                cb_(0);
            }
        };
    }

private:
    const IncrementCallback& cb_;
    std::uint64_t reported_ = 0;
};

} // namespace

bool transient_reply(long status, const std::string& error_code) {
    switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return error_code == "SlowDown" || error_code == "RequestTimeout" ||
               error_code == "InternalError" || error_code == "ServiceUnavailable";
    }
}

std::string Endpoint::authority() const {
    if (port.empty()) {
        return host;
    }
    return host + ":" + port;
}

std::string pool_key(const Endpoint& e) {
    return e.scheme + "://" + e.host + ":" +
           (e.port.empty() ? (e.scheme == "https" ? "443" : "80") : e.port);
}

Endpoint parse_endpoint(const std::string& url) {
    auto invalid = [&](const std::string& why = {}) {
        return Error("Invalid endpoint URL: " + strip_url_credentials(url) + why);
    };
    Endpoint e;
    auto sep = url.find("://");
    if (sep == std::string::npos) {
        throw invalid();
    }
    e.scheme = text::lower_ascii(url.substr(0, sep));
    if (e.scheme != "http" && e.scheme != "https") {
        throw invalid();
    }
    std::string rest = url.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos && rest[slash] == '/') {
        e.base_path = rest.substr(slash, rest.find_first_of("?#", slash) - slash);
    }
    while (!e.base_path.empty() && e.base_path.back() == '/') {
        e.base_path.pop_back();
    }
    if (authority.find('@') != std::string::npos) {
        throw invalid(" (it must not hold a user name or password; enter the keys in their own "
                      "fields)");
    }
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        e.port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
        if (e.port.empty() || !std::all_of(e.port.begin(), e.port.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
            throw invalid();
        }
        if ((e.scheme == "http" && e.port == "80") || (e.scheme == "https" && e.port == "443")) {
            e.port.clear();
        }
    }
    e.host = text::lower_ascii(authority);
    if (e.host.empty()) {
        throw invalid();
    }
    return e;
}

struct Client::Call {
    std::string method;
    std::string bucket;
    std::optional<std::string> key;
    Pairs query;
    Pairs headers;
    Body body;
    bool has_body = false;
    bool signed_payload = true;     // hash the body into the signature (small bodies)
    bool error_in_ok_reply = false; // CopyObject and Complete can fail inside a 200 reply
    bool is_bucket_head = false;
    bool only_new = false;  // carries If-None-Match: *, so 412 means the key exists
    bool absent_ok = false; // a 404 is an answer, not a failure
    // Transient failures are tried again until the deadline rather than max_attempts times.
    bool persist_until_deadline = false;
    // Past this point no new attempt starts and a running one is cut off.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

Client::Client(ClientConfig config) : config_(std::move(config)) {
    ensure_transport_initialised();
    if (config_.region.empty()) {
        config_.region = "us-east-1";
    }
    if (config_.endpoint.empty()) {
        endpoint_ = parse_endpoint("https://s3." + config_.region + ".amazonaws.com");
    } else {
        endpoint_ = parse_endpoint(config_.endpoint);
    }
    virtual_hosted_ = config_.addressing == Addressing::Virtual;
}

Client::~Client() = default;

std::string Client::endpoint_key() const {
    return endpoint_.scheme + "://" + endpoint_.authority() + endpoint_.base_path;
}

std::string Client::url_of(const std::string& bucket, const std::optional<std::string>& key) const {
    // Bucket names that are not valid host labels (dots break TLS names, capitals and "_" are
    // not host names) go path-style even where virtual hosting was asked for.
    bool vhost =
        virtual_hosted_ && !bucket.empty() && std::all_of(bucket.begin(), bucket.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    std::string url = endpoint_.scheme + "://";
    std::string path = endpoint_.base_path;
    if (vhost) {
        url += bucket + "." + endpoint_.authority();
        path += "/";
    } else {
        url += endpoint_.authority();
        path += "/" + uri_encode(bucket, false);
        if (key) {
            path += "/";
        }
    }
    if (key) {
        path += uri_encode(*key, true);
    }
    return url + path;
}

std::string Client::scrub(std::string text) const {
    for (const std::string* secret :
         {&config_.credentials.secret_key, &config_.credentials.access_key}) {
        if (secret->size() < 4) {
            continue;
        }
        for (auto pos = text.find(*secret); pos != std::string::npos;
             pos = text.find(*secret, pos)) {
            text.replace(pos, secret->size(), "***");
        }
    }
    return strip_url_credentials(std::move(text));
}

bool Client::wait_through_outage(const Call& call, const std::string& text) {
    if (!config_.retry || call.deadline) {
        return false;
    }
    config_.retry->wait_after(TransientError(text));
    return true;
}

std::unique_ptr<Connection> Client::take_connection() {
    return pooled_connection(pool_key(endpoint_), TransportOptions{config_.stall_seconds, 30});
}

void Client::return_connection(std::unique_ptr<Connection> c) {
    connection_pool().give_back(pool_key(endpoint_), std::move(c));
}

HttpResponse Client::execute(const Call& call, const IncrementCallback& on_increment) {
    const std::string base = url_of(call.bucket, call.key);
    const auto scheme_end = base.find("://") + 3;
    const auto path_start = base.find('/', scheme_end);
    const std::string host = base.substr(scheme_end, path_start - scheme_end);
    const std::string path = base.substr(path_start);
    const std::string query = canonical_query(call.query);

    std::string payload_hash = UNSIGNED_PAYLOAD;
    if (call.signed_payload) {
        payload_hash = call.has_body ? sha256_hex(call.body.memory) : EMPTY_SHA256;
    }
    IncrementTracker tracker(on_increment);
    const SentCallback on_sent = tracker.sent_callback();

    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= std::max(1, config_.max_attempts);
        long timeout_ms = 0;
        if (call.deadline) {
            // Rounded up, so that a request cut off by its timeout always finds the deadline
            // passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *call.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw DeadlinePassed();
            }
            timeout_ms = static_cast<long>(left.count());
        }
        SigningInput in;
        in.method = call.method;
        in.path = path;
        in.query = call.query;
        in.payload_hash = payload_hash;
        in.headers = call.headers;
        const std::time_t now = std::time(nullptr);
        in.headers.emplace_back("host", host);
        in.headers.emplace_back("x-amz-date", amz_date(now));
        in.headers.emplace_back("x-amz-content-sha256", payload_hash);
        const Signature sig = sign_headers(in, config_.credentials, config_.region, now);

        HttpRequest req;
        req.method = call.method;
        req.url = query.empty() ? base : base + "?" + query;
        req.headers = in.headers;
        req.headers.emplace_back("Authorization", sig.authorization);
        req.body = call.body;
        req.has_body = call.has_body;
        req.timeout_ms = timeout_ms;

        auto conn = take_connection();
        HttpResponse resp;
        try {
            resp = conn->perform(req, on_sent);
        } catch (const TransportError& e) {
            return_connection(std::move(conn));
            if (call.deadline && std::chrono::steady_clock::now() >= *call.deadline) {
                throw DeadlinePassed();
            }
            if ((e.retryable() && !last) || (e.transient() && call.persist_until_deadline)) {
                back_off(attempt);
                continue;
            }
            if (!e.transient()) {
                throw Error(scrub(e.what()));
            }
            if (wait_through_outage(call, scrub(e.what()))) {
                attempt = 0;
                continue;
            }
            throw TransientError(scrub(e.what()));
        }
        return_connection(std::move(conn));

        std::optional<ErrorBody> err;
        bool failed = resp.status < 200 || resp.status >= 300;
        if (failed || call.error_in_ok_reply) {
            err = parse_error(resp.body);
            failed = failed || err.has_value();
        }
        if (!failed) {
            if (config_.retry) {
                config_.retry->recovered();
            }
            return resp;
        }
        if (resp.status == 412 && call.only_new) {
            throw NameTaken(call.key.value_or(""));
        }
        if (resp.status == 404 && call.absent_ok) {
            return resp;
        }
        if (call.only_new && refuses_condition(resp.status, err)) {
            throw ConditionRefused();
        }
        const bool transient = transient_reply(resp.status, err ? err->code : std::string());
        if ((resp.status >= 500 || transient) && !last) {
            back_off(attempt);
            continue;
        }
        std::string text;
        if (err && !err->code.empty()) {
            text = err->code;
            if (!err->message.empty()) {
                text += ": " + err->message;
            }
        } else if (call.is_bucket_head && resp.status == 404) {
            text = "NoSuchBucket: The bucket does not exist";
        } else {
            text = reason_phrase(resp.status);
        }
        text = scrub(text + " (HTTP " + std::to_string(resp.status) + ")");
        if (!transient) {
            throw Error(text);
        }
        if (wait_through_outage(call, text)) {
            attempt = 0;
            continue;
        }
        throw TransientError(text);
    }
}

void Client::head_bucket(const std::string& bucket) {
    Call c;
    c.method = "HEAD";
    c.bucket = bucket;
    c.is_bucket_head = true;
    execute(c);
}

ObjectHead Client::head_object(const std::string& bucket, const std::string& key,
                               const IncrementCallback& check) {
    Call c;
    c.method = "HEAD";
    c.bucket = bucket;
    c.key = key;
    HttpResponse r = execute(c, check);
    ObjectHead head;
    for (const auto& [name, value] : r.headers) {
        if (name.rfind("x-amz-meta-", 0) == 0) {
            head.metadata[name.substr(11)] = value;
        }
    }
    head.content_type = r.header("content-type");
    head.content_disposition = r.header("content-disposition");
    try {
        head.size = std::stoull(r.header("content-length"));
    } catch (const std::exception&) {
        head.size = 0;
    }
    head.last_modified = parse_http_date(r.header("last-modified"));
    head.etag = r.header("etag");
    return head;
}

namespace {

void add_object_headers(Pairs& headers, const ObjectOptions& o) {
    if (!o.content_type.empty()) {
        headers.emplace_back("Content-Type", o.content_type);
    }
    if (!o.acl.empty()) {
        headers.emplace_back("x-amz-acl", o.acl);
    }
    if (!o.content_disposition.empty()) {
        headers.emplace_back("Content-Disposition", o.content_disposition);
    }
    for (const auto& [k, v] : o.metadata) {
        headers.emplace_back("x-amz-meta-" + text::lower_ascii(k), v);
    }
}

} // namespace

void Client::put_object(const std::string& bucket, const std::string& key, const Body& body,
                        const ObjectOptions& options, const IncrementCallback& on_increment) {
    Call c;
    c.method = "PUT";
    c.bucket = bucket;
    c.key = key;
    c.body = body;
    c.has_body = true;
    c.signed_payload = false;
    add_object_headers(c.headers, options);
    if (options.only_new && conditions_refused()) {
        ensure_key_free(bucket, key, on_increment);
    } else if (options.only_new) {
        Call conditional = c;
        conditional.headers.emplace_back("If-None-Match", "*");
        conditional.only_new = true;
        try {
            execute(conditional, on_increment);
            return;
        } catch (const ConditionRefused&) {
            note_conditions_refused();
        }
        ensure_key_free(bucket, key, on_increment);
    }
    execute(c, on_increment);
}

void Client::ensure_key_free(const std::string& bucket, const std::string& key,
                             const IncrementCallback& check) {
    Call c;
    c.method = "HEAD";
    c.bucket = bucket;
    c.key = key;
    c.absent_ok = true;
    if (execute(c, check).status != 404) {
        throw NameTaken(key);
    }
}

bool Client::conditions_refused() const {
    std::lock_guard lock(refusing_mutex);
    return refusing_endpoints.count(endpoint_key()) > 0;
}

void Client::note_conditions_refused() {
    std::lock_guard lock(refusing_mutex);
    refusing_endpoints.insert(endpoint_key());
}

std::string Client::create_multipart_upload(const std::string& bucket, const std::string& key,
                                            const ObjectOptions& options,
                                            const IncrementCallback& check) {
    Call c;
    c.method = "POST";
    c.bucket = bucket;
    c.key = key;
    c.query = {{"uploads", ""}};
    add_object_headers(c.headers, options);
    return parse_upload_id(execute(c, check).body);
}

std::string Client::upload_part(const std::string& bucket, const std::string& key,
                                const std::string& upload_id, int part_number, const Body& body,
                                const IncrementCallback& on_increment) {
    Call c;
    c.method = "PUT";
    c.bucket = bucket;
    c.key = key;
    c.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
    c.body = body;
    c.has_body = true;
    c.signed_payload = false;
    HttpResponse r = execute(c, on_increment);
    std::string etag = r.header("etag");
    if (etag.empty()) {
        throw Error("The server did not confirm part " + std::to_string(part_number));
    }
    return etag;
}

void Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const std::vector<std::pair<int, std::string>>& parts,
                                       bool only_new, const IncrementCallback& check) {
    const std::string xml = complete_multipart_body(parts);
    Call c;
    c.method = "POST";
    c.bucket = bucket;
    c.key = key;
    c.query = {{"uploadId", upload_id}};
    c.headers = {{"Content-Type", "application/xml"}};
    c.body = Body::bytes(xml);
    c.has_body = true;
    c.error_in_ok_reply = true;
    if (only_new && !conditions_refused()) {
        Call conditional = c;
        conditional.headers.emplace_back("If-None-Match", "*");
        conditional.only_new = true;
        try {
            // Only the check: the XML body is no part of the file's progress.
            execute(conditional, check);
            return;
        } catch (const ConditionRefused&) {
            note_conditions_refused();
        }
    }
    execute(c, check);
}

std::vector<ListedPart> Client::list_parts(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id,
                                           const IncrementCallback& check) {
    std::vector<ListedPart> out;
    std::string marker;
    // An upload has at most MAX_PARTS parts, listed 1000 to a page.
    for (std::uint64_t pages = 0; pages <= MAX_PARTS / 1000; ++pages) {
        Call c;
        c.method = "GET";
        c.bucket = bucket;
        c.key = key;
        c.query = {{"uploadId", upload_id}};
        if (!marker.empty()) {
            c.query.emplace_back("part-number-marker", marker);
        }
        PartsPage page = parse_list_parts(execute(c, check).body);
        std::move(page.parts.begin(), page.parts.end(), std::back_inserter(out));
        if (!page.truncated || page.next_marker.empty() || page.next_marker == marker) {
            return out;
        }
        marker = std::move(page.next_marker);
    }
    throw Error("The server's list of uploaded parts did not end");
}

void Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id, std::chrono::milliseconds limit) {
    Call c;
    c.method = "DELETE";
    c.bucket = bucket;
    c.key = key;
    c.query = {{"uploadId", upload_id}};
    c.deadline = std::chrono::steady_clock::now() + limit;
    c.persist_until_deadline = limit > CLEANUP_LIMIT;
    try {
        execute(c);
    } catch (const DeadlinePassed&) {
        throw Error("The server did not answer the abort of the unfinished upload in time");
    }
}

void Client::copy_object(const std::string& source_bucket, const std::string& source_key,
                         const std::string& bucket, const std::string& key,
                         const ObjectOptions& options) {
    Call c;
    c.method = "PUT";
    c.bucket = bucket;
    c.key = key;
    c.headers = {{"x-amz-copy-source", uri_encode(source_bucket + "/" + source_key, true)},
                 {"x-amz-metadata-directive", "REPLACE"}};
    add_object_headers(c.headers, options);
    c.error_in_ok_reply = true;
    execute(c);
}

void Client::delete_object(const std::string& bucket, const std::string& key) {
    Call c;
    c.method = "DELETE";
    c.bucket = bucket;
    c.key = key;
    execute(c);
}

ListPage Client::list_objects_v2(const std::string& bucket, const std::string& prefix, int max_keys,
                                 const std::string& continuation_token) {
    return list_page(bucket, prefix, max_keys, continuation_token, std::nullopt);
}

ListPage Client::list_page(const std::string& bucket, const std::string& prefix, int max_keys,
                           const std::string& continuation_token,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    Call c;
    c.method = "GET";
    c.bucket = bucket;
    c.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(max_keys)}};
    if (!continuation_token.empty()) {
        c.query.emplace_back("continuation-token", continuation_token);
    }
    c.deadline = deadline;
    return parse_list_objects(execute(c).body);
}

std::vector<ListedObject> Client::list_all_objects(const std::string& bucket,
                                                   const std::string& prefix,
                                                   const ListLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limits.max_time;
    const auto out_of_time = [&] {
        const long long ms = limits.max_time.count();
        return Error(
            "The server's listing did not end within " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms"));
    };
    std::vector<ListedObject> out;
    // Hashes only: a hostile server's tokens can be large.
    std::unordered_set<std::string> tokens_seen;
    std::string token;
    for (int pages = 0;; ++pages) {
        if (pages >= limits.max_pages) {
            throw Error("The server's listing did not end after " +
                        std::to_string(limits.max_pages) + " pages");
        }
        ListPage page;
        try {
            page = list_page(bucket, prefix, 1000, token, deadline);
        } catch (const DeadlinePassed&) {
            throw out_of_time();
        }
        if (page.objects.size() > limits.max_keys - std::min(limits.max_keys, out.size())) {
            throw Error("The server's listing did not end after " +
                        std::to_string(limits.max_keys) + " files");
        }
        std::move(page.objects.begin(), page.objects.end(), std::back_inserter(out));
        // A page that says more follows but names no token has nothing to go on with: the
        // listing ends there, as the protocol's clients do, and cannot loop.
        if (!page.truncated || page.next_token.empty()) {
            return out;
        }
        if (!tokens_seen.insert(sha256_hex(page.next_token)).second) {
            throw Error("The server's listing repeated a continuation token");
        }
        token = std::move(page.next_token);
        if (std::chrono::steady_clock::now() >= deadline) {
            throw out_of_time();
        }
    }
}

std::vector<std::optional<ObjectHead>> Client::head_objects(const std::string& bucket,
                                                            const std::vector<std::string>& keys,
                                                            int concurrency) {
    std::vector<std::optional<ObjectHead>> out(keys.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < keys.size(); i = next++) {
            try {
                out[i] = head_object(bucket, keys[i]);
            } catch (const std::exception&) {
                out[i].reset();
            }
        }
    };
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(1, concurrency)), keys.size());
    workers::run_parallel(n, [&](size_t) { worker(); });
    return out;
}

std::string Client::presign_get(const std::string& bucket, const std::string& key,
                                long expires_seconds, std::time_t now) const {
    const std::string base = url_of(bucket, key);
    const auto scheme_end = base.find("://") + 3;
    const auto path_start = base.find('/', scheme_end);
    SigningInput in;
    in.method = "GET";
    in.path = base.substr(path_start);
    in.headers = {{"host", base.substr(scheme_end, path_start - scheme_end)}};
    const long expires = std::clamp(expires_seconds, 1L, 604800L);
    Signature sig = sign_query(in, config_.credentials, config_.region, now, expires);
    return base + "?" + canonical_query(in.query) + "&X-Amz-Signature=" + sig.signature;
}

std::uint64_t Client::part_size_for(std::uint64_t size) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    std::uint64_t needed = (size + MAX_PARTS - 1) / MAX_PARTS;
    needed = (needed + MiB - 1) / MiB * MiB;
    return std::max(MIN_PART_SIZE, needed);
}

std::optional<std::string>
Client::completed_object_etag(const std::vector<std::string>& part_etags) {
    std::string digests;
    for (const std::string& etag : part_etags) {
        if (etag.size() != 34 || etag.front() != '"' || etag.back() != '"') {
            return std::nullopt;
        }
        try {
            const std::vector<unsigned char> md5 = crypto::from_hex(etag.substr(1, 32));
            digests.append(md5.begin(), md5.end());
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Where MD5 is not available (a FIPS build of OpenSSL), nothing can be computed either.
    if (part_etags.empty() ||
        EVP_Digest(digests.data(), digests.size(), out, &len, EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    return crypto::to_hex(out, len) + "-" + std::to_string(part_etags.size());
}

namespace {

// The MD5 of `len` bytes of `fd` from `offset`, in lower-case hex; empty when it cannot be read.
std::string md5_of_range(int fd, std::uint64_t offset, std::uint64_t len) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return {};
    }
    std::vector<char> buffer(1 << 20);
    while (len > 0) {
        const ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(len, buffer.size()),
                                  static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
            return {};
        }
        offset += static_cast<std::uint64_t>(n);
        len -= static_cast<std::uint64_t>(n);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &out_len) != 1) {
        return {};
    }
    return crypto::to_hex(out, out_len);
}

// Whether `etag` is the quoted MD5 of those bytes, as a store gives for a part it holds
// unencrypted.
bool etag_is_md5_of(const std::string& etag, int fd, std::uint64_t offset, std::uint64_t len) {
    return etag.size() == 34 && etag.front() == '"' && etag.back() == '"' &&
           text::lower_ascii(etag.substr(1, 32)) == md5_of_range(fd, offset, len);
}

// Whether `key` now holds the object that completing the multipart upload of `part_etags`
// (`size` bytes) made, for a Complete whose reply was lost or that failed on a retry because its
// first try had succeeded. Any doubt, a failed HEAD included, is a no.
bool holds_completed_upload(Client& client, const std::string& bucket, const std::string& key,
                            std::uint64_t size, const std::vector<std::string>& part_etags,
                            const IncrementCallback& check) {
    ObjectHead head;
    try {
        head = client.head_object(bucket, key, check);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
    if (head.size != size) {
        return false;
    }
    std::string etag = head.etag;
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    // With MD5 part ETags the object's ETag pins its bytes, so an object that was there before
    // (someone else's, under only_new) cannot pass for ours unless it is the same bytes in the
    // same parts.
    if (const auto expected = Client::completed_object_etag(part_etags)) {
        return etag == *expected;
    }
    // Other ETags leave only the form of a multipart object of this many parts and its size:
    // the best evidence a store gives, as nothing says which upload made an object. Under
    // only_new an earlier object of the same size and part count would pass; the alternative,
    // failing every upload whose reply was lost, loses an upload that is there.
    const std::string suffix = "-" + std::to_string(part_etags.size());
    return etag.size() > suffix.size() &&
           etag.compare(etag.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

void Client::upload_file(const std::string& path, const std::string& bucket, const std::string& key,
                         const ObjectOptions& options, const IncrementCallback& on_increment,
                         ResumeRecord* record) {
    const fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        throw Error("Cannot open '" + path + "': " + fs::errno_text(errno));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        throw Error("Cannot read '" + path + "': " + fs::errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw Error("'" + path + "' is not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Parts report from several threads; one lock keeps the reports in order.
    std::mutex report_mutex;
    std::atomic<bool> stop{false};
    // Also without a receiver: a failed part stops the others mid-transfer.
    IncrementCallback report = [&](std::uint64_t inc) {
        if (stop.load()) {
            throw Error("Upload stopped");
        }
        if (on_increment) {
            std::lock_guard lock(report_mutex);
            on_increment(inc);
        }
    };

    if (size < MULTIPART_THRESHOLD) {
        put_object(bucket, key, Body::file_range(file.fd, 0, size), options, on_increment);
        return;
    }

    // For the requests that send no part of the file: they too wait on the server, and a cancel
    // must reach them.
    IncrementCallback check;
    if (on_increment) {
        check = [&](std::uint64_t) {
            std::lock_guard lock(report_mutex);
            on_increment(0);
        };
    }
    const std::uint64_t part_size = part_size_for(size);
    const int parts = static_cast<int>((size + part_size - 1) / part_size);
    // Whether the earlier run's Complete went through, with only the end of its run lost: every
    // part recorded, each the local part's bytes, and the key holding the object they make.
    const auto completed_before = [&](const PartialUpload& earlier) {
        if (earlier.parts.size() != static_cast<size_t>(parts)) {
            return false;
        }
        std::vector<std::string> part_etags;
        for (int i = 0; i < parts; ++i) {
            const auto& [number, etag] = earlier.parts[static_cast<size_t>(i)];
            const std::uint64_t offset = static_cast<std::uint64_t>(i) * part_size;
            if (number != i + 1 ||
                !etag_is_md5_of(etag, file.fd, offset, std::min(part_size, size - offset))) {
                return false;
            }
            part_etags.push_back(etag);
        }
        return holds_completed_upload(*this, bucket, key, size, part_etags, check);
    };
    // The parts an earlier run left, by number, for the upload it names.
    std::map<int, ListedPart> kept;
    std::string upload_id;
    if (const auto earlier = record ? record->earlier() : std::nullopt;
        earlier && !earlier->upload_id.empty()) {
        if (earlier->part_size == part_size) {
            try {
                for (ListedPart& p : list_parts(bucket, key, earlier->upload_id, check)) {
                    kept[p.number] = std::move(p);
                }
                upload_id = earlier->upload_id;
            } catch (const Error& e) {
                // Aborted, expired or completed meanwhile: nothing is left to go on with. Ceph's
                // gateway says NoSuchKey for the parts of an upload it does not know.
                const std::string_view said = e.what();
                if (said.rfind(NO_SUCH_UPLOAD, 0) != 0 && said.rfind("NoSuchKey", 0) != 0) {
                    throw;
                }
                if (completed_before(*earlier)) {
                    record->forget();
                    return;
                }
            }
        } else {
            try {
                abort_multipart_upload(bucket, key, earlier->upload_id);
            } catch (const std::exception&) {
                // Parts cut otherwise cannot be used; the store expires what stays behind.
            }
        }
    }
    // Asked before any part is sent, and again before Complete: some gateways ignore the
    // condition on Complete and replace the object, and a refused one would send every part
    // again under another name. After the look at an earlier run, whose object it may be.
    if (options.only_new) {
        ensure_key_free(bucket, key, check);
    }
    if (upload_id.empty()) {
        upload_id = create_multipart_upload(bucket, key, options, check);
    }
    PartialUpload partial{upload_id, part_size, {}, {}};
    std::mutex record_mutex;
    if (record) {
        record->note(partial);
    }

    std::vector<std::string> etags(static_cast<size_t>(parts));
    // A part the server holds is kept when its bytes are the local part's: its ETag is their MD5
    // (not so where the store encrypts with keys of its own; such parts are sent again).
    const auto keep_listed = [&](int i, std::uint64_t offset, std::uint64_t len) {
        const auto it = kept.find(i + 1);
        if (it == kept.end() || it->second.size != len) {
            return false;
        }
        const std::string& etag = it->second.etag;
        if (!etag_is_md5_of(etag, file.fd, offset, len)) {
            return false;
        }
        etags[static_cast<size_t>(i)] = etag;
        report(len);
        return true;
    };
    const auto part_done = [&](int i) {
        if (!record) {
            return;
        }
        std::lock_guard lock(record_mutex);
        partial.parts.emplace_back(i + 1, etags[static_cast<size_t>(i)]);
        std::sort(partial.parts.begin(), partial.parts.end());
        record->note(partial);
    };
    std::atomic<int> next{0};
    std::mutex error_mutex;
    std::exception_ptr first_error;
    // Each takes the next part until none is left, so a thread that cannot be had leaves its
    // share to the others. The error is kept before the others are stopped, so that theirs
    // ("Upload stopped") never passes for the cause.
    auto worker = [&](size_t) {
        for (int i = next++; i < parts && !stop.load(); i = next++) {
            try {
                const std::uint64_t offset = static_cast<std::uint64_t>(i) * part_size;
                const std::uint64_t len = std::min(part_size, size - offset);
                if (!keep_listed(i, offset, len)) {
                    etags[static_cast<size_t>(i)] =
                        upload_part(bucket, key, upload_id, i + 1,
                                    Body::file_range(file.fd, offset, len), report);
                }
                part_done(i);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!first_error) {
                    first_error = std::current_exception();
                }
                stop = true;
                return;
            }
        }
    };
    workers::run_parallel(static_cast<size_t>(std::min(PARTS_IN_FLIGHT, parts)), worker);

    if (!first_error) {
        bool completing = false;
        try {
            if (options.only_new) {
                ensure_key_free(bucket, key, check);
            }
            completing = true;
            std::vector<std::pair<int, std::string>> list;
            for (int i = 0; i < parts; ++i) {
                list.emplace_back(i + 1, etags[static_cast<size_t>(i)]);
            }
            complete_multipart_upload(bucket, key, upload_id, list, options.only_new, check);
            if (record) {
                record->forget();
            }
            return;
        } catch (...) {
            first_error = std::current_exception();
        }
        // The Complete may have worked with only its reply lost (a dropped connection, a
        // timeout, a 5xx after the object was stored), and then its retries fail with
        // NoSuchUpload, or 412 under only_new, as the upload is gone and the object is there.
        // A name found taken before the Complete holds someone else's object.
        try {
            if (completing && holds_completed_upload(*this, bucket, key, size, etags, check)) {
                if (record) {
                    record->forget();
                }
                return;
            }
        } catch (const Cancelled&) {
            // Cancelled while asking: the upload is abandoned as any other cancelled one.
        }
    }
    // No orphan parts stay behind on the server. A cancel is not kept waiting for it; an upload
    // that gave up on an outage gives the server a little longer to come back.
    bool cancelled = false;
    try {
        std::rethrow_exception(first_error);
    } catch (const Cancelled&) {
        cancelled = true;
    } catch (...) {
    }
    if (cancelled && record && record->keeps_partial_on_cancel()) {
        // Stopped for a later run, which goes on with the parts the server has.
        std::rethrow_exception(first_error);
    }
    try {
        abort_multipart_upload(bucket, key, upload_id,
                               cancelled || !config_.retry || !config_.retry->retries()
                                   ? CLEANUP_LIMIT
                                   : FAILED_UPLOAD_CLEANUP_LIMIT);
        if (record) {
            record->forget();
        }
    } catch (const std::exception& e) {
        // The first error is the one worth reporting. An abort that did not reach the server
        // leaves the upload in the record, to be removed later.
        if (record && std::string_view(e.what()).rfind(NO_SUCH_UPLOAD, 0) == 0) {
            record->forget();
        }
    }
    std::rethrow_exception(first_error);
}

} // namespace morvak::s3
