// Flash layer: moves the MTD partition bounds to the layout of a ROM pack's
// flash layout file, "/tmp/mtd.conf", when the kernel can move them.
#pragma once

#include "rompack/admission.h"
#include "rompack/env_table.h"
#include "support/runflags.h"

// Run flags read here: kernel_support. Set here: upgrader_kernel_only,
// env_mtd_write, config_mtd_write (support/runflags.h).

inline constexpr const char *MTD_BLOCK3_COPY = "/tmp/mtdblock3";
inline constexpr const char *MTD_BLOCK4_COPY = "/tmp/mtdblock4";
// The flash window: the 8 MiB chip is mapped at these CPU addresses.
inline constexpr unsigned MTD_FLASH_WINDOW_START = 0x90000000u;
inline constexpr unsigned MTD_FLASH_WINDOW_END = 0x90800000u;
inline constexpr unsigned MTD_LAYOUT_ALIGN = 0x10000u;
inline constexpr int MTD_LAYOUT_PARTITIONS = 9;

// Reads and checks the whole layout file, then moves every partition whose
// bounds differ from the table's and writes the new bounds into the table.
// Returns 0 (applied, nothing differed, or kernel-only rule), -1 when the
// file is missing, incomplete or out of bounds, when the table lacks an
// entry, or when a move failed.
[[nodiscard]] int mtd_config_deal(env_info *table);

// Reads and checks the whole layout file at path into layout: 0, or -1 when
// it is missing, incomplete or out of bounds.
[[nodiscard]] int mtd_layout_read(const char *path, env_info layout[MTD_LAYOUT_PARTITIONS]);

// Moves one partition to the bounds of entry: mtd_diffrent_deal on the phone.
// Returns 0, or -1 when the move failed.
using mtd_move_fn = int (*)(int mtd_number, const env_info *entry, void *context);

// The second half of mtd_config_deal: moves, with move, every partition whose
// bounds in layout differ from the table's, and writes the new bounds into
// the table. Same returns.
[[nodiscard]] int mtd_config_apply(env_info *table, const env_info layout[MTD_LAYOUT_PARTITIONS],
                                   mtd_move_fn move, void *context);

// Moves one partition to the bounds of entry (copying the boot environment
// and configuration blocks first for mtd3 and mtd4). Returns the result of
// mtd_addr_repair, or -1 when the block copies could not be made.
[[nodiscard]] int mtd_diffrent_deal(int mtd_number, const env_info *entry);

// Copies "/dev/mtdblock/3" and "/dev/mtdblock/4" to "/tmp/mtdblock3" and
// "/tmp/mtdblock4", once per run. 0 on success, -1 when a copy failed.
[[nodiscard]] int cat_env_config_block();
