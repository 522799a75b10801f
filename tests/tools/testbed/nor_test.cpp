// Tests of the emulated NOR flash: mtdchar's answers, NOR bit rules,
// counters, faults, window moves and the timing model.
#include "testbed/nor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace {

using testbed::NorFlash;

std::array<testbed::Window, testbed::kPartitions> small_layout() {
    std::array<testbed::Window, testbed::kPartitions> w{};
    for (std::uint32_t i = 0; i < testbed::kPartitions; ++i) {
        w[i] = {i * 0x10000u, 0x10000u};
    }
    w[3] = {0x30000, 0x1000};  // a single 4 KiB block
    return w;
}

TEST(NorFlash, EraseAnswersAsMtdchar) {
    struct Case {
        const char *name;
        std::uint32_t start, len;
        int expected;
    } cases[] = {
        {"one block", 0x1000, 0x1000, 0},
        {"whole partition", 0, 0x10000, 0},
        {"empty range", 0x2000, 0, 0},
        {"unaligned start", 0x800, 0x1000, -EINVAL},
        {"unaligned length", 0x1000, 0x800, -EINVAL},
        {"past the end", 0xF000, 0x2000, -EINVAL},
        {"start at the end", 0x10000, 0x1000, -EINVAL},
        {"wrapping length", 0x1000, 0xFFFFF000u, -EINVAL},
    };
    for (const auto &c : cases) {
        NorFlash f(4096, small_layout());
        EXPECT_EQ(f.erase(2, c.start, c.len), c.expected) << c.name;
    }
}

TEST(NorFlash, WritesOnlyClearBitsAndAreCounted) {
    NorFlash f(4096, small_layout());
    const std::uint8_t a[4] = {0xF0, 0x0F, 0xFF, 0x00};
    const std::uint8_t b[4] = {0x3C, 0xFF, 0xFF, 0xFF};
    std::size_t n = 0;
    ASSERT_EQ(f.write(1, 8, a, 4, n), 0);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(f.write(1, 8, b, 4, n), 0);  // over bytes that were not erased
    std::vector<std::uint8_t> out;
    ASSERT_EQ(f.read(1, 8, 4, out), 0);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x30, 0x0F, 0xFF, 0x00}));
    testbed::Counters c = f.counters(1);
    EXPECT_EQ(c.writes, 2u);
    EXPECT_EQ(c.bytes_written, 8u);
    EXPECT_EQ(c.writes_over_unerased, 1u);
    EXPECT_EQ(c.bytes_corrupted, 3u);  // bytes that now read back other than written

    ASSERT_EQ(f.erase(1, 0, 4096), 0);
    ASSERT_EQ(f.read(1, 8, 4, out), 0);
    EXPECT_EQ(out, (std::vector<std::uint8_t>(4, 0xFF)));
    EXPECT_EQ(f.counters(1).erases, 1u);
    EXPECT_EQ(f.counters(0).writes, 0u);  // other partitions untouched
}

TEST(NorFlash, ReadAndWriteStopAtTheEnd) {
    NorFlash f(4096, small_layout());
    std::vector<std::uint8_t> data(100, 0);
    std::size_t n = 0;
    EXPECT_EQ(f.write(3, 0x1000, data.data(), data.size(), n), -ENOSPC);
    ASSERT_EQ(f.write(3, 0xFC0, data.data(), data.size(), n), 0);
    EXPECT_EQ(n, 0x40u);  // cut at the end of the partition
    std::vector<std::uint8_t> out;
    ASSERT_EQ(f.read(3, 0xFF0, 100, out), 0);
    EXPECT_EQ(out.size(), 0x10u);
    ASSERT_EQ(f.read(3, 0x1000, 100, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(NorFlash, FaultsHitTheNthRequestOnly) {
    NorFlash f(4096, small_layout());
    f.add_fault({2, testbed::FaultOp::erase, 2, testbed::FaultKind::eio});
    f.add_fault({2, testbed::FaultOp::write, 1, testbed::FaultKind::short_write});
    f.add_fault({2, testbed::FaultOp::write, 3, testbed::FaultKind::eio});
    EXPECT_EQ(f.erase(2, 0, 4096), 0);
    EXPECT_EQ(f.erase(2, 0, 4096), -EIO);
    EXPECT_EQ(f.erase(2, 0, 4096), 0);
    std::vector<std::uint8_t> data(4096, 0);
    std::size_t n = 0;
    ASSERT_EQ(f.write(2, 0, data.data(), data.size(), n), 0);
    EXPECT_EQ(n, 2048u);
    ASSERT_EQ(f.write(2, 0, data.data(), data.size(), n), 0);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(f.write(2, 0, data.data(), data.size(), n), -EIO);
    EXPECT_EQ(f.write(1, 0, data.data(), data.size(), n), 0);  // other partition
}

TEST(NorFlash, StuckBitsLandTheWriteWithSomeBitsStillSet) {
    NorFlash f(4096, small_layout());
    f.add_fault({2, testbed::FaultOp::write, 2, testbed::FaultKind::stuck});
    ASSERT_EQ(f.erase(2, 0, 4096), 0);
    std::vector<std::uint8_t> data(2048, 0xA0);
    std::size_t n = 0;
    ASSERT_EQ(f.write(2, 0, data.data(), 1024, n), 0);
    ASSERT_EQ(f.write(2, 1024, data.data() + 1024, 1024, n), 0);
    EXPECT_EQ(n, 1024u);  // lands whole and succeeds
    std::vector<std::uint8_t> out;
    ASSERT_EQ(f.read(2, 0, 2048, out), 0);
    std::vector<std::uint8_t> expected = data;
    expected[1024] = expected[1536] = 0xA1;  // the lowest cleared bit of every 512th byte
    EXPECT_EQ(out, expected);
    EXPECT_EQ(f.counters(2).bytes_corrupted, 2u);
}

// Regression: a stuck write stored ~data in the affected bytes, raising bits
// that were already 0, which NOR cannot do.
TEST(NorFlash, StuckBitsNeverRaiseABitThatIsAlreadyZero) {
    NorFlash f(4096, small_layout());
    f.add_fault({2, testbed::FaultOp::write, 4, testbed::FaultKind::stuck});
    ASSERT_EQ(f.erase(2, 0, 4096), 0);
    const std::uint8_t before[] = {0xFE, 0xF0, 0x00};  // bit 0 already 0; nothing left to clear
    std::size_t n = 0;
    ASSERT_EQ(f.write(2, 0, before, 1, n), 0);
    ASSERT_EQ(f.write(2, 512, before + 1, 1, n), 0);
    ASSERT_EQ(f.write(2, 1024, before + 2, 1, n), 0);
    // The 4th write, stuck, over all three: 0xF0 over 0xFE should clear 0x0E
    // and keeps its lowest, 0x02; over 0xF0 and 0x00 it clears nothing.
    std::vector<std::uint8_t> data(1025, 0xF0);
    ASSERT_EQ(f.write(2, 0, data.data(), data.size(), n), 0);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(f.read(2, 0, 1025, out), 0);
    EXPECT_EQ(out[0], 0xF2);
    EXPECT_EQ(out[512], 0xF0);
    EXPECT_EQ(out[1024], 0x00);
}

// Every kind of the fault table, on each operation it applies to, changes
// the request it hits on the testbed: a kind added to the table that the
// chip ignores fails here.
TEST(NorFlash, EveryFaultKindOfTheTableActs) {
    for (const auto &kind : testbed::kFaultKinds) {
        for (const auto &op : testbed::kFaultOps) {
            if (!(kind.ops & testbed::op_bit(op.op)))
                continue;
            SCOPED_TRACE(std::string(kind.name) + " on " + op.name);
            ASSERT_TRUE(kind.targets & testbed::kOnTestbed);
            NorFlash f(4096, small_layout());
            f.add_fault({2, op.op, 1, kind.kind});
            std::vector<std::uint8_t> data(1024, 0x00);
            std::size_t n = 0;
            int rc = 0;
            if (op.op == testbed::FaultOp::erase) {
                rc = f.erase(2, 0, 4096);
            } else if (op.op == testbed::FaultOp::write) {
                rc = f.write(2, 0, data.data(), data.size(), n);
            } else if (op.op == testbed::FaultOp::read) {
                std::vector<std::uint8_t> first;
                rc = f.read(2, 0, data.size(), first);
            } else {
                rc = f.repair(2, 0x20000, 0x10000);
            }
            std::vector<std::uint8_t> out;
            ASSERT_EQ(f.read(2, 0, data.size(), out), 0);
            const bool changed =
                rc != 0 || (op.op == testbed::FaultOp::write && (n != data.size() || out != data));
            EXPECT_TRUE(changed);
            ASSERT_EQ(f.faults().size(), 1u);
            EXPECT_TRUE(f.faults()[0].hit);
        }
    }
}

TEST(NorFlash, RepairMovesTheWindowOnTheChip) {
    NorFlash f(4096, small_layout());
    const std::uint8_t byte = 0x12;
    std::size_t n = 0;
    ASSERT_EQ(f.write(5, 0, &byte, 1, n), 0);  // chip offset 0x50000
    ASSERT_EQ(f.repair(4, 0x50000, 0x2000), 0);
    EXPECT_EQ(f.window(4).offset, 0x50000u);
    EXPECT_EQ(f.window(4).size, 0x2000u);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(f.read(4, 0, 1, out), 0);
    EXPECT_EQ(out.at(0), 0x12);
    EXPECT_EQ(f.repair(4, testbed::kChipSize - 0x1000, 0x2000), -EINVAL);
    EXPECT_EQ(f.repair(4, 0, 0), -EINVAL);
}

TEST(NorFlash, TimingModelSpendsTimeInsideTheRequest) {
    NorFlash f(4096, small_layout());
    f.set_timing({true, 20.0, 1.0});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(f.erase(2, 0, 0x4000), 0);  // four blocks: at least 80 ms
    std::vector<std::uint8_t> data(1024, 0);
    std::size_t n = 0;
    ASSERT_EQ(f.write(2, 0, data.data(), data.size(), n), 0);  // four pages: at least 4 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(84));
}

// A read takes its bytes' time at the modelled rate (a real chip's array
// read), counted in the model's time; a rate of 0 makes reads free.
TEST(NorFlash, TimingModelGivesReadsTheirTime) {
    EXPECT_EQ(testbed::Timing{}.read_mb_per_s, 50.0);  // the datasheet figure (nor.h)
    NorFlash f(4096, small_layout());
    f.set_timing({true, 0.0, 0.0, 1.0});  // 1 MB/s: 16384 bytes take 16.4 ms
    std::vector<std::uint8_t> out;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(f.read(2, 0, 0x4000, out), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(16384));
    EXPECT_GT(f.counters(2).model_s, 0.015);  // from the copy's end to the deadline
    NorFlash free_reads(4096, small_layout());
    free_reads.set_timing({true, 0.0, 0.0, 0.0});
    ASSERT_EQ(free_reads.read(2, 0, 0x4000, out), 0);
    EXPECT_EQ(free_reads.counters(2).model_s, 0.0);
}

}  // namespace
