// Flash layout reconfiguration: the file's rules, the comparison with the
// table, the kernel-only rule and the moves of partitions 3 and 4, on the MTD
// test double inside the sandboxed phone.
#include "flash/mtdconfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_mtd.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "testbed/sandbox.h"

namespace {

using fake_mtd::Event;
using Bounds = std::array<std::pair<std::uint32_t, std::uint32_t>, 9>;

// A layout whose every bound is 64 KiB aligned, so that a file can state it.
constexpr Bounds kTable = {{{0x90000000, 0x90040000},
                            {0x90040000, 0x90140000},
                            {0x90140000, 0x90340000},
                            {0x90340000, 0x90350000},
                            {0x90350000, 0x90360000},
                            {0x90360000, 0x90560000},
                            {0x90560000, 0x90760000},
                            {0x90760000, 0x90780000},
                            {0x90780000, 0x90800000}}};

// The device environment table: a few other entries, then mtd0..mtd8.
struct Table {
    env_info e[ENV_TABLE_ENTRIES];
    // The default of -1 matches no partition, so all nine are entered. With leave_out = 7, k does
    // not advance for mtd7 and mtd8 moves up into its place, leaving no gap in the table.
    explicit Table(const Bounds &b = kTable, int leave_out = -1) {
        // Unused entries get empty names, so that a search by name cannot match leftover bytes.
        std::memset(e, 0, sizeof e);
        std::snprintf(e[0].name, sizeof e[0].name, "SW_OEM");
        std::snprintf(e[0].value.text, sizeof e[0].value.text, "0");
        int k = 1;
        for (int i = 0; i < 9; ++i) {
            if (i == leave_out) {
                continue;
            }
            std::snprintf(e[k].name, sizeof e[k].name, "mtd%d", i);
            e[k].value.mtd = {b[i].first, b[i].second};
            ++k;
        }
    }
    // Looks the entry up by name, since its index shifts when a partition is left out. A missing
    // entry gives {0, 0}, which equals no bounds in kTable, so a comparison with them fails.
    std::pair<std::uint32_t, std::uint32_t> bounds(int n) const {
        char name[8];
        std::snprintf(name, sizeof name, "mtd%d", n);
        for (const env_info &x : e) {
            if (std::strcmp(x.name, name) == 0) {
                return {x.value.mtd.start, x.value.mtd.end};
            }
        }
        return {0, 0};
    }
};

// "mtdN=start,end" lines of a layout; values[i] replaces the line's value
// when given, and a null value leaves the key out.
std::string conf(const Bounds &b, const std::vector<std::pair<int, const char *>> &values = {}) {
    std::string text = "[mtd]\n";
    for (int i = 0; i < 9; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "mtd%d=0x%08x,0x%08x\n", i, b[i].first, b[i].second);
        bool replaced = false;
        for (const auto &[n, v] : values) {
            if (n == i) {
                // Set for a null value too, which is how the whole line disappears: {8, nullptr}
                // drops mtd8, while {5, ""} still writes "mtd5=".
                replaced = true;
                if (v != nullptr) {
                    text += "mtd" + std::to_string(i) + "=" + v + "\n";
                }
            }
        }
        if (!replaced) {
            text += line;
        }
    }
    return text;
}

bool put(const char *path, const std::string &text) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// A missing file reads as an empty string, so comparing it with an expected copy fails without a
// separate check.
std::string get(const char *path) {
    std::string text;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

// The phone as the layout step finds it: devices that answer the repair
// request, the block devices of partitions 3 and 4, and "/tmp/bin/cat".
int start(bool kernel, bool block_devices = true) {
    fake_mtd::Config c;
    // These sizes need not agree with kTable. The double records a bounds repair without comparing
    // it with the partition, so the nodes only have to exist.
    c.sizes.fill(0x10000);
    c.repair_ok = true;
    fake_mtd::install(c);
    fake_mtd::capture_log();
    rl_log_init("flash_test", 7);
    // Set directly in place of probing the devices, so each test chooses whether the kernel counts
    // as able to move partitions.
    kernel_support = kernel ? 1 : 0;
    ::mkdir("/tmp/bin", 0755);
    // busybox picks its applet from the name it is called by, so this link acts as cat. The link
    // cannot be made twice, so a second start() in the same sandbox returns -1.
    if (::symlink("/bin/busybox", "/tmp/bin/cat") != 0) {
        return -1;
    }
    if (block_devices) {
        ::mkdir("/dev/mtdblock", 0755);
        // Plain files stand in for the block devices. Their sizes and fill letters differ, so a
        // swapped or truncated copy would be noticed.
        if (!put("/dev/mtdblock/3", std::string(4096, 'e')) ||
            !put("/dev/mtdblock/4", std::string(32768, 'c'))) {
            return -1;
        }
    }
    return 0;
}

// b is a copy, so calls can be nested to change several partitions while kTable stays as it is.
Bounds with(Bounds b, int n, std::uint32_t s, std::uint32_t e) {
    b[n] = {s, e};
    return b;
}

// A pack that writes the partitions given and accepts the layout's cut window.
mtd_layout_pack accepting(std::initializer_list<int> writes = {}) {
    mtd_layout_pack p;
    p.accepts_window = true;
    for (const int n : writes) {
        p.writes[n] = true;
    }
    return p;
}

}  // namespace

TEST(MtdConfig, FileEqualToTheTableChangesNothing) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        // The same bounds written differently: leading blanks, no 0x on the first number and
        // blanks after the comma must still compare equal to the table.
        SB_CHECK(put(MTD_CONFIG_PATH, conf(kTable, {{4, "  90350000,  0x90360000"}})));
        Table t;
        SB_CHECK_EQ(mtd_config_deal(t.e), 0);
        const std::string log = fake_mtd::log_text();
        SB_CHECK_EQ(fake_mtd::count(log, " start_addr:"), 9);
        SB_CHECK(log.find("mtd8 start_addr:90780000 end_addr:90800000\n") != std::string::npos);
        SB_CHECK(fake_mtd::events().empty());
        // A sum of 0 stands for three flags that are all still unset.
        SB_CHECK_EQ(upgrader_kernel_only + env_mtd_write + config_mtd_write, 0);
        SB_CHECK_EQ(fake_mtd::count(log, "shellcmd:"), 0);
        return 0;
    });
}

TEST(MtdConfig, AnyBadValueRefusesTheWholeFileBeforeAnythingMoves) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, const char *>> values;
    };
    // Partition 2 differs in every file, so a file that is taken moves it.
    const std::vector<Case> cases = {
        {"end 32 KiB above the window", {{0, "0x90000000,0x90808000"}}},
        {"start 32 KiB above the window start", {{0, "0x90008000,0x90040000"}}},
        {"start equal to end", {{7, "0x90760000,0x90760000"}}},
        {"reversed", {{7, "0x90780000,0x90760000"}}},
        {"start below the window", {{0, "0x8fff0000,0x90040000"}}},
        {"end not aligned", {{8, "0x90780000,0x907fffff"}}},
        {"key mtd8 missing", {{8, nullptr}}},
        {"empty value", {{5, ""}}},
        {"blank value", {{5, "   "}}},
        {"one number only", {{5, "0x90360000"}}},
        {"second number unreadable", {{5, "0x90360000,zz"}}},
        {"blank before the comma", {{5, "0x90360000 ,0x90560000"}}},
        {"no number", {{5, "zz"}}},
        {"a number beyond 32 bits", {{5, "0x190360000,0x90560000"}}},
    };
    // The end moves down by 64 KiB, which is valid in itself. Most bad values belong to later
    // partitions, so code that checked and moved line by line would already have moved partition
    // 2.
    const Bounds moved = with(kTable, 2, 0x90140000, 0x90330000);
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&] {
            SB_CHECK_EQ(start(true), 0);
            SB_CHECK(put(MTD_CONFIG_PATH, conf(moved, c.values)));
            Table t;
            SB_CHECK_EQ(mtd_config_deal(t.e), -1);
            SB_CHECK(fake_mtd::events().empty());
            SB_CHECK(t.bounds(2) == kTable[2]);
            SB_CHECK_EQ(upgrader_kernel_only + env_mtd_write + config_mtd_write, 0);
            // Not one comparison line may be logged: the whole file is checked before the first
            // partition is compared with the table.
            SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), " start_addr:"), 0);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
    // And no file at all.
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        Table t;
        SB_CHECK_EQ(mtd_config_deal(t.e), -1);
        // Without a file, nothing follows the label in the log.
        SB_CHECK(fake_mtd::log_text().find("str_buf:\n") != std::string::npos);
        return 0;
    });
}

TEST(MtdConfig, WholeWindowIsAcceptedAndMovedWithChipOffsets) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        // Both limits of the window are themselves allowed. mtd0 now covers all the other
        // partitions, and the file is still accepted.
        const Bounds b = with(with(kTable, 0, 0x90000000, 0x90800000), 6, 0x90570000, 0x90760000);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(b)));
        Table t;
        SB_CHECK_EQ(mtd_config_deal(t.e), 0);
        // The device gets an offset from the chip's base and a size, not two addresses. For mtd6,
        // 0x90570000 - 0x90000000 = 0x570000 and 0x90760000 - 0x90570000 = 0x1f0000.
        const std::vector<Event> expected = {{'R', 0, 0, 0x800000}, {'R', 6, 0x570000, 0x1f0000}};
        SB_CHECK(fake_mtd::events() == expected);
        SB_CHECK(t.bounds(0) == b[0]);
        SB_CHECK(t.bounds(6) == b[6]);
        // partitions other than 3 and 4 make no block copy and set no flag
        SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), "shellcmd:"), 0);
        SB_CHECK_EQ(env_mtd_write + config_mtd_write + upgrader_kernel_only, 0);
        return 0;
    });
}

TEST(MtdConfig, WithoutTheKernelRequestOnlyTheKernelIsBurned) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(false), 0);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(with(kTable, 5, 0x90360000, 0x90550000))));
        Table t;
        SB_CHECK_EQ(mtd_config_deal(t.e), 0);
        // The difference is not an error: the call returns 0, leaves the table alone and sets this
        // flag instead of moving anything.
        SB_CHECK_EQ(upgrader_kernel_only, 1);
        SB_CHECK(t.bounds(5) == kTable[5]);
        const std::string log = fake_mtd::log_text();
        // The comparison ends at the first difference, mtd5, so mtd6 to mtd8 are not logged.
        SB_CHECK_EQ(fake_mtd::count(log, " start_addr:"), 6);  // mtd0 to mtd5
        SB_CHECK(log.find("kernel_support is UNAVAILABLE\n") != std::string::npos);
        SB_CHECK(fake_mtd::events().empty());
        return 0;
    });
}

TEST(MtdConfig, MovingPartitionsThreeAndFourCopiesBothBlocksOnce) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        const Bounds b = with(with(kTable, 3, 0x90340000, 0x90360000), 4, 0x90360000, 0x90370000);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(with(b, 5, 0x90370000, 0x90560000))));
        Table t;
        const mtd_layout_pack pack = accepting();
        SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &pack), 0);
        // mtd3's block stays where it is; mtd4's new place lies in today's
        // mtd5, apart from both blocks: the block is written there (its 8
        // erase blocks, then the 32 KiB) before the first partition moves.
        std::vector<Event> expected;
        for (std::uint32_t k = 0; k < 8; ++k) {
            expected.push_back({'I', 5, 0, 0});
            expected.push_back({'E', 5, k * 4096, 4096});
        }
        for (std::uint32_t k = 0; k < 8; ++k) {
            expected.push_back({'W', 5, k * 4096, 4096});
        }
        expected.push_back({'R', 3, 0x340000, 0x20000});
        expected.push_back({'R', 4, 0x360000, 0x10000});
        expected.push_back({'R', 5, 0x370000, 0x1f0000});
        SB_CHECK(fake_mtd::events() == expected);
        SB_CHECK(fake_mtd::content(5) == [] {
            std::vector<std::uint8_t> c(0x10000, 0x5a);
            std::fill_n(c.begin(), 0x8000, std::uint8_t{'c'});
            return c;
        }());
        SB_CHECK_EQ(env_mtd_write, 1);
        SB_CHECK_EQ(config_mtd_write, 1);
        const std::string log = fake_mtd::log_text();
        SB_CHECK_EQ(
            fake_mtd::count(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/3 > /tmp/mtdblock3\n"), 1);
        SB_CHECK_EQ(
            fake_mtd::count(log, "shellcmd:/tmp/bin/cat /dev/mtdblock/4 > /tmp/mtdblock4\n"), 1);
        SB_CHECK_EQ(fake_mtd::count(log, "cat_env_config_block\n"), 3);
        // copied before the move, so they hold the old contents
        SB_CHECK(log.find("mtdblock3") < log.find("offset:340000 size:20000\n"));
        SB_CHECK(get(MTD_BLOCK3_COPY) == std::string(4096, 'e'));
        SB_CHECK(get(MTD_BLOCK4_COPY) == std::string(32768, 'c'));
        SB_CHECK(t.bounds(3) == b[3]);
        SB_CHECK(t.bounds(4) == b[4]);
        return 0;
    });
}

TEST(MtdConfig, NoMoveAtAllWithoutTheBlockCopies) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true, false), 0);  // no block devices: the copies cannot be made
        const Bounds b = with(with(kTable, 2, 0x90140000, 0x90330000), 3, 0x90330000, 0x90350000);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(b)));
        Table t;
        const mtd_layout_pack pack = accepting();
        SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &pack), -1);
        // the copies come before the first move: partition 2 does not move either
        SB_CHECK(fake_mtd::events().empty());
        SB_CHECK(t.bounds(2) == kTable[2]);
        SB_CHECK(t.bounds(3) == kTable[3]);
        SB_CHECK_EQ(env_mtd_write, 0);
        SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), "shellcmd:/tmp/bin/cat /dev/mtdblock/3"),
                    5);
        return 0;
    });
}

// Regression: a copy cut short (a full /tmp) once counted because it had
// data, and the block was lost with the move; and a copy longer than its
// block (a 64 KiB mtd4) must not count either: its write-back of 32 KiB
// would fail after the move.
TEST(MtdConfig, ACopyOfAnotherSizeThanTheBlockMovesNothing) {
    for (const std::size_t size : {std::size_t{20480}, std::size_t{65536}}) {
        sandbox::Result r = sandbox::run([size] {
            SB_CHECK_EQ(start(true), 0);
            SB_CHECK(put("/dev/mtdblock/4", std::string(size, 'c')));
            SB_CHECK(put(MTD_CONFIG_PATH, conf(with(kTable, 4, 0x90360000, 0x90370000))));
            Table t;
            const mtd_layout_pack pack = accepting();
            SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &pack), -1);
            SB_CHECK(fake_mtd::events().empty());
            SB_CHECK(t.bounds(4) == kTable[4]);
            SB_CHECK(fake_mtd::log_text().find("/tmp/mtdblock4 is " + std::to_string(size) +
                                               " bytes, the configuration block is 32768") !=
                     std::string::npos);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << size << " bytes:\n" << r.output;
    }
}

// A boot environment in the redundant format: two 4 KiB copies fill an 8 KiB
// mtd3, and which one is current is in their flags. Regression: the copy of
// the whole mtd3 was refused (-1, nothing moved) because the kept block was
// 4096 bytes; kept at 4096 it would have lost copy 1 with the move.
TEST(MtdConfig, AnEightKibBootEnvironmentMovesWithBothCopies) {
    // mtd3 of 8 KiB; the layout puts it into today's mtd5 (apart from both
    // blocks: written there early) and moves mtd5 up.
    const Bounds table = with(kTable, 3, 0x90340000, 0x90342000);
    const Bounds layout = with(with(kTable, 3, 0x90360000, 0x90370000), 5, 0x90370000, 0x90560000);
    // Copy 0 and copy 1 told apart, the flag bytes (offset 4) as the boot
    // loader leaves them after a write of copy 1: copy 1 current.
    std::string pair = std::string(4096, 'a') + std::string(4096, 'b');
    pair[4] = '\0';
    pair[4096 + 4] = '\1';
    for (const bool accepted : {false, true}) {
        sandbox::Result r = sandbox::run([&] {
            SB_CHECK_EQ(start(true), 0);
            SB_CHECK(put("/dev/mtdblock/3", pair));
            SB_CHECK(put(MTD_CONFIG_PATH, conf(layout)));
            Table t(table);
            const mtd_layout_pack pack = accepted ? accepting() : mtd_layout_pack{};
            const int result = mtd_config_deal(t.e, nullptr, nullptr, &pack);
            const std::string log = fake_mtd::log_text();
            // The window is the whole pair's, written over 8 KiB of mtd5.
            SB_CHECK(log.find("the boot environment block of mtd3 is written over 8192 bytes at "
                              "0x0 of mtd5") != std::string::npos);
            if (!accepted) {
                SB_CHECK_EQ(result, MTD_CONFIG_WINDOW_REFUSED);
                SB_CHECK(fake_mtd::events().empty());
                return 0;
            }
            SB_CHECK_EQ(result, 0);
            SB_CHECK(get(MTD_BLOCK3_COPY) == pair);
            const std::vector<std::uint8_t> in5 = fake_mtd::content(5);
            SB_CHECK(std::string(in5.begin(), in5.begin() + 8192) == pair);
            SB_CHECK(std::all_of(in5.begin() + 8192, in5.end(),
                                 [](std::uint8_t v) { return v == 0x5a; }));
            SB_CHECK_EQ(fake_mtd::events('W').size(), 2u);
            SB_CHECK_EQ(env_mtd_write, 1);
            SB_CHECK(t.bounds(3) == layout[3]);
            // The write-back after the move writes the whole pair into mtd3
            // (here a device apart from mtd5), and nothing once it is there.
            SB_CHECK_EQ(mtd_write_back(3, 8192, MTD_BLOCK3_COPY), 0);
            const std::vector<std::uint8_t> in3 = fake_mtd::content(3);
            SB_CHECK(std::string(in3.begin(), in3.begin() + 8192) == pair);
            SB_CHECK_EQ(fake_mtd::events('W').size(), 4u);
            SB_CHECK_EQ(mtd_write_back(3, 8192, MTD_BLOCK3_COPY), 0);
            SB_CHECK_EQ(fake_mtd::events('W').size(), 4u);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << (accepted ? "accepted" : "not accepted") << ":\n" << r.output;
    }
}

// mtd3 is kept whole only at the redundant pair's 8 KiB; any other size keeps
// its 4096-byte block as before, and a copy that is not the size kept of the
// partition moves nothing.
TEST(MtdConfig, TheBootEnvironmentCopyMustBeTheSizeKeptOfItsPartition) {
    struct Case {
        std::uint32_t partition;  // mtd3's size in the table
        std::size_t copy;         // /dev/mtdblock/3's
        int result;
        const char *logged;
    };
    const std::vector<Case> cases = {
        {0x2000, 4096, -1, "/tmp/mtdblock3 is 4096 bytes, the boot environment block is 8192"},
        {0x3000, 12288, -1, "/tmp/mtdblock3 is 12288 bytes, the boot environment block is 4096"},
        {0x1000, 4096, 0, "mtd_diffrent_deal mtd3"},
        {0x2000, 8192, 0, "mtd_diffrent_deal mtd3"},
    };
    const Bounds layout = with(kTable, 3, 0x90340000, 0x90350000);
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&] {
            SB_CHECK_EQ(start(true), 0);
            SB_CHECK(put("/dev/mtdblock/3", std::string(c.copy, 'e')));
            SB_CHECK(put(MTD_CONFIG_PATH, conf(layout)));
            Table t(with(kTable, 3, 0x90340000, 0x90340000 + c.partition));
            const mtd_layout_pack pack = accepting();
            SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &pack), c.result);
            SB_CHECK(fake_mtd::log_text().find(c.logged) != std::string::npos);
            if (c.result < 0) {
                SB_CHECK(fake_mtd::events().empty());
                SB_CHECK_EQ(env_mtd_write, 0);
            }
            // rompack plan's check says the same of the table.
            env_info wanted[MTD_LAYOUT_PARTITIONS];
            SB_CHECK_EQ(mtd_layout_read(MTD_CONFIG_PATH, wanted), 0);
            const mtd_layout_assessment a = mtd_layout_assess(
                Table(with(kTable, 3, 0x90340000, 0x90340000 + c.partition)).e, wanted, pack);
            SB_CHECK_EQ(a.misfit_block, c.partition == 0x3000 ? 3 : -1);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.partition << " bytes, a copy of " << c.copy << ":\n" << r.output;
    }
}

// A partition of today that the pack does not write keeps its bytes until
// the new bounds are in force: a layout whose block writes cannot keep both
// the blocks and those bytes whole against a cut is refused before anything
// is written, unless the pack accepts that; a pack that writes the partition
// written into has no window.
TEST(MtdConfig, ALayoutWithACutWindowIsRefusedUnlessThePackAcceptsIt) {
    // mtd4 moves into today's mtd5 (its block is written there early); swap:
    // mtd3 and mtd4 change places (the blocks wait in RAM for the write-back).
    const Bounds into5 = with(kTable, 4, 0x90360000, 0x90370000);
    const Bounds swap = with(with(kTable, 3, 0x90350000, 0x90360000), 4, 0x90340000, 0x90350000);
    struct Case {
        const char *name;
        Bounds layout;
        mtd_layout_pack pack;
        int result;
        const char *logged;
    };
    mtd_layout_pack writes5;
    writes5.writes[5] = true;
    const std::vector<Case> cases = {
        {"into mtd5, not written", into5, mtd_layout_pack{}, MTD_CONFIG_WINDOW_REFUSED,
         "layout window: the configuration block of mtd4 is written over 32768 bytes at 0x0 of "
         "mtd5, which the pack does not write"},
        {"into mtd5, accepted", into5, accepting(), 0, "layout window, accepted by the pack"},
        {"into mtd5, written by the pack", into5, writes5, 0, "through mtd5"},
        {"swap", swap, mtd_layout_pack{}, MTD_CONFIG_WINDOW_REFUSED,
         "the boot environment block of mtd3 lies at the start of no partition"},
        {"swap, accepted", swap, accepting(), 0, "written back after the move"},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&] {
            SB_CHECK_EQ(start(true), 0);
            SB_CHECK(put(MTD_CONFIG_PATH, conf(c.layout)));
            Table t;
            SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &c.pack), c.result);
            const std::string log = fake_mtd::log_text();
            SB_CHECK(log.find(c.logged) != std::string::npos);
            if (c.result == MTD_CONFIG_WINDOW_REFUSED) {
                // Refused before the copies, the writes and the moves.
                SB_CHECK(fake_mtd::events().empty());
                SB_CHECK_EQ(fake_mtd::count(log, "shellcmd:"), 0);
                SB_CHECK(t.bounds(4) == kTable[4]);
                SB_CHECK(log.find("accept_layout_window") != std::string::npos);
            } else {
                SB_CHECK(t.bounds(4) == c.layout[4]);
            }
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

// Regression: the configuration block written early into today's mtd5 stayed
// there when the move failed, over bytes of a partition the pack does not
// write, under the layout that stays in force. Every failure of the move now
// moves the moved partitions back and restores those bytes.
TEST(MtdConfig, AFailedMovePutsBackTheLayoutAndTheBytesTheBlockReplaced) {
    // mtd3, mtd4 and mtd5 move; mtd4's block goes early into today's mtd5.
    const Bounds b = with(with(with(kTable, 3, 0x90340000, 0x90360000), 4, 0x90360000, 0x90370000),
                          5, 0x90370000, 0x90560000);
    struct Case {
        const char *name;
        int fails;                    // the partition whose repair request fails
        std::vector<int> moved_back;  // in the order they are moved back
    };
    const std::vector<Case> cases = {
        {"the first move fails", 3, {}},
        {"the last move fails", 5, {4, 3}},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&] {
            SB_CHECK_EQ(start(true), 0);
            fake_mtd::Config cfg;
            cfg.sizes.fill(0x10000);
            cfg.repair_ok = true;
            cfg.repair_fails_at[c.fails] = 1;
            fake_mtd::install(cfg);
            SB_CHECK(put(MTD_CONFIG_PATH, conf(b)));
            const std::vector<std::uint8_t> before = fake_mtd::content(5);
            Table t;
            const mtd_layout_pack pack = accepting({1, 6});
            SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &pack), -1);
            // mtd5 holds its own bytes again, read back after the write.
            SB_CHECK(fake_mtd::content(5) == before);
            SB_CHECK_EQ(fake_mtd::events('W').size(), 16u);  // the block, then the restore
            std::vector<int> back;
            const auto repairs = fake_mtd::events('R');
            for (std::size_t k = 0; k < repairs.size(); ++k) {
                if (repairs[k].off == (kTable[repairs[k].mtd].first - 0x90000000u) &&
                    repairs[k].len ==
                        kTable[repairs[k].mtd].second - kTable[repairs[k].mtd].first) {
                    back.push_back(repairs[k].mtd);
                }
            }
            SB_CHECK(back == c.moved_back);
            for (int n = 0; n < 9; ++n) {
                SB_CHECK(t.bounds(n) == kTable[n]);
            }
            const std::string log = fake_mtd::log_text();
            SB_CHECK(log.find("mtd5 restored: the 32768 bytes at 0x0 that the configuration block "
                              "had replaced are written back and read back equal") !=
                     std::string::npos);
            SB_CHECK_EQ(env_mtd_write + config_mtd_write, 0);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

TEST(MtdConfig, BlocksWhoseNewPlaceOverlapsABlockAreLeftToTheWriteBack) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        // mtd3 and mtd4 change places: each new place holds the other's block
        const Bounds b = with(with(kTable, 3, 0x90350000, 0x90360000), 4, 0x90340000, 0x90350000);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(b)));
        Table t;
        const mtd_layout_pack pack = accepting();
        SB_CHECK_EQ(mtd_config_deal(t.e, nullptr, nullptr, &pack), 0);
        SB_CHECK(fake_mtd::events('E').empty());
        SB_CHECK(fake_mtd::events('W').empty());
        SB_CHECK_EQ(fake_mtd::events('R').size(), 2u);
        SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), "written back after the move"), 2);
        SB_CHECK_EQ(env_mtd_write, 1);
        SB_CHECK_EQ(config_mtd_write, 1);
        return 0;
    });
}

TEST(MtdConfig, MissingTableEntryAndRefusedMoveFail) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(kTable)));
        // The file names all nine partitions, but the table has no mtd7, so the lookup fails even
        // though no bounds differ.
        Table t(kTable, 7);
        SB_CHECK_EQ(mtd_config_deal(t.e), -1);
        SB_CHECK(fake_mtd::log_text().find("mtd7 isnot exist!\n") != std::string::npos);
        return 0;
    });
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(start(true), 0);
        // repair_ok stays false here, so the device refuses the request although kernel_support
        // still says it is available. Only the devices are installed again, because start() could
        // not make its link a second time.
        fake_mtd::Config c;
        c.sizes.fill(0x10000);  // a kernel that refuses the move
        fake_mtd::install(c);
        SB_CHECK(put(MTD_CONFIG_PATH, conf(with(kTable, 6, 0x90570000, 0x90760000))));
        Table t;
        SB_CHECK_EQ(mtd_config_deal(t.e), -1);
        SB_CHECK(fake_mtd::log_text().find("/dev/mtd6 ioctl failed!\n") != std::string::npos);
        // The table may change only after the device has accepted the move, so a refusal leaves
        // the old bounds in place.
        SB_CHECK(t.bounds(6) == kTable[6]);
        return 0;
    });
}
