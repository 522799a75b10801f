// ROM pack layer: the header descrambling primitive (a table substitution
// followed by a left rotation, whatever its name suggests).
#pragma once

#include <cstdint>

// out[i] = decrypt[in[(i + r) mod n]] with r = *rotation mod n; in and out may
// be the same area. Nothing is written when n is 0 or negative. Returns 0.
int aes_decrypt(const std::uint8_t *rotation, std::uint8_t *out, std::int32_t n,
                const std::uint8_t *in);

// The inverse, used by the pack builder: scrambles n bytes so that
// aes_decrypt with the same rotation byte gives in back. Returns 0.
int aes_encrypt(std::uint8_t rotation, std::uint8_t *out, std::int32_t n, const std::uint8_t *in);
