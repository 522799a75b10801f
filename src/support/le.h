// Support layer: little-endian words read from and written to byte buffers.
// Records whose layout is fixed by the outside world are decoded with these,
// never by casting a buffer to a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace le {

// The caller guarantees that off + 2 (or 4) bytes lie inside the span; the
// span's own bounds are still checked in debug builds by the standard library.
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
           (static_cast<std::uint32_t>(b[off + 2]) << 16) |
           (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

inline std::int32_t get32s(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::int32_t>(get32(b, off));
}

inline void put16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v);
    b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
    b[off] = static_cast<std::uint8_t>(v);
    b[off + 1] = static_cast<std::uint8_t>(v >> 8);
    b[off + 2] = static_cast<std::uint8_t>(v >> 16);
    b[off + 3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace le
