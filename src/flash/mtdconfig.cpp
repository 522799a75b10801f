// Flash layer: flash layout reconfiguration from "/tmp/mtd.conf".
#include "flash/mtdconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flash/mtd.h"
#include "support/fdio.h"
#include "support/inifile.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"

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

// True when the files at a and b hold the same bytes, read to their ends.
bool same_content(const char *a, const char *b) {
    UniqueFd fa(::open(a, O_RDONLY | O_CLOEXEC));
    UniqueFd fb(::open(b, O_RDONLY | O_CLOEXEC));
    if (!fa || !fb) {
        return false;
    }
    std::array<char, 4096> ba{};
    std::array<char, 4096> bb{};
    for (;;) {
        const ssize_t na = read_full(fa.get(), ba.data(), ba.size());
        const ssize_t nb = read_full(fb.get(), bb.data(), bb.size());
        if (na < 0 || nb < 0 || na != nb ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            return false;
        }
        if (na < static_cast<ssize_t>(ba.size())) {
            return true;
        }
    }
}

// Copies one block device with the shell, up to five attempts one second
// apart. An attempt counts when the copy reads back as the device: the
// shell's status does not tell a copy cut short (a full /tmp) from a whole one.
bool copy_block(int mtd_number, const char *copy_path) {
    char cmd[128];
    char device[32];
    std::snprintf(device, sizeof device, "/dev/mtdblock/%d", mtd_number);
    std::snprintf(cmd, sizeof cmd, "/tmp/bin/cat %s > %s", device, copy_path);
    if (tmp_claim(copy_path, TMP_CLAIM_FILE, 0644) != 0) {
        return false;
    }
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        (void)run_shell(cmd);
        if (same_content(copy_path, device)) {
            return true;
        }
        ::sleep(1);
    }
    rl_log_err("%s does not read back as %s after %d attempts\n", copy_path, device, kCopyAttempts);
    return false;
}

// The blocks that live at the start of partitions 3 and 4.
struct KeptBlock {
    int mtd;
    std::uint32_t size;
    const char *copy;  // the run's copy of it
    const char *what;  // its name in the log
};
constexpr KeptBlock kKeptBlocks[] = {
    {3, MTD_ENV_BLOCK_SIZE, MTD_BLOCK3_COPY, "boot environment"},
    {4, MTD_CONFIG_BLOCK_SIZE, MTD_BLOCK4_COPY, "configuration"},
};

// Bounds counted from the first byte of the chip.
struct ChipRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    [[nodiscard]] bool overlaps(const ChipRange &o) const { return start < o.end && o.start < end; }
};

ChipRange chip_range(const env_mtd_bounds &b) {
    return {b.start - MTD_FLASH_WINDOW_START, b.end - MTD_FLASH_WINDOW_START};
}

// What the moves of one layout will do, worked out before anything moves.
struct MovePlan {
    bool changes = false;                                // at least one partition moves
    std::array<bool, MTD_LAYOUT_PARTITIONS> moves{};     // partition j moves
    std::array<bool, MTD_LAYOUT_PARTITIONS> matches{};   // partition j has the layout's bounds
    std::array<ChipRange, MTD_LAYOUT_PARTITIONS> now{};  // the table's bounds
};

// Walks the partitions as mtd_config_apply will, without a word in the log:
// it stops where that loop stops (a missing entry, the kernel-only rule).
MovePlan plan_moves(const env_info *table, const env_info layout[MTD_LAYOUT_PARTITIONS]) {
    MovePlan plan;
    for (int j = 0; j < MTD_LAYOUT_PARTITIONS; ++j) {
        char name[ENV_NAME_SIZE];
        std::snprintf(name, sizeof name, "mtd%d", j);
        std::uint32_t index = 0;
        if (get_mtd_info(table, name, &index) != 0) {
            break;
        }
        const env_mtd_bounds &current = table[index].value.mtd;
        const env_mtd_bounds &wanted = layout[j].value.mtd;
        plan.now[j] = chip_range(current);
        if (wanted.start == current.start && wanted.end == current.end) {
            plan.matches[j] = true;
            continue;
        }
        if (kernel_support == 0) {
            break;
        }
        plan.moves[j] = true;
        plan.changes = true;
    }
    return plan;
}

// A block whose partition already has the layout's bounds and that reads as
// erased: the block a layout move should have carried over is not there.
void report_blank_blocks(const MovePlan &plan) {
    for (const KeptBlock &b : kKeptBlocks) {
        if (!plan.matches[b.mtd]) {
            continue;
        }
        std::vector<std::uint8_t> block(b.size);
        if (!mtd_read(b.mtd, 0, block)) {
            continue;
        }
        if (std::all_of(block.begin(), block.end(), [](std::uint8_t v) { return v == 0xFF; })) {
            rl_log_err(
                "mtd%d has the layout's bounds but its %s block (%u bytes) is erased: "
                "it was lost in an interrupted layout move and cannot be restored\n",
                b.mtd, b.what, b.size);
        }
    }
}

// Reads the run's copy of a block, which must be exactly the block's size.
bool read_copy(const KeptBlock &b, std::vector<std::uint8_t> &data) {
    UniqueFd fd(::open(b.copy, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        rl_log_err("%s not read: %s\n", b.copy, std::strerror(errno));
        return false;
    }
    if (st.st_size != static_cast<off_t>(b.size)) {
        rl_log_err("%s is %lld bytes, the %s block is %u: the layout is left as it is\n", b.copy,
                   static_cast<long long>(st.st_size), b.what, b.size);
        return false;
    }
    data.resize(b.size);
    return read_full(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(b.size);
}

// The copies of the blocks that move, each exactly its block's size.
using BlockCopies = std::array<std::vector<std::uint8_t>, std::size(kKeptBlocks)>;

bool read_moving_copies(const MovePlan &plan, BlockCopies &copies) {
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        if (plan.moves[kKeptBlocks[i].mtd] && !read_copy(kKeptBlocks[i], copies[i])) {
            return false;
        }
    }
    return true;
}

// Writes the moving blocks into their new places before any partition
// moves, through the partition that holds each place today, when the place
// lies apart from both blocks' present places (and from the other block's
// new place). A block whose place does not change needs nothing; any other
// is left to the write-back after the move, its only copy in RAM until then.
// Returns 0, or -1 when a placement failed.
int place_blocks(const MovePlan &plan, const env_info layout[MTD_LAYOUT_PARTITIONS],
                 const BlockCopies &copies) {
    std::vector<ChipRange> taken;  // the blocks' present places, then the places written
    for (const KeptBlock &b : kKeptBlocks) {
        taken.push_back({plan.now[b.mtd].start, plan.now[b.mtd].start + b.size});
    }
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const KeptBlock &b = kKeptBlocks[i];
        if (!plan.moves[b.mtd]) {
            continue;
        }
        const std::uint32_t from = plan.now[b.mtd].start;
        const ChipRange to{chip_range(layout[b.mtd].value.mtd).start,
                           chip_range(layout[b.mtd].value.mtd).start + b.size};
        if (to.start == from) {
            rl_log_debug("mtd%d: the %s block stays at 0x%x\n", b.mtd, b.what, from);
            continue;
        }
        const bool apart = std::none_of(taken.begin(), taken.end(),
                                        [&](const ChipRange &t) { return t.overlaps(to); });
        int holder = -1;
        for (int j = 0; apart && j < MTD_LAYOUT_PARTITIONS && holder < 0; ++j) {
            if (plan.now[j].start <= to.start && to.end <= plan.now[j].end) {
                holder = j;
            }
        }
        if (holder < 0) {
            rl_log_info(
                "mtd%d: the %s block's new place 0x%x is not apart from its present "
                "place in one partition: written back after the move\n",
                b.mtd, b.what, to.start);
            continue;
        }
        rl_log_debug("mtd%d: the %s block written to 0x%x through mtd%d\n", b.mtd, b.what, to.start,
                     holder);
        if (mtd_write_at(holder, to.start - plan.now[holder].start, copies[i]) < 0) {
            rl_log_err(
                "the %s block not written into its new place: the layout is left as it "
                "is\n",
                b.what);
            return -1;
        }
        taken.push_back(to);
    }
    return 0;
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

int mtd_write_back(int mtd_number, int size, const char *path) {
    if (size > 0 && path != nullptr) {
        std::vector<std::uint8_t> copy(static_cast<std::size_t>(size) + 1);
        std::vector<std::uint8_t> held(static_cast<std::size_t>(size));
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        // The copy must be exactly size bytes; mtd_write says so otherwise.
        if (fd && read_full(fd.get(), copy.data(), copy.size()) == size &&
            mtd_read(mtd_number, 0, held) && std::equal(held.begin(), held.end(), copy.begin())) {
            rl_log_debug("%s already in mtd%d\n", path, mtd_number);
            return 0;
        }
    }
    return mtd_write(mtd_number, size, path);
}

int mtd_config_deal(env_info *table, mtd_change_fn before_change, void *context) {
    if (table == nullptr) {
        return -1;
    }
    // Read and check the whole file before anything is moved.
    env_info layout[MTD_LAYOUT_PARTITIONS];
    if (mtd_layout_read(MTD_CONFIG_PATH, layout) != 0) {
        return -1;
    }
    const MovePlan plan = plan_moves(table, layout);
    report_blank_blocks(plan);
    // Both copies, whole, before anything moves: without them the run stops
    // with the layout as it is.
    BlockCopies copies;
    if (plan.moves[3] || plan.moves[4]) {
        if (cat_env_config_block() < 0 || !read_moving_copies(plan, copies)) {
            rl_log_err("block copies failed, the layout is left as it is\n");
            return -1;
        }
    }
    if (plan.changes && before_change != nullptr) {
        env_info planned[ENV_TABLE_ENTRIES];
        std::memcpy(planned, table, sizeof planned);
        for (int j = 0; j < MTD_LAYOUT_PARTITIONS; ++j) {
            std::uint32_t index = 0;
            if (plan.moves[j] && get_mtd_info(planned, layout[j].name, &index) == 0) {
                planned[index].value.mtd = layout[j].value.mtd;
            }
        }
        if (before_change(planned, context) < 0) {
            return -1;
        }
    }
    if (place_blocks(plan, layout, copies) < 0) {
        return -1;
    }
    return mtd_config_apply(
        table, layout,
        [](int mtd_number, const env_info *entry, void *) {
            return mtd_diffrent_deal(mtd_number, entry);
        },
        nullptr);
}
