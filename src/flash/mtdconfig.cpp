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
    std::uint32_t size;       // the block
    std::uint32_t pair_size;  // a partition of this size is kept whole (0: none)
    const char *copy;         // the run's copy of it
    const char *what;         // its name in the log
};
constexpr KeptBlock kKeptBlocks[] = {
    // A redundant boot environment's two copies fill an mtd3 of 8 KiB: both
    // are kept, and with them their flags (which copy is current).
    {3, MTD_ENV_BLOCK_SIZE, MTD_ENV_REDUNDANT_SIZE, MTD_BLOCK3_COPY, "boot environment"},
    {4, MTD_CONFIG_BLOCK_SIZE, 0, MTD_BLOCK4_COPY, "configuration"},
};
using KeptSizes = std::array<std::uint32_t, std::size(kKeptBlocks)>;

std::uint32_t kept_size(const KeptBlock &b, std::uint32_t partition_size) {
    return b.pair_size != 0 && partition_size == b.pair_size ? b.pair_size : b.size;
}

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
    KeptSizes kept{};  // the bytes kept of each block's partition (kKeptBlocks order)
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
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const ChipRange &r = plan.now[kKeptBlocks[i].mtd];
        plan.kept[i] = kept_size(kKeptBlocks[i], r.end - r.start);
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

// Reads the run's copy of a block, which must be exactly the size kept of it.
bool read_copy(const KeptBlock &b, std::uint32_t size, std::vector<std::uint8_t> &data) {
    UniqueFd fd(::open(b.copy, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        rl_log_err("%s not read: %s\n", b.copy, std::strerror(errno));
        return false;
    }
    if (st.st_size != static_cast<off_t>(size)) {
        rl_log_err("%s is %lld bytes, the %s block is %u: the layout is left as it is\n", b.copy,
                   static_cast<long long>(st.st_size), b.what, size);
        return false;
    }
    data.resize(size);
    return read_full(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(size);
}

// The copies of the blocks that move, each exactly the size kept of it.
using BlockCopies = std::array<std::vector<std::uint8_t>, std::size(kKeptBlocks)>;

bool read_moving_copies(const MovePlan &plan, BlockCopies &copies) {
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        if (plan.moves[kKeptBlocks[i].mtd] && !read_copy(kKeptBlocks[i], plan.kept[i], copies[i])) {
            return false;
        }
    }
    return true;
}

// Where a moving block goes before the partitions move.
struct Placement {
    enum How { unmoved, stays, early, late } how = unmoved;
    int holder = -1;  // early: the partition that holds the new place today
    ChipRange to;     // the block's new place
};
using Placements = std::array<Placement, std::size(kKeptBlocks)>;

// The blocks' new places, decided as the writes before the move take them: a
// block whose place does not change needs nothing; one whose new place lies
// apart from both blocks' present places (and from the other block's new
// place) and inside a partition of today is written there early, through
// that partition; any other is left to the write-back after the move, its
// only copy in RAM until then.
Placements place_plan(const MovePlan &plan, const env_info layout[MTD_LAYOUT_PARTITIONS]) {
    Placements out;
    std::vector<ChipRange> taken;  // the blocks' present places, then the places written
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const std::uint32_t at = plan.now[kKeptBlocks[i].mtd].start;
        taken.push_back({at, at + plan.kept[i]});
    }
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const KeptBlock &b = kKeptBlocks[i];
        if (!plan.moves[b.mtd]) {
            continue;
        }
        Placement &p = out[i];
        const std::uint32_t start = chip_range(layout[b.mtd].value.mtd).start;
        p.to = {start, start + plan.kept[i]};
        if (p.to.start == plan.now[b.mtd].start) {
            p.how = Placement::stays;
            continue;
        }
        const bool apart = std::none_of(taken.begin(), taken.end(),
                                        [&](const ChipRange &t) { return t.overlaps(p.to); });
        for (int j = 0; apart && j < MTD_LAYOUT_PARTITIONS && p.holder < 0; ++j) {
            if (plan.now[j].start <= p.to.start && p.to.end <= plan.now[j].end) {
                p.holder = j;
            }
        }
        p.how = p.holder < 0 ? Placement::late : Placement::early;
        if (p.how == Placement::early) {
            taken.push_back(p.to);
        }
    }
    return out;
}

mtd_layout_assessment assess(const MovePlan &plan, const Placements &places,
                             const mtd_layout_pack &pack) {
    mtd_layout_assessment a;
    std::copy(plan.moves.begin(), plan.moves.end(), a.moves);
    auto add = [&a](const mtd_layout_window &w) {
        if (a.windows < MTD_LAYOUT_MAX_WINDOWS) {
            a.window[a.windows++] = w;
        }
    };
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const KeptBlock &b = kKeptBlocks[i];
        if (!plan.moves[b.mtd]) {
            continue;
        }
        if (a.misfit_block < 0 && plan.now[b.mtd].end - plan.now[b.mtd].start != plan.kept[i]) {
            a.misfit_block = b.mtd;
        }
        const Placement &p = places[i];
        if (p.how == Placement::late) {
            add({MTD_WINDOW_BLOCK_IN_RAM, b.mtd, -1, 0, plan.kept[i]});
        } else if (p.how == Placement::early) {
            // Every partition of today over the new place, not only the one
            // written through: partitions may overlap.
            for (int j = 0; j < MTD_LAYOUT_PARTITIONS; ++j) {
                if (!pack.writes[j] && plan.now[j].overlaps(p.to)) {
                    const std::uint32_t from = std::max(p.to.start, plan.now[j].start);
                    const std::uint32_t to = std::min(p.to.end, plan.now[j].end);
                    add({MTD_WINDOW_OVERWRITES, b.mtd, j, from - plan.now[j].start, to - from});
                }
            }
        }
    }
    return a;
}

// The bytes an early placement replaces, read before it is written.
struct Displaced {
    int holder = -1;           // the partition written through
    std::uint32_t offset = 0;  // in it
    std::vector<std::uint8_t> bytes;
    const char *what = "";  // the block written over them
    bool written = false;   // the placement began to write
};
using DisplacedBytes = std::array<Displaced, std::size(kKeptBlocks)>;

// Reads what each early placement will replace. False (logged) when a read
// failed: nothing is written then.
bool save_displaced(const Placements &places, const MovePlan &plan, DisplacedBytes &saved) {
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const Placement &p = places[i];
        if (p.how != Placement::early) {
            continue;
        }
        Displaced &d = saved[i];
        d.holder = p.holder;
        d.offset = p.to.start - plan.now[p.holder].start;
        d.what = kKeptBlocks[i].what;
        d.bytes.resize(p.to.end - p.to.start);
        if (!mtd_read(d.holder, d.offset, d.bytes)) {
            rl_log_err(
                "mtd%d: the %zu bytes at 0x%x that the %s block would replace not read: the "
                "layout is left as it is\n",
                d.holder, d.bytes.size(), d.offset, d.what);
            return false;
        }
    }
    return true;
}

// Writes back and reads back what the early placements replaced, through the
// partitions that held those places before the move (they have their old
// bounds again). Returns false when one could not be restored.
bool restore_displaced(const DisplacedBytes &saved) {
    bool all = true;
    for (const Displaced &d : saved) {
        if (!d.written) {
            continue;
        }
        if (mtd_write_at(d.holder, d.offset, d.bytes) < 0) {
            rl_log_err(
                "mtd%d: the %zu bytes at 0x%x that the %s block replaced could not be "
                "restored: mtd%d no longer holds them\n",
                d.holder, d.bytes.size(), d.offset, d.what, d.holder);
            all = false;
            continue;
        }
        rl_log_err(
            "mtd%d restored: the %zu bytes at 0x%x that the %s block had replaced are written "
            "back and read back equal\n",
            d.holder, d.bytes.size(), d.offset, d.what);
    }
    return all;
}

// Writes the blocks placed early into their new places before any partition
// moves. Returns 0, or -1 when a placement failed.
int place_blocks(const Placements &places, const BlockCopies &copies, DisplacedBytes &saved) {
    for (std::size_t i = 0; i < std::size(kKeptBlocks); ++i) {
        const KeptBlock &b = kKeptBlocks[i];
        const Placement &p = places[i];
        if (p.how == Placement::stays) {
            rl_log_debug("mtd%d: the %s block stays at 0x%x\n", b.mtd, b.what, p.to.start);
        } else if (p.how == Placement::late) {
            rl_log_info(
                "mtd%d: the %s block's new place 0x%x is not apart from its present "
                "place in one partition: written back after the move\n",
                b.mtd, b.what, p.to.start);
        }
        if (p.how != Placement::early) {
            continue;
        }
        rl_log_debug("mtd%d: the %s block written to 0x%x through mtd%d\n", b.mtd, b.what,
                     p.to.start, p.holder);
        saved[i].written = true;
        if (mtd_write_at(p.holder, saved[i].offset, copies[i]) < 0) {
            rl_log_err(
                "the %s block not written into its new place: the layout is left as it "
                "is\n",
                b.what);
            return -1;
        }
    }
    return 0;
}

// After a failed move: moves every partition whose table bounds differ from
// before back to them, last moved first. Returns false when one could not be
// moved back (it and the ones before it keep their new bounds).
bool move_back(env_info *table, const env_info *before) {
    for (int j = MTD_LAYOUT_PARTITIONS - 1; j >= 0; --j) {
        char name[ENV_NAME_SIZE];
        std::snprintf(name, sizeof name, "mtd%d", j);
        std::uint32_t now = 0;
        std::uint32_t old = 0;
        if (get_mtd_info(table, name, &now) != 0 || get_mtd_info(before, name, &old) != 0) {
            continue;
        }
        const env_mtd_bounds &was = before[old].value.mtd;
        env_mtd_bounds &is = table[now].value.mtd;
        if (was.start == is.start && was.end == is.end) {
            continue;
        }
        if (mtd_addr_repair(j, static_cast<int>(was.start + kChipOffsetBias),
                            static_cast<int>(was.end - was.start)) < 0) {
            rl_log_err("mtd%d could not be moved back to 0x%x,0x%x\n", j, was.start, was.end);
            return false;
        }
        rl_log_err("mtd%d moved back to 0x%x,0x%x\n", j, was.start, was.end);
        is = was;
    }
    return true;
}

// The end of a failed placement or move: the layout back as it was, then the
// bytes the early placements replaced.
void undo_layout(env_info *table, const env_info *before, const DisplacedBytes &saved) {
    if (!move_back(table, before)) {
        rl_log_err(
            "the layout is left partly moved: the bytes the early block writes replaced are "
            "not restored over the moved partitions\n");
        return;
    }
    env_mtd_write = 0;
    config_mtd_write = 0;
    (void)restore_displaced(saved);
}

}  // namespace

std::uint32_t mtd_kept_block_size(int mtd, std::uint32_t partition_size) {
    for (const KeptBlock &b : kKeptBlocks) {
        if (b.mtd == mtd) {
            return kept_size(b, partition_size);
        }
    }
    return 0;
}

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

mtd_layout_assessment mtd_layout_assess(const env_info *table,
                                        const env_info layout[MTD_LAYOUT_PARTITIONS],
                                        const mtd_layout_pack &pack) {
    if (table == nullptr || layout == nullptr) {
        return {};
    }
    const MovePlan plan = plan_moves(table, layout);
    return assess(plan, place_plan(plan, layout), pack);
}

void mtd_layout_window_text(const mtd_layout_window &w, char *buf, std::size_t size) {
    if (buf == nullptr || size == 0) {
        return;
    }
    const char *what = w.block_mtd == 3 ? "boot environment" : "configuration";
    if (w.kind == MTD_WINDOW_OVERWRITES) {
        std::snprintf(buf, size,
                      "the %s block of mtd%d is written over %u bytes at 0x%x of mtd%d, which the "
                      "pack does not write, before anything moves: a cut before mtd%d moves "
                      "leaves them overwritten",
                      what, w.block_mtd, w.size, w.offset, w.partition, w.partition);
    } else {
        std::snprintf(buf, size,
                      "the %s block of mtd%d lies at the start of no partition from the move of "
                      "mtd%d to its write-back: a cut there loses it",
                      what, w.block_mtd, w.block_mtd);
    }
}

int mtd_config_deal(env_info *table, mtd_change_fn before_change, void *context,
                    const mtd_layout_pack *pack) {
    if (table == nullptr) {
        return -1;
    }
    // Read and check the whole file before anything is moved.
    env_info layout[MTD_LAYOUT_PARTITIONS];
    if (mtd_layout_read(MTD_CONFIG_PATH, layout) != 0) {
        return -1;
    }
    const mtd_layout_pack none;
    const mtd_layout_pack &given = pack != nullptr ? *pack : none;
    const MovePlan plan = plan_moves(table, layout);
    report_blank_blocks(plan);
    const Placements places = place_plan(plan, layout);
    const mtd_layout_assessment judged = assess(plan, places, given);
    // No order keeps both the blocks and the partitions the pack does not
    // write whole against a cut: the pack must say that it accepts that.
    for (int w = 0; w < judged.windows; ++w) {
        char text[256];
        mtd_layout_window_text(judged.window[w], text, sizeof text);
        if (given.accepts_window) {
            rl_log_info("layout window, accepted by the pack: %s\n", text);
        } else {
            rl_log_err("layout window: %s\n", text);
        }
    }
    if (judged.windows > 0 && !given.accepts_window) {
        rl_log_err(
            "the layout is refused before anything is written: the pack does not accept its cut "
            "window (accept_layout_window)\n");
        return MTD_CONFIG_WINDOW_REFUSED;
    }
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
    DisplacedBytes saved;
    if (!save_displaced(places, plan, saved)) {
        return -1;
    }
    env_info before[ENV_TABLE_ENTRIES];
    std::memcpy(before, table, sizeof before);
    if (place_blocks(places, copies, saved) < 0) {
        undo_layout(table, before, saved);
        return -1;
    }
    const int moved = mtd_config_apply(
        table, layout,
        [](int mtd_number, const env_info *entry, void *) {
            return mtd_diffrent_deal(mtd_number, entry);
        },
        nullptr);
    if (moved < 0) {
        undo_layout(table, before, saved);
    }
    return moved;
}
