// Support: equality of two byte ranges, for the comparisons that run once a
// block or once a screen (the burn's read-back, the canvas and the panel's
// picture). The C library's memcmp also orders the ranges and, on the phone's
// 32-bit core, spends about 1.6 instructions a byte on equal ones; this reads
// eight 32-bit words of each side at a time and folds their differences,
// about 1.2 instructions a byte there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bytes_detail {
inline std::uint32_t word(const unsigned char *p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);  // any alignment
    return w;
}
}  // namespace bytes_detail

// True when the n bytes at a and at b are the same.
inline bool bytes_equal(const void *a, const void *b, std::size_t n) {
    using bytes_detail::word;
    const auto *p = static_cast<const unsigned char *>(a);
    const auto *q = static_cast<const unsigned char *>(b);
    for (; n >= 32; p += 32, q += 32, n -= 32) {
        const std::uint32_t d = ((word(p) ^ word(q)) | (word(p + 4) ^ word(q + 4))) |
                                ((word(p + 8) ^ word(q + 8)) | (word(p + 12) ^ word(q + 12))) |
                                ((word(p + 16) ^ word(q + 16)) | (word(p + 20) ^ word(q + 20))) |
                                ((word(p + 24) ^ word(q + 24)) | (word(p + 28) ^ word(q + 28)));
        if (d != 0) {
            return false;
        }
    }
    unsigned char rest = 0;
    for (; n > 0; --n) {
        rest |= static_cast<unsigned char>(*p++ ^ *q++);
    }
    return rest == 0;
}
