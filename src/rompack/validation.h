// ROM pack layer: the validation that decides whether a pack may be installed
// and which partitions to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rompack/admission.h"
#include "rompack/env_table.h"
#include "rompack/format.h"
#include "rompack/pack_device.h"
#include "rompack/upd_msg.h"

// Validates the pack of pack_len bytes at pack. Fills table (30 entries),
// header (descrambled copy), partitions (16 records) and flags (16 values).
// Returns 0 (install; flags say what), 11 (upgrader tool extracted, walk
// stopped), -86 (valid, version already installed) or a rejection code.
// When the phone's key file holds keys, a pack that is not validly signed by
// one of them is refused with -74 right after the header and ROM sums, before
// the environment table is built or any partition is looked at.
// Nothing outside the pack_len bytes is read: a span that lies partly outside
// is refused with the code of its sum (-98 header, -97 ROM span, -92
// partition header, -91 payload); a pack shorter than 140 bytes gives -100
// when its first word is not the ROM magic, else -98.
[[nodiscard]] std::int32_t upgrader_rompack_check(const std::uint8_t *pack, std::size_t pack_len,
                                                  env_info *table, Rom_Header *header,
                                                  Partition_Header *partitions,
                                                  std::int32_t *flags);
// The same on a given device (upgrader_rompack_check: on the phone); the
// device is told every partition's admission result as it is decided.
[[nodiscard]] std::int32_t upgrader_rompack_check_on(PackDevice &device, const std::uint8_t *pack,
                                                     std::size_t pack_len, env_info *table,
                                                     Rom_Header *header,
                                                     Partition_Header *partitions,
                                                     std::int32_t *flags);

// The byte-level part of the validation, without the device: magic words,
// descrambling, partition count, header and ROM sums. Fills header.
[[nodiscard]] std::int32_t rompack_check_header(std::span<const std::uint8_t> pack,
                                                Rom_Header *header);

// The byte-level checks of one partition header of the walk (partition_walk):
// magic, header sum, payload sum.
[[nodiscard]] std::int32_t rompack_check_partition(std::span<const std::uint8_t> pack,
                                                   const PartitionStep &step);

// Both, over the whole partition walk, without the device (for tools and the
// fuzzer). Returns 0 or the first failing code.
[[nodiscard]] std::int32_t rompack_check_bytes(std::span<const std::uint8_t> pack,
                                               Rom_Header *header, Partition_Header *partitions);
