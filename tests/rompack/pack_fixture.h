// Test helpers: ROM packs built in memory with the rompack builder, and the
// edits that the malformed-pack tables make to them (reseal recomputes the
// sums so that only the intended fault remains).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder.h"
#include "manifest.h"
#include "rompack/format.h"
#include "support/le.h"

namespace packfix {

inline std::vector<std::uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

inline rompack::PartitionSpec flash(std::uint32_t id, std::uint32_t version,
                                    std::vector<std::uint8_t> data) {
    rompack::PartitionSpec p;
    p.partition_id = id;
    p.partition_version = version;
    p.data = std::move(data);
    p.file = "mtd" + std::to_string(id) + ".bin";
    return p;
}

inline rompack::PartitionSpec special(std::uint32_t type, std::uint32_t version,
                                      std::vector<std::uint8_t> data, std::uint32_t id = 255) {
    rompack::PartitionSpec p;
    p.partition_id = id;
    p.partition_type = type;
    p.partition_version = version;
    p.data = std::move(data);
    p.file = "special.bin";
    return p;
}

// A pack for the default phone (model 25, match ID 0).
inline rompack::Manifest phone_manifest() {
    rompack::Manifest m;
    m.device_id = 25;
    m.rom_version = 0x01000031;  // 1.0.0.49
    m.match_ids = {0};
    m.rotation = 92;
    return m;
}

inline Rom_Header descrambled(const std::vector<std::uint8_t> &pack) {
    RomHeaderBytes copy{};
    std::copy_n(pack.begin(), copy.size(), copy.begin());
    rom_header_descramble(copy);
    return rom_header_decode(copy);
}

// Rewrites the header from h (scrambling it again when it is a 128-byte one)
// without touching the sums.
inline void rewrite_header(std::vector<std::uint8_t> &pack, const Rom_Header &h) {
    RomHeaderBytes copy{};
    rom_header_encode(h, copy);
    rom_header_scramble(copy);
    std::copy(copy.begin(), copy.end(), pack.begin());
}

inline std::uint64_t partition_pos(const std::vector<std::uint8_t> &pack, unsigned i) {
    std::uint64_t pos = std::uint64_t{le::get32(pack, ROM_OFF_HEADER_SIZE)} + 12;
    for (unsigned k = 0; k < i; ++k) {
        pos +=
            std::uint64_t{le::get32(pack, static_cast<std::size_t>(pos + PART_OFF_HEADER_SIZE))} +
            12;
    }
    return pos;
}

// Recomputes every partition header sum it can reach, the ROM sum and the
// header sum, in that order.
inline void reseal(std::vector<std::uint8_t> &pack) {
    const std::span<std::uint8_t> b(pack);
    const std::uint32_t hsize = le::get32(b, ROM_OFF_HEADER_SIZE);
    const std::uint32_t count =
        std::min<std::uint32_t>(le::get32(b, ROM_OFF_PARTITION_NUM), ROM_MAX_PARTITIONS);
    std::uint64_t pos = std::uint64_t{hsize} + 12;
    for (std::uint32_t i = 0; i < count && pos + PARTITION_HEADER_BYTES <= pack.size(); ++i) {
        const std::uint32_t phs =
            le::get32(b, static_cast<std::size_t>(pos + PART_OFF_HEADER_SIZE));
        if (auto s = xor_word_sum(b, pos + 12, phs / 4)) {
            le::put32(b, static_cast<std::size_t>(pos + PART_OFF_HEADER_CHECKSUM), *s);
        }
        pos += std::uint64_t{phs} + 12;
    }
    const std::uint32_t rom_size = le::get32(b, ROM_OFF_ROM_SIZE);
    if (auto s = rom_span_sum(b, hsize, rom_size)) {
        le::put32(b, ROM_OFF_ROM_CHECKSUM, *s);
    }
    le::put32(b, ROM_OFF_HEADER_CHECKSUM, 0);
    if (auto s = rom_header_sum(b, hsize)) {
        le::put32(b, ROM_OFF_HEADER_CHECKSUM, *s);
    }
}

}  // namespace packfix
