// ROM pack layer: table substitution and rotation of the header descrambling.
#include "rompack/aes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "rompack/decrypt_table.h"

namespace {

// The inverse of decrypt, built once.
const std::array<std::uint8_t, 256> &encrypt_table() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (std::size_t i = 0; i < 256; ++i) {
            t[decrypt[i]] = static_cast<std::uint8_t>(i);
        }
        return t;
    }();
    return table;
}

}  // namespace

int aes_decrypt(const std::uint8_t *rotation, std::uint8_t *out, std::int32_t n,
                const std::uint8_t *in) {
    if (n <= 0 || rotation == nullptr || out == nullptr || in == nullptr) {
        return 0;
    }
    const auto len = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < len; ++i) {
        out[i] = decrypt[in[i]];
    }
    // The rotation byte is read after the substitution, as the format defines it.
    const std::size_t r = *rotation % len;
    std::rotate(out, out + r, out + len);
    return 0;
}

int aes_encrypt(std::uint8_t rotation, std::uint8_t *out, std::int32_t n, const std::uint8_t *in) {
    if (n <= 0 || out == nullptr || in == nullptr) {
        return 0;
    }
    const auto len = static_cast<std::size_t>(n);
    const auto &inv = encrypt_table();
    std::vector<std::uint8_t> tmp(in, in + len);
    const std::size_t r = rotation % len;
    // Descrambling rotates left by r; undo it by placing byte i at (i + r) mod n.
    for (std::size_t i = 0; i < len; ++i) {
        out[(i + r) % len] = inv[tmp[i]];
    }
    return 0;
}
