// Flash layer: moves the MTD partition bounds to the layout of a ROM pack's
// flash layout file, "/tmp/mtd.conf", when the kernel can move them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/admission.h"
#include "rompack/env_table.h"
#include "support/runflags.h"

// Run flags read here: kernel_support. Set here: upgrader_kernel_only,
// env_mtd_write, config_mtd_write (support/runflags.h).

inline constexpr const char *MTD_BLOCK3_COPY = "/tmp/mtdblock3";
inline constexpr const char *MTD_BLOCK4_COPY = "/tmp/mtdblock4";
// The blocks at the start of partitions 3 and 4, as the run writes them back.
inline constexpr int MTD_ENV_BLOCK_SIZE = 4096;
inline constexpr int MTD_CONFIG_BLOCK_SIZE = 32768;
// A boot environment in the redundant format: two copies of
// MTD_ENV_BLOCK_SIZE bytes, which make the whole of an mtd3 of this size.
inline constexpr int MTD_ENV_REDUNDANT_SIZE = 2 * MTD_ENV_BLOCK_SIZE;
// The flash window: the 8 MiB chip is mapped at these CPU addresses.
inline constexpr unsigned MTD_FLASH_WINDOW_START = 0x90000000u;
inline constexpr unsigned MTD_FLASH_WINDOW_END = 0x90800000u;
inline constexpr unsigned MTD_LAYOUT_ALIGN = 0x10000u;
inline constexpr int MTD_LAYOUT_PARTITIONS = 9;

// Called once, before the layout step changes flash or the layout, with the
// table as it will be once the partitions moved. A negative return stops the
// step before any change.
using mtd_change_fn = int (*)(const env_info *planned, void *context);

// What the layout step is told of the pack (the driver fills it from the
// validation): the partitions its burn writes, by number, and whether its
// header accepts the cut window (ROM_LAYOUT_ACCEPTS_CUT_WINDOW).
struct mtd_layout_pack {
    bool writes[MTD_LAYOUT_PARTITIONS] = {};
    bool accepts_window = false;
};

// A stretch of a layout move in which a power cut loses bytes that no
// install puts back, found before anything changes.
enum mtd_window_kind_e : int {
    // The block of block_mtd lies at the start of no partition from the move
    // of its partition to its write-back after the move: its only whole copy
    // is in RAM.
    MTD_WINDOW_BLOCK_IN_RAM = 1,
    // The block of block_mtd is written, before anything moves, over `size`
    // bytes at `offset` of `partition` (old bounds), which the pack does not
    // write: a cut before that partition moves leaves them overwritten.
    MTD_WINDOW_OVERWRITES = 2,
};
struct mtd_layout_window {
    int kind = 0;
    int block_mtd = 0;
    int partition = -1;  // MTD_WINDOW_OVERWRITES: the partition written into
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};
inline constexpr int MTD_LAYOUT_MAX_WINDOWS = 2 * MTD_LAYOUT_PARTITIONS;

// What moving the table's partitions to a layout does, decided before
// anything changes: the layout step and rompack plan ask the same.
struct mtd_layout_assessment {
    bool moves[MTD_LAYOUT_PARTITIONS] = {};  // partition j moves
    // A moving partition 3 or 4 whose size is not the size kept of it
    // (mtd_kept_block_size): its copy is refused and nothing moves (-1: none).
    int misfit_block = -1;
    int windows = 0;  // entries of window in use
    mtd_layout_window window[MTD_LAYOUT_MAX_WINDOWS];
};

// The bytes the layout step keeps of partition mtd (3 or 4) when it is
// partition_size bytes long: the whole of an mtd3 of MTD_ENV_REDUNDANT_SIZE
// (both copies of a redundant environment, each with its flag), else mtd3's
// MTD_ENV_BLOCK_SIZE block and mtd4's MTD_CONFIG_BLOCK_SIZE block; 0 for any
// other partition. A moving partition of another size than this is a misfit.
[[nodiscard]] std::uint32_t mtd_kept_block_size(int mtd, std::uint32_t partition_size);

// Assesses moving the table's partitions to layout for pack.
[[nodiscard]] mtd_layout_assessment mtd_layout_assess(const env_info *table,
                                                      const env_info layout[MTD_LAYOUT_PARTITIONS],
                                                      const mtd_layout_pack &pack);

// A window in words, for the log and rompack plan.
void mtd_layout_window_text(const mtd_layout_window &w, char *buf, std::size_t size);

// mtd_config_deal's return when the layout has a cut window that the pack
// does not accept: nothing was written or moved.
inline constexpr int MTD_CONFIG_WINDOW_REFUSED = -2;

// Reads and checks the whole layout file, then moves every partition whose
// bounds differ from the table's and writes the new bounds into the table.
// Before the first move, the blocks of partitions 3 and 4 that move are
// copied to "/tmp" (a copy counts when it is exactly the size
// mtd_kept_block_size gives for the partition in the table and reads back as
// the block device), and each is written into its new place
// through the partition that holds that place today, when that place is
// apart from both blocks' present places: a cut or a failure from then on
// finds the block in the partition that the layout of that moment names.
// The bytes such a write replaces are read first; when a placement or a move
// fails, the partitions that moved are moved back and those bytes are
// written back and read back, so that every partition the pack does not
// write holds its old bytes under the old layout. A layout with a cut window
// (mtd_layout_assess) is refused before anything is written unless pack
// accepts it (null pack: one that writes nothing and accepts no window).
// A block whose partition already has the layout's bounds but that reads as
// erased is reported at error level. before_change (when not null) is
// called before the first change. Returns 0 (applied, nothing differed, or
// kernel-only rule), MTD_CONFIG_WINDOW_REFUSED, or -1 when the file is
// missing, incomplete or out of bounds, when the table lacks an entry, when a
// copy or a placement failed or before_change refused, or when a move failed.
[[nodiscard]] int mtd_config_deal(env_info *table, mtd_change_fn before_change = nullptr,
                                  void *context = nullptr, const mtd_layout_pack *pack = nullptr);

// The write-back of a block copy after the move: nothing when the first
// `size` bytes of the partition already equal the copy (the layout step put
// it there), else mtd_write(mtd_number, size, path). Same returns as mtd_write.
[[nodiscard]] int mtd_write_back(int mtd_number, int size, const char *path);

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
// "/tmp/mtdblock4", once per run; an attempt counts when the copy reads back
// equal to its block device. 0 on success, -1 when a copy failed.
[[nodiscard]] int cat_env_config_block();
