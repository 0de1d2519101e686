// The S3 backend's settings, links and content types, and the tests it answers without a server.

#include "backends/registry.h"
#include "net/s3/s3_backend.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using morvak::Json;
using morvak::S3Backend;
using morvak::S3Settings;

TEST(S3Backend, FallbacksAndNormalisation) {
    S3Backend empty(S3Settings::parse(Json::object()));
    EXPECT_EQ(empty.bucket(), "");
    EXPECT_EQ(empty.region(), "us-east-1");
    EXPECT_EQ(empty.prefix(), "drops/");
    EXPECT_EQ(empty.base_url(), "");
    EXPECT_EQ(empty.get_name(), "Amazon S3");
    EXPECT_FALSE(empty.list_files().has_value());
    EXPECT_FALSE(empty.can_delete());
    EXPECT_FALSE(empty.can_protect());

    const std::pair<const char*, const char*> prefixes[] = {
        {"drops", "drops/"}, {"photos//", "photos/"}, {"", "/"}, {"a/b/", "a/b/"}};
    for (const auto& [in, out] : prefixes) {
        EXPECT_EQ(S3Backend(S3Settings::parse(Json{{"prefix", in}})).prefix(), out) << in;
    }
    EXPECT_EQ(S3Backend(S3Settings::parse(Json{{"base_url", "https://cdn.example.com/drops//"}}))
                  .base_url(),
              "https://cdn.example.com/drops");
}

TEST(S3Backend, LinkForms) {
    struct Case {
        Json section;
        const char* link;
    };
    const Case cases[] = {
        // A base URL omits the prefix.
        {Json{{"bucket", "b"},
              {"prefix", "p"},
              {"base_url", "https://x.example/drops/"},
              {"endpoint_url", "https://minio:9000"}},
         "https://x.example/drops/f.png"},
        // An endpoint written with "/" at the end gives "//" before the bucket.
        {Json{{"bucket", "b"}, {"prefix", "p"}, {"endpoint_url", "https://minio:9000/"}},
         "https://minio:9000//b/p/f.png"},
        {Json{{"bucket", "b"}, {"prefix", "p"}, {"endpoint_url", "https://minio:9000"}},
         "https://minio:9000/b/p/f.png"},
        {Json{{"bucket", "b"}, {"region", "eu-west-1"}},
         "https://b.s3.eu-west-1.amazonaws.com/drops/f.png"},
        {Json{{"bucket", "b"}, {"prefix", ""}}, "https://b.s3.us-east-1.amazonaws.com//f.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3Backend(S3Settings::parse(c.section)).link_for("f.png"), c.link)
            << c.section.dump();
    }
}

// A history entry keeps only the link: the name is read back from it, and only a link these
// settings would hand out for that name gives one.
TEST(S3Backend, RemoteNameReadBackFromItsOwnLinksOnly) {
    const Json endpoint{{"bucket", "b"}, {"prefix", "up"}, {"endpoint_url", "http://127.0.0.1:9"}};
    const Json cdn{{"bucket", "b"}, {"base_url", "https://cdn.example/drops"}};
    const Json aws{{"bucket", "b"}, {"region", "eu-west-1"}};
    for (const auto& section : {endpoint, cdn, aws}) {
        const S3Backend backend(S3Settings::parse(section));
        for (const std::string name :
             {"f.png", "Summer #1 \u00e9t\u00e9 100%.txt", "a?b&c=d.pdf"}) {
            EXPECT_EQ(backend.remote_name_of(backend.link_for(name)), name) << section.dump();
        }
    }
    const S3Backend backend(S3Settings::parse(endpoint));
    const std::string other_settings[] = {
        "http://127.0.0.1:9/b/other/f.png",  // another prefix
        "http://127.0.0.1:9/c/up/f.png",     // another bucket
        "https://cdn.example/drops/f.png",   // a link of the base URL
        "http://127.0.0.1:9/b/up/",          // no name
        "http://127.0.0.1:9/b/up/f%2Fg.png", // a "/" that no stored name has
        "http://127.0.0.1:9/b/up/f.png?x=1", // not a link the backend hands out
        "not a link",
    };
    for (const auto& link : other_settings) {
        EXPECT_EQ(backend.remote_name_of(link), std::nullopt) << link;
    }
}

TEST(S3Backend, ContentTypesByExtensionInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"IMG.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"shot.Png", "image/png"},
        {"x.webm", "video/webm"},
        {"r.pdf", "application/pdf"},
        {"b.zip", "application/zip"},
        {"vector.svg", "application/octet-stream"}, // the Spaces table knows it, this one not
        {"a.tar.gz", "application/octet-stream"},
        {"notes", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"..png", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(S3Backend::detect_content_type(name), type) << name;
    }
}

TEST(S3Backend, EmptyBucketIsReportedWithoutRequest) {
    // The endpoint cannot be reached; a request would report that instead.
    S3Backend b(S3Settings::parse(Json{{"endpoint_url", "http://127.0.0.1:1"}}));
    EXPECT_EQ(b.test_connection(), (morvak::ResultPair{false, "No bucket configured"}));
    EXPECT_THROW(b.upload("/etc/hostname", "x", {}), morvak::Error);
}

TEST(S3Backend, UnreachableStoreFailsTheTestWithItsReason) {
    S3Backend b(S3Settings::parse(Json{{"bucket", "b"},
                                       {"endpoint_url", "http://127.0.0.1:1"},
                                       {"access_key", "AKID"},
                                       {"secret_key", "very-secret-key"}}));
    auto [ok, msg] = b.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("S3 connection failed: ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string("S3 connection failed: ").size());
    EXPECT_EQ(msg.find("very-secret-key"), std::string::npos);
}

TEST(S3Backend, RegistryBuildsTheObjectStoreBackends) {
    Json settings{{"backend", "s3"}, {"s3", {{"bucket", "b1"}}}};
    EXPECT_EQ(morvak::get_backend(settings)->get_name(), "Amazon S3");
    settings["backend"] = "digitalocean";
    auto spaces = morvak::get_backend(settings);
    EXPECT_EQ(spaces->get_name(), "DigitalOcean Spaces");
    EXPECT_TRUE(spaces->can_delete());
    EXPECT_TRUE(spaces->can_protect());
    EXPECT_EQ(morvak::make_backend("s3", Json::object())->get_name(), "Amazon S3");
    EXPECT_EQ(morvak::get_backend(Json{{"backend", "S3"}})->get_name(), "Local Directory");
}

TEST(S3Backend, ExpiringLinksAddressTheStoreThatHoldsTheObject) {
    using std::chrono::seconds;
    struct Case {
        std::string id;
        Json section;
        std::string link_start; // scheme, host and path, up to the query
    };
    const Case cases[] = {
        {"s3", Json{{"bucket", "b"}, {"region", "eu-west-1"}},
         "https://b.s3.eu-west-1.amazonaws.com/drops/a%20b%25%23%C3%A9.png?"},
        // Dots in a bucket break its TLS host name, so it goes path-style.
        {"s3", Json{{"bucket", "my.bucket"}},
         "https://s3.us-east-1.amazonaws.com/my.bucket/drops/a%20b%25%23%C3%A9.png?"},
        // A base URL is another host: the signature would not hold there.
        {"s3",
         Json{{"bucket", "b"},
              {"prefix", "p"},
              {"endpoint_url", "http://minio:9000/"},
              {"base_url", "https://cdn.example.com"}},
         "http://minio:9000/b/p/a%20b%25%23%C3%A9.png?"},
        {"digitalocean",
         Json{{"space_name", "sp"},
              {"region", "ams3"},
              {"custom_base_url", "https://short.example"},
              {"secret_key", "k"}},
         "https://sp.ams3.digitaloceanspaces.com/morvak/a%20b%25%23%C3%A9.png?"},
    };
    const morvak::test::ScopedEnv regional_spaces("MORVAK_SPACES_ENDPOINT", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section.dump());
        auto backend = morvak::make_backend(c.id, c.section);
        ASSERT_TRUE(backend->can_expire_links());
        const auto link = backend->expiring_link("a b%#\xC3\xA9.png", seconds(86400));
        ASSERT_TRUE(link.has_value());
        EXPECT_EQ(link->substr(0, c.link_start.size()), c.link_start) << *link;
        EXPECT_NE(link->find("&X-Amz-Expires=86400&"), std::string::npos) << *link;
        EXPECT_NE(link->find("&X-Amz-Signature="), std::string::npos) << *link;
    }

    // Held to what SigV4 accepts.
    S3Backend s3(S3Settings::parse(Json{{"bucket", "b"}}));
    EXPECT_NE(s3.expiring_link("f", seconds(30 * 86400))->find("X-Amz-Expires=604800&"),
              std::string::npos);
    EXPECT_NE(s3.expiring_link("f", seconds(0))->find("X-Amz-Expires=1&"), std::string::npos);

    EXPECT_THROW(S3Backend(S3Settings::parse(Json::object())).expiring_link("f", seconds(60)),
                 morvak::Error);
    for (const char* id : {"local", "sftp"}) {
        auto backend = morvak::make_backend(id, Json::object());
        EXPECT_FALSE(backend->can_expire_links()) << id;
        EXPECT_FALSE(backend->expiring_link("f", seconds(60)).has_value()) << id;
    }
}

namespace {

// Answers every request on 127.0.0.1 with `status` and no body, over kept-alive connections,
// and counts the requests: how a store's anonymous reads are refused, seen from the link check.
class StatusServer {
public:
    StatusServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StatusServer() {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            ::close(fd);
        }
    }
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    std::string folder(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/bucket/" + name + "/";
    }
    void answer(int status) { status_ = status; }
    int requests() const { return requests_; }

private:
    void serve() {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::map<int, std::string> pending;
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if (fds[0].revents) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) {
                    continue;
                }
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    pending.erase(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i--));
                    continue;
                }
                std::string& got = pending[fds[i].fd];
                got.append(buf, static_cast<size_t>(n));
                // The checks send heads only: a request ends with its blank line.
                for (auto end = got.find("\r\n\r\n"); end != std::string::npos;
                     end = got.find("\r\n\r\n")) {
                    got.erase(0, end + 4);
                    ++requests_;
                    const std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                                              " Answer\r\nContent-Length: 0\r\n\r\n";
                    (void)!::write(fds[i].fd, reply.data(), reply.size());
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            ::close(fds[i].fd);
        }
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> status_{403};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace

// A run asks once per folder and file type whether its links are refused and warns on every
// file; uploads outside a run (the window), and another run, ask again, so a bucket made public
// is noticed.
TEST(S3Backend, RefusedLinksAreAskedOncePerRunAndFolder) {
    using morvak::object_store::refuses_anonymous_reads;
    StatusServer store;
    morvak::LinkCheckMemory run;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_TRUE(refuses_anonymous_reads(store.folder("run") + name, true, &run)) << name;
    }
    EXPECT_EQ(store.requests(), 1);
    EXPECT_TRUE(refuses_anonymous_reads(store.folder("other") + "a.bin", true, &run));
    EXPECT_EQ(store.requests(), 2);
    // A policy may open images and not the rest: another type in the folder is asked of its own.
    for (const char* name : {"d.PNG", "e.png"}) {
        EXPECT_TRUE(refuses_anonymous_reads(store.folder("run") + name, true, &run)) << name;
    }
    EXPECT_EQ(store.requests(), 3);

    for (const char* name : {"a.bin", "b.bin"}) {
        EXPECT_TRUE(refuses_anonymous_reads(store.folder("window") + name)) << name;
    }
    EXPECT_EQ(store.requests(), 5);

    // The bucket made public: a new run finds out at its first file.
    store.answer(200);
    morvak::LinkCheckMemory next_run;
    EXPECT_FALSE(refuses_anonymous_reads(store.folder("run") + "f.bin", true, &next_run));
    EXPECT_EQ(store.requests(), 6);
}

// A folder found public for one type of file says nothing of another type in it, which the
// bucket's policy may refuse.
TEST(S3Backend, PublicLinksAreRememberedPerFolderAndFileType) {
    using morvak::object_store::refuses_anonymous_reads;
    StatusServer store;
    store.answer(200);
    EXPECT_FALSE(refuses_anonymous_reads(store.folder("images-only") + "a.png"));
    store.answer(403);
    EXPECT_FALSE(refuses_anonymous_reads(store.folder("images-only") + "b.PNG"))
        << "remembered as public";
    EXPECT_EQ(store.requests(), 1);
    EXPECT_TRUE(refuses_anonymous_reads(store.folder("images-only") + "notes.txt"));
    EXPECT_EQ(store.requests(), 2);
}
