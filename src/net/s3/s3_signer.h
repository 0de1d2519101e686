#pragma once

// AWS Signature Version 4 for S3, as free functions. The time is always a parameter, so every
// step can be checked against fixed vectors.

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvak::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
inline constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
    std::string access_key;
    std::string secret_key;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Raw HMAC-SHA256 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Percent-encoding as S3's canonical request wants it: every byte except A-Z a-z 0-9 "-" "_"
// "." "~" becomes "%XX" (upper case); "/" is kept when `keep_slash`, for object key paths.
std::string uri_encode(std::string_view s, bool keep_slash);

// "20130524T000000Z" for a Unix time.
std::string amz_date(std::time_t t);

// The derived signing key for one day ("20130524"), region and service.
std::string signing_key(std::string_view secret_key, std::string_view date, std::string_view region,
                        std::string_view service);

// One request as the signer sees it. `path` is already encoded (the canonical URI); `query`
// holds raw, unencoded names and values; `headers` are the headers to sign, with the host.
struct SigningInput {
    std::string method;
    std::string path;
    Pairs query;
    Pairs headers;
    std::string payload_hash = UNSIGNED_PAYLOAD;
};

struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;
    std::string signature;
    std::string authorization; // header form only
};

// The canonical query string: names and values encoded, sorted by name then value.
std::string canonical_query(const Pairs& query);

// The headers form: the input's headers must already hold host, x-amz-date and
// x-amz-content-sha256; the result's `authorization` is the Authorization header's value.
Signature sign_headers(const SigningInput& input, const Credentials& creds, std::string_view region,
                       std::time_t now, std::string_view service = "s3");

// The presigned-query form: adds the X-Amz-* parameters to `input.query` (signing only the
// host header) and returns the signature; the caller appends X-Amz-Signature.
Signature sign_query(SigningInput& input, const Credentials& creds, std::string_view region,
                     std::time_t now, long expires_seconds, std::string_view service = "s3");

} // namespace morvak::s3
