// Partition burning: progress values, erase and write ranges, failure codes,
// on the MTD test double inside the sandboxed phone.
#include "flash/burn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::uint32_t kWindow = 0x90000000u;

// One partition to burn: its MTD number, the table range and the payload.
struct Part {
    std::uint32_t id;
    std::uint32_t erase_blocks;  // table range in 4096-byte blocks
    std::uint32_t payload;       // payload bytes
    int flag = 1;
    bool in_table = true;
};

// Everything a burn needs, laid out as the validation leaves it.
struct Burn {
    std::vector<std::uint8_t> pack;
    env_info table[ENV_TABLE_ENTRIES];
    std::vector<Partition_Header> headers;
    std::vector<int> flags;
    std::vector<int> progress;

    explicit Burn(const std::vector<Part> &parts) {
        std::memset(table, 0, sizeof table);
        pack.assign(256, 0xee);             // stands in for the pack's headers
        headers.reserve(parts.size() + 1);  // never a null array, even for no partitions
        flags.reserve(parts.size() + 1);
        int k = 0;
        std::uint32_t addr = kWindow;
        for (const Part &p : parts) {
            Partition_Header h;
            h.partition_id = p.id;
            h.partition_size = p.payload;
            h.partition_offset = static_cast<std::uint32_t>(pack.size());
            for (std::uint32_t i = 0; i < p.payload; ++i) {
                pack.push_back(static_cast<std::uint8_t>(p.id * 31 + i * 13 + i / 4096));
            }
            headers.push_back(h);
            flags.push_back(p.flag);
            if (p.in_table) {
                std::snprintf(table[k].name, sizeof table[k].name, "mtd%u", p.id);
                table[k].value.mtd = {addr, addr + p.erase_blocks * 4096};
                addr += p.erase_blocks * 4096;
                ++k;
            }
        }
    }

    int run(std::size_t pack_len = SIZE_MAX) {
        if (pack_len == SIZE_MAX) {
            pack_len = pack.size();
        }
        return upgrader_burn_flash_progress(
            pack.data(), pack_len, table, static_cast<int>(headers.size()), headers.data(),
            flags.data(), [](void *ctx, int v) { static_cast<Burn *>(ctx)->progress.push_back(v); },
            this);
    }

    // The payload of header i followed by 0xFF up to the end of the erased range.
    std::vector<std::uint8_t> expected_flash(std::size_t i, std::uint32_t erase_blocks) const {
        const Partition_Header &h = headers[i];
        std::vector<std::uint8_t> v(pack.begin() + h.partition_offset,
                                    pack.begin() + h.partition_offset + h.partition_size);
        v.resize(erase_blocks * 4096, 0xff);
        return v;
    }
};

fake_mtd::Config devices() {
    fake_mtd::Config c;
    c.sizes.fill(0x10000);
    return c;
}

void start(const fake_mtd::Config &config) {
    fake_mtd::install(config);
    fake_mtd::capture_log();
    rl_log_init("flash_test", 7);
}

// The first `bytes` bytes of partition n.
std::vector<std::uint8_t> head(int n, std::size_t bytes) {
    std::vector<std::uint8_t> v = fake_mtd::content(n);
    v.resize(bytes);
    return v;
}

std::string show(const std::vector<int> &v) {
    std::string s;
    for (int x : v) {
        s += std::to_string(x) + " ";
    }
    return s;
}

}  // namespace

TEST(BurnFlash, ProgressEraseAndWriteOfEachRow) {
    struct Case {
        const char *name;
        std::vector<Part> parts;
        bool kernel_only;
        std::vector<int> progress;
        std::vector<Event> writes;
    };
    const std::vector<Case> cases = {
        {"one partition of 8 blocks, payload one block and 904 bytes (step 42)",
         {{2, 8, 4096 + 904}},
         false,
         {15, 20, 25, 30, 36, 41, 46, 51, 57, 100},
         {{'W', 2, 0, 4096}, {'W', 2, 4096, 904}}},
        {"two partitions (step 21): 4 erase blocks and 3 payload blocks, then 2 and 1",
         {{5, 4, 3 * 4096}, {6, 2, 4096}},
         false,
         {15, 20, 25, 30, 36, 43, 50, 57, 67, 78, 100},
         {{'W', 5, 0, 4096}, {'W', 5, 4096, 4096}, {'W', 5, 8192, 4096}, {'W', 6, 0, 4096}}},
        {"kernel only: partition 2 is skipped, partition 1 has the step of two",
         {{2, 2, 4096}, {1, 2, 4096}},
         true,
         {15, 25, 36, 100},
         {{'W', 1, 0, 4096}}},
        {"payload a multiple of 4096: no tail write",
         {{3, 2, 8192}},
         false,
         {15, 36, 57, 78, 100},
         {{'W', 3, 0, 4096}, {'W', 3, 4096, 4096}}},
        {"nothing flagged", {{3, 2, 100, 0}, {4, 2, 100, 0}}, false, {100}, {}},
        {"no partitions", {}, false, {100}, {}},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            start(devices());
            upgrader_kernel_only = c.kernel_only ? 1 : 0;
            Burn burn(c.parts);
            SB_CHECK_EQ(burn.run(), 0);
            SB_CHECK_EQ(show(burn.progress), show(c.progress));
            SB_CHECK(fake_mtd::events('W') == c.writes);
            SB_CHECK_EQ(fake_mtd::writes_over_unerased(), 0u);
            const std::string log = fake_mtd::log_text();
            for (std::size_t i = 0; i < c.parts.size(); ++i) {
                const Part &p = c.parts[i];
                const bool written = p.flag == 1 && (!c.kernel_only || p.id == 1);
                std::vector<Event> erases;
                for (std::uint32_t j = 0; written && j < p.erase_blocks; ++j) {
                    erases.push_back({'E', static_cast<int>(p.id), j * 4096, 4096});
                }
                std::vector<Event> mine;
                for (const Event &e : fake_mtd::events('E')) {
                    if (e.mtd == static_cast<int>(p.id)) {
                        mine.push_back(e);
                    }
                }
                SB_CHECK(mine == erases);
                if (written) {
                    // the payload, then erased flash over the rest of the table range
                    SB_CHECK(head(static_cast<int>(p.id), p.erase_blocks * 4096) ==
                             burn.expected_flash(i, p.erase_blocks));
                    char line[64];
                    std::snprintf(line, sizeof line, "last size:%x\n", p.payload % 4096);
                    SB_CHECK(log.find(line) != std::string::npos);
                }
            }
            if (c.kernel_only) {
                SB_CHECK_EQ(fake_mtd::count(log, "upgrader_kernel_only is AVAILABLE \n"), 2);
                SB_CHECK_EQ(fake_mtd::count(log, "ppartition_addr->partition_id:2\n"), 1);
            }
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

TEST(BurnFlash, EachFailureCodeLeavesTheFlashAsItStopped) {
    struct Case {
        const char *name;
        std::vector<Part> parts;
        int erase_fails_at;
        int write_fails_at;
        bool getinfo_fails;   // on partition 6
        bool device_missing;  // partition 6 has no device node
        int result;
        const char *log;        // a line the failure logs
        std::size_t writes;     // write calls that succeeded
        bool reversed = false;  // partition 6's table range has its ends swapped
        // The line with the facts at the failing call (device, offset, block,
        // errno), logged beside the code's text.
        const char *facts = "";
    };
    const std::vector<Case> cases = {
        {"no table entry for the second partition",
         {{5, 2, 4096}, {6, 2, 4096, 1, false}},
         0,
         0,
         false,
         false,
         -85,
         "mtd6 isnot exist!\n",
         1},
        {"device cannot be opened",
         {{5, 2, 4096}, {6, 2, 4096}},
         0,
         0,
         false,
         true,
         -83,
         "/dev/mtd6 open failed!\n",
         1},
        {"third erase request fails",
         {{6, 4, 4096}},
         3,
         0,
         false,
         false,
         -82,
         "UPD_MSG_FLASH_ERASE_ERR\n",
         0,
         false,
         "/dev/mtd6: MEMERASE at offset 0x2000 (erase block 2 of 4) failed: Input/output error\n"},
        {"geometry query fails",
         {{6, 4, 4096}},
         0,
         0,
         true,
         false,
         -82,
         "UPD_MSG_FLASH_ERASE_ERR\n",
         0,
         false,
         "/dev/mtd6: MEMERASE at offset 0x0 (erase block 0 of 4) failed: Input/output error\n"},
        {"second block write fails",
         {{6, 4, 3 * 4096}},
         0,
         2,
         false,
         false,
         -81,
         "UPD_MSG_FLASH_WRITE_ERR\n",
         1,
         false,
         "/dev/mtd6: write of 4096 bytes at offset 0x1000 (erase block 1 of 4) failed: "
         "Input/output error\n"},
        // Regression: the reversed range wrapped the block count.
        {"reversed range of the second partition",
         {{5, 2, 4096}, {6, 2, 4096}},
         0,
         0,
         false,
         false,
         -84,
         "UPD_MSG_MTD_ADDR_ERR\n",
         1,
         true},
        // The burner's own check, behind the driver's: a range shorter than
        // its payload (once let through when only a reversed range was
        // refused), and an empty one.
        {"range shorter than the payload",
         {{5, 2, 4096}, {6, 1, 4097}},
         0,
         0,
         false,
         false,
         -84,
         "mtd6 range [0x90002000, 0x90003000) cannot take its 4097-byte payload, nothing erased\n",
         1},
        {"empty range",
         {{5, 2, 4096}, {6, 0, 0}},
         0,
         0,
         false,
         false,
         -84,
         "UPD_MSG_MTD_ADDR_ERR\n",
         1},
        {"tail write fails",
         {{6, 4, 4096 + 10}},
         0,
         2,
         false,
         false,
         -81,
         "UPD_MSG_FLASH_WRITE_ERR\n",
         1,
         false,
         "/dev/mtd6: write of 10 bytes at offset 0x1000 (erase block 1 of 4) failed: "
         "Input/output error\n"},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            fake_mtd::Config config = devices();
            config.erase_fails_at = c.erase_fails_at;
            config.write_fails_at = c.write_fails_at;
            config.getinfo_fails[6] = c.getinfo_fails;
            if (c.device_missing) {
                config.sizes[6] = 0;
            }
            start(config);
            Burn burn(c.parts);
            if (c.reversed) {
                std::swap(burn.table[1].value.mtd.start, burn.table[1].value.mtd.end);
            }
            SB_CHECK_EQ(burn.run(), c.result);
            SB_CHECK(fake_mtd::log_text().find(c.log) != std::string::npos);
            SB_CHECK(fake_mtd::log_text().find(c.facts) != std::string::npos);
            SB_CHECK_EQ(fake_mtd::events('W').size(), c.writes);
            // the bar never reaches 100 after a failure
            SB_CHECK(burn.progress.empty() || burn.progress.back() < 100);
            if (c.parts.size() == 2) {
                // the partition before the failure stays written
                SB_CHECK(head(5, 2 * 4096) == burn.expected_flash(0, 2));
                for (const Event &e : fake_mtd::events()) {
                    SB_CHECK(e.mtd == 5);
                }
            }
            if (c.erase_fails_at != 0 || c.getinfo_fails) {
                SB_CHECK(fake_mtd::events('W').empty());  // nothing written over unerased flash
            }
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

TEST(BurnFlash, ShortWritesAreCompleted) {
    EXPECT_SANDBOX_OK([] {
        fake_mtd::Config config = devices();
        config.short_write = 1000;
        start(config);
        Burn burn({{4, 3, 2 * 4096 + 904}});
        SB_CHECK_EQ(burn.run(), 0);
        SB_CHECK(head(4, 3 * 4096) == burn.expected_flash(0, 3));
        SB_CHECK_EQ(show(burn.progress), show({15, 29, 43, 57, 78, 100}));
        return 0;
    });
}

TEST(BurnFlash, RefusesNullArgumentsAndPayloadsOutsideThePack) {
    EXPECT_SANDBOX_OK([] {
        start(devices());
        Burn burn({{4, 2, 4096}});
        SB_CHECK_EQ(burn.run(burn.pack.size() - 1), -1);
        SB_CHECK(fake_mtd::events().empty());
        SB_CHECK(burn.progress.empty());

        auto record = [](void *, int) {};
        SB_CHECK_EQ(upgrader_burn_flash_progress(nullptr, 10, burn.table, 1, burn.headers.data(),
                                                 burn.flags.data(), record, nullptr),
                    -1);
        SB_CHECK_EQ(
            upgrader_burn_flash_progress(burn.pack.data(), burn.pack.size(), nullptr, 1,
                                         burn.headers.data(), burn.flags.data(), record, nullptr),
            -1);
        SB_CHECK_EQ(upgrader_burn_flash_progress(burn.pack.data(), burn.pack.size(), burn.table, 1,
                                                 nullptr, burn.flags.data(), record, nullptr),
                    -1);
        SB_CHECK_EQ(upgrader_burn_flash_progress(burn.pack.data(), burn.pack.size(), burn.table, 1,
                                                 burn.headers.data(), nullptr, record, nullptr),
                    -1);
        SB_CHECK_EQ(upgrader_burn_flash(burn.pack.data(), burn.pack.size(), burn.table, 1,
                                        burn.headers.data(), burn.flags.data(), nullptr),
                    -1);
        SB_CHECK(fake_mtd::events().empty());
        return 0;
    });
}

// The check made before the first erase, against the table as the layout
// step left it (a cut range once let a kernel be written short).
TEST(BurnFits, EveryPartitionToWriteMustStillFitItsRange) {
    struct Case {
        const char *name;
        std::vector<Part> parts;
        int kernel_only;
        int expected;
    };
    const Case cases[] = {
        {"payloads that fill their ranges", {{1, 2, 2 * 4096}, {6, 1, 100}}, 0, 0},
        {"one byte over the range", {{1, 2, 4096}, {6, 1, 4097}}, 0, -84},
        {"an empty range", {{1, 0, 0}}, 0, -84},
        {"the entry is gone", {{1, 2, 4096, 1, false}}, 0, -85},
        {"a skipped partition is not looked at", {{6, 1, 8192, 0}}, 0, 0},
        {"kernel only: only mtd1 is looked at", {{1, 2, 4096}, {6, 1, 8192}}, 1, 0},
    };
    for (const Case &c : cases) {
        Burn burn(c.parts);
        upgrader_kernel_only = c.kernel_only;
        EXPECT_EQ(upgrader_burn_fits(burn.table, static_cast<int>(burn.headers.size()),
                                     burn.headers.data(), burn.flags.data()),
                  c.expected)
            << c.name;
    }
    upgrader_kernel_only = 0;
}

// The differential burn's comparison: the payload's bytes in the block, then
// 0xFF; a block read short could not be read and differs.
TEST(DifferentialBurn, BlockDiffersFromPayloadThenErasedBytes) {
    std::vector<std::uint8_t> payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t b) {
        v[at] = b;
        return v;
    };
    std::vector<std::uint8_t> tail(payload.begin(), payload.begin() + 904);
    std::vector<std::uint8_t> tail_flash = tail;
    tail_flash.resize(4096, 0xFF);
    const std::vector<std::uint8_t> erased(4096, 0xFF);
    struct Case {
        const char *name;
        std::vector<std::uint8_t> read;
        std::vector<std::uint8_t> payload;
        bool differs;
    };
    const Case cases[] = {
        {"the payload's block as it is", payload, payload, false},
        {"its last byte changed", with(payload, 4095, 0), payload, true},
        {"its first byte changed", with(payload, 0, 1), payload, true},
        {"a tail of 904 bytes, then erased bytes", tail_flash, tail, false},
        {"a bit cleared past the tail", with(tail_flash, 904, 0xFE), tail, true},
        {"a bit cleared in the tail", with(tail_flash, 903, tail[903] & 0x7F), tail, true},
        {"past the payload: erased", erased, {}, false},
        {"past the payload: one byte not erased", with(erased, 2000, 0x7F), {}, true},
        {"read short (cannot be read), same bytes",
         {payload.begin(), payload.begin() + 4095},
         payload,
         true},
        {"nothing read", {}, {}, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(upgrader_block_differs(c.read, c.payload), c.differs) << c.name;
    }
}

// What `rompack plan` reports: blocks to write for an image of the range.
TEST(DifferentialBurn, BlocksToWriteOverAnImage) {
    std::vector<std::uint8_t> payload(3 * 4096 + 100);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    }
    std::vector<std::uint8_t> done = payload;  // the range as a finished burn leaves it
    done.resize(6 * 4096, 0xFF);
    auto changed = [&done](std::initializer_list<std::size_t> at) {
        std::vector<std::uint8_t> v = done;
        for (std::size_t a : at) {
            v[a] ^= 0x01;
        }
        return v;
    };
    struct Case {
        const char *name;
        std::vector<std::uint8_t> image;
        std::uint32_t range_bytes;
        std::uint32_t blocks;
    };
    const Case cases[] = {
        {"identical", done, 6 * 4096, 0},
        {"one byte of block 1", changed({4096 + 5}), 6 * 4096, 1},
        {"the tail block and an erased block", changed({3 * 4096 + 99, 5 * 4096}), 6 * 4096, 2},
        {"blank flash: the payload's four blocks", std::vector<std::uint8_t>(6 * 4096, 0xFF),
         6 * 4096, 4},
        {"an image two blocks short: those cannot be read",
         {done.begin(), done.end() - 8192},
         6 * 4096,
         2},
        {"a range not a block multiple: the part block is written", done, 3 * 4096 + 200, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(upgrader_blocks_to_write(c.image, payload, c.range_bytes), c.blocks) << c.name;
    }
}

// A second burn of the same partition with the differential burn on: only the
// blocks that differ are erased and written, at their places; the progress is
// the full burn's, the flash ends as after a full burn.
TEST(DifferentialBurn, ErasesAndWritesOnlyTheBlocksThatDiffer) {
    struct Case {
        const char *name;
        std::vector<std::size_t> changed;  // payload bytes changed before the second burn
        std::vector<Event> erases;
        std::vector<Event> writes;
        // After the range's read: the read-back, of the written blocks only
        // (a skipped block was just read equal).
        std::vector<Event> read_back;
    };
    const Case cases[] = {
        {"identical: no erase, no write", {}, {}, {}, {}},
        {"one byte of block 2",
         {2 * 4096 + 17},
         {{'E', 5, 2 * 4096, 4096}},
         {{'W', 5, 2 * 4096, 4096}},
         {{'D', 5, 2 * 4096, 4096}}},
        {"blocks 0 and 3 (the tail)",
         {3, 3 * 4096 + 903},
         {{'E', 5, 0, 4096}, {'E', 5, 3 * 4096, 4096}},
         {{'W', 5, 0, 4096}, {'W', 5, 3 * 4096, 904}},
         {{'D', 5, 0, 4096}, {'D', 5, 3 * 4096, 904}}},
        {"blocks 1 and 2: one read-back",
         {4096 + 5, 2 * 4096 + 9},
         {{'E', 5, 4096, 4096}, {'E', 5, 2 * 4096, 4096}},
         {{'W', 5, 4096, 4096}, {'W', 5, 2 * 4096, 4096}},
         {{'D', 5, 4096, 2 * 4096}}},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            start(devices());
            Burn burn({{5, 6, 3 * 4096 + 904}});
            upgrader_differential_burn = 1;
            SB_CHECK_EQ(burn.run(), 0);  // over flash that holds other bytes: every block
            SB_CHECK_EQ(fake_mtd::events('E').size(), 6u);
            const std::vector<int> full = burn.progress;
            const std::size_t erases = fake_mtd::events('E').size();
            const std::size_t writes = fake_mtd::events('W').size();
            const std::size_t reads = fake_mtd::reads().size();
            for (std::size_t at : c.changed) {
                burn.pack[burn.headers[0].partition_offset + at] ^= 0x40;
            }
            burn.progress.clear();
            SB_CHECK_EQ(burn.run(), 0);
            const auto e = fake_mtd::events('E');
            const auto w = fake_mtd::events('W');
            SB_CHECK(std::vector<Event>(e.begin() + static_cast<std::ptrdiff_t>(erases), e.end()) ==
                     c.erases);
            SB_CHECK(std::vector<Event>(w.begin() + static_cast<std::ptrdiff_t>(writes), w.end()) ==
                     c.writes);
            // The range's read (one request of its 6 blocks), then the read-back.
            const auto &d = fake_mtd::reads();
            SB_CHECK(d.size() >= reads + 1);
            SB_CHECK(d[reads] == (Event{'D', 5, 0, 6 * 4096}));
            SB_CHECK(std::vector<Event>(d.begin() + static_cast<std::ptrdiff_t>(reads) + 1,
                                        d.end()) == c.read_back);
            SB_CHECK_EQ(show(burn.progress), show(full));
            SB_CHECK(head(5, 6 * 4096) == burn.expected_flash(0, 6));
            SB_CHECK_EQ(fake_mtd::writes_over_unerased(), 0u);
            // "1 block differs", never "1 blocks differ".
            char line[96];
            std::snprintf(line, sizeof line, "mtd5 differential burn: %zu %s, %zu skipped\n",
                          c.erases.size(), c.erases.size() == 1 ? "block differs" : "blocks differ",
                          6 - c.erases.size());
            SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), line), 1);
            upgrader_differential_burn = 0;
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

// The setting is taken only from a trusted file that says so.
TEST(DifferentialBurn, SettingFileMustBeRootsAndSayDifferential) {
    struct Case {
        const char *name;
        const char *text;  // null: no file
        mode_t mode;
        bool link;  // the path is a symbolic link to the file
        int expected;
        const char *log;     // a line logged, or null for none
        unsigned owner = 0;  // the file's owner
    };
    const Case cases[] = {
        {"no file", nullptr, 0644, false, 0, nullptr},
        {"on", "[burn]\ndifferential=1\n", 0644, false, 1, nullptr},
        {"on, spaces and a comment", "; phone setting\n[burn]\ndifferential = 1\n", 0600, false, 1,
         nullptr},
        {"off", "[burn]\ndifferential=0\n", 0644, false, 0, nullptr},
        {"another section", "[other]\ndifferential=1\n", 0644, false, 0, nullptr},
        {"writable by others", "[burn]\ndifferential=1\n", 0666, false, 0, "ignored"},
        {"writable by the group", "[burn]\ndifferential=1\n", 0664, false, 0, "ignored"},
        {"a symbolic link", "[burn]\ndifferential=1\n", 0644, true, 0, "ignored"},
        // Another user's file, though writable by its owner alone.
        {"owned by uid 1000", "[burn]\ndifferential=1\n", 0644, false, 0, "ignored", 1000},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            fake_mtd::capture_log();
            rl_log_init("flash_test", 7);
            const std::string file = "/tmp/upgrader.conf.real";
            const std::string path = c.link ? "/tmp/upgrader.conf" : file;
            if (c.text != nullptr) {
                FILE *f = std::fopen(file.c_str(), "w");
                SB_CHECK(f != nullptr);
                std::fputs(c.text, f);
                std::fclose(f);
                SB_CHECK_EQ(::chmod(file.c_str(), c.mode), 0);
                SB_CHECK_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
                if (c.link) {
                    SB_CHECK_EQ(::symlink(file.c_str(), path.c_str()), 0);
                }
            }
            SB_CHECK_EQ(upgrader_burn_setting(path.c_str()), c.expected);
            const std::string log = fake_mtd::log_text();
            SB_CHECK_EQ(log.find(c.log != nullptr ? c.log : "ignored") != std::string::npos,
                        c.log != nullptr);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}
