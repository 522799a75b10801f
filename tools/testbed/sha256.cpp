// Testbed: SHA-256 of partition images and phone files, by libsodium.
#include "testbed/sha256.h"

#include <sodium.h>

#include <stdexcept>

namespace testbed {

std::string sha256_hex(std::span<const std::uint8_t> data) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    char text[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
}

}  // namespace testbed
