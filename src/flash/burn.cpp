// Flash layer: partition burning with the progress bar.
#include "flash/burn.h"

#include "support/fdio.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "flash/mtd.h"
#include "rompack/upd_msg.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "support/unique_fd.h"
#include "ui/basicUI.h"

namespace {

constexpr int kProgressStart = 15;
constexpr unsigned kProgressSpan = 85;

void screen_progress(void *context, int percent) {
    static_cast<CBasicUI *>(context)->SetUpgradingProgressBar(percent);
}

// Bytes compared per read of the written range.
constexpr std::size_t kVerifyChunk = 4 * kMtdBlockSize;

// Reads the first size bytes of the device back and compares them with data.
// Returns 0 when they match, 1 when they differ (*where: the first differing
// byte), -1 when a read fails or the device ends early (errno set; 0 for an
// early end).
int verify_written(int fd, const std::uint8_t *data, std::uint32_t size, std::uint32_t *where) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return -1;
    }
    std::uint8_t buf[kVerifyChunk];
    for (std::uint32_t done = 0; done < size;) {
        const std::size_t want = std::min<std::size_t>(sizeof buf, size - done);
        errno = 0;
        if (read_full(fd, buf, want) != static_cast<ssize_t>(want)) {
            return -1;
        }
        if (std::memcmp(buf, data + done, want) != 0) {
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
    int done = 0;  // running sum of steps
    for (std::uint32_t j = 0; j < erase_blocks; ++j) {
        if (non_region_erase(dev.get(), static_cast<int>(j * kMtdBlockSize), 1) < 0) {
            mtd_log_failure(path, "MEMERASE", j * kMtdBlockSize, erase_blocks, errno);
            update_msg_printf(UPD_MSG_FLASH_ERASE_ERR);
            return UPD_MSG_FLASH_ERASE_ERR;
        }
        progress(context, base + done / static_cast<int>(erase_blocks));
        done += step;
    }

    const std::uint32_t size = part.partition_size;
    const std::uint32_t write_blocks = size / kMtdBlockSize;
    rl_log_debug("blocks :%x size:%x\n", write_blocks, size);
    const int mid = base + step;
    done = 0;
    for (std::uint32_t k = 0; k < write_blocks; ++k) {
        errno = 0;
        if (write_full(dev.get(), data + static_cast<std::size_t>(k) * kMtdBlockSize,
                       kMtdBlockSize) != kMtdBlockSize) {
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
    if (tail != 0 &&
        write_full(dev.get(), data + static_cast<std::size_t>(write_blocks) * kMtdBlockSize,
                   tail) != tail) {
        const int err = errno;
        char what[32];
        std::snprintf(what, sizeof what, "write of %u bytes", tail);
        mtd_log_failure(path, what, write_blocks * kMtdBlockSize, erase_blocks, err);
        update_msg_printf(UPD_MSG_FLASH_WRITE_ERR);
        return UPD_MSG_FLASH_WRITE_ERR;
    }

    // A chip can land a write with bits that stay set: the written range is
    // read back, and a difference from the payload is a write error.
    std::uint32_t where = 0;
    const int verified = verify_written(dev.get(), data, size, &where);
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

int upgrader_burn_fits(const env_info *table, int count, const Partition_Header *partitions,
                       const int *flags) {
    if (table == nullptr || partitions == nullptr || flags == nullptr) {
        return UPD_MSG_FAILED;
    }
    for (int i = 0; i < count; ++i) {
        const Partition_Header &part = partitions[i];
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
        const auto *data = static_cast<const std::uint8_t *>(pack) + part.partition_offset;
        const int step = static_cast<int>(kProgressSpan / (2 * admitted));
        int rc = burn_one(data, part, table, step, base, progress, context);
        if (rc != 0) {
            return rc;
        }
        base += 2 * step;
    }
    progress(context, 100);
    return 0;
}

int upgrader_burn_flash(const void *pack, std::size_t pack_len, env_info *table, int count,
                        const Partition_Header *partitions, const int *flags, CBasicUI *ui) {
    if (ui == nullptr) {
        return -1;
    }
    return upgrader_burn_flash_progress(pack, pack_len, table, count, partitions, flags,
                                        screen_progress, ui);
}
