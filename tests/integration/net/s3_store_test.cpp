// The S3 and Spaces backends against the local S3 server (tests/services/s3rver), through the
// proxy that checks every request's signature with botocore. What the backends wrote is read
// back independently with boto3 (tests/tools/s3_objects.py).

#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "net/s3/s3_http.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/object_stores.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace morvak;

namespace {

std::string random_bytes_text(size_t n) {
    auto b = crypto::random_bytes(n);
    return std::string(b.begin(), b.end());
}

// Every test here runs against each store of the table; the fault tests only where the proxy
// that injects faults stands in front of s3rver.
class S3Store : public test::ObjectStoreFixture,
                public ::testing::TestWithParam<test::ObjectStore> {
protected:
    void SetUp() override {
        std::string why;
        if (!open(GetParam(), why)) {
            GTEST_SKIP() << why;
        }
    }

    test::TempDir dir_;
};

class S3rverFaults : public test::ObjectStoreFixture, public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!open(test::S3RVER, why)) {
            GTEST_SKIP() << why;
        }
    }

    test::TempDir dir_;
};

struct Reports {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    ProgressCallback callback() {
        return [this](std::uint64_t sent, std::uint64_t total) {
            std::lock_guard lock(m);
            seen.emplace_back(sent, total);
        };
    }
};

// A loopback TCP relay in front of the S3 server that notes each request's method and target as
// it passes, so a test can count what a backend sent. Request bodies are skipped by their
// Content-Length (our client sends no chunked requests).
class CountingRelay {
public:
    explicit CountingRelay(int upstream_port) : upstream_port_(upstream_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("counting relay: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~CountingRelay() {
        stop_ = true;
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_);
            for (int fd : fds_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
        for (int fd : fds_) {
            ::close(fd);
        }
    }

    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    int port() const { return port_; }

    // "METHOD TARGET" of every request so far, and forgets them.
    std::vector<std::string> take_requests() {
        std::lock_guard lock(m_);
        return std::exchange(requests_, {});
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in up = loopback(upstream_port_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lock(m_);
            fds_.push_back(client);
            fds_.push_back(server);
            threads_.emplace_back([this, client, server] { pump(client, server, true); });
            threads_.emplace_back([this, client, server] { pump(server, client, false); });
        }
    }

    void pump(int from, int to, bool requests) {
        std::string pending;    // unparsed start of the next request head
        std::uint64_t body = 0; // bytes of the current request's body still to pass
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    return;
                }
                off += w;
            }
            if (requests) {
                note_requests(std::string_view(buf, static_cast<size_t>(n)), pending, body);
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    void note_requests(std::string_view data, std::string& pending, std::uint64_t& body) {
        while (!data.empty()) {
            if (body > 0) {
                const size_t skip = static_cast<size_t>(std::min<std::uint64_t>(body, data.size()));
                body -= skip;
                data.remove_prefix(skip);
                continue;
            }
            const size_t before = pending.size();
            pending.append(data);
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            const std::string head = pending.substr(0, end);
            data.remove_prefix(end + 4 - before);
            pending.clear();
            const std::string line = head.substr(0, head.find("\r\n"));
            {
                std::lock_guard lock(m_);
                requests_.push_back(line.substr(0, line.rfind(' ')));
            }
            static const std::regex length(R"((^|\r\n)content-length:\s*(\d+))", std::regex::icase);
            std::smatch m;
            if (std::regex_search(head, m, length)) {
                body = std::stoull(m[2].str());
            }
        }
    }

    int upstream_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::vector<std::string> requests_;
};

} // namespace

TEST_P(S3Store, S3BackendUploadsSmallAndMultipartFiles) {
    // Below the multipart threshold, and three parts of which several are in flight at once.
    for (size_t size : {size_t{1000}, size_t{2 * 8 * 1024 * 1024 + 777}}) {
        const std::string data = random_bytes_text(size);
        test::write_file(dir_ / "in.bin", data);
        S3Backend backend(S3Settings::parse(s3_section()));
        Reports reports;
        const std::string remote = "IMG " + std::to_string(size) + ".JPG";
        const std::string link =
            backend.upload((dir_ / "in.bin").string(), remote, reports.callback());
        // The space in the name is percent-encoded in the link.
        EXPECT_EQ(link, endpoint_ + "/" + bucket_ + "/" + prefix_ + "IMG%20" +
                            std::to_string(size) + ".JPG");

        ASSERT_FALSE(reports.seen.empty());
        EXPECT_EQ(reports.seen.back(), (std::pair<std::uint64_t, std::uint64_t>(size, size)));
        for (size_t i = 1; i < reports.seen.size(); ++i) {
            EXPECT_LE(reports.seen[i - 1].first, reports.seen[i].first) << "report " << i;
            EXPECT_EQ(reports.seen[i].second, size);
        }

        Json head = inspect({"head", bucket_, prefix_ + remote});
        ASSERT_TRUE(head.value("exists", false));
        EXPECT_EQ(head["sha256"], s3::sha256_hex(data));
        EXPECT_EQ(head["content_type"], "image/jpeg");
        EXPECT_TRUE(head["content_disposition"].is_null());
        EXPECT_TRUE(head["metadata"].empty());
    }
}

// Through the proxy's faults: a Complete that the server carried out but whose reply never came
// is a success, the object holding the bytes sent and no upload left unfinished; one that failed
// with nothing stored stays an error, and its upload is aborted. The server's part ETags are
// MD5s, and the proxy gives the object S3's multipart ETag from the stored parts, so the object
// is recognised by the exact ETag.
TEST_F(S3rverFaults, MultipartWhoseCompleteReplyIsLost) {
    const std::string data = random_bytes_text(2 * 8 * 1024 * 1024 + 777);
    test::write_file(dir_ / "in.bin", data);
    struct Case {
        const char* fault;
        bool only_new;
        const char* error; // none: a success
    };
    const Case cases[] = {
        {"complete-reply-lost", false, nullptr},
        {"complete-reply-lost", true, nullptr},
        {"complete-fails", false,
         "InternalError: We encountered an internal error. Please try again. (HTTP 500)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.only_new ? ", only new" : ""));
        prefix_ = std::string("faults/") + c.fault + "/" + crypto::uuid4_hex().substr(0, 12) + "/";
        S3Backend backend(S3Settings::parse(s3_section()));
        std::string outcome;
        try {
            if (c.only_new) {
                backend.upload_new((dir_ / "in.bin").string(), "in.bin", {});
            } else {
                backend.upload((dir_ / "in.bin").string(), "in.bin", {});
            }
        } catch (const Error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.error ? c.error : "");
        const Json head = inspect({"head", bucket_, prefix_ + "in.bin"});
        if (c.error) {
            EXPECT_FALSE(head.value("exists", true));
        } else {
            ASSERT_TRUE(head.value("exists", false));
            EXPECT_EQ(head["sha256"], s3::sha256_hex(data));
        }
        EXPECT_EQ(inspect({"multipart_uploads", bucket_, prefix_}), Json::array());
    }
}

// A store that answers the conditional write with 501 still never has a taken name replaced:
// the name is asked with a HEAD first, for a single request and for a multipart upload.
TEST_F(S3rverFaults, StoreRefusingConditionalWritesKeepsTakenNames) {
    for (const size_t size : {size_t{5000}, size_t{s3::Client::MULTIPART_THRESHOLD + 777}}) {
        SCOPED_TRACE(size);
        prefix_ = "faults/conditional-refused/" + crypto::uuid4_hex().substr(0, 12) + "/";
        S3Backend backend(S3Settings::parse(s3_section()));
        const std::string first = random_bytes_text(size), second = random_bytes_text(size);
        test::write_file(dir_ / "first.bin", first);
        test::write_file(dir_ / "second.bin", second);
        backend.upload_new((dir_ / "first.bin").string(), "f.bin", {});
        EXPECT_THROW(backend.upload_new((dir_ / "second.bin").string(), "f.bin", {}), NameTaken);
        EXPECT_EQ(inspect({"head", bucket_, prefix_ + "f.bin"})["sha256"], s3::sha256_hex(first));
        backend.upload_new((dir_ / "second.bin").string(), "g.bin", {});
        EXPECT_EQ(inspect({"head", bucket_, prefix_ + "g.bin"})["sha256"], s3::sha256_hex(second));
        EXPECT_EQ(inspect({"multipart_uploads", bucket_, prefix_}), Json::array());
    }
}

TEST_P(S3Store, EmptyFileUploads) {
    test::write_file(dir_ / "empty.txt", "");
    auto backend = spaces();
    backend.upload((dir_ / "empty.txt").string(), "empty.txt", {});
    Json head = inspect({"head", space_, prefix_ + "empty.txt"});
    ASSERT_TRUE(head.value("exists", false));
    EXPECT_EQ(head["size"], 0);
}

TEST_P(S3Store, SpacesUploadWritesTypeDispositionAndMetadata) {
    const std::string local_name = "R\xC3\xA9sum\xC3\xA9 final.pdf";
    test::write_file(dir_ / local_name, "%PDF-1.4 test");
    auto backend = spaces(Json{
        {"custom_base_url", "https://go.example/"}, {"acl", "private"}, {"link_expiry_days", 3}});
    const auto before = std::time(nullptr);
    const std::string link = backend.upload((dir_ / local_name).string(), "a1b2c3d4.PDF", {});
    const auto after = std::time(nullptr);
    EXPECT_EQ(link, "https://go.example/s/a1b2c3d4.PDF");

    Json head = inspect({"head", space_, prefix_ + "a1b2c3d4.PDF"});
    ASSERT_TRUE(head.value("exists", false));
    EXPECT_EQ(head["content_type"], "application/pdf");
    EXPECT_EQ(head["content_disposition"],
              "inline; filename=\"Rsum final.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20final.pdf");
    EXPECT_EQ(head["metadata"]["filename"], "R%C3%A9sum%C3%A9%20final.pdf");
    const long long expires = std::stoll(head["metadata"]["expires"].get<std::string>());
    EXPECT_GE(expires, before + 3 * 86400);
    EXPECT_LE(expires, after + 3 * 86400);
}

TEST_P(S3Store, SpacesListingSortsPagesAndDecodes) {
    auto backend = spaces();
    EXPECT_EQ(backend.list_files()->size(), 0u) << "nothing under a fresh prefix";

    // More than one page of objects written by another tool, a folder marker, then our own.
    ASSERT_EQ(inspect({"fill", space_, prefix_, "1050"})["created"], 1050);
    inspect({"put", space_, prefix_, ""});
    // Listings carry whole seconds; ours must be newer than every filled object, not tied.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    test::write_file(dir_ / "Caf\xC3\xA9 menu.png", "png");
    backend.upload((dir_ / "Caf\xC3\xA9 menu.png").string(), "a/b.png", {});
    backend.set_password("a/b.png", "pw");

    auto listed = backend.list_files(500);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 500u);
    Json expected = inspect({"newest_first", space_, prefix_});
    ASSERT_EQ(expected.size(), 1051u);
    for (size_t i = 0; i < listed->size(); ++i) {
        ASSERT_EQ((*listed)[i].filename, expected[i].get<std::string>()) << "position " << i;
    }
    const std::regex utc(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const auto& e : *listed) {
        EXPECT_EQ(e.key, prefix_ + e.filename);
        EXPECT_EQ(e.url, backend.short_url(e.filename));
        EXPECT_TRUE(std::regex_match(e.timestamp, utc)) << e.timestamp;
        if (e.filename == "a/b.png") {
            EXPECT_EQ(e.display, "Caf\xC3\xA9 menu.png");
            EXPECT_TRUE(e.is_protected);
            EXPECT_EQ(e.size, std::optional<std::uint64_t>(3));
        } else {
            EXPECT_EQ(e.display, e.filename) << "no filename metadata";
            EXPECT_FALSE(e.is_protected);
        }
    }
    EXPECT_EQ(listed->front().filename, "a/b.png") << "the newest object comes first";
    EXPECT_EQ(backend.list_files(3)->size(), 3u);
}

// The display name and protection flag come from one HEAD per object; a listing sends them for
// the entries it returns and for no other, and returns the same entries in the same order as
// a listing that reads every object would.
TEST_P(S3Store, SpacesListingHeadsOnlyTheEntriesItReturns) {
    // A window shows 500 of what may be thousands; a fifth, as there, keeps the test quick.
    constexpr int filled = 1250;
    ASSERT_EQ(inspect({"fill", space_, prefix_, std::to_string(filled)})["created"], filled);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // listings carry whole seconds
    test::write_file(dir_ / "Caf\xC3\xA9 menu.png", "png");
    auto direct = spaces();
    direct.upload((dir_ / "Caf\xC3\xA9 menu.png").string(), "newest-b.png", {});
    direct.set_password("newest-b.png", "pw");
    const Json expected = inspect({"newest_first", space_, prefix_});
    ASSERT_EQ(expected.size(), size_t{filled + 1});

    const std::string endpoint = endpoint_;
    CountingRelay relay(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    DigitalOceanBackend counted(SpacesSettings::parse(Json{{"space_name", space_},
                                                           {"region", var("REGION")},
                                                           {"access_key", var("ACCESS_KEY")},
                                                           {"secret_key", var("SECRET_KEY")},
                                                           {"prefix", prefix_},
                                                           {"custom_base_url", ""}}),
                                "http://s3.localhost:" + std::to_string(relay.port()));

    const std::string object_path = "/" + space_ + "/", list_path = "/" + space_ + "?";
    for (size_t limit : {size_t{250}, size_t{3}, size_t{0}, size_t{filled + 100}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        auto listed = counted.list_files(limit);
        const auto requests = relay.take_requests();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), std::min(limit, expected.size()));

        std::multiset<std::string> heads, shown;
        int pages = 0;
        for (const auto& r : requests) {
            if (r.rfind("HEAD " + object_path, 0) == 0) {
                heads.insert(r.substr(5 + object_path.size()));
            } else if (r.rfind("GET " + list_path, 0) == 0) {
                ++pages;
            } else {
                ADD_FAILURE() << "unexpected request " << r;
            }
        }
        EXPECT_EQ(pages, 2) << "1,251 objects in pages of 1,000";
        for (size_t i = 0; i < listed->size(); ++i) {
            ASSERT_EQ((*listed)[i].filename, expected[i].get<std::string>()) << "position " << i;
            shown.insert((*listed)[i].key);
        }
        EXPECT_EQ(heads.size(), shown.size()) << "HEADs sent for " << shown.size() << " entries";
        if (heads.size() == shown.size()) {
            EXPECT_EQ(heads, shown) << "one HEAD for each returned entry, none for the others";
        }

        if (!listed->empty()) {
            const auto& newest = listed->front();
            EXPECT_EQ(newest.filename, "newest-b.png");
            EXPECT_EQ(newest.display, "Caf\xC3\xA9 menu.png");
            EXPECT_TRUE(newest.is_protected);
        }
        for (size_t i = 1; i < listed->size(); ++i) {
            EXPECT_EQ((*listed)[i].display, (*listed)[i].filename) << "position " << i;
            EXPECT_FALSE((*listed)[i].is_protected) << "position " << i;
        }
    }
}

TEST_P(S3Store, SpacesDeleteRemovesTheObject) {
    test::write_file(dir_ / "x.png", "x");
    auto backend = spaces();
    backend.upload((dir_ / "x.png").string(), "x.png", {});
    ASSERT_TRUE(inspect({"head", space_, prefix_ + "x.png"}).value("exists", false));
    EXPECT_EQ(backend.delete_file("x.png"),
              (ResultPair{true, "Deleted " + prefix_ + "x.png from " + space_}));
    EXPECT_FALSE(inspect({"head", space_, prefix_ + "x.png"}).value("exists", true));
}

TEST_P(S3Store, PasswordMetadataIsSetAndCleared) {
    test::write_file(dir_ / "shot.png", "image bytes");
    auto backend = spaces();
    backend.upload((dir_ / "shot.png").string(), "shot.png", {});
    const Json original = inspect({"head", space_, prefix_ + "shot.png"});

    const std::regex hex32("[0-9a-f]{32}"), hex64("[0-9a-f]{64}");
    std::string first_hash;
    for (int round = 0; round < 2; ++round) {
        backend.set_password("shot.png", "correct horse \xC3\xA9");
        Json head = inspect({"head", space_, prefix_ + "shot.png"});
        const std::string salt = head["metadata"].value("pwsalt", "");
        const std::string hash = head["metadata"].value("pwhash", "");
        ASSERT_TRUE(std::regex_match(salt, hex32)) << salt;
        ASSERT_TRUE(std::regex_match(hash, hex64)) << hash;
        EXPECT_EQ(inspect({"pbkdf2", "correct horse \xC3\xA9", salt}), hash);
        EXPECT_NE(hash, first_hash) << "a new salt each time";
        first_hash = hash;
        EXPECT_EQ(head["metadata"]["filename"], original["metadata"]["filename"]);
        EXPECT_EQ(head["metadata"]["expires"], original["metadata"]["expires"]);
        EXPECT_EQ(head["content_type"], "image/png");
        EXPECT_EQ(head["content_disposition"], original["content_disposition"]);
        EXPECT_EQ(head["sha256"], original["sha256"]);
    }

    backend.clear_password("shot.png");
    Json cleared = inspect({"head", space_, prefix_ + "shot.png"});
    EXPECT_EQ(cleared["metadata"], original["metadata"]);
    EXPECT_EQ(cleared["content_disposition"], original["content_disposition"]);

    // An object written without Content-Disposition gets none from a rewrite.
    inspect({"put", space_, prefix_ + "plain.bin", "data"});
    backend.set_password("plain.bin", "pw");
    Json plain = inspect({"head", space_, prefix_ + "plain.bin"});
    EXPECT_TRUE(plain["content_disposition"].is_null());
    EXPECT_EQ(plain["content_type"], "binary/octet-stream");
    EXPECT_THROW(backend.set_password("missing.png", "pw"), Error);
}

TEST_P(S3Store, SignaturesAreCheckedAndErrorsReadable) {
    // The bucket anyone may read: a private one adds that its links are not public.
    Json readable = s3_section();
    readable["bucket"] = public_bucket_;
    EXPECT_EQ(S3Backend(S3Settings::parse(readable)).test_connection(),
              (ResultPair{true, "Connected to bucket: " + public_bucket_}));

    auto [ok, msg] = S3Backend(S3Settings::parse(s3_section("not-the-secret"))).test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "S3 connection failed: Forbidden (HTTP 403)") << "a HEAD reply has no body";
    test::write_file(dir_ / "f.txt", "f");
    try {
        S3Backend(S3Settings::parse(s3_section("not-the-secret")))
            .upload((dir_ / "f.txt").string(), "f.txt", {});
        ADD_FAILURE() << "upload with a wrong key succeeded";
    } catch (const Error& e) {
        // The store's own message, where it sends one, follows the code.
        EXPECT_TRUE(
            std::regex_match(e.what(), std::regex(R"(SignatureDoesNotMatch(: .+)? \(HTTP 403\))")))
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
    }

    Json missing = s3_section();
    missing["bucket"] = "no-such-bucket";
    EXPECT_EQ(S3Backend(S3Settings::parse(missing)).test_connection(),
              (ResultPair{false, "S3 connection failed: NoSuchBucket: The bucket does not "
                                 "exist (HTTP 404)"}));
    auto lost = spaces(Json{{"space_name", "no-such-space"}});
    try {
        lost.list_files();
        ADD_FAILURE() << "listing a missing Space succeeded";
    } catch (const Error& e) {
        EXPECT_TRUE(std::regex_match(e.what(), std::regex(R"(NoSuchBucket(: .+)? \(HTTP 404\))")))
            << e.what();
    }
}

TEST_P(S3Store, PresignedLinkIsAcceptedAndTamperingIsNot) {
    const std::string data = "presigned body";
    test::write_file(dir_ / "p.txt", data);
    auto backend = spaces();
    backend.upload((dir_ / "p.txt").string(), "p q.txt", {});
    const std::string url = backend.presigned_url("p q.txt", 300);
    EXPECT_NE(url.find("://" + space_ + ".s3.localhost:"), std::string::npos) << url;

    s3::Connection c;
    s3::HttpRequest get;
    get.method = "GET";
    get.url = url;
    auto ok = c.perform(get);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, data);

    get.url = std::regex_replace(url, std::regex("X-Amz-Expires=300"), "X-Amz-Expires=301");
    EXPECT_EQ(c.perform(get).status, 403);
}

TEST_P(S3Store, CancelledMultipartUploadStopsWithCancellation) {
    test::write_file(dir_ / "big.bin", random_bytes_text(9 * 1024 * 1024));
    S3Backend backend(S3Settings::parse(s3_section()));
    ProgressCallback cancel = [](std::uint64_t, std::uint64_t) {
        throw Cancelled();
    };
    EXPECT_THROW(backend.upload((dir_ / "big.bin").string(), "big.bin", cancel), Cancelled);
    EXPECT_FALSE(inspect({"head", bucket_, prefix_ + "big.bin"}).value("exists", true));
}

TEST_P(S3Store, LinkPathNamesTheObjectWritten) {
    // The link's path, sent as it is, must fetch the object the upload wrote, here in a bucket
    // that anyone may read.
    const std::string direct = direct_endpoint_;
    bucket_ = public_bucket_;
    S3Backend backend(S3Settings::parse(s3_section()));
    const std::string names[] = {"plain-0.txt", "a b.txt",    "x.%2e#x",
                                 "y.png?x=1",   "c\x01d.txt", "\xF0\x9F\x98\x80.png"};
    s3::Connection c;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string data = "body of " + name;
        test::write_file(dir_ / "src.bin", data);
        const std::string link = backend.upload((dir_ / "src.bin").string(), name, {});
        ASSERT_EQ(link.rfind(endpoint_ + "/", 0), 0u) << link;
        const std::string path = link.substr(endpoint_.size());
        EXPECT_EQ(path.find_first_of("?# "), std::string::npos) << link;
        EXPECT_TRUE(inspect({"head", bucket_, prefix_ + name}).value("exists", false));
        s3::HttpRequest get;
        get.method = "GET";
        get.url = direct + path;
        const auto got = c.perform(get);
        EXPECT_EQ(got.status, 200) << link;
        EXPECT_EQ(got.body, data) << link;
    }
}

namespace {

// Fetches `url` with the curl program, as a person pasting the link would: (status, body).
std::pair<int, std::string> fetch_with_curl(const std::string& url, const test::TempDir& dir) {
    const std::string body_path = (dir / "fetched.bin").string();
    std::filesystem::remove(body_path);
    process::Options o;
    o.capture_output = true;
    o.timeout = std::chrono::seconds(60);
    // --path-as-is and --globoff: the link goes out byte for byte as it was copied.
    const auto r = process::run(
        {"curl", "-sS", "--globoff", "--path-as-is", "-o", body_path, "-w", "%{http_code}", url},
        o);
    if (!r.ok()) {
        ADD_FAILURE() << "curl failed on " << url << ": " << r.error << r.output;
        return {0, ""};
    }
    const std::string body =
        std::filesystem::exists(body_path) ? test::read_file(dir / "fetched.bin") : "";
    return {std::stoi(r.output), body};
}

// The value of one query parameter of a link, as written in it.
std::string query_value(const std::string& url, const std::string& name) {
    std::smatch m;
    if (std::regex_search(url, m, std::regex("[?&]" + name + "=([^&#]*)"))) {
        return m[1];
    }
    return {};
}

} // namespace

TEST_P(S3Store, ExpiringLinksFetchTheObjectForTheirChosenTime) {
    if (::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "the curl program is not installed";
    }
    S3Backend s3(S3Settings::parse(s3_section()));
    auto space = spaces();
    struct Store {
        const char* what;
        UploadBackend& backend;
        std::string host; // where the link must point: path style at the endpoint, or the Space
    };
    const std::string endpoint_host = endpoint_.substr(endpoint_.find("://") + 3);
    const Store stores[] = {{"S3", s3, endpoint_host + "/" + bucket_ + "/"},
                            {"Spaces", space, space_ + "." + endpoint_host + "/"}};
    // A space, "#", "%", "+" and non-ASCII letters: each must reach the server encoded once.
    const std::string names[] = {"plain.txt", "two words #1 \xC3\xA9t\xC3\xA9 100%+.txt"};
    const long durations[] = {3600, 86400, 604800};

    for (const auto& store : stores) {
        ASSERT_TRUE(store.backend.can_expire_links()) << store.what;
        for (const auto& name : names) {
            const std::string data = std::string("body of ") + store.what + " " + name;
            test::write_file(dir_ / "src.bin", data);
            store.backend.upload((dir_ / "src.bin").string(), name, {});
            for (long seconds : durations) {
                SCOPED_TRACE(std::string(store.what) + " " + name + " " + std::to_string(seconds));
                const auto link = store.backend.expiring_link(name, std::chrono::seconds(seconds));
                ASSERT_TRUE(link.has_value());
                EXPECT_NE(link->find("://" + store.host + prefix_), std::string::npos) << *link;
                EXPECT_EQ(query_value(*link, "X-Amz-Expires"), std::to_string(seconds));
                EXPECT_EQ(link->find_first_of(" #"), std::string::npos) << *link;
                // Through the proxy, which checks the signature with botocore.
                const auto [status, body] = fetch_with_curl(*link, dir_);
                EXPECT_EQ(status, 200) << *link << "\n" << body;
                EXPECT_EQ(body, data);
            }
        }
        // The lifetime is signed: a link stretched by hand is refused.
        const auto link = store.backend.expiring_link(names[0], std::chrono::hours(1));
        ASSERT_TRUE(link.has_value());
        const std::string stretched =
            std::regex_replace(*link, std::regex("X-Amz-Expires=3600"), "X-Amz-Expires=604800");
        EXPECT_EQ(fetch_with_curl(stretched, dir_).first, 403) << store.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, S3Store, ::testing::ValuesIn(test::object_stores()),
                         test::ObjectStoreName());
