#pragma once

// The HTTP transport under the S3 client: one libcurl easy handle per Connection, kept alive
// between requests, with a stall guard and TLS verification always on.

#include "net/idle_pool.h"
#include "net/s3/s3_signer.h"
#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace morvak::s3 {

// A request body: bytes in memory, or a range of an open file read as the transfer goes.
struct Body {
    std::string_view memory;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    static Body bytes(std::string_view data) { return Body{data, -1, 0, data.size()}; }
    static Body file_range(int fd, std::uint64_t offset, std::uint64_t length) {
        return Body{{}, fd, offset, length};
    }
};

struct HttpRequest {
    std::string method;
    std::string url;
    Pairs headers;
    Body body;
    bool has_body = false;
    long timeout_ms = 0; // the whole request's time; 0 for none beyond the stall guard
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const;
};

// A failure below HTTP (refused, reset, stalled, TLS). `retryable` marks the kinds that an
// immediate new attempt may cure, such as a kept-alive connection that the server had closed;
// `transient` those that waiting may cure (a network or a server that is down for a while).
class TransportError : public Error {
public:
    TransportError(const std::string& text, bool retryable, bool transient)
        : Error(text), retryable_(retryable), transient_(transient) {}
    bool retryable() const { return retryable_; }
    bool transient() const { return transient_; }

private:
    bool retryable_;
    bool transient_;
};

// Whether a libcurl result (a CURLcode) is a failure of the network or the server that may pass
// by itself: refused, reset, timed out, a name not resolved. TLS, protocol and local failures are
// not.
bool transient_transport_failure(int curl_code);

// Bytes of the body sent so far in this attempt, also repeated while nothing moves (about twice a
// second), so that a stalled transfer can still be stopped. It may throw: the transfer then stops
// and perform() rethrows that exception.
using SentCallback = std::function<void(std::uint64_t sent)>;

struct TransportOptions {
    // A request that moves no byte for this long fails with a retryable TransportError.
    long stall_seconds = 30;
    long connect_timeout_seconds = 30;
};

class Connection {
public:
    explicit Connection(TransportOptions options = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the request and reads the whole reply. Throws TransportError, FileChanged when a
    // file body ended early, or whatever the SentCallback threw.
    HttpResponse perform(const HttpRequest& request, const SentCallback& on_sent = {});

    // For the requests that follow, on a connection taken from the pool by another client.
    void set_options(TransportOptions options);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Connections idle between requests, shared by every client of the process and kept by endpoint
// ("scheme://host:port"), so that the kept-alive connections of one file's upload carry the
// next; each serves one request at a time. Each closes after 60 s unused, and all at quit.
net::IdlePool<Connection>& connection_pool();
// An idle connection to the endpoint of `key` from that pool, set to `options`; else a new one.
std::unique_ptr<Connection> pooled_connection(const std::string& key, TransportOptions options);

// `text` with the user-info ("key:secret@") taken out of every URL in it, for messages: an
// address that carries credentials must never show them.
std::string strip_url_credentials(std::string text);

// curl's global state, set up once for the process and never torn down, so threads that are
// abandoned at exit cannot find it gone.
void ensure_transport_initialised();

} // namespace morvak::s3
