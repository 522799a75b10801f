// Flash layer: partition burning with the progress bar.
#include "flash/burn.h"

#include "support/fdio.h"
#include "support/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "flash/mtd.h"
#include "rompack/upd_msg.h"
#include "support/bytes_equal.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "support/unique_fd.h"
#include "ui/basicUI.h"

namespace {

// The bar starts at 15, and the partitions share the remaining 85 points. With three admitted
// partitions the step is 85 / 6 = 14, so their bases are 15, 43 and 71, and the last one ends
// short of 99.
constexpr int kProgressStart = 15;
constexpr unsigned kProgressSpan = 85;

// Adapter between the plain function pointer and the screen. The cast is unchecked, so context
// must be the CBasicUI pointer that upgrader_burn_flash passes along with this function.
void screen_progress(void *context, int percent) {
    static_cast<CBasicUI *>(context)->SetUpgradingProgressBar(percent);
}

// The payload's bytes that block j of the range takes (none past its end).
std::span<const std::uint8_t> payload_of_block(const std::uint8_t *data, std::uint32_t size,
                                               std::uint32_t j) {
    const std::uint64_t from = static_cast<std::uint64_t>(j) * kMtdBlockSize;
    if (from >= size) {
        return {};
    }
    return {data + from,
            static_cast<std::size_t>(std::min<std::uint64_t>(kMtdBlockSize, size - from))};
}

// Which erase blocks of a partition's range the burn erases and writes.
struct BlockPlan {
    // Per block of the range: 1 when it must be erased and written. Empty when
    // the differential burn is off: every block is.
    std::vector<std::uint8_t> differs;

    [[nodiscard]] bool must(std::uint32_t block) const {
        return differs.empty() || differs[block] != 0;
    }
};

// Erase blocks the differential burn reads in one request: fewer round trips
// to the driver than one a block; a chunk that cannot be read whole is read
// again a block at a time, so that only the blocks that fail count as changed.
constexpr std::uint32_t kPlanChunkBlocks = 16;

// Reads count erase blocks from block `first` of the open device into buf.
// Returns the bytes read, fewer than asked when the device ended or a read
// failed (errno set).
std::size_t read_blocks(int fd, std::uint32_t first, std::uint32_t count, std::uint8_t *buf) {
    const off_t at = static_cast<off_t>(first) * kMtdBlockSize;
    const std::size_t want = static_cast<std::size_t>(count) * kMtdBlockSize;
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd, buf + got, want - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Bytes compared per read of the written range.
constexpr std::size_t kVerifyChunk = 4 * kMtdBlockSize;

// Reads the payload's bytes of the blocks the burn wrote back from the device
// and compares them with data (the blocks it skipped were read equal just
// before: they are not read again). Returns 0 when they match, 1 when they
// differ (*where: the first differing byte), -1 when a read fails or the
// device ends early (errno set; 0 for an early end).
int verify_written(int fd, const std::uint8_t *data, std::uint32_t size, const BlockPlan &plan,
                   std::uint32_t *where) {
    std::uint8_t buf[kVerifyChunk];
    for (std::uint32_t done = 0; done < size;) {
        // done is at a block's start: a read covers the run of written blocks
        // from here, at most kVerifyChunk bytes.
        std::uint32_t block = done / kMtdBlockSize;
        if (!plan.must(block)) {
            done = std::min<std::uint32_t>(size, (block + 1) * kMtdBlockSize);
            continue;
        }
        std::size_t want = 0;
        while (want < sizeof buf && done + want < size && plan.must(block)) {
            want = std::min<std::size_t>({want + kMtdBlockSize, sizeof buf, size - done});
            ++block;
        }
        errno = 0;
        std::size_t got = 0;
        while (got < want) {
            const ssize_t r = ::pread(fd, buf + got, want - got,
                                      static_cast<off_t>(done) + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return -1;
            }
            got += static_cast<std::size_t>(r);
        }
        if (!bytes_equal(buf, data + done, want)) {
            std::size_t k = 0;
            while (buf[k] == data[done + k]) {
                ++k;
            }
            *where = done + static_cast<std::uint32_t>(k);
            return 1;
        }
        done += static_cast<std::uint32_t>(want);
    }
    return 0;
}

// With the differential burn on, reads every block of the range (erase_blocks
// of them, or the payload's when it reaches past them) and marks those that
// differ from what the burn leaves; logs how many. Off: an empty plan.
BlockPlan plan_blocks(int fd, const char *name, const std::uint8_t *data, std::uint32_t size,
                      std::uint32_t erase_blocks) {
    BlockPlan plan;
    if (upgrader_differential_burn != 1) {
        return plan;
    }
    const std::uint32_t payload_blocks = (size + kMtdBlockSize - 1) / kMtdBlockSize;
    const std::uint32_t blocks = std::max(erase_blocks, payload_blocks);
    // A block past the erased range is written over as it is, as always.
    plan.differs.assign(blocks, 1);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(kPlanChunkBlocks) * kMtdBlockSize);
    for (std::uint32_t first = 0; first < erase_blocks; first += kPlanChunkBlocks) {
        const std::uint32_t count = std::min(kPlanChunkBlocks, erase_blocks - first);
        const bool whole = read_blocks(fd, first, count, buf.data()) ==
                           static_cast<std::size_t>(count) * kMtdBlockSize;
        for (std::uint32_t j = first; j < first + count; ++j) {
            std::uint8_t *block = buf.data() + static_cast<std::size_t>(j - first) * kMtdBlockSize;
            std::size_t got = kMtdBlockSize;
            if (!whole) {
                errno = 0;
                got = read_blocks(fd, j, 1, block);
                if (got != static_cast<std::size_t>(kMtdBlockSize)) {
                    rl_log_info("%s block %u could not be read (%s): written\n", name, j,
                                errno != 0 ? std::strerror(errno) : "device ended early");
                }
            }
            plan.differs[j] = upgrader_block_differs({block, got}, payload_of_block(data, size, j));
        }
    }
    std::uint32_t differ = 0;
    for (const std::uint8_t d : plan.differs) {
        differ += d;
    }
    rl_log_info("%s differential burn: %u %s, %u skipped\n", name, differ,
                differ == 1 ? "block differs" : "blocks differ", blocks - differ);
    return plan;
}

// Writes len bytes of the payload's block k at its place; *at is the
// descriptor's offset, moved only when blocks were skipped before. 0 or -1.
int write_block(int fd, const std::uint8_t *data, std::uint32_t k, std::uint32_t len, off_t *at) {
    const off_t want = static_cast<off_t>(k) * kMtdBlockSize;
    if (*at != want) {
        if (::lseek(fd, want, SEEK_SET) != want) {
            return -1;
        }
        *at = want;
    }
    if (write_full(fd, data + static_cast<std::size_t>(want), len) != len) {
        return -1;
    }
    *at += static_cast<off_t>(len);
    return 0;
}

// Erases and writes one partition; base is the progress at its start. Returns
// 0 or the failure code (already handed to update_msg_printf).
int burn_one(const std::uint8_t *data, const Partition_Header &part, env_info *table, int step,
             int base, burn_progress_fn progress, void *context) {
    char name[ENV_NAME_SIZE];
    std::snprintf(name, sizeof name, "mtd%d", static_cast<int>(part.partition_id));
    std::uint32_t index = 0;
    if (get_mtd_info(table, name, &index) != 0) {
        rl_log_err("%s isnot exist!\n", name);
        update_msg_printf(UPD_MSG_MTD_ENV_LOSED);
        return UPD_MSG_MTD_ENV_LOSED;
    }
    const std::uint32_t start = table[index].value.mtd.start;
    const std::uint32_t end = table[index].value.mtd.end;
    rl_log_info("%s start_addr:%x end_addr:%x\n", name, start, end);
    // The block count below is taken from this range: a reversed or empty one
    // would wrap it, a short one would leave writes over flash not erased.
    if (start >= end || end - start < part.partition_size) {
        rl_log_err("%s range [0x%x, 0x%x) cannot take its %u-byte payload, nothing erased\n", name,
                   start, end, part.partition_size);
        update_msg_printf(UPD_MSG_MTD_ADDR_ERR);
        return UPD_MSG_MTD_ADDR_ERR;
    }

    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%d", static_cast<int>(part.partition_id));
    UniqueFd dev(::open(path, O_RDWR | O_CLOEXEC));
    if (!dev) {
        rl_log_err("%s open failed!\n", path);
        update_msg_printf(UPD_MSG_MTD_OPEN_ERR);
        return UPD_MSG_MTD_OPEN_ERR;
    }

    // The whole range of the partition is erased, not only what the payload covers.
    const std::uint32_t erase_blocks = (end - start) / kMtdBlockSize;
    const std::uint32_t size = part.partition_size;
    const BlockPlan plan = plan_blocks(dev.get(), name, data, size, erase_blocks);
    int done = 0;  // running sum of steps
    for (std::uint32_t j = 0; j < erase_blocks; ++j) {
        if (plan.must(j) &&
            non_region_erase(dev.get(), static_cast<int>(j * kMtdBlockSize), 1) < 0) {
            mtd_log_failure(path, "MEMERASE", j * kMtdBlockSize, erase_blocks, errno);
            update_msg_printf(UPD_MSG_FLASH_ERASE_ERR);
            return UPD_MSG_FLASH_ERASE_ERR;
        }
        progress(context, base + done / static_cast<int>(erase_blocks));
        done += step;
    }

    const std::uint32_t write_blocks = size / kMtdBlockSize;
    rl_log_debug("blocks :%x size:%x\n", write_blocks, size);
    const int mid = base + step;
    done = 0;
    // The descriptor's offset: the writes follow each other unless blocks are skipped.
    off_t at = 0;
    for (std::uint32_t k = 0; k < write_blocks; ++k) {
        errno = 0;
        if (plan.must(k) && write_block(dev.get(), data, k, kMtdBlockSize, &at) != 0) {
            mtd_log_failure(path, "write of 4096 bytes", k * kMtdBlockSize, erase_blocks, errno);
            update_msg_printf(UPD_MSG_FLASH_WRITE_ERR);
            return UPD_MSG_FLASH_WRITE_ERR;
        }
        progress(context, mid + done / static_cast<int>(write_blocks));
        done += step;
    }
    const std::uint32_t tail = size % kMtdBlockSize;
    rl_log_debug("last size:%x\n", tail);
    errno = 0;
    if (tail != 0 && plan.must(write_blocks) &&
        write_block(dev.get(), data, write_blocks, tail, &at) != 0) {
        const int err = errno;
        char what[32];
        std::snprintf(what, sizeof what, "write of %u bytes", tail);
        mtd_log_failure(path, what, write_blocks * kMtdBlockSize, erase_blocks, err);
        update_msg_printf(UPD_MSG_FLASH_WRITE_ERR);
        return UPD_MSG_FLASH_WRITE_ERR;
    }

    // A chip can land a write with bits that stay set: the written blocks are
    // read back, and a difference from the payload is a write error.
    std::uint32_t where = 0;
    const int verified = verify_written(dev.get(), data, size, plan, &where);
    if (verified != 0) {
        if (verified < 0) {
            rl_log_err("%s read-back of 0x%x bytes failed: %s\n", path, size,
                       errno != 0 ? std::strerror(errno) : "device ended early");
        } else {
            rl_log_err("%s read-back differs from the payload at 0x%x (block %u)\n", path, where,
                       where / kMtdBlockSize);
        }
        update_msg_printf(UPD_MSG_FLASH_WRITE_ERR);
        return UPD_MSG_FLASH_WRITE_ERR;
    }
    return 0;
}

}  // namespace

bool upgrader_block_differs(std::span<const std::uint8_t> read,
                            std::span<const std::uint8_t> payload) {
    if (read.size() != static_cast<std::size_t>(kMtdBlockSize) ||
        payload.size() > static_cast<std::size_t>(kMtdBlockSize)) {
        return true;
    }
    if (!payload.empty() && std::memcmp(read.data(), payload.data(), payload.size()) != 0) {
        return true;
    }
    return std::any_of(read.begin() + static_cast<std::ptrdiff_t>(payload.size()), read.end(),
                       [](std::uint8_t b) { return b != 0xFF; });
}

std::uint32_t upgrader_blocks_to_write(std::span<const std::uint8_t> image,
                                       std::span<const std::uint8_t> payload,
                                       std::uint32_t range_bytes) {
    const std::uint32_t erase_blocks = range_bytes / kMtdBlockSize;
    const auto size = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t payload_blocks = (size + kMtdBlockSize - 1) / kMtdBlockSize;
    const std::uint32_t blocks = std::max(erase_blocks, payload_blocks);
    std::uint32_t differ = 0;
    for (std::uint32_t j = 0; j < blocks; ++j) {
        // A block past the erased range is written over as it is, as always.
        if (j >= erase_blocks) {
            ++differ;
            continue;
        }
        const std::size_t from = static_cast<std::size_t>(j) * kMtdBlockSize;
        const std::span<const std::uint8_t> read =
            from < image.size()
                ? image.subspan(from, std::min<std::size_t>(kMtdBlockSize, image.size() - from))
                : std::span<const std::uint8_t>{};
        differ += upgrader_block_differs(read, payload_of_block(payload.data(), size, j)) ? 1 : 0;
    }
    return differ;
}

int upgrader_setting_trusted(const char *path, struct stat &st) {
    if (path == nullptr || ::lstat(path, &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 1
                                                                                            : -1;
}

int upgrader_burn_setting(const char *path) {
    struct stat st {};
    const int trusted = upgrader_setting_trusted(path, st);
    if (trusted == 0) {
        return 0;  // no setting: off
    }
    if (trusted < 0) {
        rl_log_info(
            "%s ignored: not a regular file owned by root and writable by root alone "
            "(owner %u, mode %o)\n",
            path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return 0;
    }
    char value[8];
    if (read_profile_string("burn", "differential", value, sizeof value, "0", path) != 1) {
        return 0;
    }
    return std::strcmp(value, "1") == 0 ? 1 : 0;
}

// Makes the range test of burn_one for the whole set in advance, so a misfit in the last partition
// is found while the first is still intact. It only logs and returns the code; unlike burn_one, it
// does not call update_msg_printf.
int upgrader_burn_fits(const env_info *table, int count, const Partition_Header *partitions,
                       const int *flags) {
    if (table == nullptr || partitions == nullptr || flags == nullptr) {
        return UPD_MSG_FAILED;
    }
    for (int i = 0; i < count; ++i) {
        const Partition_Header &part = partitions[i];
        // This selection must match the one in upgrader_burn_flash_progress, or a partition that
        // is never written could stop the upgrade.
        if (flags[i] != 1 || (upgrader_kernel_only == 1 && part.partition_id != 1)) {
            continue;
        }
        char name[ENV_NAME_SIZE];
        std::snprintf(name, sizeof name, "mtd%d", static_cast<int>(part.partition_id));
        std::uint32_t index = 0;
        if (get_mtd_info(table, name, &index) != 0) {
            rl_log_err("%s isnot exist!\n", name);
            return UPD_MSG_MTD_ENV_LOSED;
        }
        const std::uint32_t start = table[index].value.mtd.start;
        const std::uint32_t end = table[index].value.mtd.end;
        // The order of the tests matters: with start 0x200 and end 0x100 the unsigned difference
        // would wrap to 0xFFFFFF00 and seem large enough for nearly any payload.
        if (start >= end || end - start < part.partition_size) {
            rl_log_err(
                "%s payload of 0x%x bytes does not fit its range [0x%x, 0x%x) after the "
                "layout step; nothing erased\n",
                name, part.partition_size, start, end);
            return UPD_MSG_MTD_ADDR_ERR;
        }
    }
    return 0;
}

// Counts the admitted partitions first, because the step depends on their number, then burns them
// in header order. The first failure ends the run: partitions burned before it stay rewritten, and
// 100 is not reported.
int upgrader_burn_flash_progress(const void *pack, std::size_t pack_len, env_info *table, int count,
                                 const Partition_Header *partitions, const int *flags,
                                 burn_progress_fn progress, void *context) {
    if (pack == nullptr || table == nullptr || partitions == nullptr || flags == nullptr ||
        progress == nullptr) {
        return -1;
    }
    unsigned admitted = 0;
    for (int i = 0; i < count; ++i) {
        if (flags[i] == 1) {
            ++admitted;
        }
    }
    int base = kProgressStart;
    for (int i = 0; i < count; ++i) {
        if (flags[i] != 1) {
            continue;
        }
        const Partition_Header &part = partitions[i];
        if (upgrader_kernel_only == 1) {
            rl_log_info("upgrader_kernel_only is AVAILABLE \n");
            if (part.partition_id != 1) {
                rl_log_info("ppartition_addr->partition_id:%x\n", part.partition_id);
                continue;
            }
        }
        // The payload must lie wholly inside the pack.
        if (static_cast<std::uint64_t>(part.partition_offset) + part.partition_size > pack_len) {
            rl_log_err("partition %u payload [0x%x, +0x%x) lies outside the pack of 0x%zx bytes\n",
                       part.partition_id, part.partition_offset, part.partition_size, pack_len);
            update_msg_printf(UPD_MSG_FAILED);
            return UPD_MSG_FAILED;
        }
        // The check above keeps this pointer and its payload within the pack. It adds in 64 bits,
        // so offset 0xFFFFFF00 with size 0x200 gives 0x100000100 instead of wrapping to 0x100 and
        // passing.
        const auto *data = static_cast<const std::uint8_t *>(pack) + part.partition_offset;
        // No division by zero is possible: reaching this line takes a flag of 1, which the first
        // loop has counted.
        const int step = static_cast<int>(kProgressSpan / (2 * admitted));
        int rc = burn_one(data, part, table, step, base, progress, context);
        if (rc != 0) {
            return rc;
        }
        base += 2 * step;
    }
    // Rounding leaves the bar below the end, so the final value is set explicitly. With no
    // admitted partition this is the only progress reported.
    progress(context, 100);
    return 0;
}

int upgrader_burn_flash(const void *pack, std::size_t pack_len, env_info *table, int count,
                        const Partition_Header *partitions, const int *flags, CBasicUI *ui) {
    if (ui == nullptr) {
        return -1;
    }
    upgrader_differential_burn = upgrader_burn_setting(BURN_SETTING_FILE);
    return upgrader_burn_flash_progress(pack, pack_len, table, count, partitions, flags,
                                        screen_progress, ui);
}
