// ROM pack layer: the byte layout of a ROM pack, its XOR word sums, the
// version word and the header descrambling. Everything here works on the
// pack's bytes alone (no device state), bounded by the pack's length.
//
// Pack layout (pack offsets):
//   0                         pack header, rom_header_size + 12 bytes (140)
//   rom_header_size + 12      partition_num partition headers, each
//                             partition_header_size + 12 bytes (44)
//   partition_offset          payload of each partition, partition_size bytes
// The ROM span is rom_size bytes from rom_header_size + 12. A header's size
// field counts its bytes after the first three words (magic, size, checksum):
// ROM_HEADER_UNCOUNTED. partition_walk is the one walk of the chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

inline constexpr std::uint32_t ROM_MAGIC = 0x52524f4d;         // "MORR" as stored
inline constexpr std::uint32_t PARTITION_MAGIC = 0x52504154;   // "TAPR" as stored
inline constexpr std::size_t ROM_HEADER_BYTES = 140;           // the reader's header copy
inline constexpr std::size_t PARTITION_HEADER_BYTES = 44;      // one partition record
inline constexpr std::uint32_t ROM_HEADER_SIZE_CURRENT = 128;  // 128 or more: scrambled
inline constexpr std::uint32_t ROM_HEADER_SIZE_MAX = 148;      // larger sizes are refused
inline constexpr std::uint32_t ROM_MAX_PARTITIONS = 16;
inline constexpr std::size_t ROM_PACK_MIN_BYTES = ROM_HEADER_BYTES;

// The pack header, decoded from (or encoded to) its 140 bytes:
//   0 magic_num            4 rom_header_size      8 rom_header_checksum
//  12 rom_type            16 process_type        20 partition_num
//  24 device_id           28 oem_id              32 rom_version
//  36 rom_size            40 rom_checksum        44 match_ids[16]
//  60 mid_version         64 sw_protect          68 reserved1[36]
// 104 inner_magic        108 scrambled_partition_num
// 112 scrambled_rom_checksum                    116 scrambled_rom_size
// 120 reserved2[4]       124 scramble_param[16] (byte 124: rotation count)
// Byte offsets of the pack header's fields, as in the table above.
inline constexpr std::size_t ROM_OFF_MAGIC_NUM = 0;
inline constexpr std::size_t ROM_OFF_HEADER_SIZE = 4;
inline constexpr std::size_t ROM_OFF_HEADER_CHECKSUM = 8;
inline constexpr std::size_t ROM_OFF_ROM_TYPE = 12;
inline constexpr std::size_t ROM_OFF_PROCESS_TYPE = 16;
inline constexpr std::size_t ROM_OFF_PARTITION_NUM = 20;
inline constexpr std::size_t ROM_OFF_DEVICE_ID = 24;
inline constexpr std::size_t ROM_OFF_OEM_ID = 28;
inline constexpr std::size_t ROM_OFF_ROM_VERSION = 32;
inline constexpr std::size_t ROM_OFF_ROM_SIZE = 36;
inline constexpr std::size_t ROM_OFF_ROM_CHECKSUM = 40;
inline constexpr std::size_t ROM_OFF_MATCH_IDS = 44;
inline constexpr std::size_t ROM_OFF_MID_VERSION = 60;
inline constexpr std::size_t ROM_OFF_SW_PROTECT = 64;
inline constexpr std::size_t ROM_OFF_RESERVED1 = 68;
inline constexpr std::size_t ROM_OFF_INNER_MAGIC = 104;
inline constexpr std::size_t ROM_OFF_SCRAMBLED_PARTITION_NUM = 108;
inline constexpr std::size_t ROM_OFF_SCRAMBLED_ROM_CHECKSUM = 112;
inline constexpr std::size_t ROM_OFF_SCRAMBLED_ROM_SIZE = 116;
inline constexpr std::size_t ROM_OFF_RESERVED2 = 120;
inline constexpr std::size_t ROM_OFF_SCRAMBLE_PARAM = 124;  // byte 124: rotation count

struct Rom_Header {
    std::uint32_t magic_num = 0;
    std::uint32_t rom_header_size = 0;
    std::uint32_t rom_header_checksum = 0;
    std::uint32_t rom_type = 0;
    std::uint32_t process_type = 0;
    std::uint32_t partition_num = 0;
    std::uint32_t device_id = 0;
    std::uint32_t oem_id = 0;
    std::uint32_t rom_version = 0;
    std::uint32_t rom_size = 0;
    std::uint32_t rom_checksum = 0;
    std::array<std::uint8_t, 16> match_ids{};
    std::uint32_t mid_version = 0;
    std::uint32_t sw_protect = 0;
    std::array<std::uint8_t, 36> reserved1{};
    std::uint32_t inner_magic = 0;
    std::uint32_t scrambled_partition_num = 0;
    std::uint32_t scrambled_rom_checksum = 0;
    std::uint32_t scrambled_rom_size = 0;
    std::array<std::uint8_t, 4> reserved2{};
    std::array<std::uint8_t, 16> scramble_param{};
};

// The first word of reserved1 (pack offset 68) carries the pack's layout
// flags, little-endian; upgraders before them read it as reserved (0).
inline constexpr std::size_t ROM_OFF_LAYOUT_FLAGS = ROM_OFF_RESERVED1;
// Bit 0: the pack accepts the cut window of its layout move: a power cut
// while the layout moves may cost a block or bytes of a partition the pack
// does not write (the manifest's accept_layout_window, rompack-manifest(5)).
inline constexpr std::uint32_t ROM_LAYOUT_ACCEPTS_CUT_WINDOW = 1u;

constexpr std::uint32_t rom_header_layout_flags(const Rom_Header &h) {
    return std::uint32_t{h.reserved1[0]} | std::uint32_t{h.reserved1[1]} << 8 |
           std::uint32_t{h.reserved1[2]} << 16 | std::uint32_t{h.reserved1[3]} << 24;
}
constexpr void rom_header_set_layout_flags(Rom_Header &h, std::uint32_t flags) {
    for (std::size_t i = 0; i < 4; ++i) {
        h.reserved1[i] = static_cast<std::uint8_t>(flags >> (8 * i));
    }
}

// One partition header (always in the clear):
//   0 magic_num            4 partition_header_size  8 partition_header_checksum
//  12 partition_type      16 process_type          20 partition_data_type
//  24 partition_id        28 partition_version     32 partition_size
//  36 partition_checksum  40 partition_offset
// Byte offsets of a partition header's fields, from the header's start.
inline constexpr std::size_t PART_OFF_MAGIC_NUM = 0;
inline constexpr std::size_t PART_OFF_HEADER_SIZE = 4;
inline constexpr std::size_t PART_OFF_HEADER_CHECKSUM = 8;
inline constexpr std::size_t PART_OFF_PARTITION_TYPE = 12;
inline constexpr std::size_t PART_OFF_PROCESS_TYPE = 16;
inline constexpr std::size_t PART_OFF_DATA_TYPE = 20;
inline constexpr std::size_t PART_OFF_PARTITION_ID = 24;
inline constexpr std::size_t PART_OFF_PARTITION_VERSION = 28;
inline constexpr std::size_t PART_OFF_PARTITION_SIZE = 32;
inline constexpr std::size_t PART_OFF_PARTITION_CHECKSUM = 36;
inline constexpr std::size_t PART_OFF_PARTITION_OFFSET = 40;

struct Partition_Header {
    std::uint32_t magic_num = 0;
    std::uint32_t partition_header_size = 0;
    std::uint32_t partition_header_checksum = 0;
    std::uint32_t partition_type = 0;
    std::uint32_t process_type = 0;
    std::uint32_t partition_data_type = 0;
    std::uint32_t partition_id = 0;
    std::uint32_t partition_version = 0;
    std::uint32_t partition_size = 0;
    std::uint32_t partition_checksum = 0;
    std::uint32_t partition_offset = 0;
};

// The bytes before what a header's size field counts: its magic, size and
// checksum words (pack header and partition headers alike).
inline constexpr std::uint64_t ROM_HEADER_UNCOUNTED = 12;

// Pack offset of the first partition header (and of the ROM span): the end
// of the pack header.
constexpr std::uint64_t rom_header_end(std::uint32_t rom_header_size) {
    return std::uint64_t{rom_header_size} + ROM_HEADER_UNCOUNTED;
}
// Bytes a partition header takes in the chain: the next one starts there.
constexpr std::uint64_t partition_header_span(std::uint32_t partition_header_size) {
    return std::uint64_t{partition_header_size} + ROM_HEADER_UNCOUNTED;
}

// true when [off, off + len) lies wholly inside the pack (64-bit, no wrap).
constexpr bool pack_fits(std::span<const std::uint8_t> pack, std::uint64_t off, std::uint64_t len) {
    return off <= pack.size() && len <= pack.size() - off;
}

using RomHeaderBytes = std::array<std::uint8_t, ROM_HEADER_BYTES>;
using PartitionHeaderBytes = std::array<std::uint8_t, PARTITION_HEADER_BYTES>;

Rom_Header rom_header_decode(std::span<const std::uint8_t, ROM_HEADER_BYTES> bytes);
void rom_header_encode(const Rom_Header &header, std::span<std::uint8_t, ROM_HEADER_BYTES> bytes);
Partition_Header partition_header_decode(
    std::span<const std::uint8_t, PARTITION_HEADER_BYTES> bytes);
void partition_header_encode(const Partition_Header &header,
                             std::span<std::uint8_t, PARTITION_HEADER_BYTES> bytes);

// One partition header of the chain, as partition_walk hands it over.
struct PartitionStep {
    std::uint32_t index;  // 0 for the first header
    std::uint64_t pos;    // pack offset of its first byte
    std::span<const std::uint8_t, PARTITION_HEADER_BYTES> bytes;
    Partition_Header record;  // bytes, decoded
};

// How a walk ended.
struct PartitionWalkEnd {
    std::uint32_t visited = 0;  // headers handed to visit (the one that stopped it included)
    std::uint64_t pos = 0;      // where the header after the last one visited starts
    bool outside = false;       // stopped at a header whose 44 bytes leave the pack
};

// Walks the chain of partition headers: the first at
// rom_header_end(rom_header_size), each next one partition_header_span() of
// its own size field further on; count headers at most, and never more than
// ROM_MAX_PARTITIONS. Each header whose bytes lie inside the pack is decoded
// and handed to visit (bool visit(const PartitionStep &)), which returns false
// to stop there; the walk also stops at a header that leaves the pack. Nothing
// outside the pack is read, and no offset wraps.
template <typename Visit>
PartitionWalkEnd partition_walk(std::span<const std::uint8_t> pack, std::uint32_t rom_header_size,
                                std::uint32_t count, Visit &&visit) {
    PartitionWalkEnd end;
    end.pos = rom_header_end(rom_header_size);
    const std::uint32_t n = count < ROM_MAX_PARTITIONS ? count : ROM_MAX_PARTITIONS;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!pack_fits(pack, end.pos, PARTITION_HEADER_BYTES)) {
            end.outside = true;
            return end;
        }
        const auto bytes =
            pack.subspan(static_cast<std::size_t>(end.pos)).first<PARTITION_HEADER_BYTES>();
        const PartitionStep step{i, end.pos, bytes, partition_header_decode(bytes)};
        ++end.visited;
        end.pos += partition_header_span(step.record.partition_header_size);
        if (!visit(step)) {
            return end;
        }
    }
    return end;
}

// Descrambles a 140-byte header copy in place when its rom_header_size is 128
// to ROM_HEADER_SIZE_MAX; returns false (copy untouched) for larger sizes and
// true otherwise (a plain header is left as it is).
bool rom_header_descramble(std::span<std::uint8_t, ROM_HEADER_BYTES> copy);
// The inverse for the builder: scrambles a plain 140-byte header in place.
bool rom_header_scramble(std::span<std::uint8_t, ROM_HEADER_BYTES> copy);

// XOR of the nwords little-endian words from pack offset off, or nullopt when
// any of those bytes lies outside the pack. Offsets are taken as 64-bit, so
// nothing near 2^32 wraps.
std::optional<std::uint32_t> xor_word_sum(std::span<const std::uint8_t> pack, std::uint64_t off,
                                          std::uint64_t nwords);

// The four sums of a pack, each nullopt when its span does not lie wholly
// inside the pack. The header sum and the partition header sum are 0 for a
// valid pack; the ROM sum and the partition sum equal their stored sums.
std::optional<std::uint32_t> rom_header_sum(std::span<const std::uint8_t> pack,
                                            std::uint32_t rom_header_size);
std::optional<std::uint32_t> rom_span_sum(std::span<const std::uint8_t> pack,
                                          std::uint32_t rom_header_size, std::uint32_t rom_size);
std::optional<std::uint32_t> partition_header_sum(std::span<const std::uint8_t> pack,
                                                  std::uint64_t pos,
                                                  std::uint32_t partition_header_size);
std::optional<std::uint32_t> partition_sum(std::span<const std::uint8_t> pack,
                                           const Partition_Header &record);

// The payload bytes of a partition, or nullopt when they do not lie wholly
// inside the pack.
std::optional<std::span<const std::uint8_t>> partition_payload(std::span<const std::uint8_t> pack,
                                                               const Partition_Header &record);

// "%d.%d.%d.%d" of a version word, most significant byte first.
std::string version_text(std::uint32_t version);
// Writes the version text into buf (at least 16 bytes).
void version_text(std::uint32_t version, char *buf, std::size_t size);
// Parses "a.b.c.d" (each 0 to 255) into a version word.
std::optional<std::uint32_t> version_parse(const std::string &text);
