// Flash layer: installs the admitted partitions of a ROM pack into their MTD
// partitions, moving the upgrading screen's progress bar from 15 to 100.
#pragma once

#include <cstddef>

#include "rompack/env_table.h"
#include "rompack/format.h"

class CBasicUI;

// Receives each progress value (0..100) as the burn goes on.
using burn_progress_fn = void (*)(void *context, int percent);

// For every partition i of the count headers whose flag is 1, erases the
// table's whole "mtd%d" range and writes the payload (pack + partition_offset,
// partition_size bytes) from the start of "/dev/mtd%d". With
// upgrader_kernel_only set, only partition 1 is written.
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

// The same burn with the progress handed to a function instead of the screen.
[[nodiscard]] int upgrader_burn_flash_progress(const void *pack, std::size_t pack_len,
                                               env_info *table, int count,
                                               const Partition_Header *partitions, const int *flags,
                                               burn_progress_fn progress, void *context);
