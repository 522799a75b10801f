// Support: equality of two byte ranges, for the comparisons that run once a
// block or once a screen (the burn's read-back, the canvas and the panel's
// picture). The C library's memcmp also orders the ranges and, on the phone's
// 32-bit core, spends about 1.6 instructions a byte on equal ones.
//
// bytes_equal_words is the reference: it reads eight 32-bit words of each side
// at a time and folds their differences, about 1.2 instructions a byte there
// (the compiler makes two loads, an exclusive or and an or of each word pair).
// On the phone's core bytes_equal takes a faster path beside it where both
// ranges start on a word: each side's words come four at a time with one
// load-multiple, and a chain of conditional compares stops at the first pair
// that differs, about 0.56 instructions a byte. Elsewhere, and for the bytes
// the fast path leaves, it is the reference.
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

#if defined(__arm__)
// True when the 32 * n bytes at p and at q (both word-aligned, n > 0) are the
// same. Reads 16 bytes of each side with two load-multiples, compares the four
// word pairs with a chain that goes on only while they are equal, twice a
// turn; r4-r6, r8-r12 hold the words (r7 is the frame pointer in Thumb code).
inline bool words_equal_32(const unsigned char *p, const unsigned char *q, std::size_t n) {
    bool equal;
    asm("1:\n\t"
        "ldmia %[p]!, {r4, r5, r6, r8}\n\t"
        "ldmia %[q]!, {r9, r10, r11, r12}\n\t"
        "cmp r4, r9\n\t"
        "ittt eq\n\t"
        "cmpeq r5, r10\n\t"
        "cmpeq r6, r11\n\t"
        "cmpeq r8, r12\n\t"
        "bne 2f\n\t"
        "ldmia %[p]!, {r4, r5, r6, r8}\n\t"
        "ldmia %[q]!, {r9, r10, r11, r12}\n\t"
        "cmp r4, r9\n\t"
        "ittt eq\n\t"
        "cmpeq r5, r10\n\t"
        "cmpeq r6, r11\n\t"
        "cmpeq r8, r12\n\t"
        "bne 2f\n\t"
        "subs %[n], %[n], #1\n\t"  // Z set at the end: all equal
        "bne 1b\n"
        "2:"
        : [p] "+r"(p), [q] "+r"(q), [n] "+r"(n), "=@cceq"(equal)
        :
        : "r4", "r5", "r6", "r8", "r9", "r10", "r11", "r12", "memory");
    return equal;
}
#endif
}  // namespace bytes_detail

// True when the n bytes at a and at b are the same: the reference.
inline bool bytes_equal_words(const void *a, const void *b, std::size_t n) {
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

// True when the n bytes at a and at b are the same.
inline bool bytes_equal(const void *a, const void *b, std::size_t n) {
#if defined(__arm__)
    const auto *p = static_cast<const unsigned char *>(a);
    const auto *q = static_cast<const unsigned char *>(b);
    if (n >= 32 &&
        ((reinterpret_cast<std::uintptr_t>(p) | reinterpret_cast<std::uintptr_t>(q)) & 3u) == 0) {
        const std::size_t whole = n / 32 * 32;
        if (!bytes_detail::words_equal_32(p, q, n / 32)) {
            return false;
        }
        return bytes_equal_words(p + whole, q + whole, n - whole);
    }
#endif
    return bytes_equal_words(a, b, n);
}
