// The Spaces backend's settings, links, headers and metadata forms; no server involved.

#include "net/s3/digitalocean_backend.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using morvak::DigitalOceanBackend;
using morvak::Json;
using morvak::SpacesSettings;

namespace {

const std::string kEndpoint = "https://nyc3.example.test";

DigitalOceanBackend make(const Json& section) {
    return DigitalOceanBackend(SpacesSettings::parse(section), kEndpoint);
}

} // namespace

TEST(DigitalOceanBackend, FallbacksAndNormalisation) {
    morvak::test::ScopedEnv no_override("MORVAK_SPACES_ENDPOINT", std::nullopt);
    DigitalOceanBackend b(SpacesSettings::parse(Json::object()));
    EXPECT_EQ(b.space_name(), "");
    EXPECT_EQ(b.region(), "nyc3");
    EXPECT_EQ(b.prefix(), "morvak/");
    EXPECT_EQ(b.acl(), "public-read");
    EXPECT_TRUE(b.cdn_enabled());
    EXPECT_EQ(b.link_expiry(), 7 * 86400);
    EXPECT_EQ(DigitalOceanBackend(SpacesSettings::parse(Json{{"region", "ams3"}})).endpoint_url(),
              "https://ams3.digitaloceanspaces.com");

    const std::pair<const char*, const char*> prefixes[] = {
        {"files//", "files/"}, {"morvak", "morvak/"}, {"", "/"}};
    for (const auto& [in, out] : prefixes) {
        EXPECT_EQ(make(Json{{"prefix", in}}).prefix(), out) << in;
    }
}

TEST(DigitalOceanBackend, EndpointOverrideFromEnvironment) {
    morvak::test::ScopedEnv env("MORVAK_SPACES_ENDPOINT", "http://s3.localhost:4568");
    DigitalOceanBackend b(SpacesSettings::parse(Json{{"space_name", "sp"}}));
    EXPECT_EQ(b.endpoint_url(), "http://s3.localhost:4568");
    EXPECT_EQ(b.short_url("x.png"), "http://sp.s3.localhost:4568/s/x.png");
    EXPECT_EQ(morvak::spaces_endpoint_for_region("ams3"), "http://s3.localhost:4568");
}

TEST(DigitalOceanBackend, BaseUrlChoice) {
    struct Case {
        Json section;
        const char* link;
    };
    const Case cases[] = {
        {Json{{"space_name", "sp"}, {"custom_base_url", "https://go.example/"}},
         "https://go.example/s/a%20b.png"},
        // Present but empty wins over base_url.
        {Json{{"space_name", "sp"}, {"custom_base_url", ""}, {"base_url", "https://old.example"}},
         "https://sp.nyc3.example.test/s/a%20b.png"},
        {Json{{"space_name", "sp"}, {"base_url", "https://old.example//"}},
         "https://old.example/s/a%20b.png"},
        {Json{{"space_name", "sp"}, {"prefix", "deep/er"}},
         "https://sp.nyc3.example.test/s/a%20b.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make(c.section).short_url("a b.png"), c.link) << c.section.dump();
        // The name is read back from the short link, by these settings only.
        EXPECT_EQ(make(c.section).remote_name_of(c.link), "a b.png") << c.section.dump();
        EXPECT_EQ(make(Json{{"space_name", "other"}}).remote_name_of(c.link), std::nullopt);
    }
}

TEST(DigitalOceanBackend, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"SHOT.PNG", "image/png"},
        {"archive.tar.gz", "application/gzip"},
        {"v.svg", "image/svg+xml"},
        {"m.MOV", "video/quicktime"},
        {"a.js", "application/javascript"},
        {"a.json", "application/json"},
        {"a.tar", "application/x-tar"},
        {"notes", "application/octet-stream"},
        {"data.bin", "application/octet-stream"},
        {".gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(DigitalOceanBackend::detect_content_type(name), type) << name;
    }
}

TEST(DigitalOceanBackend, MetadataEncoding) {
    EXPECT_EQ(DigitalOceanBackend::encode_meta("R\xC3\xA9sum\xC3\xA9 final.pdf"),
              "R%C3%A9sum%C3%A9%20final.pdf");
    EXPECT_EQ(DigitalOceanBackend::encode_meta("a/b~_.-+"), "a%2Fb~_.-%2B");
    EXPECT_EQ(morvak::percent_decode_for_display("R%C3%A9sum%C3%A9.pdf"),
              "R\xC3\xA9sum\xC3\xA9.pdf");
    EXPECT_EQ(morvak::percent_decode_for_display("a+b%zz%4"), "a+b%zz%4");
    EXPECT_EQ(morvak::percent_decode_for_display("x%C3.txt"), "x\xEF\xBF\xBD.txt");
}

TEST(DigitalOceanBackend, ContentDisposition) {
    struct Case {
        std::string name;
        std::string fallback;
        std::string value;
    };
    const Case cases[] = {
        {"Quarter report.pdf", "r.pdf",
         "inline; filename=\"Quarter report.pdf\"; filename*=UTF-8''Quarter%20report.pdf"},
        {"Caf\xC3\xA9.txt", "r.txt",
         "inline; filename=\"Caf.txt\"; filename*=UTF-8''Caf%C3%A9.txt"},
        // A stem of only non-ASCII letters: the remote name stands in.
        {"\xE5\x86\x99\xE7\x9C\x9F.png", "3f9a1c2e.png",
         "inline; filename=\"3f9a1c2e.png\"; filename*=UTF-8''%E5%86%99%E7%9C%9F.png"},
        {"\xE2\x98\x85", "3f9a1c2e", "inline; filename=\"3f9a1c2e\"; filename*=UTF-8''%E2%98%85"},
        {"a\"b\\c.txt", "r", "inline; filename=\"abc.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
        {"  padded .txt", "r",
         "inline; filename=\"padded.txt\"; filename*=UTF-8''%20%20padded%20.txt"},
        // Control characters and quotes never reach the plain name, from stem or extension.
        {"evil\r\nX-Amz-Acl: x.t\"x\\t", "r",
         "inline; filename=\"evilX-Amz-Acl: x.txt\"; "
         "filename*=UTF-8''evil%0D%0AX-Amz-Acl%3A%20x.t%22x%5Ct"},
        {"\t\x01.png", "ab\"c\n.png", "inline; filename=\"abc.png\"; filename*=UTF-8''%09%01.png"},
        {"***", "", "inline; filename=\"download\"; filename*=UTF-8''%2A%2A%2A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DigitalOceanBackend::format_content_disposition(c.name, c.fallback), c.value)
            << c.name;
    }
    EXPECT_EQ(DigitalOceanBackend::format_content_disposition("x.png", "r", "attachment"),
              "attachment; filename=\"x.png\"; filename*=UTF-8''x.png");
}

TEST(DigitalOceanBackend, PasswordHash) {
    // Computed independently with Python's hashlib.pbkdf2_hmac.
    EXPECT_EQ(
        DigitalOceanBackend::hash_password("p\xC3\xA4ssword", "000102030405060708090a0b0c0d0e0f"),
        "83bf2da47e2aacebdb98d749afcb5be987352452326c9a911f6cd9ae236c50bd");
}

TEST(DigitalOceanBackend, PresignedLinkMovesOntoTheBaseHost) {
    auto plain = make(Json{{"space_name", "sp"}, {"access_key", "AK"}, {"secret_key", "SK"}});
    const std::string direct = plain.presigned_url("a.png", 600);
    EXPECT_EQ(direct.rfind("https://sp.nyc3.example.test/morvak/a.png?", 0), 0u) << direct;
    EXPECT_NE(direct.find("X-Amz-Expires=600&"), std::string::npos);

    auto based = make(Json{{"space_name", "sp"},
                           {"custom_base_url", "http://go.example:8080/some/path"},
                           {"access_key", "AK"},
                           {"secret_key", "SK"}});
    const std::string moved = based.presigned_url("a.png");
    EXPECT_EQ(moved.rfind("http://go.example:8080/morvak/a.png?X-Amz-Algorithm=", 0), 0u) << moved;
    EXPECT_NE(moved.find("X-Amz-Expires=604800&"), std::string::npos) << moved;
    EXPECT_NE(moved.find("&X-Amz-Signature="), std::string::npos);
}

TEST(DigitalOceanBackend, TestConnectionChecksSettingsFirst) {
    using morvak::ResultPair;
    EXPECT_EQ(make(Json{{"access_key", "a"}, {"secret_key", "s"}}).test_connection(),
              (ResultPair{false, "No Space name configured"}));
    EXPECT_EQ(make(Json{{"space_name", "sp"}, {"access_key", "a"}}).test_connection(),
              (ResultPair{false, "Missing access key or secret key"}));
    DigitalOceanBackend unreachable(
        SpacesSettings::parse(Json{{"space_name", "sp"}, {"access_key", "a"}, {"secret_key", "s"}}),
        "http://127.0.0.1:1");
    auto [ok, msg] = unreachable.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("DigitalOcean Spaces connection failed: ", 0), 0u) << msg;
}

TEST(DigitalOceanBackend, DeleteReportsFailureInItsPair) {
    DigitalOceanBackend b(
        SpacesSettings::parse(Json{{"space_name", "sp"}, {"access_key", "a"}, {"secret_key", "s"}}),
        "http://127.0.0.1:1");
    auto [ok, msg] = b.delete_file("x.png");
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("Failed to delete morvak/x.png: ", 0), 0u) << msg;
    EXPECT_THROW(b.list_files(), morvak::Error);
    EXPECT_THROW(b.set_password("x.png", "pw"), morvak::Error);
}
