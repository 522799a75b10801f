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

constexpr std::uint32_t kErase = 4096;

Fault fault(FaultOp op, int nth, FaultKind kind = FaultKind::eio) {
    return {3, op, nth, kind};
}

// What the device holds after the write.
enum class Ends { new_block, previous, erased };

struct Case {
    const char *name;
    std::vector<Fault> faults;
    std::uint32_t size;  // of the device and the block
    bool ok;
    std::vector<std::uint32_t> erases;  // offsets of the erase requests, failed ones too
    std::size_t writes;                 // write requests that reached the device
    Ends ends;
    const char *message;  // part of the error text
};

// Writes a new block over mtd3 (whose first content is not erased) with the
// case's faults armed on the device.
void run_case(const Case &c) {
    sandbox::Result r = sandbox::run([&c] {
        fake_mtd::Config config;
        config.sizes[3] = c.size;
        config.faults = c.faults;
        fake_mtd::install(config);
        const std::vector<std::uint8_t> previous = fake_mtd::content(3);
        std::vector<std::uint8_t> block(c.size, 0);
        for (std::size_t i = 0; i < 64; ++i) {
            block[i] = static_cast<std::uint8_t>(i * 7);
        }
        std::string err;
        SB_CHECK_EQ(envtool::write_whole("/dev/mtd3", block, err), c.ok);
        SB_CHECK(err.find(c.message) != std::string::npos);
        std::vector<std::uint32_t> erases;
        for (const fake_mtd::Event &e : fake_mtd::events('E')) {
            erases.push_back(e.off);
        }
        SB_CHECK(erases == c.erases);
        SB_CHECK_EQ(fake_mtd::events('W').size(), c.writes);
        const std::vector<std::uint8_t> erased(c.size, 0xFF);
        SB_CHECK(fake_mtd::content(3) == (c.ends == Ends::new_block  ? block
                                          : c.ends == Ends::previous ? previous
                                                                     : erased));
        return 0;
    });
    EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
}

}  // namespace

TEST(EnvtoolWriteWhole, WhatTheDeviceStoresIsReadBackAndCompared) {
    // A device that takes a write and stores other bytes: without the
    // comparison the block was taken as written, with a bad CRC.
    const Case cases[] = {
        {"a write that lands with stuck bits is tried again",
         {fault(FaultOp::write, 1, FaultKind::stuck)},
         kErase,
         true,
         {0, 0},
         2,
         Ends::new_block,
         ""},
        {"stuck bits twice: the previous block is written back",
         {fault(FaultOp::write, 1, FaultKind::stuck), fault(FaultOp::write, 2, FaultKind::stuck)},
         kErase,
         false,
         {0, 0, 0},
         3,
         Ends::previous,
         "read-back differs from what was written; the device may be faulty (twice); the "
         "previous block was written back (1 erase block)"},
    };
    for (const Case &c : cases) {
        run_case(c);
    }
}

// After two failed attempts only the erase blocks they changed are put back,
// and each one put back is verified. The "restore" once erased and rewrote
// the whole block, also where a failed erase had left it whole, and one
// write with stuck bits then ended with a bad CRC.
TEST(EnvtoolWriteWhole, AFailedChangePutsBackOnlyWhatItChangedAndVerifiesIt) {
    const Case cases[] = {
        {"two failed erases: the block is left alone",
         {fault(FaultOp::erase, 1), fault(FaultOp::erase, 2),
          fault(FaultOp::write, 1, FaultKind::stuck)},
         kErase,
         false,
         {0, 0},
         0,
         Ends::previous,
         "erase at offset 0 failed: Input/output error (twice); the device still holds the "
         "previous block, unchanged"},
        {"the write-back lands with stuck bits: it is written once more",
         {fault(FaultOp::write, 1), fault(FaultOp::write, 2),
          fault(FaultOp::write, 3, FaultKind::stuck)},
         kErase,
         false,
         {0, 0, 0, 0},
         2,
         Ends::previous,
         "write at offset 0 failed: Input/output error (twice); the previous block was written "
         "back (1 erase block), the device is unchanged"},
        {"two erase blocks, the second one's erase fails: only the first is put back",
         {fault(FaultOp::erase, 2), fault(FaultOp::erase, 4)},
         2 * kErase,
         false,
         {0, kErase, 0, kErase, 0},
         3,
         Ends::previous,
         "erase at offset 4096 failed: Input/output error (twice); the previous block was "
         "written back (1 erase block)"},
        {"the write-back fails twice: said so",
         {fault(FaultOp::write, 1), fault(FaultOp::write, 2), fault(FaultOp::write, 3),
          fault(FaultOp::write, 4)},
         kErase,
         false,
         {0, 0, 0, 0},
         0,
         Ends::erased,
         "(twice); writing the previous block back failed too: /dev/mtd3: write at offset 0"},
    };
    for (const Case &c : cases) {
        run_case(c);
    }
}
