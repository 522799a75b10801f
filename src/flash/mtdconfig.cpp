// Flash layer: flash layout reconfiguration from "/tmp/mtd.conf".
#include "flash/mtdconfig.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/mtd.h"
#include "support/inifile.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"

namespace {

constexpr int kValueSize = 100;
constexpr unsigned kChipOffsetBias = 0x70000000u;  // start + bias = start - window start
constexpr int kCopyAttempts = 5;

// Set once both block copies were made in this run.
int g_blocks_copied = 0;

// Reads one hexadecimal number as "%x" would (leading blanks, an optional 0x),
// without a sign and without wrapping: false when no digit is there or the
// number does not fit in 32 bits.
bool scan_hex(const char *&p, std::uint32_t &out) {
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    const char *q = p;
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(q[2]))) {
        q += 2;
    }
    if (!std::isxdigit(static_cast<unsigned char>(*q))) {
        return false;
    }
    std::uint64_t v = 0;
    while (std::isxdigit(static_cast<unsigned char>(*q))) {
        int c = std::tolower(static_cast<unsigned char>(*q));
        v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (v > 0xffffffffu) {
            return false;
        }
        ++q;
    }
    out = static_cast<std::uint32_t>(v);
    p = q;
    return true;
}

// Scans "start,end" in the manner of "%x,%x": EOF for a value that holds
// nothing but blanks, else the number of numbers read (0, 1 or 2).
int scan_pair(const char *value, std::uint32_t &start, std::uint32_t &end) {
    const char *p = value;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '\0') {
        return EOF;
    }
    if (!scan_hex(p, start)) {
        return 0;
    }
    if (*p != ',') {
        return 1;
    }
    ++p;
    if (!scan_hex(p, end)) {
        return 1;
    }
    return 2;
}

bool pair_is_valid(std::uint32_t start, std::uint32_t end) {
    if (start >= end) {
        return false;
    }
    if (start < MTD_FLASH_WINDOW_START || start > MTD_FLASH_WINDOW_END) {
        return false;
    }
    if (end < MTD_FLASH_WINDOW_START || end > MTD_FLASH_WINDOW_END) {
        return false;
    }
    return start % MTD_LAYOUT_ALIGN == 0 && end % MTD_LAYOUT_ALIGN == 0;
}

// Copies one block device with the shell, up to five attempts one second apart.
bool copy_block(int mtd_number, const char *copy_path) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "/tmp/bin/cat /dev/mtdblock/%d > %s", mtd_number, copy_path);
    // The copy itself is what counts, not the shell's status.
    return tmp_claim(copy_path, TMP_CLAIM_FILE, 0644) == 0 &&
           run_shell_retry(cmd, {kCopyAttempts, copy_path, false, 1}) == 1;
}

}  // namespace

int cat_env_config_block() {
    rl_log_debug("cat_env_config_block\n");
    if (g_blocks_copied != 0) {
        return 0;
    }
    if (!copy_block(3, MTD_BLOCK3_COPY)) {
        return -1;
    }
    if (!copy_block(4, MTD_BLOCK4_COPY)) {
        return -1;
    }
    g_blocks_copied = 1;
    return 0;
}

int mtd_diffrent_deal(int mtd_number, const env_info *entry) {
    if (entry == nullptr) {
        return -1;
    }
    rl_log_debug("mtd_diffrent_deal %s\n", entry->name);
    const bool env_block = std::strcmp(entry->name, "mtd3") == 0;
    const bool config_block = std::strcmp(entry->name, "mtd4") == 0;
    if (env_block || config_block) {
        // Without both copies the block that lives in the partition would be
        // lost with the move: leave the partition where it is.
        if (cat_env_config_block() < 0) {
            rl_log_err("block copies failed, %s not moved\n", entry->name);
            return -1;
        }
        if (env_block) {
            env_mtd_write = 1;
        } else {
            config_mtd_write = 1;
        }
    }
    const std::uint32_t start = entry->value.mtd.start;
    const std::uint32_t end = entry->value.mtd.end;
    return mtd_addr_repair(mtd_number, static_cast<int>(start + kChipOffsetBias),
                           static_cast<int>(end - start));
}

int mtd_layout_read(const char *path, env_info layout[MTD_LAYOUT_PARTITIONS]) {
    if (path == nullptr || layout == nullptr) {
        return -1;
    }
    std::memset(layout, 0, sizeof(env_info) * MTD_LAYOUT_PARTITIONS);
    for (int i = 0; i < MTD_LAYOUT_PARTITIONS; ++i) {
        char key[ENV_NAME_SIZE];
        std::snprintf(key, sizeof key, "mtd%d", i);
        char value[kValueSize] = {};
        const int found = read_profile_string("mtd", key, value, kValueSize, nullptr, path);
        rl_log_debug("str_buf:%s\n", value);
        if (found != 1) {
            return -1;
        }
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        // A value with fewer than two numbers is refused like an empty one.
        if (scan_pair(value, start, end) != 2) {
            return -1;
        }
        if (!pair_is_valid(start, end)) {
            return -1;
        }
        std::memcpy(layout[i].name, key, sizeof key);
        layout[i].value.mtd.start = start;
        layout[i].value.mtd.end = end;
    }
    return 0;
}

int mtd_config_apply(env_info *table, const env_info layout[MTD_LAYOUT_PARTITIONS],
                     mtd_move_fn move, void *context) {
    if (table == nullptr || layout == nullptr || move == nullptr) {
        return -1;
    }
    for (int j = 0; j < MTD_LAYOUT_PARTITIONS; ++j) {
        char name[ENV_NAME_SIZE];
        std::snprintf(name, sizeof name, "mtd%d", j);
        std::uint32_t index = 0;
        if (get_mtd_info(table, name, &index) != 0) {
            rl_log_info("%s isnot exist!\n", name);
            return -1;
        }
        env_mtd_bounds &current = table[index].value.mtd;
        rl_log_info("%s start_addr:%x end_addr:%x\n", name, current.start, current.end);
        const env_mtd_bounds &wanted = layout[j].value.mtd;
        if (wanted.start == current.start && wanted.end == current.end) {
            continue;
        }
        if (kernel_support == 0) {
            rl_log_info("kernel_support is UNAVAILABLE\n");
            upgrader_kernel_only = 1;
            return 0;
        }
        if (move(j, &layout[j], context) < 0) {
            return -1;
        }
        current.start = wanted.start;
        current.end = wanted.end;
    }
    return 0;
}

int mtd_config_deal(env_info *table) {
    if (table == nullptr) {
        return -1;
    }
    // Read and check the whole file before anything is moved.
    env_info layout[MTD_LAYOUT_PARTITIONS];
    if (mtd_layout_read(MTD_CONFIG_PATH, layout) != 0) {
        return -1;
    }
    return mtd_config_apply(
        table, layout,
        [](int mtd_number, const env_info *entry, void *) {
            return mtd_diffrent_deal(mtd_number, entry);
        },
        nullptr);
}
