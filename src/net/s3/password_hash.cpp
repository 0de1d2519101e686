#include "net/s3/password_hash.h"

#include "platform/error.h"

#include <climits>
#include <openssl/evp.h>

namespace morvak::crypto {

std::vector<unsigned char> pbkdf2_hmac_sha256(std::string_view password,
                                              const std::vector<unsigned char>& salt,
                                              unsigned iterations, std::size_t length) {
    if (iterations == 0 || length == 0 || iterations > INT_MAX || length > INT_MAX ||
        password.size() > INT_MAX || salt.size() > INT_MAX) {
        throw Error("Password hashing failed");
    }
    std::vector<unsigned char> out(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length), out.data()) != 1) {
        throw Error("Password hashing failed");
    }
    return out;
}

} // namespace morvak::crypto
