#include "net/s3/s3_http.h"

#include "platform/c_ptr.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <unistd.h>

namespace morvak::s3 {

namespace {

// Replies larger than this are not S3 control replies; reading on would only eat memory.
constexpr size_t MAX_REPLY_BYTES = 64 * 1024 * 1024;

// curl reports progress only about once a second while nothing moves; the transfer loop asks
// the receiver itself this often, so that a cancel never waits on a silent server.
constexpr std::chrono::milliseconds REPORT_EVERY{500};
constexpr int POLL_SLICE_MS = 100;

bool unsafe_header_text(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// What one transfer needs inside curl's callbacks.
struct Transfer {
    const Body* body = nullptr;
    std::uint64_t read_pos = 0;
    const SentCallback* on_sent = nullptr;
    std::uint64_t last_sent = 0;
    std::exception_ptr failure;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
    bool body_overflow = false;
    HttpResponse* response = nullptr;
};

size_t read_cb(char* buf, size_t size, size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const Body& b = *t->body;
    std::uint64_t left = b.length - t->read_pos;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * nitems));
    if (want == 0) {
        return 0;
    }
    if (b.fd < 0) {
        std::memcpy(buf, b.memory.data() + t->read_pos, want);
        t->read_pos += want;
        return want;
    }
    for (;;) {
        ssize_t n = ::pread(b.fd, buf, want, static_cast<off_t>(b.offset + t->read_pos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A file that shrank under us must not be sent as a short, successful upload.
            return CURL_READFUNC_ABORT;
        }
        t->read_pos += static_cast<std::uint64_t>(n);
        return static_cast<size_t>(n);
    }
}

int seek_cb(void* userdata, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userdata);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body->length) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->read_pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t write_cb(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nmemb;
    if (t->response->body.size() + n > MAX_REPLY_BYTES) {
        t->body_overflow = true;
        return 0;
    }
    t->response->body.append(data, n);
    return n;
}

size_t header_cb(char* data, size_t size, size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nitems;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear(); // a new reply, e.g. after "100 Continue"
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return n;
    }
    std::string name = text::lower_ascii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    t->response->headers[name] = std::string(value);
    return n;
}

// Passes the bytes sent on; false when the receiver threw, which then stops the transfer.
bool report_sent(Transfer& t) {
    if (!t.on_sent || !*t.on_sent || t.failure) {
        return !t.failure;
    }
    try {
        (*t.on_sent)(t.last_sent);
    } catch (...) {
        t.failure = std::current_exception();
        return false;
    }
    t.last_report = std::chrono::steady_clock::now();
    return true;
}

int progress_cb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userdata);
    if (ulnow > 0) {
        t->last_sent = std::max(t->last_sent, static_cast<std::uint64_t>(ulnow));
    }
    return report_sent(*t) ? 0 : 1;
}

bool retryable_code(CURLcode rc) {
    switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

} // namespace

bool transient_transport_failure(int curl_code) {
    // What is retried at once, and a server not (yet) reachable, which only waiting can help.
    switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    default:
        return retryable_code(static_cast<CURLcode>(curl_code));
    }
}

std::string strip_url_credentials(std::string text) {
    for (auto sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
        const size_t start = sep + 3;
        const size_t end = std::min(text.find_first_of("/?# \t\r\n\"'<>", start), text.size());
        const size_t at = text.rfind('@', end == start ? start : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            text.erase(start, at + 1 - start);
        }
    }
    return text;
}

std::string HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

void ensure_transport_initialised() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct Connection::Impl {
    c_ptr<CURL, curl_easy_cleanup> handle;
    // Holds the kept-alive connection between requests; the transfer loop is its own.
    c_ptr<CURLM, curl_multi_cleanup> multi;
    TransportOptions options;

    // Runs the transfer on the multi handle, asking `t` for a cancel at least every
    // REPORT_EVERY; returns curl's result.
    CURLcode run(Transfer& t);
};

CURLcode Connection::Impl::run(Transfer& t) {
    CURL* h = handle.get();
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, h) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int left = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (t.failure) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (std::chrono::steady_clock::now() - t.last_report >= REPORT_EVERY && !report_sent(t)) {
            // Leaving mid-transfer closes the connection, so nothing of it is reused.
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(m, nullptr, 0, POLL_SLICE_MS, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(m, h);
    return result;
}

Connection::Connection(TransportOptions options) : impl_(std::make_unique<Impl>()) {
    ensure_transport_initialised();
    impl_->handle.reset(curl_easy_init());
    impl_->multi.reset(curl_multi_init());
    impl_->options = options;
    if (!impl_->handle || !impl_->multi) {
        throw Error("Cannot start an HTTP session");
    }
}

Connection::~Connection() = default;

void Connection::set_options(TransportOptions options) {
    impl_->options = options;
}

net::IdlePool<Connection>& connection_pool() {
    // Never destroyed: its thread closes idle connections for as long as the process runs.
    static auto* pool = new net::IdlePool<Connection>(
        net::IdlePool<Connection>::Options{.idle_limit = std::chrono::seconds(60), .per_key = 16});
    return *pool;
}

std::unique_ptr<Connection> pooled_connection(const std::string& key, TransportOptions options) {
    if (auto c = connection_pool().take(key)) {
        c->set_options(options);
        return c;
    }
    return std::make_unique<Connection>(options);
}

HttpResponse Connection::perform(const HttpRequest& request, const SentCallback& on_sent) {
    CURL* h = impl_->handle.get();
    // Reset clears the options but keeps the live connection for the next request.
    curl_easy_reset(h);

    HttpResponse response;
    Transfer t;
    t.body = &request.body;
    t.on_sent = &on_sent;
    t.response = &response;

    c_ptr<curl_slist, curl_slist_free_all> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) {
            throw Error("Out of memory");
        }
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& [name, value] : request.headers) {
        if (unsafe_header_text(name) || unsafe_header_text(value)) {
            throw Error("A request header holds a control character");
        }
        add_header(name + ": " + value);
    }
    // No "Expect: 100-continue" round trip; curl's form-type default must not reach the store.
    add_header("Expect:");
    bool has_type = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& p) {
        return text::lower_ascii(p.first) == "content-type";
    });
    if (!has_type) {
        add_header("Content-Type:");
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L); // keys such as "a/../b" are names, not paths
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, impl_->options.connect_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, impl_->options.stall_seconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(0L, request.timeout_ms));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const auto length = static_cast<curl_off_t>(request.body.length);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, request.has_body ? length : 0);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, request.has_body ? length : 0);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "PUT" || request.method == "POST") {
        static const Body empty{};
        if (!request.has_body) {
            t.body = &empty;
        }
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const auto started = std::chrono::steady_clock::now();
    CURLcode rc = impl_->run(t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (t.failure) {
        std::rethrow_exception(t.failure);
    }
    if (rc != CURLE_OK) {
        if (t.body_overflow) {
            throw TransportError("The server's reply is too large", false, false);
        }
        if (rc == CURLE_OPERATION_TIMEDOUT && request.timeout_ms > 0 &&
            std::chrono::steady_clock::now() - started >=
                std::chrono::milliseconds(request.timeout_ms)) {
            throw TransportError("The request ran out of time", false, false);
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            throw TransportError("The transfer stalled: no data moved for " +
                                     std::to_string(impl_->options.stall_seconds) + " seconds",
                                 true, true);
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK && request.body.fd >= 0) {
            throw FileChanged();
        }
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw TransportError(text, retryable_code(rc), transient_transport_failure(rc));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace morvak::s3
