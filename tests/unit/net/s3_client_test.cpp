// The S3 client's pieces that need no server: addresses, XML replies, part sizes, and failures
// that never leave this machine.

#include "net/s3/password_hash.h"
#include "net/s3/s3_client.h"
#include "net/s3/s3_xml.h"
#include "platform/crypto.h"
#include "platform/error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace morvak::s3;

namespace {

Client make(const std::string& endpoint, Addressing style, std::string region = "nyc3") {
    ClientConfig c;
    c.region = std::move(region);
    c.endpoint = endpoint;
    c.credentials = {"AKIDEXAMPLE", "secretsecret"};
    c.addressing = style;
    c.max_attempts = 1;
    return Client(c);
}

// A loopback port with nothing listening on it.
int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

} // namespace

TEST(S3Client, AddressesByStyle) {
    struct Case {
        const char* endpoint;
        Addressing style;
        const char* bucket;
        std::optional<std::string> key;
        const char* url;
    };
    const Case cases[] = {
        {"https://nyc3.example.com", Addressing::Path, "space", "morvak/a b.png",
         "https://nyc3.example.com/space/morvak/a%20b.png"},
        {"https://nyc3.example.com", Addressing::Virtual, "space", "morvak/a+b.png",
         "https://space.nyc3.example.com/morvak/a%2Bb.png"},
        // A key that begins with "/" keeps it: two slashes after the bucket.
        {"https://nyc3.example.com", Addressing::Path, "space", "/x.png",
         "https://nyc3.example.com/space//x.png"},
        {"https://nyc3.example.com", Addressing::Virtual, "space", "/x.png",
         "https://space.nyc3.example.com//x.png"},
        {"http://127.0.0.1:9000/", Addressing::Path, "b", std::nullopt, "http://127.0.0.1:9000/b"},
        {"https://host:443/base/", Addressing::Path, "b", "k", "https://host/base/b/k"},
        {"HTTP://Host:80", Addressing::Virtual, "b", std::nullopt, "http://b.host/"},
        // Dotted bucket names would not match a TLS certificate as a host name.
        {"https://s3.example.com", Addressing::Virtual, "my.bucket", "k",
         "https://s3.example.com/my.bucket/k"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make(c.endpoint, c.style).url_of(c.bucket, c.key), c.url) << c.endpoint;
    }
    EXPECT_EQ(make("", Addressing::Virtual, "eu-west-1").url_of("bkt", "k"),
              "https://bkt.s3.eu-west-1.amazonaws.com/k");
}

TEST(S3Client, RejectsEndpointsThatAreNotHttpUrls) {
    for (const char* bad : {"nyc3.example.com", "ftp://host", "https://", "https://host:port",
                            "https://user:pw@host"}) {
        EXPECT_THROW(make(bad, Addressing::Path), morvak::Error) << bad;
    }
}

TEST(S3Client, CredentialsInUrlsAreLeftOutOfMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://key:secret@host:9000/b", "http://host:9000/b"},
        {"https://user@host", "https://host"},
        {"https://a@b:c@host?x", "https://host?x"},
        {"at https://k:s@h1/ and http://k:s@h2 too", "at https://h1/ and http://h2 too"},
        {"https://host/path@not-userinfo", "https://host/path@not-userinfo"},
        {"https://[::1]:9000/", "https://[::1]:9000/"},
        {"mail me@host", "mail me@host"},
        {"broken ://", "broken ://"},
        {"http://k:s@", "http://"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(strip_url_credentials(text), expected) << text;
    }
    try {
        make("https://key:topsecret@host:9000", Addressing::Path);
        ADD_FAILURE() << "an endpoint with credentials was taken";
    } catch (const morvak::Error& e) {
        EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Invalid endpoint URL: https://host:9000 (", 0), 0u)
            << e.what();
    }
}

TEST(S3Client, PresignedLinkOnVirtualHostWithClampedLifetime) {
    Client c = make("https://nyc3.example.com", Addressing::Virtual);
    const std::string url = c.presign_get("space", "morvak/a b.png", 30 * 86400, 1369353600);
    EXPECT_EQ(url.rfind("https://space.nyc3.example.com/morvak/a%20b.png?", 0), 0u) << url;
    EXPECT_NE(url.find("X-Amz-Expires=604800&"), std::string::npos) << url;
    EXPECT_NE(url.find("X-Amz-Credential=AKIDEXAMPLE%2F20130524%2Fnyc3%2Fs3%2Faws4_request"),
              std::string::npos);
    EXPECT_EQ(url.find("secretsecret"), std::string::npos);
}

TEST(S3Client, PartSizeKeepsPartsWithinTheLimit) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    EXPECT_EQ(Client::part_size_for(9 * MiB), 8 * MiB);
    EXPECT_EQ(Client::part_size_for(80000 * MiB), 8 * MiB);
    for (std::uint64_t size : {80000 * MiB + 1, 200000 * MiB, 5 * 1024 * 1024 * MiB}) {
        const std::uint64_t part = Client::part_size_for(size);
        EXPECT_LE((size + part - 1) / part, Client::MAX_PARTS) << size;
        EXPECT_EQ(part % MiB, 0u);
    }
}

// The expected values come from Python's hashlib over the same part MD5s.
TEST(S3Client, MultipartObjectEtagFromThePartEtags) {
    const std::string p1 = "\"7d3fedcaf1bbe1100d0d2b19f56cfdd4\"";
    const std::string p2 = "\"c4f80a47f522cc727c52b20b1add74fa\"";
    const std::string p3 = "\"d57a2e6fad4353dd185fa9f23b00dc49\"";
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        std::optional<std::string> etag;
    };
    const Case cases[] = {
        {"three MD5s", {p1, p2, p3}, "8190aaf7f29c4d3bab1060c2397fc4c3-3"},
        {"capital hex digits",
         {p1, p2, "\"D57A2E6FAD4353DD185FA9F23B00DC49\""},
         "8190aaf7f29c4d3bab1060c2397fc4c3-3"},
        {"one part", {p1}, "068d160ede337e0cf0fca320aec84bfa-1"},
        {"no quotes", {p1, "c4f80a47f522cc727c52b20b1add74fa"}, std::nullopt},
        {"not hex", {p1, "\"c4f80a47f522cc727c52b20b1add74fz\""}, std::nullopt},
        {"too short", {p1, "\"c4f80a47\""}, std::nullopt},
        {"an encrypted store's", {p1, "\"c4f80a47f522cc727c52b20b1add74fa-1\""}, std::nullopt},
        {"no parts", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Client::completed_object_etag(c.parts), c.etag) << c.what;
    }
}

TEST(S3Client, RefusedConnectionIsAClearError) {
    Client c = make("http://127.0.0.1:" + std::to_string(closed_port()), Addressing::Path);
    try {
        c.head_bucket("space");
        FAIL() << "no error";
    } catch (const morvak::Error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_EQ(text.find("secretsecret"), std::string::npos) << text;
        // Without a wait for the server it ends the request, and says that it may pass.
        EXPECT_NE(dynamic_cast<const morvak::TransientError*>(&e), nullptr) << text;
    }
}

// Waiting cures a network or a server that is down for a while; it never cures a refused
// credential, a missing bucket, a certificate or a bad request.
TEST(S3Client, FailuresThatMayPassAreTransientAndNoOthers) {
    struct Transport {
        CURLcode code;
        bool transient;
    };
    for (const Transport& t : std::vector<Transport>{{CURLE_COULDNT_CONNECT, true},
                                                     {CURLE_COULDNT_RESOLVE_HOST, true},
                                                     {CURLE_OPERATION_TIMEDOUT, true},
                                                     {CURLE_SEND_ERROR, true},
                                                     {CURLE_RECV_ERROR, true},
                                                     {CURLE_GOT_NOTHING, true},
                                                     {CURLE_PARTIAL_FILE, true},
                                                     {CURLE_PEER_FAILED_VERIFICATION, false},
                                                     {CURLE_SSL_CONNECT_ERROR, false},
                                                     {CURLE_URL_MALFORMAT, false},
                                                     {CURLE_READ_ERROR, false},
                                                     {CURLE_ABORTED_BY_CALLBACK, false},
                                                     {CURLE_OUT_OF_MEMORY, false}}) {
        EXPECT_EQ(transient_transport_failure(t.code), t.transient) << curl_easy_strerror(t.code);
    }
    struct Reply {
        long status;
        std::string code;
        bool transient;
    };
    for (const Reply& r : std::vector<Reply>{{500, "InternalError", true},
                                             {502, "", true},
                                             {503, "SlowDown", true},
                                             {504, "", true},
                                             {429, "", true},
                                             {400, "RequestTimeout", true},
                                             {503, "ServiceUnavailable", true},
                                             {501, "NotImplemented", false},
                                             {403, "AccessDenied", false},
                                             {403, "SignatureDoesNotMatch", false},
                                             {404, "NoSuchBucket", false},
                                             {400, "EntityTooSmall", false},
                                             {412, "PreconditionFailed", false},
                                             {507, "", false}}) {
        EXPECT_EQ(transient_reply(r.status, r.code), r.transient) << r.status << " " << r.code;
    }
}

TEST(S3Client, MissingLocalFileFailsBeforeAnyRequest) {
    Client c = make("http://127.0.0.1:1", Addressing::Path);
    try {
        c.upload_file("/nonexistent/file.bin", "b", "k", {});
        FAIL() << "no error";
    } catch (const morvak::Error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST(S3Client, HeaderWithControlCharacterIsRefusedBeforeSending) {
    Client c = make("http://127.0.0.1:" + std::to_string(closed_port()), Addressing::Path);
    ObjectOptions o;
    o.content_disposition = "inline; filename=\"a\r\nx-amz-acl: public-read\"";
    try {
        c.put_object("b", "k", Body::bytes("x"), o);
        FAIL() << "no error";
    } catch (const morvak::Error& e) {
        EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
    }
}

TEST(S3Xml, ErrorBodies) {
    auto e = parse_error("<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code>"
                         "<Message>The bucket does not exist</Message></Error>");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "NoSuchBucket");
    EXPECT_EQ(e->message, "The bucket does not exist");
    EXPECT_FALSE(parse_error(""));
    EXPECT_FALSE(parse_error("<CopyObjectResult><ETag>x</ETag></CopyObjectResult>"));
    EXPECT_FALSE(parse_error("not xml <"));
}

TEST(S3Xml, ListPages) {
    ListPage p = parse_list_objects(
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<IsTruncated>true</IsTruncated><NextContinuationToken>tok+/=</NextContinuationToken>"
        "<Contents><Key>p/a &amp; b.png</Key><LastModified>2024-02-29T23:59:58.250Z"
        "</LastModified><Size>12</Size></Contents>"
        "<Contents><Key>p/c</Key></Contents></ListBucketResult>");
    ASSERT_EQ(p.objects.size(), 2u);
    EXPECT_EQ(p.objects[0].key, "p/a & b.png");
    EXPECT_EQ(p.objects[0].size, 12u);
    EXPECT_EQ(p.objects[0].last_modified_ms, 1709251198250LL);
    EXPECT_FALSE(p.objects[1].size);
    EXPECT_FALSE(p.objects[1].last_modified_ms);
    EXPECT_TRUE(p.truncated);
    EXPECT_EQ(p.next_token, "tok+/=");

    ListPage empty = parse_list_objects("<ListBucketResult><IsTruncated>false</IsTruncated>"
                                        "</ListBucketResult>");
    EXPECT_TRUE(empty.objects.empty());
    EXPECT_FALSE(empty.truncated);
    EXPECT_THROW(parse_list_objects("<Error/>"), morvak::Error);
}

TEST(S3Xml, MultipartBodies) {
    EXPECT_EQ(parse_upload_id("<InitiateMultipartUploadResult><UploadId>u-1</UploadId>"
                              "</InitiateMultipartUploadResult>"),
              "u-1");
    EXPECT_THROW(parse_upload_id("<InitiateMultipartUploadResult/>"), morvak::Error);
    EXPECT_EQ(complete_multipart_body({{1, "\"e1\""}, {2, "a<b"}}),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;"
              "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>a&lt;b</ETag></Part>"
              "</CompleteMultipartUpload>");
    // A part without a number or an ETag cannot be completed, and is passed over.
    const PartsPage parts = parse_list_parts(
        "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>3"
        "</NextPartNumberMarker><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag><Size>8"
        "</Size></Part><Part><PartNumber>2</PartNumber><Size>8</Size></Part><Part><ETag>\"c\""
        "</ETag></Part></ListPartsResult>");
    ASSERT_EQ(parts.parts.size(), 1u);
    EXPECT_EQ(parts.parts[0].number, 1);
    EXPECT_EQ(parts.parts[0].etag, "\"a\"");
    EXPECT_EQ(parts.parts[0].size, 8u);
    EXPECT_TRUE(parts.truncated);
    EXPECT_EQ(parts.next_marker, "3");
    EXPECT_THROW(parse_list_parts("<Error/>"), morvak::Error);
}

TEST(Crypto, Pbkdf2HmacSha256) {
    using namespace morvak::crypto;
    // RFC 7914, section 11.
    EXPECT_EQ(to_hex(pbkdf2_hmac_sha256("passwd", {'s', 'a', 'l', 't'}, 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // More rounds, a key longer than SHA-256's block, an empty key or salt, a length that is not
    // a whole number of digests; the others computed with Python's hashlib.pbkdf2_hmac.
    struct Case {
        std::string password;
        std::string salt;
        unsigned rounds;
        size_t length;
        std::string hex;
    };
    const Case cases[] = {
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"}, // RFC 7914
        {std::string(100, 'k'), "", 3, 20, "593d3303be41b1ff04423a60798c560215814a1c"},
        {"", "salt", 2, 33, "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003bbf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(pbkdf2_hmac_sha256(
                      c.password, std::vector<unsigned char>(c.salt.begin(), c.salt.end()),
                      c.rounds, c.length)),
                  c.hex)
            << c.password.size() << " " << c.rounds;
    }
    EXPECT_THROW(pbkdf2_hmac_sha256("p", {}, 0, 32), morvak::Error);
    EXPECT_EQ(from_hex("00ff0A"), (std::vector<unsigned char>{0x00, 0xff, 0x0a}));
    EXPECT_THROW(from_hex("abc"), morvak::Error);
    EXPECT_THROW(from_hex("zz"), morvak::Error);
}
