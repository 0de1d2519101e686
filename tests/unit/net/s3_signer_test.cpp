// The signer against the worked examples that AWS publishes for S3 Signature Version 4
// (examplebucket, 2013-05-24), plus the encoding rules that those examples do not reach.

#include "net/s3/s3_client.h"
#include "net/s3/s3_signer.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

using namespace morvak::s3;

namespace {

const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr std::time_t kTime = 1369353600; // 2013-05-24T00:00:00Z
const std::string kHost = "examplebucket.s3.amazonaws.com";

SigningInput request(std::string method, std::string path, Pairs query, Pairs extra,
                     std::string payload) {
    SigningInput in;
    in.method = std::move(method);
    in.path = std::move(path);
    in.query = std::move(query);
    in.payload_hash = payload;
    in.headers = {
        {"Host", kHost}, {"x-amz-date", amz_date(kTime)}, {"x-amz-content-sha256", payload}};
    in.headers.insert(in.headers.end(), extra.begin(), extra.end());
    return in;
}

} // namespace

TEST(S3Signer, PublishedHeaderExamples) {
    struct Case {
        const char* name;
        SigningInput in;
        const char* signature;
    };
    const Case cases[] = {
        {"GetObject with Range",
         request("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, EMPTY_SHA256),
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PutObject with a '$' key and a signed body",
         request("PUT", "/" + uri_encode("test$file.text", true), {},
                 {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                  {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                 sha256_hex("Welcome to Amazon S3.")),
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GetBucketLifecycle, a valueless parameter",
         request("GET", "/", {{"lifecycle", ""}}, {}, EMPTY_SHA256),
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"ListObjects, parameters sorted",
         request("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, EMPTY_SHA256),
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        Signature sig = sign_headers(c.in, kCreds, "us-east-1", kTime);
        EXPECT_EQ(sig.signature, c.signature) << c.name << "\n" << sig.canonical_request;
    }
}

TEST(S3Signer, CanonicalRequestAndAuthorizationOfGetObject) {
    Signature sig =
        sign_headers(request("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, EMPTY_SHA256),
                     kCreds, "us-east-1", kTime);
    EXPECT_EQ(sig.canonical_request,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" +
                  std::string(EMPTY_SHA256) +
                  "\nx-amz-date:20130524T000000Z\n\n"
                  "host;range;x-amz-content-sha256;x-amz-date\n" +
                  EMPTY_SHA256);
    EXPECT_EQ(sig.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(sig.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signer, PublishedPresignedExample) {
    ClientConfig config;
    config.region = "us-east-1";
    config.endpoint = "https://s3.amazonaws.com";
    config.credentials = kCreds;
    config.addressing = Addressing::Virtual;
    Client client(config);
    EXPECT_EQ(client.presign_get("examplebucket", "test.txt", 86400, kTime),
              "https://examplebucket.s3.amazonaws.com/test.txt"
              "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Signer, HeaderValuesAreTrimmedAndFolded) {
    SigningInput in = request("GET", "/", {}, {{"X-Amz-Meta-A", "  two   words\t "}}, EMPTY_SHA256);
    Signature sig = sign_headers(in, kCreds, "us-east-1", kTime);
    EXPECT_NE(sig.canonical_request.find("\nx-amz-meta-a:two words\n"), std::string::npos);
}

TEST(S3Signer, UriEncoding) {
    struct Case {
        const char* in;
        bool keep_slash;
        const char* out;
    };
    const Case cases[] = {
        {"a b+c=d&e%f", true, "a%20b%2Bc%3Dd%26e%25f"},
        {"/lead/slash", true, "/lead/slash"},
        {"/lead/slash", false, "%2Flead%2Fslash"},
        {"R\xC3\xA9sum\xC3\xA9~_.-", true, "R%C3%A9sum%C3%A9~_.-"},
        {"*()'!", true, "%2A%28%29%27%21"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
    }
}

TEST(S3Signer, CanonicalQuerySortsEncodedNamesThenValues) {
    EXPECT_EQ(canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"a", "z"}, {"a", "y"}}),
              "a=y&a=z&list-type=2&prefix=a%20b%2Fc");
    EXPECT_EQ(canonical_query({}), "");
}

TEST(S3Signer, SigningKeyDependsOnEveryScopePart) {
    const std::string base = signing_key("secret", "20130524", "us-east-1", "s3");
    EXPECT_EQ(base.size(), 32u);
    EXPECT_NE(base, signing_key("secret", "20130525", "us-east-1", "s3"));
    EXPECT_NE(base, signing_key("secret", "20130524", "eu-west-1", "s3"));
    EXPECT_NE(base, signing_key("secreT", "20130524", "us-east-1", "s3"));
}

// One thread signing for several accounts, regions and days in turn: each signature is made with
// the key of its own secret, region and day.
TEST(S3Signer, EachSignatureUsesTheKeyOfItsOwnSecretRegionAndDay) {
    const Credentials other{"AKIAOTHER", "another-secret"};
    struct Case {
        const Credentials& creds;
        const char* region;
        std::time_t when;
    };
    const Case cases[] = {
        {kCreds, "us-east-1", kTime},         {other, "us-east-1", kTime},
        {kCreds, "eu-west-1", kTime},         {kCreds, "us-east-1", kTime + 86400},
        {kCreds, "us-east-1", kTime + 86401}, {kCreds, "us-east-1", kTime}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.creds.secret_key + " " + c.region + " " + std::to_string(c.when));
        SigningInput in = request("GET", "/test.txt", {}, {}, EMPTY_SHA256);
        in.headers[1].second = amz_date(c.when);
        const Signature sig = sign_headers(in, c.creds, c.region, c.when);
        const std::string key =
            signing_key(c.creds.secret_key, amz_date(c.when).substr(0, 8), c.region, "s3");
        const std::string raw = hmac_sha256(key, sig.string_to_sign);
        EXPECT_EQ(
            sig.signature,
            morvak::crypto::to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    }
}
