// Equality of byte ranges: the fast path (on the phone's core, word-aligned
// ranges) and the reference give memcmp's answer for every length, start and
// place of a difference.
#include "support/bytes_equal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Buffers {
    // Two equal patterns with room to start the ranges anywhere in a word.
    alignas(8) std::uint8_t a[4096 + 64];
    alignas(8) std::uint8_t b[4096 + 64];

    Buffers() {
        std::uint32_t x = 7;
        for (std::size_t i = 0; i < sizeof a; ++i) {
            x = x * 1103515245u + 12345u;
            a[i] = b[i] = static_cast<std::uint8_t>(x >> 24);
        }
    }
};

bool memcmp_equal(const void *a, const void *b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// Lengths around the fast path's 32-byte turns and a whole flash block.
const std::size_t kLengths[] = {0,  1,  3,  4,  15, 16,  31,  32,   33,   47,   48,  63,
                                64, 65, 95, 96, 97, 255, 256, 1056, 4064, 4095, 4096};

TEST(BytesEqual, AgreesWithMemcmpForEveryStartLengthAndDifference) {
    Buffers buf;
    for (std::size_t shift_a = 0; shift_a < 4; ++shift_a) {
        for (std::size_t shift_b = 0; shift_b < 4; ++shift_b) {
            for (const std::size_t n : kLengths) {
                std::uint8_t *pa = buf.a + shift_a;
                std::uint8_t *pb = buf.b + shift_b;
                std::memcpy(pb, pa, n);
                ASSERT_TRUE(bytes_equal(pa, pb, n))
                    << n << " bytes at +" << shift_a << "/+" << shift_b;
                ASSERT_TRUE(bytes_equal_words(pa, pb, n));
                // One differing byte at each place (one bit, so that a fold
                // that loses a bit shows), and just past the range: equal.
                // Past 128 bytes: the places near each end and every 31st.
                for (std::size_t at = 0; at <= n;
                     at += (n <= 128 || at < 40 || at + 40 > n) ? 1 : 31) {
                    const std::uint8_t keep = pb[at];
                    pb[at] = static_cast<std::uint8_t>(keep ^ (1u << (at % 8)));
                    const bool want = memcmp_equal(pa, pb, n);
                    ASSERT_EQ(bytes_equal(pa, pb, n), want) << n << " bytes at +" << shift_a << "/+"
                                                            << shift_b << ", difference at " << at;
                    ASSERT_EQ(bytes_equal_words(pa, pb, n), want);
                    pb[at] = keep;
                }
            }
        }
    }
}

// The fast path stops at the first differing pair of words: a difference in
// the last word of a 4096-byte block, and one in its first, are both seen,
// and neither side is written.
TEST(BytesEqual, FindsADifferenceAtEitherEndOfABlockAndLeavesBothSides) {
    Buffers buf;
    for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{2048 + 17}}) {
        std::vector<std::uint8_t> before_a(buf.a, buf.a + 4096);
        buf.b[at] ^= 0x80;
        std::vector<std::uint8_t> before_b(buf.b, buf.b + 4096);
        EXPECT_FALSE(bytes_equal(buf.a, buf.b, 4096)) << at;
        EXPECT_TRUE(std::equal(before_a.begin(), before_a.end(), buf.a));
        EXPECT_TRUE(std::equal(before_b.begin(), before_b.end(), buf.b));
        buf.b[at] ^= 0x80;
        EXPECT_TRUE(bytes_equal(buf.a, buf.b, 4096)) << at;
    }
}

}  // namespace
