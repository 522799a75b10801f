// Flash layer: installs the admitted partitions of a ROM pack into their MTD
// partitions, moving the upgrading screen's progress bar from 15 to 100.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "rompack/env_table.h"
#include "rompack/format.h"

class CBasicUI;

// Receives each progress value (0..100) as the burn goes on.
using burn_progress_fn = void (*)(void *context, int percent);

// The phone's burn setting, in its read-only basic part (docs/protocol.md):
// an INI file whose "differential=1" in section [burn] turns the differential
// burn on. Ignored (with a log line) unless a regular file owned by root and
// writable by no one else.
inline constexpr const char *BURN_SETTING_FILE = "/basic/etc/upgrader.conf";

// For every partition i of the count headers whose flag is 1, erases the
// table's whole "mtd%d" range and writes the payload (pack + partition_offset,
// partition_size bytes) from the start of "/dev/mtd%d". With
// upgrader_kernel_only set, only partition 1 is written.
// With upgrader_differential_burn set, each range is read first and only the
// erase blocks that differ from what the burn leaves (the payload, then 0xFF)
// are erased and written, in the same order and with the same requests; a
// block that cannot be read differs. The progress moves for every block, a
// skipped one counting as done; the read-back after the writes is the same.
// pack_len is the length of the pack: a payload that does not lie wholly
// inside it is not written (-1, like a null payload).
// Returns 0, -1 (a null argument, a payload outside the pack), -85 (no table
// entry), -84 (its range is reversed, empty or shorter than its payload:
// nothing of that partition is erased), -83 (device not opened), -82 (erase
// failed) or -81 (write failed).
[[nodiscard]] int upgrader_burn_flash(const void *pack, std::size_t pack_len, env_info *table,
                                      int count, const Partition_Header *partitions,
                                      const int *flags, CBasicUI *ui);

// Checks, before anything is erased, that every partition the burn would
// write still fits the range the table gives it now: the layout step may have
// moved or cut a range since the admission looked at it. Honours
// upgrader_kernel_only as the burn does. Returns 0, or for the first
// partition that does not fit -84 (its range is empty or shorter than its
// payload) or -85 (its "mtd%d" entry is gone); logs which and why.
[[nodiscard]] int upgrader_burn_fits(const env_info *table, int count,
                                     const Partition_Header *partitions, const int *flags);

// The screen entry above first sets upgrader_differential_burn from this:
// 1 when the setting file at path is trusted and says "differential=1" in
// [burn], else 0 (no file: 0 without a log line).
[[nodiscard]] int upgrader_burn_setting(const char *path);

// The phone's setting file as every key of it is trusted: 1 a regular file
// owned by root and writable by root alone, 0 no file (st untouched), -1 a
// file that is not to be trusted (st holds what lstat found, for the message).
[[nodiscard]] int upgrader_setting_trusted(const char *path, struct stat &st);

// True when an erase block as read from the flash (read: all of its
// kMtdBlockSize bytes; fewer means it could not be read) differs from what the
// burn leaves there: the payload's bytes that fall in it (at most a block,
// none past the payload's end), then 0xFF to the block's end.
[[nodiscard]] bool upgrader_block_differs(std::span<const std::uint8_t> read,
                                          std::span<const std::uint8_t> payload);

// Erase blocks the differential burn would erase and write in a range of
// range_bytes holding image (its bytes from the range's start; a short image
// leaves the blocks past its end unreadable) for payload.
[[nodiscard]] std::uint32_t upgrader_blocks_to_write(std::span<const std::uint8_t> image,
                                                     std::span<const std::uint8_t> payload,
                                                     std::uint32_t range_bytes);

// The same burn with the progress handed to a function instead of the screen.
[[nodiscard]] int upgrader_burn_flash_progress(const void *pack, std::size_t pack_len,
                                               env_info *table, int count,
                                               const Partition_Header *partitions, const int *flags,
                                               burn_progress_fn progress, void *context);
