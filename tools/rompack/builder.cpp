// rompack tool: pack layout and sums. Headers first, then the payloads in
// manifest order; the sums are filled from the inside out (payloads,
// partition headers, ROM span, header), since each outer sum covers the
// inner ones.
#include "builder.h"

#include <algorithm>

#include "rompack/format.h"
#include "rompack/packcopy.h"
#include "support/le.h"

namespace rompack {

std::vector<std::uint8_t> build_pack(const Manifest &m) {
    if (m.partitions.size() > ROM_MAX_PARTITIONS) {
        throw ManifestError("more than 16 partitions; a pack carries at most 16");
    }
    if (m.match_ids.size() > 16) {
        throw ManifestError("match_ids holds more than 16 numbers");
    }
    const std::uint64_t header_len = rom_header_end(m.rom_header_size);
    const std::uint64_t tables_len = PARTITION_HEADER_BYTES * m.partitions.size();
    std::uint64_t total = header_len + tables_len;
    for (const auto &p : m.partitions) {
        total += p.data.size();
    }
    if (total > 0xFFFFFFFFull) {
        throw ManifestError("the pack would exceed 4 GiB, which its 32-bit offsets cannot address");
    }
    if (total < ROM_PACK_MIN_BYTES) {
        throw ManifestError("the pack would be " + std::to_string(total) +
                            " bytes, shorter than the 140 the upgrader reads as its header; "
                            "add a partition or use rom_header_size 128");
    }
    std::vector<std::uint8_t> pack(total, 0);
    const std::span<std::uint8_t> bytes(pack);

    // Payloads and partition headers.
    std::uint64_t payload_off = header_len + tables_len;
    std::uint64_t pos = header_len;
    for (const auto &part : m.partitions) {
        std::copy(part.data.begin(), part.data.end(),
                  pack.begin() + static_cast<std::ptrdiff_t>(payload_off));
        Partition_Header ph;
        ph.magic_num = PARTITION_MAGIC;
        ph.partition_header_size =
            static_cast<std::uint32_t>(PARTITION_HEADER_BYTES - ROM_HEADER_UNCOUNTED);
        ph.partition_type = part.partition_type;
        ph.process_type = part.process_type;
        ph.partition_data_type = part.partition_data_type;
        ph.partition_id = part.partition_id;
        ph.partition_version = part.partition_version;
        ph.partition_size = static_cast<std::uint32_t>(part.data.size());
        ph.partition_offset = static_cast<std::uint32_t>(payload_off);
        ph.partition_checksum = *xor_word_sum(bytes, payload_off, part.data.size() / 4);
        PartitionHeaderBytes rec{};
        partition_header_encode(ph, rec);
        // The header sum over offsets 8..43 is zero when the checksum word is
        // the XOR of the words after it.
        le::put32(rec, 8, *xor_word_sum(rec, 12, 8));
        std::copy(rec.begin(), rec.end(), pack.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += PARTITION_HEADER_BYTES;
        payload_off += part.data.size();
    }

    // The header: fields in the clear, then scrambled, then its sum.
    Rom_Header h;
    h.magic_num = ROM_MAGIC;
    h.rom_header_size = m.rom_header_size;
    h.rom_type = m.rom_type;
    h.process_type = m.process_type;
    h.partition_num = static_cast<std::uint32_t>(m.partitions.size());
    h.device_id = m.device_id;
    h.oem_id = m.oem_id;
    h.rom_version = m.rom_version;
    h.rom_size = static_cast<std::uint32_t>(total - header_len);
    h.rom_checksum = *xor_word_sum(bytes, header_len, h.rom_size / 4);
    std::copy(m.match_ids.begin(), m.match_ids.end(), h.match_ids.begin());
    h.mid_version = m.mid_version;
    h.sw_protect = m.sw_protect;
    if (m.accept_layout_window) {
        if (header_len < ROM_OFF_LAYOUT_FLAGS + 4) {
            throw ManifestError(
                "accept_layout_window needs a header that holds its flags (pack "
                "offset 68 to 71): use rom_header_size 60 or more");
        }
        rom_header_set_layout_flags(h, ROM_LAYOUT_ACCEPTS_CUT_WINDOW);
    }
    const bool scrambled = m.rom_header_size >= ROM_HEADER_SIZE_CURRENT;
    if (scrambled) {
        h.inner_magic = ROM_MAGIC;
        h.scramble_param[0] = m.rotation;
    }
    RomHeaderBytes image{};
    rom_header_encode(h, image);
    if (!rom_header_scramble(image)) {
        throw ManifestError("rom_header_size " + std::to_string(m.rom_header_size) +
                            " cannot be scrambled; use 128");
    }
    // A plain header shorter than 140 bytes gives way to the partition headers.
    std::copy_n(image.begin(), std::min<std::uint64_t>(header_len, ROM_HEADER_BYTES), pack.begin());
    le::put32(bytes, 8, 0);
    le::put32(bytes, 8, *xor_word_sum(bytes, 8, m.rom_header_size / 4 + 1));
    return pack;
}

std::vector<std::string> build_warnings(const Manifest &m, std::uint64_t pack_size) {
    std::vector<std::string> out;
    // A pack larger than any the phone takes is refused in file mode too
    // (a problem of the pack's, not a warning about the mode).
    if (pack_size > ROM_PACK_MAX_BYTES) {
        return out;
    }
    for (const auto &p : m.partitions) {
        if (p.data.size() > kShmPackLimit) {
            out.push_back("payload '" + p.file.string() + "' (line " + std::to_string(p.line) +
                          ") is " + std::to_string(p.data.size()) +
                          " bytes, more than the 8388600 that shared-memory mode carries; "
                          "install it in file mode");
        }
    }
    if (pack_size > kShmPackLimit) {
        out.push_back("the pack is " + std::to_string(pack_size) +
                      " bytes, more than the 8388600 that shared-memory mode carries; "
                      "install it in file mode");
    }
    return out;
}

}  // namespace rompack
