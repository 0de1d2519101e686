// The S3 client against a small scripted server on 127.0.0.1 that fails on purpose: server
// errors, refused requests, connections dropped mid-upload or between requests, stalls, and
// multipart uploads that go wrong (also after the object was stored), listings that never end.
// Needs no outside service.

#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "net/s3/s3_client.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace morvak;

namespace {

// One request as the server saw it. It is filled in two steps: `serve` stores method, target and
// head before it asks the plan, and the two body fields once the body has been read. A plan
// therefore sees `body_bytes` 0 and an empty `body`; tests read the final values through `seen()`.
struct Seen {
    std::string method;
    std::string target;
    std::uint64_t body_bytes = 0;
    // Filled when the request's Content-Length is below 65536 and left empty otherwise, so large
    // uploads are checked by `body_bytes` and do not pile up in memory.
    std::string body; // kept when small
    std::string head; // request line and headers
};

// What the server does with a request. CloseMidBody reads half of the announced body and closes.
// CloseWithoutReply and Stall both take the whole body first; then the one closes the connection
// and the other holds it open in silence.
enum class Act { Reply, CloseMidBody, CloseWithoutReply, Stall };

// A plan's answer to one request. The status, body and headers matter for `Act::Reply` alone,
// since the other acts end the connection without sending anything.
struct Action {
    Act act = Act::Reply;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Action reply(int status, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Action{Act::Reply, status, std::move(body), std::move(headers)};
}

Action act(Act a) {
    Action out;
    out.act = a;
    return out;
}

// Builds the XML error document that the client takes its code and message from. Both are inserted
// unescaped, so they must not contain markup characters. The status is free: a 200 with this body
// imitates a Complete that fails after its status line was already sent.
Action s3_error(int status, const std::string& code, const std::string& message) {
    return reply(status, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" +
                             message + "</Message></Error>");
}

// One thread per connection, keep-alive, Content-Length bodies only.
class FakeS3 {
public:
    using Plan = std::function<Action(const Seen& request, int index)>;

    // Binds and listens before the acceptor thread starts, so a client may connect as soon as the
    // constructor returns. The thread also reads `listen_fd_`, which therefore has to be set
    // first.
    explicit FakeS3(Plan plan) : plan_(std::move(plan)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one. Several servers, or several
        // test runs at once, then do not compete for a fixed port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 16);
        // Reads back the port that the kernel chose; `endpoint()` has no other way to know it.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Stops in an order that matters: first the acceptor, so that no connection is added any more,
    // then the connections themselves. A client call still waiting on a stalled reply sees its
    // connection end here, which one of the tests uses to free a stuck upload.
    ~FakeS3() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // After this join nothing appends to `open_fds_` or `threads_`, so the shutdown loop below
        // reaches each accepted connection.
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_);
            // Shutting a socket down wakes a `recv` that is blocked in `serve`, which then
            // returns. Closing the descriptor is left to the `serve` thread that owns it.
            for (int fd : open_fds_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            // The threads are moved out under the lock and joined outside it. `serve` takes the
            // same mutex to record a request, so joining while holding it could deadlock.
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy, so a test can walk the requests while connection threads still add to the
    // list. The order is that in which the request heads were recorded, across all connections.
    std::vector<Seen> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }

    // Makes a new client on each call. A test that needs two requests on one kept-alive connection
    // has to hold on to a single client.
    s3::Client client(long stall_seconds = 60) const {
        s3::ClientConfig c;
        c.region = "us-east-1";
        c.endpoint = endpoint();
        c.credentials = {"AKIDFAULTS", "fault-secret-key"};
        // Path addressing keeps the bucket out of the host name, which here is a bare IP address.
        // It also puts the bucket into the target, as in "/b/k", which the tests search for.
        c.addressing = s3::Addressing::Path;
        // Seconds without any data moving before the client gives an attempt up. The default of 60
        // keeps this guard out of the way of tests that are not about stalls.
        c.stall_seconds = stall_seconds;
        return s3::Client(c);
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 100 ms timeout bounds how long a set `stop_` can go unnoticed when no connection
            // arrives. A timeout and a failed poll both lead back to the check of `stop_`.
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // The descriptor and its thread are added under one lock. The new thread may start at
            // once, but it waits for this lock before it records its first request.
            std::lock_guard lock(m_);
            open_fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Appends what one `recv` delivers, up to 64 KiB, and blocks until something comes. False
    // means that the peer closed, the socket was shut down or the read failed; callers treat these
    // alike, as the end of the connection.
    static bool read_some(int fd, std::string& buf) {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            return false;
        }
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    // Serves one connection until it ends, one request per turn of the loop: read the head, record
    // it, ask the plan, read the body, record that, then act. Each way out closes `fd`.
    void serve(int fd) {
        // Lives across requests, because a `recv` may return the head together with part of the
        // body, or bytes of the next request. What one step does not use stays here for the next.
        std::string buf;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!read_some(fd, buf)) {
                    ::close(fd);
                    return;
                }
            }
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            Seen req;
            // For "PUT /b/k HTTP/1.1" the spaces are at 3 and 8: the method is the first 3
            // characters, and the target starts at 4 with length 8 - 3 - 1 = 4, giving "/b/k".
            auto sp1 = head.find(' ');
            auto sp2 = head.find(' ', sp1 + 1);
            req.method = head.substr(0, sp1);
            req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
            req.head = head;
            // A request without a Content-Length header keeps 0 and is taken to have no body, as
            // with HEAD, GET and DELETE.
            std::uint64_t length = 0;
            for (size_t pos = head.find("\r\n"); pos != std::string::npos;
                 pos = head.find("\r\n", pos + 2)) {
                // On the last header no further line end is found; the length computed from `npos`
                // is then far larger than what remains, and `substr` cuts it at the end of the
                // head.
                std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
                // Header names are case-insensitive, hence `strncasecmp`. The name with its colon
                // is 15 characters long, and `stoull` skips the space that follows.
                if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
                    length = std::stoull(line.substr(15));
                }
            }
            int index;
            Action action;
            {
                std::lock_guard lock(m_);
                // The position in `seen_` doubles as the index given to the plan. It counts
                // requests over all connections, so a retry on a new connection gets the next
                // number and does not start again at 0.
                index = static_cast<int>(seen_.size());
                seen_.push_back(req);
            }
            // Asked before the body is read, because the answer decides how much of it to read.
            // The mutex is not held, so a plan may sleep without blocking other connections; in
            // return, plans can run on several threads at once and must guard any state they
            // change.
            action = plan_(req, index);
            // For a 3 MiB upload CloseMidBody reads 1.5 MiB and hangs up. With no body, half of 0
            // is 0 and the connection closes right after the head.
            const std::uint64_t to_read = action.act == Act::CloseMidBody ? length / 2 : length;
            std::uint64_t got = 0;
            std::string small;
            while (got < to_read) {
                // The client went away mid-body. `got` stays below the announced length and is
                // recorded as such, so a test can tell a cut upload from a full one.
                if (buf.empty() && !read_some(fd, buf)) {
                    break;
                }
                // Takes no more than this body still lacks, since further bytes in `buf` belong to
                // the next request on the connection.
                size_t take =
                    static_cast<size_t>(std::min<std::uint64_t>(buf.size(), to_read - got));
                if (length < 65536) {
                    small.append(buf, 0, take);
                }
                buf.erase(0, take);
                got += take;
            }
            {
                // Recorded before any reply is sent, so once a client call has had its answer,
                // `seen()` already shows that request's body. The entry is looked up by index
                // because other connections may have grown the vector, which invalidates
                // references into it.
                std::lock_guard lock(m_);
                seen_[static_cast<size_t>(index)].body_bytes = got;
                seen_[static_cast<size_t>(index)].body = small;
            }
            if (action.act == Act::CloseMidBody || action.act == Act::CloseWithoutReply) {
                ::close(fd);
                return;
            }
            if (action.act == Act::Stall) {
                // Goes on reading so that the end of the connection is noticed: the loop ends when
                // the client gives up and closes, or when the destructor shuts the socket down.
                // What arrives meanwhile is not recorded.
                while (!stop_ && read_some(fd, buf)) {
                }
                ::close(fd);
                return;
            }
            // The reason phrase is a plain "X", so any readable status text in an error message
            // that a test expects was supplied by the client and not by this server.
            std::string out = "HTTP/1.1 " + std::to_string(action.status) + " X\r\n";
            for (const auto& [k, v] : action.headers) {
                out += k + ": " + v + "\r\n";
            }
            // Replies to HEAD and with status 204 carry no body in HTTP. Bytes sent anyway would
            // be taken for the start of the next reply on the kept-alive connection.
            const bool no_body = req.method == "HEAD" || action.status == 204;
            // A HEAD reply may state the object's length itself.
            const bool has_length =
                std::any_of(action.headers.begin(), action.headers.end(), [](const auto& h) {
                    return strcasecmp(h.first.c_str(), "Content-Length") == 0;
                });
            // Without a length the client could not tell where a reply ends on a connection that
            // stays open. If the plan has given one, adding a second would contradict it.
            if (!has_length) {
                out +=
                    "Content-Length: " + std::to_string(no_body ? 0 : action.body.size()) + "\r\n";
            }
            out += "\r\n";
            if (!no_body) {
                out += action.body;
            }
            // MSG_NOSIGNAL turns a write to a connection the client has left into an error return;
            // the default SIGPIPE would end the whole test process.
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                ::close(fd);
                return;
            }
        }
    }

    Plan plan_;
    int listen_fd_ = -1;
    int port_ = 0;
    // Set by the destructor and read by the acceptor and by stalled connections without the mutex,
    // hence atomic.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Guards `open_fds_`, `threads_` and `seen_`. The plan, the listening socket and the port are
    // set before any thread starts and need no lock.
    std::mutex m_;
    std::vector<int> open_fds_;
    // One entry per accepted connection. Threads whose connection has ended stay here too, until
    // the destructor joins them.
    std::vector<std::thread> threads_;
    std::vector<Seen> seen_;
};

// Writes `size` bytes of the repeating alphabet, so the contents depend on the size alone; with 10
// bytes they are "abcdefghij". The name is fixed: a second call with the same directory replaces
// the file of the first.
std::string temp_file(const test::TempDir& dir, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    test::write_file(dir / "f.bin", data);
    return (dir / "f.bin").string();
}

// Multipart replies by request kind; `part` decides each UploadPart, `complete` each Complete.
FakeS3::Plan multipart_plan(std::function<Action(int part)> part,
                            std::function<Action(int attempt)> complete) {
    // Shared between all copies of the returned function, since `std::function` copies its target.
    // Atomic because plans run on the connection threads.
    auto completes = std::make_shared<std::atomic<int>>(0);
    return [=](const Seen& r, int) {
        // Create and Complete are both POSTs. Create has "uploads=" in its target and Complete has
        // "uploadId=", so this test has to come before the general POST below.
        if (r.method == "POST" && r.target.find("uploads=") != std::string::npos) {
            return reply(200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId>"
                              "</InitiateMultipartUploadResult>");
        }
        if (r.method == "PUT") {
            // "partNumber=" is 11 characters long, and `stoi` stops at the first non-digit, so
            // "partNumber=3&uploadId=up1" gives 3. Each PUT must carry a part number, so this plan
            // suits only files large enough to be sent in parts.
            auto p = r.target.find("partNumber=");
            return part(std::stoi(r.target.substr(p + 11)));
        }
        if (r.method == "POST") {
            // Attempts are numbered from 1, and a retried Complete counts again, which lets
            // `complete` fail the first and accept the second.
            return complete(++*completes);
        }
        if (r.method == "HEAD") {
            // The key is free, so an upload that asks before it writes goes on.
            return reply(404);
        }
        // What remains is the DELETE that aborts the upload.
        return reply(204);
    };
}

// Counts the requests with this method whose target contains `part`. "uploadId=up1" occurs in part
// uploads, Completes and aborts alike, so the method is what tells them apart: PUT, POST and
// DELETE.
size_t count(const std::vector<Seen>& seen, const std::string& method, const std::string& part) {
    size_t n = 0;
    for (const auto& s : seen) {
        n += s.method == method && s.target.find(part) != std::string::npos;
    }
    return n;
}

// A ListObjectsV2 reply of `keys` objects named after `page`.
std::string listing_xml(int page, int keys, bool truncated, const std::string& token) {
    std::string out = "<ListBucketResult><Name>b</Name>";
    for (int k = 0; k < keys; ++k) {
        // Callers pass the request index as the page, so both numbers start at 0: the tenth key of
        // the fourth page is "p/3-9".
        out += "<Contents><Key>p/" + std::to_string(page) + "-" + std::to_string(k) +
               "</Key><Size>1</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
               "</Contents>";
    }
    out += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    // An empty token leaves the element out altogether, which is how a test makes a page that says
    // more follows but does not say where.
    if (!token.empty()) {
        out += "<NextContinuationToken>" + token + "</NextContinuationToken>";
    }
    return out + "</ListBucketResult>";
}

} // namespace

TEST(S3Faults, ServerErrorsAreRetriedWithoutCountingBytesTwice) {
    FakeS3 server([](const Seen&, int i) {
        if (i == 0) {
            return s3_error(503, "SlowDown", "Please reduce your request rate.");
        }
        if (i == 1) {
            return s3_error(500, "InternalError", "We encountered an internal error.");
        }
        return reply(200, "", {{"ETag", "\"e\""}});
    });
    test::TempDir dir;
    std::uint64_t total = 0;
    // The callback receives increments, not running totals, so the sum shows whether a repeated
    // attempt reports the same bytes again. Three attempts send 15000 bytes here, and the sum must
    // still be 5000.
    server.client().upload_file(temp_file(dir, 5000), "b", "k", {},
                                [&](std::uint64_t inc) { total += inc; });
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // Each attempt, failed or not, has to send the file from its start; a retry that continued
    // from the old read position would show fewer bytes.
    for (const auto& s : seen) {
        EXPECT_EQ(s.method, "PUT");
        EXPECT_EQ(s.body_bytes, 5000u);
    }
    EXPECT_EQ(total, 5000u);
}

TEST(S3Faults, ClientErrorsAreNotRetried) {
    // Refuses each request, so a wrongly repeated one would show up in the count at the end.
    FakeS3 server([](const Seen&, int) { return s3_error(403, "AccessDenied", "Access Denied"); });
    try {
        server.client().delete_object("b", "k");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "AccessDenied: Access Denied (HTTP 403)");
    }
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST(S3Faults, RetriesGiveUpAfterThreeAttempts) {
    FakeS3 server([](const Seen&, int) { return reply(503); });
    try {
        server.client().head_bucket("b");
        FAIL() << "no error";
    } catch (const Error& e) {
        // The 503 has no body and its reason phrase is "X", so this text comes from the client,
        // which falls back on the status when there is no error document.
        EXPECT_STREQ(e.what(), "Service Unavailable (HTTP 503)");
    }
    EXPECT_EQ(server.seen().size(), 3u);
}

TEST(S3Faults, ConnectionDroppedMidUploadIsRetried) {
    FakeS3 server([](const Seen&, int i) {
        // The first attempt loses its connection after half of the body, with 1.5 MiB taken; the
        // second is accepted.
        return i == 0 ? act(Act::CloseMidBody) : reply(200, "", {{"ETag", "\"e\""}});
    });
    test::TempDir dir;
    std::uint64_t total = 0;
    server.client().upload_file(temp_file(dir, 3 * 1024 * 1024), "b", "k", {},
                                [&](std::uint64_t inc) { total += inc; });
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body_bytes, 3u * 1024 * 1024);
    // Progress from the broken attempt must not be added to that of the full one: the sum is the
    // file size, not the file size plus what was sent before the drop.
    EXPECT_EQ(total, 3u * 1024 * 1024);
}

TEST(S3Faults, ConnectionAlwaysDroppedIsAnErrorNeverASuccess) {
    // No request gets an answer, so neither a partly sent body nor a closed connection may be
    // taken for a stored object.
    FakeS3 server([](const Seen&, int) { return act(Act::CloseMidBody); });
    test::TempDir dir;
    EXPECT_THROW(server.client().upload_file(temp_file(dir, 2 * 1024 * 1024), "b", "k", {}), Error);
    EXPECT_EQ(server.seen().size(), 3u);
}

TEST(S3Faults, KeptAliveConnectionClosedByTheServerIsRetried) {
    // The second request arrives on the kept-alive connection just as the server drops it.
    FakeS3 server(
        [](const Seen&, int i) { return i == 1 ? act(Act::CloseWithoutReply) : reply(200); });
    // Kept in a variable so that the second call can reuse the first one's connection. The three
    // requests expected below are the first call, the dropped second and its retry.
    auto client = server.client();
    client.head_bucket("b");
    client.head_bucket("b");
    EXPECT_EQ(server.seen().size(), 3u);
}

TEST(S3Faults, StalledTransferIsRetriedThenFailsWithAClearMessage) {
    FakeS3 server([](const Seen&, int) { return act(Act::Stall); });
    try {
        // With a guard of one second, each of the three attempts lasts about that long, so this
        // test takes some three seconds.
        server.client(1).head_bucket("b");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "The transfer stalled: no data moved for 1 seconds");
    }
    EXPECT_EQ(server.seen().size(), 3u) << "a stall is retried as other transient failures are";
}

TEST(S3Faults, StalledAttemptIsFollowedByOneThatWorks) {
    FakeS3 server([](const Seen&, int i) {
        return i == 0 ? act(Act::Stall) : reply(200, "", {{"ETag", "\"e\""}});
    });
    test::TempDir dir;
    std::uint64_t total = 0;
    server.client(1).upload_file(temp_file(dir, 5000), "b", "k", {},
                                 [&](std::uint64_t inc) { total += inc; });
    ASSERT_EQ(server.seen().size(), 2u);
    // The stalled attempt had its 5000 bytes read as well, since Stall takes the whole body before
    // it goes silent. Counting both attempts would give 10000.
    EXPECT_EQ(server.seen()[1].body_bytes, 5000u);
    EXPECT_EQ(total, 5000u) << "the stalled attempt's bytes are not counted twice";
}

// After a failure or a cancel, the abort of the multipart upload waits for the server only
// briefly: a stalled server leaves the upload unfinished, and the first error is reported.
TEST(S3Faults, AbortOfAStalledServerIsCutShort) {
    // `cancel` chooses how the upload fails: by an exception from the progress callback, or by a
    // 403 on the parts. `error` is the text that must reach the caller whatever becomes of the
    // abort.
    struct Case {
        const char* what;
        bool cancel;
        const char* error;
    };
    const Case cases[] = {
        {"after a refused part", false, "AccessDenied: Access Denied (HTTP 403)"},
        {"after a cancel", true, "Upload cancelled"},
    };
    test::TempDir dir;
    const std::string file = temp_file(dir, 2 * s3::Client::MIN_PART_SIZE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer so that it can be destroyed before the upload thread is joined, further
        // down.
        auto server = std::make_unique<FakeS3>([&c](const Seen& r, int) {
            // Each POST is answered as a Create. No Complete is expected, because the parts are
            // refused or the upload is cancelled first.
            if (r.method == "POST") {
                return reply(200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId>"
                                  "</InitiateMultipartUploadResult>");
            }
            if (r.method == "DELETE") {
                return act(Act::Stall);
            }
            return c.cancel ? reply(200, "", {{"ETag", "\"e\""}})
                            : s3_error(403, "AccessDenied", "Access Denied");
        });
        // The stall guard is far longer than the wait below.
        auto client = server->client(600);
        std::string outcome;
        std::atomic<bool> ended{false};
        // Runs on its own thread so that an abort which hangs fails the test after 20 seconds and
        // does not block it for the 600 of the stall guard.
        std::thread upload([&] {
            try {
                client.upload_file(file, "b", "k", {}, [&](std::uint64_t inc) {
                    if (c.cancel && inc > 0) {
                        throw Cancelled();
                    }
                });
            } catch (const Error& e) {
                outcome = e.what();
            }
            // Set after `outcome`, as the thread's last step. The main thread reads `outcome` only
            // after the join, so the string needs no lock.
            ended = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ended && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << "the abort waited on the stalled server";
        // Copied now, since the server is gone after the next statement. The join must follow the
        // reset: the other way round it could wait on a stalled abort.
        const auto seen = server->seen();
        server.reset(); // lets a stuck abort go
        upload.join();
        EXPECT_EQ(outcome, c.error);
        EXPECT_EQ(count(seen, "DELETE", "uploadId=up1"), 1u) << "the abort was sent once";
    }
}

TEST(S3Faults, CancelReachesATransferWhileNothingMoves) {
    // The whole body is sent, then the server says nothing: no byte moves until the stall guard.
    FakeS3 server([](const Seen&, int) { return act(Act::Stall); });
    test::TempDir dir;
    std::atomic<bool> cancelled{false};
    // Sets the flag after 300 ms, when the body is long sent and the server is silent. The client
    // has to call the progress callback even while no byte moves, or the flag would not be noticed
    // before the 10 second guard.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(server.client(10).upload_file(temp_file(dir, 5000), "b", "k", {},
                                               [&](std::uint64_t) {
                                                   if (cancelled) {
                                                       throw Cancelled();
                                                   }
                                               }),
                 Cancelled);
    canceller.join();
    // Three seconds lie well above the 300 ms at which the cancel is set and well below the stall
    // guard, so a slow machine does not fail the test but waiting for the guard does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
        << "the cancel did not wait for the stall guard";
    EXPECT_EQ(server.seen().size(), 1u) << "a cancel is not retried";
}

TEST(S3Faults, MultipartSendsEveryPartAndCompletesInOrder) {
    FakeS3 server(multipart_plan(
        [](int part) {
            // A different ETag for each part, so that the Complete body shows whether each one is
            // listed beside its own part number.
            return reply(200, "", {{"ETag", "\"etag-" + std::to_string(part) + "\""}});
        },
        [](int attempt) {
            // A Complete can fail inside a 200 reply; that is retried like a 500.
            return attempt == 1 ? s3_error(200, "InternalError", "try again")
                                : reply(200, "<CompleteMultipartUploadResult/>");
        }));
    test::TempDir dir;
    // A little more than two parts of the minimum size, so a third, shorter part must carry the
    // rest.
    const std::uint64_t size = 2 * s3::Client::MIN_PART_SIZE + 1000;
    std::uint64_t total = 0;
    server.client().upload_file(temp_file(dir, size), "b", "big.bin", {},
                                [&](std::uint64_t inc) { total += inc; });
    EXPECT_EQ(total, size);
    auto seen = server.seen();
    std::uint64_t sent = 0;
    for (const auto& s : seen) {
        if (s.method == "PUT") {
            sent += s.body_bytes;
        }
    }
    // With three part uploads in all, this shows that the parts cover the file without gaps or
    // overlap, and that the failed Complete did not cause a part to be sent again.
    EXPECT_EQ(sent, size);
    EXPECT_EQ(count(seen, "PUT", "partNumber="), 3u);
    ASSERT_EQ(count(seen, "POST", "uploadId=up1"), 2u);
    // The last request is the second Complete. Its body is far below 65536 bytes and so was kept.
    // Parts must be listed by ascending number, and the quotes that belong to an ETag are escaped
    // as XML.
    EXPECT_EQ(seen.back().body,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;etag-1&quot;"
              "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>&quot;etag-2&quot;</ETag>"
              "</Part><Part><PartNumber>3</PartNumber><ETag>&quot;etag-3&quot;</ETag></Part>"
              "</CompleteMultipartUpload>");
    // An upload whose Complete succeeded in the end must not be aborted as well.
    EXPECT_EQ(count(seen, "DELETE", "uploadId=up1"), 0u);
}

// Tells a conditional write by its header. The leading line break ties the match to the start of a
// header line, so text inside the target cannot match; the spelling is compared exactly.
bool asks_only_new(const Seen& s) {
    return s.head.find("\r\nIf-None-Match: *") != std::string::npos;
}

// A server that keeps existing keys answers 412 to the conditional write: that is NameTaken, not
// retried; other uploads never send the condition.
TEST(S3Faults, OnlyNewUploadsSendIfNoneMatchAndStopAtPreconditionFailed) {
    // Refuses the request if it carries the condition and accepts it otherwise, so the outcome
    // depends on nothing but what the client sent.
    const auto plan = [](const Seen& r, int) {
        return asks_only_new(r)
                   ? s3_error(412, "PreconditionFailed", "The key already names an object")
                   : reply(200, "", {{"ETag", "\"e\""}});
    };
    test::TempDir dir;
    s3::ObjectOptions only_new;
    only_new.only_new = true;
    {
        FakeS3 server(plan);
        EXPECT_THROW(server.client().upload_file(temp_file(dir, 5000), "b", "k", only_new),
                     NameTaken);
        // One request means that the 412 was final: neither a retry nor a further write followed.
        ASSERT_EQ(server.seen().size(), 1u);
        EXPECT_TRUE(asks_only_new(server.seen()[0])) << server.seen()[0].head;
    }
    {
        FakeS3 server(plan);
        // Default options on the same file: the server would answer 412 if the condition slipped
        // in.
        server.client().upload_file(temp_file(dir, 5000), "b", "k", {});
        ASSERT_EQ(server.seen().size(), 1u);
        EXPECT_FALSE(asks_only_new(server.seen()[0]));
    }
    // Multipart: the object appears at Complete, so Complete carries the condition.
    FakeS3 server(multipart_plan(
        [](int) {
            return reply(200, "", {{"ETag", "\"e\""}});
        },
        [](int) { return s3_error(412, "PreconditionFailed", "exists"); }));
    EXPECT_THROW(server.client().upload_file(temp_file(dir, 2 * s3::Client::MIN_PART_SIZE), "b",
                                             "k", only_new),
                 NameTaken);
    // Checks each request, so a condition on the Create, a part, a HEAD or the abort fails the
    // test just as a missing one on Complete does.
    for (const auto& s : server.seen()) {
        const bool complete = s.method == "POST" && s.target.find("uploadId=") != std::string::npos;
        EXPECT_EQ(asks_only_new(s), complete) << s.method << " " << s.target;
    }
    EXPECT_EQ(count(server.seen(), "DELETE", "uploadId=up1"), 1u) << "no orphan parts";
}

// A store that refuses the condition (501, or 400 from older S3-compatible stores) is asked
// with a HEAD before each write instead, for the rest of the process: a free name is written
// without the condition, a taken one is NameTaken and keeps its object. A multipart upload asks
// before its parts and again before Complete, whose condition some gateways ignore.
TEST(S3Faults, StoreRefusingConditionalWritesIsAskedWithHeadFirst) {
    // `refusal` is the answer to any request with the condition, `size` selects a single PUT or a
    // multipart upload, and `taken` says whether a HEAD finds an object under the key.
    struct Case {
        const char* what;
        Action refusal;
        std::uint64_t size;
        bool taken;
    };
    const std::uint64_t big = 2 * s3::Client::MIN_PART_SIZE;
    const Case cases[] = {
        {"501, free name", s3_error(501, "NotImplemented", "A header implies functionality"), 5000,
         false},
        {"400, free name", s3_error(400, "InvalidArgument", "If-None-Match"), 5000, false},
        {"400 without a body, free name", reply(400), 5000, false},
        {"501, taken name", s3_error(501, "NotImplemented", "not here"), 5000, true},
        {"501, multipart, free name", s3_error(501, "NotImplemented", "not here"), big, false},
        {"501, multipart, taken name", s3_error(501, "NotImplemented", "not here"), big, true},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeS3 server([&c](const Seen& r, int) {
            // Comes first, so that the refusal applies to a single PUT and to a Complete alike.
            // Without the condition both are accepted below, even for a taken name, so it is up to
            // the client not to send them.
            if (asks_only_new(r)) {
                return c.refusal;
            }
            if (r.method == "HEAD") {
                // A taken key is an object of 3 bytes, stated through the reply's own
                // Content-Length because a HEAD reply has no body.
                return c.taken ? reply(200, "", {{"Content-Length", "3"}}) : reply(404);
            }
            if (r.method == "POST" && r.target.find("uploads=") != std::string::npos) {
                return reply(200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId>"
                                  "</InitiateMultipartUploadResult>");
            }
            if (r.method == "POST") {
                return reply(200, "<CompleteMultipartUploadResult/>");
            }
            return reply(r.method == "DELETE" ? 204 : 200, "", {{"ETag", "\"e\""}});
        });
        // A base path of its own, so that what this endpoint taught the client stays with it.
        s3::ClientConfig config;
        // The added path comes before the bucket, giving targets such as "/refusing-1/b/k", which
        // still contain the "/b/k" that the counts below look for.
        config.endpoint = server.endpoint() + "/refusing-" + std::to_string(++n);
        config.credentials = {"AKIDFAULTS", "fault-secret-key"};
        config.addressing = s3::Addressing::Path;
        s3::ObjectOptions only_new;
        only_new.only_new = true;
        const std::string file = temp_file(dir, c.size);
        // Two rounds against the same endpoint, each with a new client. What the first round
        // learns can reach the second only if it is kept outside the client object.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // The server keeps its list over both rounds, so the requests from this position on
            // are those of the current round.
            const size_t before = server.seen().size();
            s3::Client client(config);
            if (c.taken) {
                EXPECT_THROW(client.upload_file(file, "b", "k", only_new), NameTaken);
            } else {
                EXPECT_NO_THROW(client.upload_file(file, "b", "k", only_new));
            }
            const auto all = server.seen();
            const std::vector<Seen> seen(all.begin() + static_cast<long>(before), all.end());
            ASSERT_FALSE(seen.empty());
            // The first write learns of the refusal; a later one does not ask again.
            const auto asked = std::count_if(seen.begin(), seen.end(), asks_only_new);
            const bool single = c.size < s3::Client::MULTIPART_THRESHOLD;
            // Round 1 asks once, except for a multipart upload to a taken name: its HEAD before
            // the parts already finds the object, so no Complete is sent. A single PUT to a taken
            // name does ask once, and the HEAD follows the refusal. In round 2 the count is 0
            // throughout.
            EXPECT_EQ(asked, round == 1 && (single || !c.taken) ? 1 : 0);
            EXPECT_GE(count(seen, "HEAD", "/b/k"), 1u);
            // Part uploads count as well, since their target contains "/b/k" too; the POSTs are
            // the Completes.
            const auto writes = count(seen, "PUT", "/b/k") + count(seen, "POST", "uploadId=up1");
            if (c.taken) {
                EXPECT_EQ(count(seen, "PUT", "partNumber="), 0u) << "no part under a taken name";
                // The refused conditional request is itself a PUT, so it is subtracted. For a
                // taken name sent as a single PUT that is 1 - 1 = 0; for multipart it is 0 - 0.
                EXPECT_EQ(writes - static_cast<size_t>(asked), 0u) << "nothing replaced";
            } else {
                EXPECT_GE(writes, 1u);
            }
        }
    }
}

// After a Complete that failed or went unanswered, the key's HEAD decides: the object that these
// parts make is a success (its reply was lost), anything else the first error and an abort.
TEST(S3Faults, FailedCompleteCountsOnlyWhenTheKeyHoldsTheseParts) {
    // Gives three parts, which is why the matching object ETags below end in "-3".
    const std::uint64_t size = 2 * s3::Client::MIN_PART_SIZE + 1000;
    // Part ETags that are MD5s, and the object ETag that S3 makes of them (from Python's hashlib).
    const std::vector<std::string> md5_parts = {"\"7d3fedcaf1bbe1100d0d2b19f56cfdd4\"",
                                                "\"c4f80a47f522cc727c52b20b1add74fa\"",
                                                "\"d57a2e6fad4353dd185fa9f23b00dc49\""};
    const std::string ours = "\"8190aaf7f29c4d3bab1060c2397fc4c3-3\"";
    const std::string others = "\"0f343b0931126a20f133d67c2b018a3b-3\"";
    // Drops the connection on each Complete, so the client never learns from a reply whether the
    // object was stored.
    const auto lost = [](int) {
        return act(Act::CloseWithoutReply);
    };
    // Loses the first reply and gives `later` from the second attempt on, as a store does that had
    // finished the upload before the connection broke.
    const auto lost_then = [](Action later) {
        return [later](int attempt) {
            return attempt == 1 ? act(Act::CloseWithoutReply) : later;
        };
    };
    const auto failing = [](int) {
        return s3_error(500, "InternalError", "try later");
    };
    // A HEAD reply for an existing object. ETag and length are what the client can compare with
    // its own upload.
    const auto object = [](const std::string& etag, std::uint64_t length) {
        return std::optional<Action>(
            reply(200, "", {{"ETag", etag}, {"Content-Length", std::to_string(length)}}));
    };
    // `md5_etags` decides how closely the client can check: from MD5 part ETags it can compute the
    // object's ETag and compare it exactly, while from other ones it is left with the number of
    // parts and the size.
    struct Case {
        const char* what;
        bool md5_etags;
        bool only_new;
        std::function<Action(int attempt)> complete;
        std::optional<Action> head; // none: 404
        const char* error;          // none: a success
    };
    // In the last four cases the ETags are not MD5s. Only "-3" together with the full size is
    // accepted; "-2", a size one byte short and an ETag without a part count each leave the first
    // error standing.
    const Case cases[] = {
        {"every reply lost, the object there", true, false, lost, object(ours, size), nullptr},
        {"reply lost, the retry finds no upload", true, false,
         lost_then(s3_error(404, "NoSuchUpload", "The upload does not exist")), object(ours, size),
         nullptr},
        {"reply lost, the conditional retry finds the key taken", true, true,
         lost_then(s3_error(412, "PreconditionFailed", "exists")), object(ours, size), nullptr},
        {"someone else's object under the key", true, true,
         [](int) { return s3_error(412, "PreconditionFailed", "exists"); }, object(others, size),
         "'k' already exists"},
        {"other bytes of the same size", true, false, failing, object(others, size),
         "InternalError: try later (HTTP 500)"},
        {"nothing under the key", true, false, failing, std::nullopt,
         "InternalError: try later (HTTP 500)"},
        {"other part ETags, a multipart object of this size", false, false, lost,
         object("\"opaque-3\"", size), nullptr},
        {"other part ETags, another number of parts", false, false, failing,
         object("\"opaque-2\"", size), "InternalError: try later (HTTP 500)"},
        {"other part ETags, another size", false, true, failing, object("\"opaque-3\"", size - 1),
         "InternalError: try later (HTTP 500)"},
        {"other part ETags, a single-request object", false, false, failing,
         object("\"3b5d5c3712955042212316173ccf37be\"", size),
         "InternalError: try later (HTTP 500)"},
    };
    test::TempDir dir;
    const std::string file = temp_file(dir, size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so that each one starts with a free key and with Complete attempt 1.
        auto completes = std::make_shared<std::atomic<int>>(0);
        FakeS3 server([&c, &md5_parts, completes](const Seen& r, int) {
            if (r.method == "POST" && r.target.find("uploads=") != std::string::npos) {
                return reply(200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId>"
                                  "</InitiateMultipartUploadResult>");
            }
            if (r.method == "PUT") {
                const int part = std::stoi(r.target.substr(r.target.find("partNumber=") + 11));
                // Part numbers start at 1 and the vector at 0, so part 3 takes the entry at index
                // 2.
                return reply(200, "",
                             {{"ETag", c.md5_etags ? md5_parts.at(static_cast<size_t>(part - 1))
                                                   : "\"etag-" + std::to_string(part) + "\""}});
            }
            if (r.method == "POST") {
                // Counted when the request arrives, even if its reply is then dropped. From that
                // moment a HEAD can find the object.
                return c.complete(++*completes);
            }
            if (r.method == "HEAD") {
                // Before the first Complete the key is free.
                return c.head && *completes > 0 ? *c.head : reply(404);
            }
            return reply(204);
        });
        s3::ObjectOptions options;
        options.only_new = c.only_new;
        std::string outcome;
        try {
            server.client().upload_file(file, "b", "k", options);
        } catch (const Error& e) {
            outcome = e.what();
        }
        // An empty outcome stands for an upload that returned without an exception.
        EXPECT_EQ(outcome, c.error ? c.error : "");
        const auto seen = server.seen();
        // Under only_new the key is also asked before the parts and before the Complete.
        EXPECT_EQ(count(seen, "HEAD", "/b/k"), c.only_new ? 3u : 1u);
        EXPECT_EQ(count(seen, "DELETE", "uploadId=up1"), c.error ? 1u : 0u)
            << "aborted exactly when the upload failed";
    }
}

// The second of the parts is refused with a 403, which is not retried. The upload has to end with
// that error and not with anything that comes of the abort.
TEST(S3Faults, FailedMultipartIsAborted) {
    FakeS3 server(multipart_plan(
        [](int part) {
            return part == 2 ? s3_error(403, "AccessDenied", "Access Denied")
                             : reply(200, "", {{"ETag", "\"e\""}});
        },
        [](int) { return reply(200, "<CompleteMultipartUploadResult/>"); }));
    test::TempDir dir;
    try {
        server.client().upload_file(temp_file(dir, 3 * s3::Client::MIN_PART_SIZE), "b", "k", {});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "AccessDenied: Access Denied (HTTP 403)");
    }
    auto seen = server.seen();
    EXPECT_EQ(count(seen, "POST", "uploadId=up1"), 0u) << "never completed";
    EXPECT_EQ(count(seen, "DELETE", "uploadId=up1"), 1u) << "no orphan parts";
}

TEST(S3Faults, CancelledMultipartIsAborted) {
    FakeS3 server(multipart_plan(
        [](int) {
            return reply(200, "", {{"ETag", "\"e\""}});
        },
        [](int) { return reply(200, "<CompleteMultipartUploadResult/>"); }));
    test::TempDir dir;
    // Cancelled once the parts are under way (a cancel during the Create stops it there).
    EXPECT_THROW(server.client().upload_file(temp_file(dir, 2 * s3::Client::MIN_PART_SIZE), "b",
                                             "k", {},
                                             [](std::uint64_t inc) {
                                                 // Calls with 0 bytes are let through; the first one
                                                 // that reports movement cancels.
                                                 if (inc > 0) {
                                                     throw Cancelled();
                                                 }
                                             }),
                 Cancelled);
    auto seen = server.seen();
    // With the cancel the parts may all have arrived, yet the object must not come into being: no
    // Complete may go out, and the abort discards what was stored.
    EXPECT_EQ(count(seen, "POST", "uploadId=up1"), 0u);
    EXPECT_EQ(count(seen, "DELETE", "uploadId=up1"), 1u);
}

TEST(S3Faults, EndlessListingsEndWithAListingError) {
    // `token` gives the continuation token for a page, numbered from 0, and `requests` is the
    // exact number of pages that may be asked for before the listing is given up.
    struct Case {
        const char* name;
        std::function<std::string(int page)> token;
        const char* message;
        size_t requests;
    };
    // A repeated token shows on the second page, hence 2 requests. Tokens that differ each time
    // ("t0", "t1" and so on) give no such sign, and the page limit has to end the listing.
    const Case cases[] = {
        {"same token every page", [](int) { return std::string("again"); },
         "The server's listing repeated a continuation token", 2},
        {"new token every page", [](int page) { return "t" + std::to_string(page); },
         "The server's listing did not end after 1000 pages", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server gives up long after the page limit, so that a listing which does not
        // stop by itself ends in a success instead of hanging the test.
        FakeS3 server([&](const Seen& r, int i) {
            if (r.method != "GET") {
                return reply(200);
            }
            // Three times the page limit, so the server's own end at 3000 pages lies far beyond
            // the 1000 at which the client must stop.
            const bool endless = i < 3 * s3::ListLimits::MAX_PAGES;
            return reply(200, listing_xml(i, 5, endless, c.token(i)));
        });
        // Through the Spaces backend: its error is what the window shows after "Could not load
        // files: ".
        DigitalOceanBackend spaces(SpacesSettings::parse(Json{{"space_name", "b"},
                                                              {"access_key", "AKIDFAULTS"},
                                                              {"secret_key", "fault-secret-key"},
                                                              {"prefix", "p/"}}),
                                   server.endpoint());
        const auto started = std::chrono::steady_clock::now();
        try {
            spaces.list_files();
            ADD_FAILURE() << "the listing ended without an error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // At most five keys a page: the pages asked for bound what the listing held.
        EXPECT_EQ(server.seen().size(), c.requests);
    }
}

TEST(S3Faults, TruncatedPageWithoutATokenEndsTheListing) {
    // The second page says more follows but names no token: what came so far is the listing.
    FakeS3 server([](const Seen& r, int i) {
        if (r.method != "GET") {
            return reply(200);
        }
        // Both pages claim to be truncated; the first gives the token "next" and the second gives
        // none. With five keys each, the listing holds 10.
        return reply(200, listing_xml(i, 5, true, i == 0 ? "next" : ""));
    });
    DigitalOceanBackend spaces(SpacesSettings::parse(Json{{"space_name", "b"},
                                                          {"access_key", "AKIDFAULTS"},
                                                          {"secret_key", "fault-secret-key"},
                                                          {"prefix", "p/"}}),
                               server.endpoint());
    const auto listed = spaces.list_files();
    // Must hold before the result is dereferenced below, so it is an ASSERT and ends the test.
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 10u);
    size_t gets = 0;
    for (const auto& seen : server.seen()) {
        // Counts the GETs alone, since these are the page requests.
        gets += seen.method == "GET" ? 1 : 0;
    }
    EXPECT_EQ(gets, 2u) << "no page is asked for after the one without a token";
}

TEST(S3Faults, ListingStopsAtItsPageKeyAndTimeLimits) {
    using namespace std::chrono_literals;
    // A null `message` marks the case that must succeed. The number of requests is a range because
    // the slow pages depend on timing; the other cases give the same value twice.
    struct Case {
        const char* name;
        s3::ListLimits limits;
        int keys_per_page;
        std::chrono::milliseconds page_delay;
        bool second_page_stalls;
        const char* message;
        size_t min_requests, max_requests;
    };
    // With 10 keys a page, the limit of 25 is passed on the third page (10, 20, 30), hence 3
    // requests. At 100 ms a page about five fit into 500 ms, and 2 to 7 leaves room for a slow
    // machine. The last case reaches 4 pages and 40 keys exactly: a limit that is met but not
    // exceeded is no error.
    const Case cases[] = {
        {"pages",
         {.max_pages = 3},
         1,
         0ms,
         false,
         "The server's listing did not end after 3 pages",
         3,
         3},
        {"keys",
         {.max_keys = 25},
         10,
         0ms,
         false,
         "The server's listing did not end after 25 files",
         3,
         3},
        {"slow pages",
         {.max_time = 500ms},
         1,
         100ms,
         false,
         "The server's listing did not end within 500 ms",
         2,
         7},
        {"a page that never comes",
         {.max_time = 500ms},
         1,
         0ms,
         true,
         "The server's listing did not end within 500 ms",
         2,
         2},
        {"exactly at the limits", {.max_pages = 4, .max_keys = 40}, 10, 0ms, false, nullptr, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeS3 server([&](const Seen&, int i) {
            if (c.second_page_stalls && i == 1) {
                // The time limit has to cut off a request that is already under way; checking the
                // clock between pages would not be enough here.
                return act(Act::Stall);
            }
            std::this_thread::sleep_for(c.page_delay);
            // Four pages when all goes well; fifty (more than any limit here) otherwise.
            const bool truncated = i < (c.message ? 49 : 3);
            return reply(200, listing_xml(i, c.keys_per_page, truncated, "t" + std::to_string(i)));
        });
        const auto started = std::chrono::steady_clock::now();
        try {
            // The stall guard of 5 seconds is longer than the 3 seconds allowed below, so a
            // stalled page that waited for the guard would fail the test.
            auto listed = server.client(5).list_all_objects("b", "p/", c.limits);
            // Reached when the listing returned normally, which is right for the case without a
            // message alone. That case's 40 keys end with the tenth key of page 3.
            EXPECT_EQ(c.message, nullptr) << "the listing ended without an error";
            EXPECT_EQ(listed.size(), 40u);
            EXPECT_EQ(listed.back().key, "p/3-9");
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "within the time limit";
        EXPECT_GE(server.seen().size(), c.min_requests);
        EXPECT_LE(server.seen().size(), c.max_requests);
    }
}

TEST(S3Faults, CredentialsInAnEndpointAreNeverShown) {
    // Refuses everything, so that each call below ends in an error whose text can be examined.
    FakeS3 server([](const Seen&, int) { return s3_error(403, "AccessDenied", "Access Denied"); });
    const std::string endpoint =
        "http://leaky-id:leaky-password@" + server.endpoint().substr(std::string("http://").size());
    const Json s3_section{{"bucket", "b"},
                          {"access_key", "AKIDFAULTS"},
                          {"secret_key", "fault-secret-key"},
                          {"endpoint_url", endpoint}};
    const Json spaces_section{
        {"space_name", "b"}, {"access_key", "AKIDFAULTS"}, {"secret_key", "fault-secret-key"}};
    test::TempDir dir;
    const std::string file = temp_file(dir, 10);
    // Turns a call into the text of its exception. It catches `std::exception`, not just Error,
    // because a message from any layer could carry the endpoint. A call that succeeds gives "no
    // error", which the loop below rejects.
    auto failure = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    // Each entry provokes one failure by a different route. The connection tests return their
    // message as the second half of a pair, so they are read directly and not through `failure`.
    const std::pair<const char*, std::string> messages[] = {
        {"client", failure([&] { server.client().head_bucket("b"); })},
        {"client with credentials", failure([&] {
             s3::ClientConfig config;
             config.endpoint = endpoint;
             config.credentials = {"AKIDFAULTS", "fault-secret-key"};
             s3::Client(config).head_bucket("b");
         })},
        {"S3 connection test", S3Backend(S3Settings::parse(s3_section)).test_connection().second},
        {"S3 upload",
         failure([&] { S3Backend(S3Settings::parse(s3_section)).upload(file, "f.bin", {}); })},
        {"Spaces connection test",
         DigitalOceanBackend(SpacesSettings::parse(spaces_section), endpoint)
             .test_connection()
             .second},
        {"Spaces listing", failure([&] {
             DigitalOceanBackend(SpacesSettings::parse(spaces_section), endpoint).list_files();
         })},
        {"Spaces upload", failure([&] {
             DigitalOceanBackend(SpacesSettings::parse(spaces_section), endpoint)
                 .upload(file, "f.bin", {});
         })},
    };
    // The reply to a HEAD has no body, so the AccessDenied document is not sent and the message is
    // built from the status.
    EXPECT_EQ(messages[0].second, "Forbidden (HTTP 403)") << "the plain endpoint";
    for (const auto& [what, message] : messages) {
        // Needed beside the search below: a call that did not fail would contain no credentials
        // either and would pass for the wrong reason.
        EXPECT_NE(message, "no error") << what;
        // User name and password in the endpoint begin with the same word, so one search finds
        // either of them.
        EXPECT_EQ(message.find("leaky"), std::string::npos) << what << ": " << message;
    }
    // Index 2 is the S3 connection test. Its message must still name the host, so dropping the
    // endpoint altogether would not do: just the part before the "@" has to go.
    EXPECT_NE(messages[2].second.find("127.0.0.1"), std::string::npos)
        << "the address stays recognisable: " << messages[2].second;
}
