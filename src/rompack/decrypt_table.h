// ROM pack layer: the fixed substitution table of the header descrambling.
// The values are a permutation of 0..255, so the builder can invert them.
#pragma once

#include <cstdint>

extern const std::uint8_t decrypt[256];
