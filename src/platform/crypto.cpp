#include "platform/crypto.h"

#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <glib.h>
#include <memory>
#include <sys/random.h>

namespace morvak::crypto {

// The kernel's generator rather than OpenSSL's: it has no global state that the library's exit
// handlers tear down while an upload thread still names its temporary file.
std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error("The system's random source failed");
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string random_string(size_t length, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) {
        throw Error("Invalid alphabet");
    }
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - (256 % alphabet.size());
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        for (unsigned char b : random_bytes(length * 2)) {
            if (b < limit && out.size() < length) {
                out.push_back(alphabet[b % alphabet.size()]);
            }
        }
    }
    return out;
}

std::string to_hex(const unsigned char* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::vector<unsigned char> from_hex(std::string_view hex) {
    const auto nibble = hex_digit_value;
    if (hex.size() % 2 != 0) {
        throw Error("Invalid hexadecimal text");
    }
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            throw Error("Invalid hexadecimal text");
        }
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

// On GLib's HMAC, which the program maps anyway, rather than OpenSSL's, which only the network
// module loads. RFC 8018 section 5.2; the results are the same bytes.
std::vector<unsigned char> pbkdf2_hmac_sha256(std::string_view password,
                                              const std::vector<unsigned char>& salt,
                                              unsigned iterations, size_t length) {
    constexpr size_t DIGEST = 32;
    if (iterations == 0 || length == 0 || length > (std::size_t{0xffffffff}) * DIGEST) {
        throw Error("Password hashing failed");
    }
    static const guchar none = 0;
    const auto* key = password.empty() ? &none : reinterpret_cast<const guchar*>(password.data());
    std::unique_ptr<GHmac, decltype(&g_hmac_unref)> keyed(
        g_hmac_new(G_CHECKSUM_SHA256, key, password.size()), &g_hmac_unref);
    // One HMAC from the keyed state, which already holds the hashed key pad.
    const auto mac = [&](auto&& feed, unsigned char* digest) {
        std::unique_ptr<GHmac, decltype(&g_hmac_unref)> h(g_hmac_copy(keyed.get()), &g_hmac_unref);
        feed(h.get());
        gsize n = DIGEST;
        g_hmac_get_digest(h.get(), digest, &n);
    };
    std::vector<unsigned char> out;
    out.reserve(length);
    for (std::uint32_t block = 1; out.size() < length; ++block) {
        const unsigned char index[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        unsigned char u[DIGEST];
        mac(
            [&](GHmac* h) {
                g_hmac_update(h, salt.data(), static_cast<gssize>(salt.size()));
                g_hmac_update(h, index, sizeof index);
            },
            u);
        unsigned char t[DIGEST];
        std::copy(u, u + DIGEST, t);
        for (unsigned i = 1; i < iterations; ++i) {
            mac([&](GHmac* h) { g_hmac_update(h, u, DIGEST); }, u);
            for (size_t k = 0; k < DIGEST; ++k) {
                t[k] ^= u[k];
            }
        }
        out.insert(out.end(), t, t + std::min(DIGEST, length - out.size()));
    }
    return out;
}

std::string uuid4_hex() {
    auto b = random_bytes(16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    return to_hex(b);
}

} // namespace morvak::crypto
