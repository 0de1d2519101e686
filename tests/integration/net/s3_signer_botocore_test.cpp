// Our signer and request addressing compared with botocore (Debian's python3-botocore) for the
// same requests at a fixed time: canonical request, string to sign and signature for the
// headers form, and the whole link for the presigned form.

#include "net/s3/s3_client.h"
#include "net/s3/s3_signer.h"
#include "platform/json_file.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <map>

using namespace morvak;
using namespace morvak::s3;
using morvak::test::percent_decode;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

struct Case {
    std::string method;
    std::string endpoint; // scheme://host[:port]
    bool virtual_hosted;
    std::string bucket;
    std::optional<std::string> key;
    Pairs query;
    Pairs headers;
    std::string payload_hash = UNSIGNED_PAYLOAD;
    std::string region = "us-east-1";
    long presign_expires = 0; // presigned form when set
};

const Credentials kCreds{"AKIDBOTOCORECOMPARE", "s3cr3t/with+chars="};
constexpr std::time_t kTime = 1767225599; // 2025-12-31T23:59:59Z

std::vector<Case> cases() {
    const std::vector<std::string> keys = {
        "plain.txt",
        "with space.png",
        "unicode \xC3\xBC\xE6\x97\xA5\xE6\x9C\xAC.txt",
        "a+b=c&d.txt",
        "100%.txt",
        "/leading/slash.txt",
        "dir/sub/x~y_z-.txt",
        "semi;colon,comma'quote\"(paren)*!@$.txt",
        "a/../b/./c",
        "tab\tand?hash#.txt",
    };
    std::vector<Case> out;
    const char* methods[] = {"GET", "PUT", "HEAD", "DELETE", "POST"};
    size_t i = 0;
    for (const auto& key : keys) {
        for (bool vhost : {false, true}) {
            Case c;
            c.method = methods[i++ % 5];
            c.endpoint =
                i % 3 == 0 ? "https://nyc3.digitaloceanspaces.com" : "http://s3.localhost:4568";
            c.virtual_hosted = vhost;
            c.bucket = "my-bucket";
            c.key = key;
            out.push_back(c);
        }
    }
    Case put;
    put.method = "PUT";
    put.endpoint = "https://ams3.digitaloceanspaces.com";
    put.virtual_hosted = false;
    put.bucket = "space";
    put.key = "morvak/R\xC3\xA9sum\xC3\xA9 final.pdf";
    put.region = "ams3";
    put.headers = {{"Content-Type", "application/pdf"},
                   {"x-amz-acl", "public-read"},
                   {"Content-Disposition",
                    "inline; filename=\"Rsum  final.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9"},
                   {"x-amz-meta-filename", "R%C3%A9sum%C3%A9%20final.pdf"},
                   {"x-amz-meta-expires", "1767830399"}};
    out.push_back(put);

    Case copy = put;
    copy.headers = {{"x-amz-copy-source", uri_encode("space/morvak/a b+c.png", true)},
                    {"x-amz-metadata-directive", "REPLACE"},
                    {"x-amz-meta-pwhash", std::string(64, 'a')},
                    {"Content-Type", "image/png"}};
    copy.payload_hash = EMPTY_SHA256;
    out.push_back(copy);

    Case list;
    list.method = "GET";
    list.endpoint = "http://127.0.0.1:9000";
    list.virtual_hosted = false;
    list.bucket = "space";
    list.query = {{"list-type", "2"},
                  {"prefix", "pre fix/\xC3\xBC+&="},
                  {"max-keys", "1000"},
                  {"continuation-token", "1/tok+en=="}};
    list.payload_hash = EMPTY_SHA256;
    out.push_back(list);

    Case part = put;
    part.query = {{"partNumber", "12"}, {"uploadId", "2~abc/def+=="}};
    part.headers.clear();
    out.push_back(part);

    Case create = put;
    create.method = "POST";
    create.query = {{"uploads", ""}};
    out.push_back(create);

    Case complete = create;
    complete.query = {{"uploadId", "xyz"}};
    complete.headers = {{"Content-Type", "application/xml"}};
    complete.payload_hash = sha256_hex("<CompleteMultipartUpload/>");
    out.push_back(complete);

    for (const auto& key : keys) {
        Case link;
        link.method = "GET";
        link.endpoint = "https://nyc3.digitaloceanspaces.com";
        link.virtual_hosted = true;
        link.bucket = "space";
        link.key = "morvak/" + key;
        link.region = "nyc3";
        link.presign_expires = 604800;
        out.push_back(link);
    }
    return out;
}

Json to_json(const Case& c) {
    const Endpoint e = parse_endpoint(c.endpoint);
    Json j{{"method", c.method},
           {"scheme", e.scheme},
           {"host", e.authority()},
           {"bucket", c.bucket},
           {"key", c.key ? Json(*c.key) : Json()},
           {"virtual", c.virtual_hosted},
           {"query", Json::array()},
           {"headers", Json::object()},
           {"payload_hash", c.payload_hash},
           {"time", kTime},
           {"region", c.region},
           {"access_key", kCreds.access_key},
           {"secret_key", kCreds.secret_key}};
    for (const auto& [k, v] : c.query) {
        j["query"].push_back(Json::array({k, v}));
    }
    for (const auto& [k, v] : c.headers) {
        j["headers"][k] = v;
    }
    if (c.presign_expires) {
        j["presign_expires"] = c.presign_expires;
    }
    return j;
}

Client client_for(const Case& c) {
    ClientConfig config;
    config.region = c.region;
    config.endpoint = c.endpoint;
    config.credentials = kCreds;
    config.addressing = c.virtual_hosted ? Addressing::Virtual : Addressing::Path;
    return Client(config);
}

// A link as its path (still encoded) and its decoded query parameters.
std::pair<std::string, std::map<std::string, std::string>> split_link(const std::string& url) {
    auto q = url.find('?');
    std::map<std::string, std::string> params;
    std::string query = url.substr(q + 1);
    for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp - start);
        auto eq = pair.find('=');
        params[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
        if (amp == std::string::npos) {
            break;
        }
        start = amp + 1;
    }
    return {url.substr(0, q), params};
}

} // namespace

TEST(SignerMatchesBotocore, TableOfRequests) {
    process::Options quiet;
    quiet.quiet = true;
    if (!process::run({PYTHON, "-c", "import botocore"}, quiet).ok()) {
        GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps test)";
    }
    const auto table = cases();
    Json input = Json::array();
    for (const auto& c : table) {
        input.push_back(to_json(c));
    }
    process::Options o;
    o.input = input.dump();
    o.capture_output = true;
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(
        {PYTHON, std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/sigv4_reference.py"}, o);
    ASSERT_TRUE(r.ok()) << r.error;
    const Json answers = Json::parse(r.output);
    ASSERT_EQ(answers.size(), table.size());

    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        const Json& want = answers[i];
        Client client = client_for(c);
        const std::string what = c.method + " " + c.bucket + " " + c.key.value_or("(bucket)");
        if (c.presign_expires) {
            auto ours = split_link(client.presign_get(c.bucket, *c.key, c.presign_expires, kTime));
            auto theirs = split_link(want["url"].get<std::string>());
            EXPECT_EQ(ours.first, theirs.first) << what;
            EXPECT_EQ(ours.second, theirs.second) << what;
            continue;
        }
        const std::string url = client.url_of(c.bucket, c.key);
        const auto host_start = url.find("://") + 3;
        const auto path_start = url.find('/', host_start);
        SigningInput in;
        in.method = c.method;
        in.path = url.substr(path_start);
        in.query = c.query;
        in.payload_hash = c.payload_hash;
        in.headers = c.headers;
        in.headers.emplace_back("host", url.substr(host_start, path_start - host_start));
        in.headers.emplace_back("x-amz-date", amz_date(kTime));
        in.headers.emplace_back("x-amz-content-sha256", c.payload_hash);
        const Signature sig = sign_headers(in, kCreds, c.region, kTime);
        EXPECT_EQ(sig.canonical_request, want["canonical_request"]) << what;
        EXPECT_EQ(sig.string_to_sign, want["string_to_sign"]) << what;
        EXPECT_EQ(sig.signature, want["signature"]) << what;
    }
}
