#pragma once

// A small S3 client: one method per S3 call, signed with Signature Version 4, plus the managed
// file upload (one PutObject, or a multipart upload with parts streamed from disk) and presigned
// GET links. Every failure is a morvak::Error whose text the user reads.

#include "backends/base.h"
#include "net/s3/s3_http.h"
#include "net/s3/s3_signer.h"
#include "net/s3/s3_xml.h"
#include "platform/cleanup.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvak::s3 {

enum class Addressing {
    Path,    // https://endpoint/bucket/key
    Virtual, // https://bucket.endpoint/key
};

struct ClientConfig {
    std::string region = "us-east-1";
    std::string endpoint; // empty: Amazon S3 for the region
    Credentials credentials;
    Addressing addressing = Addressing::Virtual;
    int max_attempts = 3;
    long stall_seconds = 30;
    // Where a request waits after a transient failure once its quick attempts are spent, and
    // then starts again; none: it fails then. Not used by the calls that have a deadline.
    RetryWait* retry = nullptr;
};

// Whether an S3 reply that failed (an HTTP status, the error code of its body, possibly empty)
// says the server is busy or briefly unwell, so that the same request may work later.
bool transient_reply(long status, const std::string& error_code);

// An endpoint URL split into the parts that requests are built from.
struct Endpoint {
    std::string scheme;    // "http" or "https"
    std::string host;      // without port
    std::string port;      // empty for the scheme's default
    std::string base_path; // without trailing "/", usually empty

    // host, plus ":port" when the port is not the scheme's default
    std::string authority() const;
};

// Throws morvak::Error for a URL that is not http(s)://host[:port][/path].
Endpoint parse_endpoint(const std::string& url);

// Where connection_pool() keeps the idle connections to `e`: "scheme://host:port".
std::string pool_key(const Endpoint& e);

struct ObjectHead {
    std::map<std::string, std::string> metadata; // user metadata, keys in lower case
    std::string content_type;
    std::string content_disposition;
    std::uint64_t size = 0;
    std::optional<std::time_t> last_modified;
    std::string etag; // as the server sent it, quotes included
};

// Settings of a new object (PutObject, multipart create, CopyObject).
struct ObjectOptions {
    std::string content_type;
    std::string acl;
    std::string content_disposition;
    std::map<std::string, std::string> metadata;
    // Sent with "If-None-Match: *": a server that honours it keeps an existing object, and the
    // upload throws morvak::NameTaken. Where an endpoint refuses the condition (501, or 400 from
    // older S3-compatible stores), a HEAD before the write asks instead, from then on.
    bool only_new = false;
};

// Bounds on one whole listing, so that a server whose pages never end cannot keep it running.
struct ListLimits {
    static constexpr int MAX_PAGES = 1000;
    static constexpr std::size_t MAX_KEYS = 1'000'000;
    static constexpr std::chrono::milliseconds MAX_TIME = std::chrono::seconds(120);

    int max_pages = MAX_PAGES;
    std::size_t max_keys = MAX_KEYS;
    std::chrono::milliseconds max_time = MAX_TIME;
};

// Bytes moved since the previous call; 0 while nothing moves (about twice a
// second), so that a
// stalled transfer can still be stopped. Calls are serialised, so the receiver may keep a plain
// running total; it may throw (morvak::Cancelled) to stop the transfer.
using IncrementCallback = std::function<void(std::uint64_t increment)>;

class Client {
public:
    static constexpr std::uint64_t MULTIPART_THRESHOLD = 8ull * 1024 * 1024;
    static constexpr std::uint64_t MIN_PART_SIZE = 8ull * 1024 * 1024;
    static constexpr std::uint64_t MAX_PARTS = 10000;
    static constexpr int PARTS_IN_FLIGHT = 4;
    static constexpr int HEAD_CONCURRENCY = 12;

    explicit Client(ClientConfig config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void head_bucket(const std::string& bucket);
    // `check`, when given, is called with 0 while the request waits and may throw to stop it.
    ObjectHead head_object(const std::string& bucket, const std::string& key,
                           const IncrementCallback& check = {});
    void put_object(const std::string& bucket, const std::string& key, const Body& body,
                    const ObjectOptions& options, const IncrementCallback& on_increment = {});
    std::string create_multipart_upload(const std::string& bucket, const std::string& key,
                                        const ObjectOptions& options,
                                        const IncrementCallback& check = {});
    // Returns the part's ETag.
    std::string upload_part(const std::string& bucket, const std::string& key,
                            const std::string& upload_id, int part_number, const Body& body,
                            const IncrementCallback& on_increment = {});
    void complete_multipart_upload(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id,
                                   const std::vector<std::pair<int, std::string>>& parts,
                                   bool only_new = false, const IncrementCallback& check = {});
    // Every part that the server holds of an unfinished multipart upload, page after page.
    // Throws morvak::Error; for an upload the server does not know, its text begins with
    // NO_SUCH_UPLOAD.
    std::vector<ListedPart> list_parts(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const IncrementCallback& check = {});
    static constexpr const char* NO_SUCH_UPLOAD = "NoSuchUpload";
    // Gives up after `limit`: it runs after a failure or a cancel, and an unfinished upload
    // left behind costs less than a user held by a stalled server.
    // Within a `limit` longer than CLEANUP_LIMIT, transient failures are tried again until it ends.
    void abort_multipart_upload(const std::string& bucket, const std::string& key,
                                const std::string& upload_id,
                                std::chrono::milliseconds limit = CLEANUP_LIMIT);
    // Copies with the metadata directive REPLACE: the copy gets `options` and nothing else.
    void copy_object(const std::string& source_bucket, const std::string& source_key,
                     const std::string& bucket, const std::string& key,
                     const ObjectOptions& options);
    void delete_object(const std::string& bucket, const std::string& key);
    ListPage list_objects_v2(const std::string& bucket, const std::string& prefix, int max_keys,
                             const std::string& continuation_token = {});
    // Every object under `prefix`, page after page; a truncated page without a continuation
    // token ends the listing. Throws morvak::Error when the server's pages do not come to an
    // end: a repeated continuation token, or a limit reached.
    std::vector<ListedObject> list_all_objects(const std::string& bucket, const std::string& prefix,
                                               const ListLimits& limits = {});

    // HeadObject for many keys over several kept-alive connections at once; results in the
    // order of `keys`, absent where that request failed.
    std::vector<std::optional<ObjectHead>> head_objects(const std::string& bucket,
                                                        const std::vector<std::string>& keys,
                                                        int concurrency = HEAD_CONCURRENCY);

    // A signed GET link, valid for `expires_seconds` (1 s to 7 days) from `now`.
    std::string presign_get(const std::string& bucket, const std::string& key, long expires_seconds,
                            std::time_t now = std::time(nullptr)) const;

    // The managed upload of a local file: PutObject below MULTIPART_THRESHOLD, otherwise a
    // multipart upload with several parts in flight, aborted when it fails. A Complete that
    // failed or went unanswered still counts when the key then holds the object those parts
    // make (see completed_object_etag). With `record`, a multipart upload says there what it has
    // on the server, and goes on with the one that an earlier run left: the parts the server
    // lists are kept where their ETag is the MD5 of the local part, the others sent again. An
    // upload the server no longer knows starts afresh.
    void upload_file(const std::string& path, const std::string& bucket, const std::string& key,
                     const ObjectOptions& options, const IncrementCallback& on_increment = {},
                     ResumeRecord* record = nullptr);

    // The part size the managed upload uses for a file of `size` bytes.
    static std::uint64_t part_size_for(std::uint64_t size);

    // The ETag that S3 gives the object a multipart upload of these parts makes, without quotes:
    // the MD5 of the parts' binary MD5s in hex, then "-" and the number of parts. Absent when a
    // part's ETag is not a quoted MD5 (stores that encrypt with keys of their own, or that hash
    // otherwise), since nothing can then be computed.
    static std::optional<std::string>
    completed_object_etag(const std::vector<std::string>& part_etags);

    // The address of a bucket, or of an object when `key` is given, without query.
    std::string url_of(const std::string& bucket, const std::optional<std::string>& key) const;

private:
    struct Call;
    HttpResponse execute(const Call& call, const IncrementCallback& on_increment = {});
    ListPage list_page(const std::string& bucket, const std::string& prefix, int max_keys,
                       const std::string& continuation_token,
                       std::optional<std::chrono::steady_clock::time_point> deadline);
    // Waits through an outage where the call allows it; false where it does not.
    bool wait_through_outage(const Call& call, const std::string& text);
    // Connections come from the process's pool (connection_pool()) and go back to it.
    std::unique_ptr<Connection> take_connection();
    void return_connection(std::unique_ptr<Connection> c);
    std::string scrub(std::string text) const;
    // Throws morvak::NameTaken when `key` names an object.
    void ensure_key_free(const std::string& bucket, const std::string& key,
                         const IncrementCallback& check);
    std::string endpoint_key() const;
    bool conditions_refused() const;
    void note_conditions_refused();

    ClientConfig config_;
    Endpoint endpoint_;
    bool virtual_hosted_ = true;
};

} // namespace morvak::s3
