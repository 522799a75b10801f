// ROM pack layer: header records, XOR word sums, version words and header
// descrambling over the pack's bytes.
#include "rompack/format.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rompack/aes.h"
#include "support/le.h"

namespace {

// Words of the header copy that stay in the clear inside the scrambled area,
// and where their scrambled bytes are kept.
constexpr std::size_t kPartNumOff = ROM_OFF_PARTITION_NUM;
constexpr std::size_t kRomSizeOff = ROM_OFF_ROM_SIZE;
constexpr std::size_t kRomSumOff = ROM_OFF_ROM_CHECKSUM;
constexpr std::size_t kScrPartNumOff = ROM_OFF_SCRAMBLED_PARTITION_NUM;
constexpr std::size_t kScrRomSumOff = ROM_OFF_SCRAMBLED_ROM_CHECKSUM;
constexpr std::size_t kScrRomSizeOff = ROM_OFF_SCRAMBLED_ROM_SIZE;
constexpr std::size_t kRotationOff = ROM_OFF_SCRAMBLE_PARAM;
constexpr std::size_t kAreaOff = 12;

// XOR of the n little-endian words from p, read where they lie in the pack.
// On a little-endian CPU the two halves of a 64-bit load are two consecutive
// words, so XORing 64-bit loads and folding the halves at the end gives the
// same sum with half the loads; four independent chains keep the pipeline full.
std::uint32_t xor_words(const std::uint8_t *p, std::uint64_t n) {
    std::uint32_t sum = 0;
    std::uint64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t acc[4] = {0, 0, 0, 0};
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w[4];
            std::memcpy(w, p + 4 * i, sizeof w);
            acc[0] ^= w[0];
            acc[1] ^= w[1];
            acc[2] ^= w[2];
            acc[3] ^= w[3];
        }
        const std::uint64_t folded = acc[0] ^ acc[1] ^ acc[2] ^ acc[3];
        sum = static_cast<std::uint32_t>(folded) ^ static_cast<std::uint32_t>(folded >> 32);
    }
    for (; i < n; ++i) {
        const std::uint8_t *w = p + 4 * i;
        sum ^= static_cast<std::uint32_t>(w[0]) | (static_cast<std::uint32_t>(w[1]) << 8) |
               (static_cast<std::uint32_t>(w[2]) << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
    }
    return sum;
}

template <std::size_t N>
void copy_bytes(std::span<const std::uint8_t> from, std::size_t off,
                std::array<std::uint8_t, N> &to) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(off), N, to.begin());
}

template <std::size_t N>
void put_bytes(std::span<std::uint8_t> to, std::size_t off,
               const std::array<std::uint8_t, N> &from) {
    std::copy_n(from.begin(), N, to.begin() + static_cast<std::ptrdiff_t>(off));
}

// Area length for a scrambled header, or 0 when the size is not descrambled.
std::int32_t area_len(std::uint32_t rom_header_size) {
    if (rom_header_size < ROM_HEADER_SIZE_CURRENT || rom_header_size > ROM_HEADER_SIZE_MAX) {
        return 0;
    }
    return static_cast<std::int32_t>(rom_header_size - 36);
}

}  // namespace

Rom_Header rom_header_decode(std::span<const std::uint8_t, ROM_HEADER_BYTES> b) {
    Rom_Header h;
    h.magic_num = le::get32(b, ROM_OFF_MAGIC_NUM);
    h.rom_header_size = le::get32(b, ROM_OFF_HEADER_SIZE);
    h.rom_header_checksum = le::get32(b, ROM_OFF_HEADER_CHECKSUM);
    h.rom_type = le::get32(b, ROM_OFF_ROM_TYPE);
    h.process_type = le::get32(b, ROM_OFF_PROCESS_TYPE);
    h.partition_num = le::get32(b, ROM_OFF_PARTITION_NUM);
    h.device_id = le::get32(b, ROM_OFF_DEVICE_ID);
    h.oem_id = le::get32(b, ROM_OFF_OEM_ID);
    h.rom_version = le::get32(b, ROM_OFF_ROM_VERSION);
    h.rom_size = le::get32(b, ROM_OFF_ROM_SIZE);
    h.rom_checksum = le::get32(b, ROM_OFF_ROM_CHECKSUM);
    copy_bytes(b, ROM_OFF_MATCH_IDS, h.match_ids);
    h.mid_version = le::get32(b, ROM_OFF_MID_VERSION);
    h.sw_protect = le::get32(b, ROM_OFF_SW_PROTECT);
    copy_bytes(b, ROM_OFF_RESERVED1, h.reserved1);
    h.inner_magic = le::get32(b, ROM_OFF_INNER_MAGIC);
    h.scrambled_partition_num = le::get32(b, ROM_OFF_SCRAMBLED_PARTITION_NUM);
    h.scrambled_rom_checksum = le::get32(b, ROM_OFF_SCRAMBLED_ROM_CHECKSUM);
    h.scrambled_rom_size = le::get32(b, ROM_OFF_SCRAMBLED_ROM_SIZE);
    copy_bytes(b, ROM_OFF_RESERVED2, h.reserved2);
    copy_bytes(b, ROM_OFF_SCRAMBLE_PARAM, h.scramble_param);
    return h;
}

void rom_header_encode(const Rom_Header &h, std::span<std::uint8_t, ROM_HEADER_BYTES> b) {
    le::put32(b, ROM_OFF_MAGIC_NUM, h.magic_num);
    le::put32(b, ROM_OFF_HEADER_SIZE, h.rom_header_size);
    le::put32(b, ROM_OFF_HEADER_CHECKSUM, h.rom_header_checksum);
    le::put32(b, ROM_OFF_ROM_TYPE, h.rom_type);
    le::put32(b, ROM_OFF_PROCESS_TYPE, h.process_type);
    le::put32(b, ROM_OFF_PARTITION_NUM, h.partition_num);
    le::put32(b, ROM_OFF_DEVICE_ID, h.device_id);
    le::put32(b, ROM_OFF_OEM_ID, h.oem_id);
    le::put32(b, ROM_OFF_ROM_VERSION, h.rom_version);
    le::put32(b, ROM_OFF_ROM_SIZE, h.rom_size);
    le::put32(b, ROM_OFF_ROM_CHECKSUM, h.rom_checksum);
    put_bytes(b, ROM_OFF_MATCH_IDS, h.match_ids);
    le::put32(b, ROM_OFF_MID_VERSION, h.mid_version);
    le::put32(b, ROM_OFF_SW_PROTECT, h.sw_protect);
    put_bytes(b, ROM_OFF_RESERVED1, h.reserved1);
    le::put32(b, ROM_OFF_INNER_MAGIC, h.inner_magic);
    le::put32(b, ROM_OFF_SCRAMBLED_PARTITION_NUM, h.scrambled_partition_num);
    le::put32(b, ROM_OFF_SCRAMBLED_ROM_CHECKSUM, h.scrambled_rom_checksum);
    le::put32(b, ROM_OFF_SCRAMBLED_ROM_SIZE, h.scrambled_rom_size);
    put_bytes(b, ROM_OFF_RESERVED2, h.reserved2);
    put_bytes(b, ROM_OFF_SCRAMBLE_PARAM, h.scramble_param);
}

Partition_Header partition_header_decode(std::span<const std::uint8_t, PARTITION_HEADER_BYTES> b) {
    Partition_Header p;
    p.magic_num = le::get32(b, PART_OFF_MAGIC_NUM);
    p.partition_header_size = le::get32(b, PART_OFF_HEADER_SIZE);
    p.partition_header_checksum = le::get32(b, PART_OFF_HEADER_CHECKSUM);
    p.partition_type = le::get32(b, PART_OFF_PARTITION_TYPE);
    p.process_type = le::get32(b, PART_OFF_PROCESS_TYPE);
    p.partition_data_type = le::get32(b, PART_OFF_DATA_TYPE);
    p.partition_id = le::get32(b, PART_OFF_PARTITION_ID);
    p.partition_version = le::get32(b, PART_OFF_PARTITION_VERSION);
    p.partition_size = le::get32(b, PART_OFF_PARTITION_SIZE);
    p.partition_checksum = le::get32(b, PART_OFF_PARTITION_CHECKSUM);
    p.partition_offset = le::get32(b, PART_OFF_PARTITION_OFFSET);
    return p;
}

void partition_header_encode(const Partition_Header &p,
                             std::span<std::uint8_t, PARTITION_HEADER_BYTES> b) {
    le::put32(b, PART_OFF_MAGIC_NUM, p.magic_num);
    le::put32(b, PART_OFF_HEADER_SIZE, p.partition_header_size);
    le::put32(b, PART_OFF_HEADER_CHECKSUM, p.partition_header_checksum);
    le::put32(b, PART_OFF_PARTITION_TYPE, p.partition_type);
    le::put32(b, PART_OFF_PROCESS_TYPE, p.process_type);
    le::put32(b, PART_OFF_DATA_TYPE, p.partition_data_type);
    le::put32(b, PART_OFF_PARTITION_ID, p.partition_id);
    le::put32(b, PART_OFF_PARTITION_VERSION, p.partition_version);
    le::put32(b, PART_OFF_PARTITION_SIZE, p.partition_size);
    le::put32(b, PART_OFF_PARTITION_CHECKSUM, p.partition_checksum);
    le::put32(b, PART_OFF_PARTITION_OFFSET, p.partition_offset);
}

bool rom_header_descramble(std::span<std::uint8_t, ROM_HEADER_BYTES> h) {
    const std::uint32_t size = le::get32(h, ROM_OFF_HEADER_SIZE);
    if (size < ROM_HEADER_SIZE_CURRENT) {
        return true;
    }
    const std::int32_t n = area_len(size);
    if (n == 0) {
        return false;
    }
    const std::uint32_t part_num = le::get32(h, kPartNumOff);
    const std::uint32_t rom_size = le::get32(h, kRomSizeOff);
    const std::uint32_t rom_sum = le::get32(h, kRomSumOff);
    le::put32(h, kPartNumOff, le::get32(h, kScrPartNumOff));
    le::put32(h, kRomSumOff, le::get32(h, kScrRomSumOff));
    le::put32(h, kRomSizeOff, le::get32(h, kScrRomSizeOff));
    aes_decrypt(&h[kRotationOff], &h[kAreaOff], n, &h[kAreaOff]);
    le::put32(h, kScrRomSumOff, le::get32(h, kRomSumOff));
    le::put32(h, kScrPartNumOff, le::get32(h, kPartNumOff));
    le::put32(h, kScrRomSizeOff, le::get32(h, kRomSizeOff));
    le::put32(h, kPartNumOff, part_num);
    le::put32(h, kRomSizeOff, rom_size);
    le::put32(h, kRomSumOff, rom_sum);
    return true;
}

bool rom_header_scramble(std::span<std::uint8_t, ROM_HEADER_BYTES> h) {
    const std::uint32_t size = le::get32(h, ROM_OFF_HEADER_SIZE);
    if (size < ROM_HEADER_SIZE_CURRENT) {
        return true;
    }
    // The area must end before the words that carry its scrambled bytes.
    if (size > ROM_HEADER_SIZE_CURRENT) {
        return false;
    }
    const std::int32_t n = area_len(size);
    const std::uint32_t part_num = le::get32(h, kPartNumOff);
    const std::uint32_t rom_size = le::get32(h, kRomSizeOff);
    const std::uint32_t rom_sum = le::get32(h, kRomSumOff);
    aes_encrypt(h[kRotationOff], &h[kAreaOff], n, &h[kAreaOff]);
    le::put32(h, kScrPartNumOff, le::get32(h, kPartNumOff));
    le::put32(h, kScrRomSumOff, le::get32(h, kRomSumOff));
    le::put32(h, kScrRomSizeOff, le::get32(h, kRomSizeOff));
    le::put32(h, kPartNumOff, part_num);
    le::put32(h, kRomSizeOff, rom_size);
    le::put32(h, kRomSumOff, rom_sum);
    return true;
}

std::optional<std::uint32_t> xor_word_sum(std::span<const std::uint8_t> pack, std::uint64_t off,
                                          std::uint64_t nwords) {
    if (nwords > pack.size() / 4 || !pack_fits(pack, off, nwords * 4)) {
        return std::nullopt;
    }
    return xor_words(pack.data() + off, nwords);
}

std::optional<std::uint32_t> rom_header_sum(std::span<const std::uint8_t> pack,
                                            std::uint32_t rom_header_size) {
    return xor_word_sum(pack, 8, std::uint64_t{rom_header_size} / 4 + 1);
}

std::optional<std::uint32_t> rom_span_sum(std::span<const std::uint8_t> pack,
                                          std::uint32_t rom_header_size, std::uint32_t rom_size) {
    const std::uint64_t start = rom_header_end(rom_header_size);
    // The whole span must be inside the pack, the 1 to 3 bytes the sum leaves out included.
    if (!pack_fits(pack, start, rom_size)) {
        return std::nullopt;
    }
    return xor_word_sum(pack, start, rom_size / 4);
}

std::optional<std::uint32_t> partition_header_sum(std::span<const std::uint8_t> pack,
                                                  std::uint64_t pos,
                                                  std::uint32_t partition_header_size) {
    return xor_word_sum(pack, pos + 8, std::uint64_t{partition_header_size} / 4 + 1);
}

std::optional<std::span<const std::uint8_t>> partition_payload(std::span<const std::uint8_t> pack,
                                                               const Partition_Header &record) {
    if (!pack_fits(pack, record.partition_offset, record.partition_size)) {
        return std::nullopt;
    }
    return pack.subspan(record.partition_offset, record.partition_size);
}

std::optional<std::uint32_t> partition_sum(std::span<const std::uint8_t> pack,
                                           const Partition_Header &record) {
    if (!partition_payload(pack, record)) {
        return std::nullopt;
    }
    return xor_word_sum(pack, record.partition_offset, record.partition_size / 4);
}

void version_text(std::uint32_t v, char *buf, std::size_t size) {
    std::snprintf(buf, size, "%d.%d.%d.%d", static_cast<int>((v >> 24) & 0xFF),
                  static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                  static_cast<int>(v & 0xFF));
}

std::string version_text(std::uint32_t v) {
    char buf[16];
    version_text(v, buf, sizeof buf);
    return buf;
}

std::optional<std::uint32_t> version_parse(const std::string &text) {
    std::uint32_t v = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
            return std::nullopt;
        }
        unsigned n = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            n = n * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (n > 255) {
            return std::nullopt;
        }
        v = (v << 8) | n;
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return v;
}
