// Fuzz target: the byte-level checks of the ROM pack reader (magic words,
// descrambling, the four sums, the partition walk's bounds), which run
// without the device. libFuzzer hands over a buffer of exactly size bytes,
// so any read past the pack's end is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_quiet.h"
#include "rompack/aes.h"
#include "rompack/format.h"
#include "rompack/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_quiet();
    const std::span<const std::uint8_t> pack(data, size);

    Rom_Header header;
    Partition_Header partitions[ROM_MAX_PARTITIONS];
    const std::int32_t rc = rompack_check_bytes(pack, &header, partitions);
    if (rc == UPD_MSG_OK) {
        // Every accepted partition's payload lies inside the pack.
        for (std::uint32_t i = 0; i < header.partition_num; ++i) {
            if (!partition_payload(pack, partitions[i])) {
                __builtin_trap();
            }
        }
    }

    // The descrambling of any 140 bytes stays inside its copy, and the
    // builder's scrambling undoes it for the sizes it writes.
    if (size >= ROM_HEADER_BYTES) {
        RomHeaderBytes copy{};
        std::memcpy(copy.data(), data, copy.size());
        (void)rom_header_descramble(copy);
        RomHeaderBytes plain{};
        std::memcpy(plain.data(), data, plain.size());
        plain[4] = 128;
        plain[5] = plain[6] = plain[7] = 0;
        RomHeaderBytes round = plain;
        if (!rom_header_scramble(round) || !rom_header_descramble(round)) {
            __builtin_trap();
        }
        // Positions 12..103 and 20/36/40 come back; 108..119 carry the
        // descrambled bytes of 20, 40 and 36.
        if (std::memcmp(round.data(), plain.data(), 104) != 0 ||
            std::memcmp(round.data() + 120, plain.data() + 120, 20) != 0) {
            __builtin_trap();
        }
    }

    // The word sums never read outside the pack, whatever the fields say.
    if (size >= 8) {
        std::uint32_t off = 0;
        std::uint32_t len = 0;
        std::memcpy(&off, data, 4);
        std::memcpy(&len, data + 4, 4);
        Partition_Header record;
        record.partition_offset = off;
        record.partition_size = len;
        (void)partition_sum(pack, record);
        (void)rom_span_sum(pack, off, len);
        (void)partition_header_sum(pack, off, len);
        (void)rom_header_sum(pack, len);
    }
    return 0;
}
