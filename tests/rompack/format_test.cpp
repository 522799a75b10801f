// Tests of the pack format: substitution table, descrambling, sums, version
// words and the bounds of every span.
#include "rompack/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>

#include "rompack/aes.h"
#include "rompack/decrypt_table.h"
#include "rompack/pack_fixture.h"

namespace {

TEST(DecryptTable, IsAPermutationOfAllByteValues) {
    // A set drops duplicates, so 256 members mean that no two inputs share an output. aes_encrypt
    // depends on this: with a repeated value the substitution could not be undone.
    std::set<int> seen(std::begin(decrypt), std::end(decrypt));
    EXPECT_EQ(seen.size(), 256u);
}

TEST(AesDecrypt, SubstitutesThenRotatesLeftInPlace) {
    std::array<std::uint8_t, 92> in{};
    // The bytes run from 3 to 94, all different, so a rotation that is off by even one position
    // shows up.
    std::iota(in.begin(), in.end(), std::uint8_t{3});
    // Rotations count modulo the length of 92: 92 and 184 act like 0, 93 like 1, and 255 like 71.
    // Input and output are the same buffer, so the rotation must not read bytes it has already
    // replaced.
    for (const std::uint8_t rot : {0, 1, 91, 92, 93, 184, 255}) {
        auto out = in;
        ASSERT_EQ(aes_decrypt(&rot, out.data(), static_cast<std::int32_t>(out.size()), out.data()),
                  0);
        for (std::size_t i = 0; i < in.size(); ++i) {
            // For rotation 1, out[0] is decrypt[in[1]] = decrypt[4], and the last byte wraps round
            // to decrypt[in[0]] = decrypt[3].
            ASSERT_EQ(out[i], decrypt[in[(i + rot) % in.size()]])
                << "rotation " << int(rot) << " i " << i;
        }
        std::array<std::uint8_t, 92> back{};
        // Encrypting the decrypted bytes and decrypting them again must give the same bytes, which
        // ties the two functions together as inverses.
        aes_encrypt(rot, back.data(), static_cast<std::int32_t>(back.size()), out.data());
        std::array<std::uint8_t, 92> again{};
        aes_decrypt(&rot, again.data(), static_cast<std::int32_t>(again.size()), back.data());
        EXPECT_EQ(again, out) << "rotation " << int(rot);
    }
}

TEST(AesDecrypt, WritesNothingForZeroOrNegativeLength) {
    std::array<std::uint8_t, 4> buf{1, 2, 3, 4};
    const std::uint8_t rot = 1;
    aes_decrypt(&rot, buf.data(), 0, buf.data());
    // The length is signed, so a negative one must be treated as empty and not turn into a huge
    // unsigned count.
    aes_decrypt(&rot, buf.data(), -5, buf.data());
    EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// A header with every field set to a distinct value.
Rom_Header sample_header(std::uint8_t rotation) {
    Rom_Header h;
    h.magic_num = ROM_MAGIC;
    h.rom_header_size = 128;
    h.rom_type = 0x11121314;
    h.process_type = 1;
    h.partition_num = 3;
    h.device_id = 25;
    h.oem_id = 0x0a0b0c0d;
    h.rom_version = 0x01000030;
    h.rom_size = 0x1234;
    h.rom_checksum = 0xdeadbeef;
    for (std::size_t i = 0; i < 16; ++i) {
        // Multiples of 7 from 0 to 105 keep the sixteen IDs distinct, so swapped or shifted bytes
        // are noticed.
        h.match_ids[i] = static_cast<std::uint8_t>(i * 7);
    }
    h.mid_version = 2;
    h.sw_protect = 1;
    h.reserved1.fill(0x5a);
    h.inner_magic = ROM_MAGIC;
    // The rotation is the first byte of scramble_param, at offset 124. It stays outside the
    // scrambled area because descrambling has to read it first.
    h.scramble_param[0] = rotation;
    return h;
}

RomHeaderBytes scrambled(const Rom_Header &h) {
    RomHeaderBytes b{};
    rom_header_encode(h, b);
    // EXPECT is used because ASSERT can only appear in functions that return void.
    EXPECT_TRUE(rom_header_scramble(b));
    return b;
}

TEST(HeaderDescramble, RestoresEveryFieldForRotations0And92And184) {
    // All three are multiples of the 92-byte area, so they leave byte positions alone and only the
    // substitution takes effect.
    for (const std::uint8_t rot : {0, 92, 184}) {
        const Rom_Header h = sample_header(rot);
        RomHeaderBytes b = scrambled(h);
        // The clear words stay in the clear.
        EXPECT_EQ(le::get32(b, ROM_OFF_PARTITION_NUM), 3u);
        EXPECT_EQ(le::get32(b, ROM_OFF_ROM_SIZE), 0x1234u);
        EXPECT_EQ(le::get32(b, ROM_OFF_ROM_CHECKSUM), 0xdeadbeefu);
        EXPECT_EQ(le::get32(b, ROM_OFF_INNER_MAGIC), ROM_MAGIC);
        EXPECT_NE(le::get32(b, ROM_OFF_DEVICE_ID), 25u) << "device_id is stored scrambled";
        // Decoding works only on descrambled bytes, so a failure here ends the test before the
        // field comparisons.
        ASSERT_TRUE(rom_header_descramble(b));
        const Rom_Header d = rom_header_decode(b);
        EXPECT_EQ(d.rom_type, h.rom_type);
        EXPECT_EQ(d.process_type, h.process_type);
        EXPECT_EQ(d.partition_num, h.partition_num);
        EXPECT_EQ(d.device_id, h.device_id);
        EXPECT_EQ(d.oem_id, h.oem_id);
        EXPECT_EQ(d.rom_version, h.rom_version);
        EXPECT_EQ(d.rom_size, h.rom_size);
        EXPECT_EQ(d.rom_checksum, h.rom_checksum);
        EXPECT_EQ(d.match_ids, h.match_ids);
        EXPECT_EQ(d.mid_version, h.mid_version);
        EXPECT_EQ(d.sw_protect, h.sw_protect);
        EXPECT_EQ(d.reserved1, h.reserved1);
        EXPECT_EQ(d.inner_magic, ROM_MAGIC);
        EXPECT_EQ(d.scramble_param[0], rot);
    }
    // Multiples of the area length scramble alike: only the rotation byte differs.
    RomHeaderBytes a = scrambled(sample_header(0));
    RomHeaderBytes b = scrambled(sample_header(92));
    RomHeaderBytes c = scrambled(sample_header(184));
    a[ROM_OFF_SCRAMBLE_PARAM] = b[ROM_OFF_SCRAMBLE_PARAM] = c[ROM_OFF_SCRAMBLE_PARAM] = 0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(HeaderDescramble, BytesOutsideTheAreaChangeNothingElse) {
    const RomHeaderBytes base = scrambled(sample_header(92));
    RomHeaderBytes ref = base;
    rom_header_descramble(ref);
    // Offsets 104..107, 120..123, 125..139 take no part in descrambling.
    for (std::size_t off : {104u, 107u, 120u, 123u, 125u, 139u}) {
        RomHeaderBytes b = base;
        // Flipping every bit guarantees a change whatever the byte was. The expected result has
        // the same flip at the same offset and nothing else, so the byte neither spreads nor gets
        // altered.
        b[off] ^= 0xFF;
        rom_header_descramble(b);
        RomHeaderBytes expect = ref;
        expect[off] ^= 0xFF;
        EXPECT_EQ(b, expect) << "offset " << off;
    }
    // The words at 108..119 and the rotation byte do change the fields (with a
    // rotation that is not a multiple of 92, their bytes land inside them).
    const RomHeaderBytes rotated = scrambled(sample_header(5));
    ref = rotated;
    rom_header_descramble(ref);
    for (std::size_t off : {108u, 112u, 116u, 124u}) {
        RomHeaderBytes b = rotated;
        // A single bit is enough: at offset 124 it turns rotation 5 into 4, which shifts the whole
        // area.
        b[off] ^= 0x01;
        rom_header_descramble(b);
        // Only offsets 12 to 103, the descrambled area, are compared. Over the full header the
        // flipped byte itself would make the arrays differ and prove nothing.
        EXPECT_NE(std::vector<std::uint8_t>(b.begin() + 12, b.begin() + 104),
                  std::vector<std::uint8_t>(ref.begin() + 12, ref.begin() + 104))
            << "offset " << off;
    }
}

TEST(HeaderDescramble, PlainHeaderOf127BytesIsUsedAsStored) {
    Rom_Header h = sample_header(5);
    // Size 127 marks a header stored in the clear. Scrambling and descrambling both report success
    // and leave the bytes alone, so callers need no separate path for it.
    h.rom_header_size = 127;
    RomHeaderBytes b{};
    rom_header_encode(h, b);
    const RomHeaderBytes stored = b;
    EXPECT_TRUE(rom_header_scramble(b));
    EXPECT_EQ(b, stored);
    EXPECT_TRUE(rom_header_descramble(b));
    EXPECT_EQ(b, stored);
}

TEST(HeaderDescramble, RefusesSizesThatReachTheRotationByte) {
    Rom_Header h = sample_header(5);
    // The area starts at offset 12 and is 36 bytes shorter than the header size: 128 gives 92
    // bytes. Size 148 gives 112 bytes, offsets 12 to 123, while 149 would include offset 124, the
    // rotation byte. A refusal must leave the header as it was.
    h.rom_header_size = 149;
    RomHeaderBytes b{};
    rom_header_encode(h, b);
    const RomHeaderBytes stored = b;
    EXPECT_FALSE(rom_header_descramble(b));
    EXPECT_EQ(b, stored);
    h.rom_header_size = 148;  // the largest area ends just before the rotation byte
    rom_header_encode(h, b);
    EXPECT_TRUE(rom_header_descramble(b));
}

TEST(Sums, FollowTheWordCountsOfEachSpan) {
    std::vector<std::uint8_t> pack(160, 0);
    // Header sum: a header whose words from offset 8 on are all zero is valid.
    EXPECT_EQ(rom_header_sum(pack, 128), 0u);
    // rom_size below 4 sums no word.
    pack[140] = 0x77;
    // The summed span starts 12 bytes after the header, at 128 + 12 = 140. Size 3 holds no whole
    // word; size 4 takes in the word just set.
    EXPECT_EQ(rom_span_sum(pack, 128, 3), 0u);
    EXPECT_EQ(rom_span_sum(pack, 128, 4), 0x77u);
    // A partition size that is not a multiple of 4 leaves its tail out.
    Partition_Header r;
    r.partition_offset = 144;
    r.partition_size = 7;
    pack[144] = 1;
    pack[148] = 2;  // the 5th byte: outside the single word summed
    EXPECT_EQ(partition_sum(pack, r), 1u);
    r.partition_size = 8;
    EXPECT_EQ(partition_sum(pack, r), 3u);
    // Partition header sum: floor(size/4) + 1 words from p + 8.
    le::put32(pack, 20 + 8, 5);
    le::put32(pack, 20 + 12, 6);
    // With p = 20 the words start at offset 28. Size 0 gives 0 + 1 = 1 word, so 5; size 7 gives 1
    // + 1 = 2 words, and 5 xor 6 is 3.
    EXPECT_EQ(partition_header_sum(pack, 20, 0), 5u);
    EXPECT_EQ(partition_header_sum(pack, 20, 7), 3u);
}

struct BoundsCase {
    const char *name;
    std::uint32_t offset;
    std::uint32_t size;
};

TEST(Sums, SpansOutsideThePackAreRefusedWithoutWrapping) {
    const std::vector<std::uint8_t> pack(256, 0xA5);
    // In 32 bits the large values would wrap to ends that look valid: 0xFFFFFFFC + 8 is 4, and 16
    // + 0xFFFFFFF0 is 0. The first case ends at 257; its one whole word would fit, so the full
    // size is what gets checked, not only the words summed.
    const BoundsCase cases[] = {
        {"ends one byte past the end", 250, 7}, {"starts at the end", 256, 4},
        {"offset near 2^32", 0xFFFFFFFC, 8},    {"size near 2^32", 16, 0xFFFFFFF0},
        {"both near 2^32", 0xFFFFFFF0, 0x20},
    };
    for (const auto &c : cases) {
        Partition_Header r;
        r.partition_offset = c.offset;
        r.partition_size = c.size;
        // These functions return an optional, so false means that no value was returned, which
        // differs from a sum of 0.
        EXPECT_FALSE(partition_sum(pack, r)) << c.name;
        EXPECT_FALSE(partition_payload(pack, r)) << c.name;
        EXPECT_FALSE(rom_span_sum(pack, c.offset, c.size)) << c.name;
        // The offset is widened before 256 is added, so the sum cannot wrap and the position
        // always lies past the end of the pack.
        EXPECT_FALSE(partition_header_sum(pack, std::uint64_t{c.offset} + 256, c.size)) << c.name;
    }
    EXPECT_FALSE(rom_header_sum(pack, 0xFFFFFFFF));
    Partition_Header whole;
    whole.partition_offset = 0;
    // A span ending exactly at the pack's end is still inside it. This guards against a bounds
    // check that is one byte too strict.
    whole.partition_size = 256;
    EXPECT_TRUE(partition_sum(pack, whole));
}

// The chain of partition headers: each next header one header span (its
// size field + 12) further on, capped at 16, never read past the pack's end.
TEST(PartitionWalk, FollowsEachHeadersSizeAndStopsAtThePacksEnd) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> sizes;  // partition_header_size of each header laid out
        std::size_t pack_len;              // 0: just past the last header
        std::uint32_t count;               // partition_num given to the walk
        std::uint32_t stop_at;             // visit returns false here (99: never)
        std::vector<std::uint64_t> visited;
        std::uint64_t end;
        bool outside;
    };
    const Case cases[] = {
        {"three headers of 44 bytes", {32, 32, 32}, 0, 3, 99, {140, 184, 228}, 272, false},
        {"a size field of 40 moves the next by 52", {40, 32}, 0, 2, 99, {140, 192}, 236, false},
        {"no more than partition_num", {32, 32, 32}, 0, 2, 99, {140, 184}, 228, false},
        {"a header cut by the pack's end stops it",
         {32, 32, 32},
         140 + 44 + 20,
         3,
         99,
         {140},
         184,
         true},
        {"visit stops it", {32, 32, 32}, 0, 3, 1, {140, 184}, 228, false},
        {"a size near 2^32 does not wrap",
         {0xFFFFFFFF, 32},
         0,
         2,
         99,
         {140},
         140 + 0xFFFFFFFFull + 12,
         true},
        {"never more than 16",
         std::vector<std::uint32_t>(17, 32),
         0,
         17,
         99,
         {},
         140 + 16 * 44,
         false},
    };
    for (const auto &c : cases) {
        std::uint64_t len = 140;  // up to the end of the last header laid out
        for (std::uint64_t at = 140, i = 0; i < c.sizes.size() && at < 4096; ++i) {
            len = at + PARTITION_HEADER_BYTES;
            at += partition_header_span(c.sizes[i]);
        }
        std::vector<std::uint8_t> pack(std::max<std::uint64_t>(c.pack_len, len), 0);
        std::uint64_t at = 140;
        for (std::uint32_t size : c.sizes) {
            if (at + PARTITION_HEADER_BYTES > pack.size()) {
                break;
            }
            Partition_Header h;
            h.partition_header_size = size;
            partition_header_encode(h, std::span(pack).subspan(at).first<PARTITION_HEADER_BYTES>());
            at += partition_header_span(size);
        }
        if (c.pack_len != 0) {
            pack.resize(c.pack_len);
        }
        std::vector<std::uint64_t> seen;
        const PartitionWalkEnd end =
            partition_walk(pack, 128, c.count, [&](const PartitionStep &step) {
                EXPECT_EQ(step.index, seen.size()) << c.name;
                EXPECT_EQ(step.record.partition_header_size, c.sizes[step.index]) << c.name;
                seen.push_back(step.pos);
                return step.index != c.stop_at;
            });
        if (c.visited.empty()) {
            EXPECT_EQ(seen.size(), 16u) << c.name;
        } else {
            EXPECT_EQ(seen, c.visited) << c.name;
        }
        EXPECT_EQ(end.visited, seen.size()) << c.name;
        EXPECT_EQ(end.pos, c.end) << c.name;
        EXPECT_EQ(end.outside, c.outside) << c.name;
    }
}

TEST(VersionWord, ReadsAsDottedText) {
    // The highest byte comes first and each byte is printed in decimal, so 0x30 becomes 48.
    EXPECT_EQ(version_text(0x01000030), "1.0.0.48");
    EXPECT_EQ(version_text(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(version_text(0), "0.0.0.0");
    EXPECT_EQ(version_parse("2.1.0.7"), 0x02010007u);
    // Parsing accepts only four complete parts: one too few, a part above 255 and trailing
    // characters each give no value.
    EXPECT_FALSE(version_parse("1.0.0"));
    EXPECT_FALSE(version_parse("1.0.0.256"));
    EXPECT_FALSE(version_parse("1.0.0.4x"));
}

}  // namespace
