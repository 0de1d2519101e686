#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace morvak::crypto {

// PBKDF2 with HMAC-SHA256 (RFC 8018): `length` bytes derived from the password's bytes and the
// salt. Throws morvak::Error if OpenSSL refuses. Part of the network module, beside the only
// backend that hashes passwords: OpenSSL's rounds are some twenty times faster than GLib's HMAC.
std::vector<unsigned char> pbkdf2_hmac_sha256(std::string_view password,
                                              const std::vector<unsigned char>& salt,
                                              unsigned iterations, std::size_t length);

} // namespace morvak::crypto
