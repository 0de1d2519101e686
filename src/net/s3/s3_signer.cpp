#include "net/s3/s3_signer.h"

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/time_text.h"

#include <algorithm>
#include <map>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace morvak::s3 {

namespace {

// Trims the value and folds each run of whitespace into one space, as the canonical form asks.
std::string fold_spaces(std::string_view v) {
    std::string out;
    bool pending_space = false;
    for (char c : v) {
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (space) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return out;
}

struct CanonicalHeaders {
    std::string block; // "name:value\n" lines
    std::string names; // "a;b;c"
};

CanonicalHeaders canonical_headers(const Pairs& headers) {
    std::map<std::string, std::string> merged;
    for (const auto& [name, value] : headers) {
        auto& slot = merged[text::lower_ascii(name)];
        if (!slot.empty()) {
            slot += ",";
        }
        slot += fold_spaces(value);
    }
    CanonicalHeaders out;
    for (const auto& [name, value] : merged) {
        out.block += name + ":" + value + "\n";
        if (!out.names.empty()) {
            out.names += ";";
        }
        out.names += name;
    }
    return out;
}

std::string scope_of(std::string_view date, std::string_view region, std::string_view service) {
    std::string s(date);
    s += "/";
    s += region;
    s += "/";
    s += service;
    s += "/aws4_request";
    return s;
}

// The signing key changes only with the day, the region, the service and the secret: each
// thread keeps the last one it derived, as four HMACs a request add up over many small files.
const std::string& day_key(const std::string& secret_key, std::string_view date,
                           std::string_view region, std::string_view service) {
    struct Derived {
        std::string secret, date, region, service, key;
    };
    thread_local Derived last;
    if (last.key.empty() || last.secret != secret_key || last.date != date ||
        last.region != region || last.service != service) {
        last.key = signing_key(secret_key, date, region, service);
        last.secret = secret_key;
        last.date = date;
        last.region = region;
        last.service = service;
    }
    return last.key;
}

Signature finish(const SigningInput& input, const CanonicalHeaders& ch, const Credentials& creds,
                 std::string_view region, std::time_t now, std::string_view service) {
    Signature sig;
    sig.signed_headers = ch.names;
    sig.canonical_request = input.method + "\n" + input.path + "\n" + canonical_query(input.query) +
                            "\n" + ch.block + "\n" + ch.names + "\n" + input.payload_hash;
    const std::string stamp = amz_date(now);
    const std::string date = stamp.substr(0, 8);
    sig.string_to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope_of(date, region, service) +
                         "\n" + sha256_hex(sig.canonical_request);
    const std::string raw =
        hmac_sha256(day_key(creds.secret_key, date, region, service), sig.string_to_sign);
    sig.signature = crypto::to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return sig;
}

} // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return crypto::to_hex(digest, sizeof digest);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
        throw Error("Request signing failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string uri_encode(std::string_view s, bool keep_slash) {
    return text::percent_encode(s, keep_slash);
}

std::string amz_date(std::time_t t) {
    return time_text::utc(t, "%Y%m%dT%H%M%SZ");
}

std::string signing_key(std::string_view secret_key, std::string_view date, std::string_view region,
                        std::string_view service) {
    std::string k = hmac_sha256("AWS4" + std::string(secret_key), date);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, service);
    return hmac_sha256(k, "aws4_request");
}

std::string canonical_query(const Pairs& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) {
            out += "&";
        }
        out += name + "=" + value;
    }
    return out;
}

Signature sign_headers(const SigningInput& input, const Credentials& creds, std::string_view region,
                       std::time_t now, std::string_view service) {
    const CanonicalHeaders ch = canonical_headers(input.headers);
    Signature sig = finish(input, ch, creds, region, now, service);
    sig.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" +
                        scope_of(amz_date(now).substr(0, 8), region, service) +
                        ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
    return sig;
}

Signature sign_query(SigningInput& input, const Credentials& creds, std::string_view region,
                     std::time_t now, long expires_seconds, std::string_view service) {
    Pairs host_only;
    for (const auto& h : input.headers) {
        if (text::lower_ascii(h.first) == "host") {
            host_only.push_back(h);
        }
    }
    input.headers = host_only;
    const CanonicalHeaders ch = canonical_headers(input.headers);
    const std::string stamp = amz_date(now);
    input.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    input.query.emplace_back("X-Amz-Credential", creds.access_key + "/" +
                                                     scope_of(stamp.substr(0, 8), region, service));
    input.query.emplace_back("X-Amz-Date", stamp);
    input.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
    input.query.emplace_back("X-Amz-SignedHeaders", ch.names);
    input.payload_hash = UNSIGNED_PAYLOAD;
    return finish(input, ch, creds, region, now, service);
}

} // namespace morvak::s3
