#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvak::crypto {

// Bytes from OpenSSL's CSPRNG. Throws morvak::Error if it cannot deliver.
std::vector<unsigned char> random_bytes(size_t n);

// `length` characters drawn uniformly and independently from `alphabet`.
std::string random_string(size_t length, std::string_view alphabet);

// A random version-4 UUID as 32 lowercase hexadecimal digits, without dashes.
std::string uuid4_hex();

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit_value(char c);

// Lowercase hexadecimal form of bytes.
std::string to_hex(const unsigned char* data, size_t len);
inline std::string to_hex(const std::vector<unsigned char>& v) {
    return to_hex(v.data(), v.size());
}

// Bytes spelled by hexadecimal text (either letter case). Throws morvak::Error on odd length or a
// character that is not a hexadecimal digit.
std::vector<unsigned char> from_hex(std::string_view hex);

} // namespace morvak::crypto
