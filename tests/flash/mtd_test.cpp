// MTD access: erase, image write, bounds repair and the repair probe, on the
// MTD test double inside the sandboxed phone.
#include "flash/mtd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_mtd.h"
#include "support/rl_log.h"
#include "support/unique_fd.h"
#include "testbed/sandbox.h"

namespace {

using fake_mtd::Event;

// With the default erase size of 4096, partition 3 is exactly one block and partition 4 exactly
// eight; the event counts expected below depend on that.
fake_mtd::Config layout() {
    fake_mtd::Config c;
    c.sizes = {0x40000, 0x100000, 0x200000, 0x1000, 0x8000, 0x10000, 0x10000, 0x10000, 0x10000};
    return c;
}

// Adding the block number keeps blocks distinct. 7 * 4096 is a multiple of 256, so i * 7 alone
// would repeat identically in every block, and an image written to the wrong block could go
// unnoticed. With the term, blocks 0, 1 and 2 begin with 0, 1 and 2.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    return v;
}

bool write_file(const char *path, const std::vector<std::uint8_t> &data) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered data may fail to reach the file only at the close, so its result counts too.
    // Standing first, fclose() runs even after a short write.
    return std::fclose(f) == 0 && ok;
}

// Output is redirected before the logger is set up, so that what it prints lands in the file. A
// second call in one sandbox replaces the devices, the events and the log.
int start(const fake_mtd::Config &config) {
    fake_mtd::install(config);
    fake_mtd::capture_log();
    rl_log_init("flash_test", 7);
    return 0;
}

}  // namespace

TEST(MtdWrite, FileOfTheWrongSizeTouchesNoDevice) {
    // One byte below and one above the 4096 that is passed as the expected size.
    for (std::size_t size : {4095u, 4097u}) {
        EXPECT_SANDBOX_OK([size] {
            start(layout());
            SB_CHECK(write_file("/tmp/mtdblock3", pattern(size)));
            SB_CHECK_EQ(mtd_write(3, 4096, "/tmp/mtdblock3"), -1);
            const std::string log = fake_mtd::log_text();
            SB_CHECK(log.find("/tmp/mtdblock3 size error\n") != std::string::npos);
            // Not even a geometry query is allowed, so the size has to be compared before the
            // device is asked anything.
            SB_CHECK(fake_mtd::events().empty());
            SB_CHECK(fake_mtd::content(3) == std::vector<std::uint8_t>(0x1000, 0x5a));
            return 0;
        });
    }
}

TEST(MtdWrite, ErasesTheWholeImageRangeBeforeTheFirstWrite) {
    EXPECT_SANDBOX_OK([] {
        start(layout());
        const std::vector<std::uint8_t> image = pattern(32768);
        SB_CHECK(write_file("/tmp/mtdblock4", image));
        SB_CHECK_EQ(mtd_write(4, 0x8000, "/tmp/mtdblock4"), 0);

        // 32768 bytes are eight blocks. Each erase is preceded by its own geometry query, and all
        // eight pairs come before the first write. Comparing the full list fixes the order as well
        // as the counts.
        std::vector<Event> expected;
        for (std::uint32_t i = 0; i < 8; ++i) {
            expected.push_back({'I', 4, 0, 0});
            expected.push_back({'E', 4, i * 4096, 4096});
        }
        for (std::uint32_t i = 0; i < 8; ++i) {
            expected.push_back({'W', 4, i * 4096, 4096});
        }
        SB_CHECK(fake_mtd::events() == expected);
        SB_CHECK(fake_mtd::content(4) == image);
        // The partition starts filled with 0x5a, which is not erased, so a count of 0 shows that
        // each written range was erased first.
        SB_CHECK_EQ(fake_mtd::writes_over_unerased(), 0u);

        const std::string log = fake_mtd::log_text();
        SB_CHECK(log.find("file size:8000 \n") != std::string::npos);
        SB_CHECK_EQ(fake_mtd::count(log, "erase done\n"), 8);
        SB_CHECK_EQ(fake_mtd::count(log, "mtd_write :4 \n"), 8);
        // every write line comes after the last erase line
        SB_CHECK(log.rfind("erase done\n") < log.find("mtd_write :4 \n"));
        return 0;
    });
}

TEST(MtdWrite, ShortWritesAreCompletedAndFailingWritesReported) {
    // A device that takes 1000 bytes per call still ends up with the whole image.
    EXPECT_SANDBOX_OK([] {
        fake_mtd::Config c = layout();
        c.short_write = 1000;
        start(c);
        const std::vector<std::uint8_t> image = pattern(4096);
        SB_CHECK(write_file("/tmp/mtdblock3", image));
        SB_CHECK_EQ(mtd_write(3, 4096, "/tmp/mtdblock3"), 0);
        SB_CHECK(fake_mtd::content(3) == image);
        SB_CHECK_EQ(fake_mtd::events('W').size(), 5u);
        return 0;
    });
    // The third block's write fails: the result is a failure, and nothing is
    // written after it.
    EXPECT_SANDBOX_OK([] {
        fake_mtd::Config c = layout();
        c.write_fails_at = 3;
        start(c);
        SB_CHECK(write_file("/tmp/mtdblock4", pattern(32768)));
        SB_CHECK_EQ(mtd_write(4, 0x8000, "/tmp/mtdblock4"), -1);
        SB_CHECK_EQ(fake_mtd::events('W').size(), 2u);
        // The facts at the failing call: device, offset, block and errno.
        SB_CHECK(fake_mtd::log_text().find("/dev/mtd4: write of 4096 bytes at offset 0x2000 "
                                           "(erase block 2 of 8) failed: Input/output error\n") !=
                 std::string::npos);
        return 0;
    });
}

TEST(MtdWrite, FailuresBeforeAnyWrite) {
    struct Case {
        const char *name;
        int mtd;
        bool make_file;
        bool getinfo_fails;
        int erase_fails_at;
        const char *log;
    };
    const Case cases[] = {
        {"image missing", 3, false, false, 0, "/tmp/img File open failed!\n"},
        {"device missing", 9, true, false, 0, "/dev/mtd9 open failed!\n"},
        // the device named beside the query's errno
        {"geometry query fails", 3, true, true, 0,
         "/dev/mtd3: MEMERASE at offset 0x0 (erase block 0 of 1) failed: Input/output error\n"},
        {"first erase fails", 3, true, false, 1,
         "/dev/mtd3: MEMERASE at offset 0x0 (erase block 0 of 1) failed: Input/output error\n"},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            fake_mtd::Config config = layout();
            config.getinfo_fails[3] = c.getinfo_fails;
            config.erase_fails_at = c.erase_fails_at;
            start(config);
            if (c.make_file) {
                SB_CHECK(write_file("/tmp/img", pattern(4096)));
            }
            SB_CHECK_EQ(mtd_write(c.mtd, 4096, "/tmp/img"), -1);
            SB_CHECK(fake_mtd::log_text().find(c.log) != std::string::npos);
            SB_CHECK(fake_mtd::events('W').empty());
            SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), "erase done"), 0);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

TEST(NonRegionErase, UsesTheReportedEraseBlockSize) {
    EXPECT_SANDBOX_OK([] {
        fake_mtd::Config c = layout();
        c.erase_size = 65536;
        // Four blocks of 64 KiB. The usual 0x10000 bytes would hold only one, and the erases below
        // reach up to 0x30000.
        c.sizes[5] = 0x40000;
        start(c);
        UniqueFd fd(::open("/dev/mtd5", O_RDWR));
        SB_CHECK(fd.valid());
        SB_CHECK_EQ(non_region_erase(fd.get(), 0, 1), 0);
        // The start is in bytes but the count is in blocks: two blocks from 0x10000 are erased as
        // separate requests at 0x10000 and 0x20000.
        SB_CHECK_EQ(non_region_erase(fd.get(), 0x10000, 2), 0);
        const std::vector<Event> erases = fake_mtd::events('E');
        const std::vector<Event> expected = {
            {'E', 5, 0, 65536}, {'E', 5, 0x10000, 65536}, {'E', 5, 0x20000, 65536}};
        SB_CHECK(erases == expected);
        const std::string log = fake_mtd::log_text();
        // The two calls erased three blocks in total, yet the line is expected twice.
        SB_CHECK_EQ(
            fake_mtd::count(log, "------------FLASH_BLOCK_SIZE------ERROR---------------\n"), 2);
        // count 0 erases nothing but still succeeds
        SB_CHECK_EQ(non_region_erase(fd.get(), 0, 0), 0);
        SB_CHECK_EQ(fake_mtd::events('E').size(), 3u);
        return 0;
    });
}

TEST(NonRegionErase, FailingGeometryQueryOrEraseIsAnEraseFailure) {
    EXPECT_SANDBOX_OK([] {
        fake_mtd::Config c = layout();
        c.getinfo_fails[5] = true;
        c.erase_fails_at = 2;
        start(c);
        UniqueFd bad(::open("/dev/mtd5", O_RDWR));
        SB_CHECK_EQ(non_region_erase(bad.get(), 0, 1), -1);
        // The failed query must stop the call before any erase request. That also leaves the
        // double's erase counter at 0, so the failure set for request 2 falls on the second block
        // of partition 6 below.
        SB_CHECK(fake_mtd::events('E').empty());
        UniqueFd good(::open("/dev/mtd6", O_RDWR));
        SB_CHECK_EQ(non_region_erase(good.get(), 0, 4), -1);  // the second request fails
        // The double records an erase before failing it, so the count is 2 and not 1. Blocks three
        // and four are not attempted.
        SB_CHECK_EQ(fake_mtd::events('E').size(), 2u);
        // The first block of partition 6 was erased, but the message must not appear for a call
        // that fails as a whole.
        SB_CHECK_EQ(fake_mtd::count(fake_mtd::log_text(), "erase done"), 0);
        return 0;
    });
}

TEST(MtdAddrRepair, SendsTheRecordToTheNamedPartitionOnly) {
    EXPECT_SANDBOX_OK([] {
        fake_mtd::Config c = layout();
        c.repair_ok = true;
        start(c);
        // Partition 9 is out of range, and no device may receive the request in its place.
        SB_CHECK_EQ(mtd_addr_repair(9, 0x40000, 0x1000), -1);
        SB_CHECK(fake_mtd::events().empty());
        SB_CHECK_EQ(mtd_addr_repair(8, 0x7f0000, 0x10000), 0);
        const std::vector<Event> expected = {{'R', 8, 0x7f0000, 0x10000}};
        SB_CHECK(fake_mtd::events() == expected);
        SB_CHECK(fake_mtd::log_text().find("offset:7f0000 size:10000\n") != std::string::npos);
        return 0;
    });
    EXPECT_SANDBOX_OK([] {
        start(layout());  // a kernel without the request
        SB_CHECK_EQ(mtd_addr_repair(3, 0x50000, 0x1000), -1);
        SB_CHECK(fake_mtd::log_text().find("/dev/mtd3 ioctl failed!\n") != std::string::npos);
        fake_mtd::Config none = layout();
        // Size 0 removes the node made by the first start(), so this time the open fails and not
        // the request. The log was emptied as well, so the search below sees only this run.
        none.sizes[2] = 0;
        start(none);
        SB_CHECK_EQ(mtd_addr_repair(2, 0, 0x1000), -1);
        SB_CHECK(fake_mtd::log_text().find("/dev/mtd2 open failed!\n") != std::string::npos);
        return 0;
    });
}

TEST(KernelSupport, ProbesPartitionZeroThenOne) {
    struct Case {
        const char *name;
        bool mtd0_exists;
        bool probe0;
        bool probe1;
        int result;
        std::vector<Event> probes;
        const char *log;
    };
    // The expected probes show where the check stops: partition 1 is asked only after partition 0
    // has refused. In the last row partition 1 would answer, but a missing partition 0 already
    // ends the check with 0.
    const Case cases[] = {
        {"partition 0 answers", true, true, false, 1, {{'P', 0, 0, 0}}, ""},
        {"partition 1 answers",
         true,
         false,
         true,
         1,
         {{'P', 0, 0, 0}, {'P', 1, 0, 0}},
         "/dev/mtd0 ioctl failed!\n"},
        {"neither answers",
         true,
         false,
         false,
         0,
         {{'P', 0, 0, 0}, {'P', 1, 0, 0}},
         "/dev/mtd1 ioctl failed!\n"},
        {"partition 0 missing", false, false, true, 0, {}, "/dev/mtd0 open failed!\n"},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            fake_mtd::Config config = layout();
            if (!c.mtd0_exists) {
                config.sizes[0] = 0;
            }
            config.probe_ok[0] = c.probe0;
            config.probe_ok[1] = c.probe1;
            start(config);
            SB_CHECK_EQ(kernel_support_mtd_repair_check(), c.result);
            SB_CHECK(fake_mtd::events() == c.probes);
            const std::string log = fake_mtd::log_text();
            SB_CHECK(log.find("kernel_support_mtd_repair_check \n") != std::string::npos);
            SB_CHECK(log.find(c.log) != std::string::npos);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}
