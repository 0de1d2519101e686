// The S3 backend's settings, links and content types, and the tests it answers without a server.

#include "backends/registry.h"
#include "backends/s3.h"

#include <gtest/gtest.h>

using morvak::Json;
using morvak::S3Backend;

TEST(S3Backend, FallbacksAndNormalisation) {
    S3Backend empty(Json::object());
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
        EXPECT_EQ(S3Backend(Json{{"prefix", in}}).prefix(), out) << in;
    }
    EXPECT_EQ(S3Backend(Json{{"base_url", "https://cdn.example.com/drops//"}}).base_url(),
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
        EXPECT_EQ(S3Backend(c.section).link_for("f.png"), c.link) << c.section.dump();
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
    S3Backend b(Json{{"endpoint_url", "http://127.0.0.1:1"}});
    EXPECT_EQ(b.test_connection(), (morvak::ResultPair{false, "No bucket configured"}));
    EXPECT_THROW(b.upload("/etc/hostname", "x", {}), morvak::Error);
}

TEST(S3Backend, UnreachableStoreFailsTheTestWithItsReason) {
    S3Backend b(Json{{"bucket", "b"},
                     {"endpoint_url", "http://127.0.0.1:1"},
                     {"access_key", "AKID"},
                     {"secret_key", "very-secret-key"}});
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
