// Writing a whole block to an MTD device: erase, write and read back, the
// second attempt and the write-back of the previous block, on the MTD test
// double (the testbed's NOR model) inside the sandboxed phone.
#include "blockio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_mtd.h"
#include "testbed/sandbox.h"

namespace {

using testbed::Fault;
using testbed::FaultKind;
using testbed::FaultOp;

constexpr std::size_t kBlock = 4096;

Fault write_fault(int nth, FaultKind kind) {
    return {3, FaultOp::write, nth, kind};
}

}  // namespace

TEST(EnvtoolWriteWhole, WhatTheDeviceStoresIsReadBackAndCompared) {
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        bool ok;
        std::size_t writes;   // write requests that reached the device
        bool holds_new;       // the device ends with the new block (else the previous one)
        const char *message;  // part of the error text
    };
    // A device that takes a write and stores other bytes: without the
    // comparison the block was taken as written, with a bad CRC.
    const Case cases[] = {
        {"a write that lands with stuck bits is tried again",
         {write_fault(1, FaultKind::stuck)},
         true,
         2,
         true,
         ""},
        {"stuck bits twice: the previous block is written back",
         {write_fault(1, FaultKind::stuck), write_fault(2, FaultKind::stuck)},
         false,
         3,
         false,
         "read-back differs from what was written; the device may be faulty (twice); the "
         "previous block was written back"},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            fake_mtd::Config config;
            config.sizes[3] = kBlock;
            config.faults = c.faults;
            fake_mtd::install(config);
            const std::vector<std::uint8_t> previous = fake_mtd::content(3);
            std::vector<std::uint8_t> block(kBlock, 0);
            for (std::size_t i = 0; i < 64; ++i) {
                block[i] = static_cast<std::uint8_t>(i * 7);
            }
            std::string err;
            SB_CHECK_EQ(envtool::write_whole("/dev/mtd3", block, err), c.ok);
            SB_CHECK(err.find(c.message) != std::string::npos);
            SB_CHECK_EQ(fake_mtd::events('W').size(), c.writes);
            SB_CHECK(fake_mtd::content(3) == (c.holds_new ? block : previous));
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}
