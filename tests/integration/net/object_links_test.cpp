// Links as the person who receives them opens them: plain GETs without credentials against a
// store that enforces access (the gateway of tests/services/ceph), for the links the S3 and
// Spaces backends hand out, the expiring links, and the Spaces short link through a stand-in of
// the short-link service (tests/tools/short_link_service.py).

#include "net/s3/s3_http.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/object_stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

using namespace morvak;

namespace {

std::vector<test::ObjectStore> stores_that_enforce_access() {
    std::vector<test::ObjectStore> out;
    for (const auto& s : test::object_stores()) {
        if (s.enforces_access) {
            out.push_back(s);
        }
    }
    return out;
}

std::string random_bytes_text(size_t n) {
    auto b = crypto::random_bytes(n);
    return std::string(b.begin(), b.end());
}

std::string base64(const std::string& in) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int shift : {18, 12, 6, 0}) {
            out += alphabet[(v >> shift) & 63];
        }
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) {
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        }
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// One plain GET, as a browser sends it for a pasted link: no signature, no redirect followed.
s3::HttpResponse visit(const std::string& url, const s3::Pairs& headers = {}) {
    s3::Connection c;
    s3::HttpRequest get;
    get.method = "GET";
    get.url = url;
    get.headers = headers;
    return c.perform(get);
}

// The moment a presigned link stops working: its X-Amz-Date plus X-Amz-Expires.
std::chrono::system_clock::time_point link_deadline(const std::string& link) {
    std::smatch date, expires;
    if (!std::regex_search(link, date, std::regex(R"(X-Amz-Date=(\d{8}T\d{6})Z)")) ||
        !std::regex_search(link, expires, std::regex(R"(X-Amz-Expires=(\d+))"))) {
        throw std::runtime_error("not a presigned link: " + link);
    }
    std::tm tm{};
    ::strptime(date[1].str().c_str(), "%Y%m%dT%H%M%S", &tm);
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) +
           std::chrono::seconds(std::stol(expires[1].str()));
}

class RecipientLinks : public test::ObjectStoreFixture,
                       public ::testing::TestWithParam<test::ObjectStore> {
protected:
    void SetUp() override {
        std::string why;
        if (!open(GetParam(), why)) {
            GTEST_SKIP() << why;
        }
    }

    // The object as the Space's own host serves it.
    std::string space_object_url(const std::string& remote) const {
        return endpoint_.substr(0, endpoint_.find("://") + 3) + space_ + "." + endpoint_host() +
               "/" + prefix_ + remote;
    }

    test::TempDir dir_;
};

// The short-link service as a child of the test, serving this test's prefix of the Space.
class ShortLinkService {
public:
    ShortLinkService(const std::string& store, const std::string& space,
                     const std::string& prefix) {
        port_ = test::free_loopback_port();
        child_ = process::Child::start(
            {"/usr/bin/python3",
             std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/short_link_service.py",
             std::to_string(port_), store, space, prefix},
            true);
        // It imports boto3 first, which on a busy machine takes a while.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!test::loopback_port_open(port_) && child_.running() &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(test::loopback_port_open(port_)) << "the short-link service did not start";
    }
    ~ShortLinkService() { child_.stop(std::chrono::seconds(2)); }
    ShortLinkService(const ShortLinkService&) = delete;
    ShortLinkService& operator=(const ShortLinkService&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    process::Child child_;
};

} // namespace

// Who may open an uploaded file is the store's decision, made from the bucket's policy or the
// object's ACL; a multipart upload must carry the ACL, the Content-Disposition and the metadata
// as a single PutObject does.
TEST_P(RecipientLinks, UploadedFileOpensAsItsAccessAllows) {
    constexpr size_t small = 1000, multipart = 2 * 8 * 1024 * 1024 + 777;
    struct Case {
        const char* what;
        bool spaces;
        const char* acl;    // Spaces only
        bool public_bucket; // S3 only: the bucket's policy lets anyone read
        size_t size;
        long status;
    };
    const Case cases[] = {
        {"S3, bucket readable by anyone", false, "", true, small, 200},
        {"S3, private bucket", false, "", false, small, 403},
        {"S3 multipart, bucket readable by anyone", false, "", true, multipart, 200},
        {"Spaces, public-read", true, "public-read", false, small, 200},
        {"Spaces, private", true, "private", false, small, 403},
        {"Spaces multipart, public-read", true, "public-read", false, multipart, 200},
        {"Spaces multipart, private", true, "private", false, multipart, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = random_bytes_text(c.size);
        const std::string local = "Caf\xC3\xA9 " + std::to_string(c.size) + ".png";
        test::write_file(dir_ / local, data);
        const std::string remote = "r" + crypto::uuid4_hex().substr(0, 8) + ".png";
        std::string url, bucket;
        if (c.spaces) {
            auto backend = spaces(Json{{"acl", c.acl}});
            backend.upload((dir_ / local).string(), remote, {});
            url = space_object_url(remote);
            bucket = space_;
        } else {
            bucket = c.public_bucket ? public_bucket_ : bucket_;
            Json section = s3_section();
            section["bucket"] = bucket;
            url = S3Backend(S3Settings::parse(section)).upload((dir_ / local).string(), remote, {});
        }

        const auto got = visit(url);
        EXPECT_EQ(got.status, c.status) << url;
        if (c.status == 200) {
            EXPECT_EQ(got.body.size(), data.size());
            EXPECT_TRUE(got.body == data) << "the body differs from the file uploaded";
            EXPECT_EQ(got.header("content-type"), "image/png");
        } else {
            EXPECT_NE(got.body.find("<Code>AccessDenied</Code>"), std::string::npos) << got.body;
        }
        if (c.spaces) {
            // What a recipient's browser names the download, from the store's answer.
            const std::string disposition = "inline; filename=\"Caf " + std::to_string(c.size) +
                                            ".png\"; filename*=UTF-8''Caf%C3%A9%20" +
                                            std::to_string(c.size) + ".png";
            if (c.status == 200) {
                EXPECT_EQ(got.header("content-disposition"), disposition);
            }
            const Json head = inspect({"head", bucket, prefix_ + remote});
            EXPECT_EQ(head["content_disposition"], disposition);
            EXPECT_EQ(head["metadata"]["filename"],
                      "Caf%C3%A9%20" + std::to_string(c.size) + ".png");
            EXPECT_TRUE(
                std::regex_match(head["metadata"].value("expires", ""), std::regex(R"(\d{10,})")));
            EXPECT_EQ(head["sha256"], s3::sha256_hex(data));
        }
    }
}

// A link that recipients cannot open is still an upload, but it is said so, after one look
// without credentials; the connection test says it before any upload, from a small file of its
// own that it removes again. A check that cannot reach the link, or is turned off, says nothing.
TEST_P(RecipientLinks, LinkThatWillNotOpenIsSaidSo) {
    const std::string silent = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    struct Case {
        const char* what;
        bool public_bucket;
        Json extra;
        bool warned;
    };
    const Case cases[] = {
        {"private bucket", false, Json::object(), true},
        {"bucket readable by anyone", true, Json::object(), false},
        {"private bucket, check turned off", false, Json{{"check_public_link", false}}, false},
        {"link on a server that does not answer", false, Json{{"base_url", silent}}, false},
    };
    test::write_file(dir_ / "note.txt", "a note");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bucket = c.public_bucket ? public_bucket_ : bucket_;
        Json section = s3_section();
        section["bucket"] = bucket;
        section.update(c.extra);
        S3Backend backend(S3Settings::parse(section));
        const std::string remote = "r" + crypto::uuid4_hex().substr(0, 8) + ".txt";
        const std::string url = backend.upload((dir_ / "note.txt").string(), remote, {});
        const auto warning = backend.link_warning(url);
        if (c.warned) {
            EXPECT_EQ(warning,
                      "Uploaded, but the link is not public: recipients will see Access Denied");
        } else {
            EXPECT_EQ(warning, std::nullopt);
        }

        const auto [connected, said] = backend.test_connection();
        EXPECT_TRUE(connected) << said;
        EXPECT_EQ(said, "Connected to bucket: " + bucket +
                            (c.warned ? "\nUploaded, but the link is not public: recipients "
                                        "will see Access Denied"
                                      : ""));
        const Json keys = inspect({"keys", bucket, prefix_});
        EXPECT_NE(std::find(keys.begin(), keys.end(), Json(prefix_ + remote)), keys.end());
        for (const auto& key : keys) {
            EXPECT_EQ(key.get<std::string>().find(".morvak-link-check-"), std::string::npos)
                << "the connection test's own file is left: " << key;
        }
    }
}

// An expiring link of a private object opens without credentials until its time is up, and is
// refused from then on. The link lives for seconds; should the machine be so slow that the first
// visit comes after the end, the case is tried again with a longer life.
TEST_P(RecipientLinks, ExpiringLinkOpensUntilItsTimeIsUp) {
    S3Backend s3(S3Settings::parse(s3_section()));
    auto space = spaces(Json{{"acl", "private"}});
    struct Case {
        const char* what;
        UploadBackend& backend;
    };
    const Case cases[] = {{"S3", s3}, {"Spaces", space}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = std::string("expiring ") + c.what;
        test::write_file(dir_ / "e.txt", data);
        c.backend.upload((dir_ / "e.txt").string(), "e.txt", {});

        std::optional<std::string> link;
        std::chrono::system_clock::time_point deadline;
        bool opened_in_time = false;
        for (long seconds : {3L, 15L, 60L}) {
            link = c.backend.expiring_link("e.txt", std::chrono::seconds(seconds));
            ASSERT_TRUE(link.has_value());
            deadline = link_deadline(*link);
            const auto got = visit(*link);
            if (std::chrono::system_clock::now() >= deadline) {
                continue;
            }
            EXPECT_EQ(got.status, 200) << *link << "\n" << got.body;
            EXPECT_EQ(got.body, data);
            opened_in_time = true;
            break;
        }
        ASSERT_TRUE(opened_in_time) << "no visit came before the link's end";

        // The store counts whole seconds: one past the end is past it on any rounding.
        while (std::chrono::system_clock::now() < deadline + std::chrono::seconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto late = visit(*link);
        EXPECT_EQ(late.status, 403) << *link;
        EXPECT_NE(late.body.find("<Code>AccessDenied</Code>"), std::string::npos) << late.body;
    }
}

// A signed link opens only the object, for the time, and with the key it was signed for.
TEST_P(RecipientLinks, AlteredOrWronglySignedLinkIsRefused) {
    auto backend = spaces(Json{{"acl", "private"}});
    for (const char* name : {"mine.txt", "other.txt"}) {
        test::write_file(dir_ / "f.txt", std::string("body of ") + name);
        backend.upload((dir_ / "f.txt").string(), name, {});
    }
    const std::string good = backend.presigned_url("mine.txt", 300);
    auto wrong_secret = spaces(Json{{"acl", "private"}, {"secret_key", "not-the-secret"}});
    auto unknown_key = spaces(Json{{"acl", "private"}, {"access_key", "NOSUCHACCESSKEY00000"}});
    struct Case {
        const char* what;
        std::string link;
        long status;
        const char* code;
    };
    const Case cases[] = {
        {"as signed", good, 200, ""},
        {"another object's name", std::regex_replace(good, std::regex("mine\\.txt"), "other.txt"),
         403, "SignatureDoesNotMatch"},
        {"a longer life",
         std::regex_replace(good, std::regex("X-Amz-Expires=300"), "X-Amz-Expires=3000"), 403,
         "SignatureDoesNotMatch"},
        {"signed with a wrong secret", wrong_secret.presigned_url("mine.txt", 300), 403,
         "SignatureDoesNotMatch"},
        {"signed for an unknown key", unknown_key.presigned_url("mine.txt", 300), 403,
         "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = visit(c.link);
        EXPECT_EQ(got.status, c.status) << c.link << "\n" << got.body;
        if (c.status == 200) {
            EXPECT_EQ(got.body, "body of mine.txt");
        } else {
            EXPECT_NE(got.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos)
                << got.body;
        }
    }
}

// A second upload under a taken name fails as taken and the first body stays, for a single
// request and for a multipart upload (whose condition the gateway of this release does not weigh
// on Complete: the name is asked with a HEAD before the Complete).
TEST_P(RecipientLinks, UploadUnderATakenNameKeepsTheFirstBody) {
    struct Case {
        const char* what;
        bool spaces;
        size_t size;
    };
    const size_t big = s3::Client::MULTIPART_THRESHOLD + 1000;
    for (const Case c : {Case{"S3", false, 1000}, Case{"Spaces", true, 1000},
                         Case{"S3-multipart", false, big}, Case{"Spaces-multipart", true, big}}) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("taken-") + c.what + ".bin";
        const std::string first = random_bytes_text(c.size), second = random_bytes_text(c.size);
        std::unique_ptr<UploadBackend> backend;
        if (c.spaces) {
            backend = std::make_unique<DigitalOceanBackend>(SpacesSettings::parse(spaces_section()),
                                                            endpoint_);
        } else {
            backend = std::make_unique<S3Backend>(S3Settings::parse(s3_section()));
        }
        const std::string bucket = c.spaces ? space_ : bucket_;
        test::write_file(dir_ / "first.bin", first);
        backend->upload_new((dir_ / "first.bin").string(), name, {});
        test::write_file(dir_ / "second.bin", second);
        EXPECT_THROW(backend->upload_new((dir_ / "second.bin").string(), name, {}), NameTaken);
        EXPECT_EQ(inspect({"head", bucket, prefix_ + name})["sha256"], s3::sha256_hex(first));
    }
}

// The short link leads to a freshly signed link; once the file is protected, only a visitor
// who gives its password is led there, and clearing the password opens it again.
TEST_P(RecipientLinks, ShortLinkAsksForThePasswordOfAProtectedFile) {
    ShortLinkService service(GetParam().env, space_, prefix_);
    auto backend = spaces(Json{{"acl", "private"}, {"custom_base_url", service.base_url() + "/"}});
    const std::string data = "protected body";
    test::write_file(dir_ / "secret.png", data);
    const std::string link = backend.upload((dir_ / "secret.png").string(), "abc123.png", {});
    ASSERT_EQ(link, service.base_url() + "/s/abc123.png");
    const std::string password = "correct horse \xC3\xA9";
    const auto basic = [](const std::string& pw) {
        return s3::Pairs{{"Authorization", "Basic " + base64("visitor:" + pw)}};
    };

    enum class Change { None, Protect, Clear };
    struct Step {
        const char* what;
        Change change;
        s3::Pairs headers;
        long status;
    };
    const Step steps[] = {
        {"unprotected, no password", Change::None, {}, 302},
        {"protected, no password", Change::Protect, {}, 401},
        {"protected, wrong password", Change::None, basic("correct horse e"), 401},
        {"protected, empty password", Change::None, basic(""), 401},
        {"protected, its password", Change::None, basic(password), 302},
        {"cleared, no password", Change::Clear, {}, 302},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.change == Change::Protect) {
            backend.set_password("abc123.png", password);
        } else if (s.change == Change::Clear) {
            backend.clear_password("abc123.png");
        }
        const auto got = visit(link, s.headers);
        ASSERT_EQ(got.status, s.status);
        if (s.status == 401) {
            EXPECT_TRUE(got.header("location").empty());
            continue;
        }
        const std::string target = got.header("location");
        EXPECT_EQ(target.rfind(space_object_url("abc123.png") + "?", 0), 0u) << target;
        const auto file = visit(target);
        EXPECT_EQ(file.status, 200) << target << "\n" << file.body;
        EXPECT_EQ(file.body, data);
        // The object itself stays closed to anyone without a signed link.
        EXPECT_EQ(visit(space_object_url("abc123.png")).status, 403);
    }
    EXPECT_EQ(visit(service.base_url() + "/s/missing.png").status, 404);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecipientLinks, ::testing::ValuesIn(stores_that_enforce_access()),
                         test::ObjectStoreName());
