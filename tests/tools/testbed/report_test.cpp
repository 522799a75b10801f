// Tests of the report sections both targets write: the boot environment
// block and the flash section.
#include "testbed/report.h"

#include <gtest/gtest.h>

namespace {

// Regression: the board wrote and read the environment over all of mtd3
// when a layout grew it; the block is its first 4096 bytes.
TEST(Report, TheEnvironmentIsTheFirstBlockOfMtd3WhateverItsSize) {
    auto device = testbed::default_device();
    device.windows[3].size = 0x10000;
    const auto block = testbed::factory_env_block(device);
    ASSERT_EQ(block.size(), testbed::kEnvBlockSize);
    std::vector<std::uint8_t> mtd3(0x10000, 0x00);  // what follows the block is not erased
    std::copy(block.begin(), block.end(), mtd3.begin());
    const auto env = testbed::env_report(mtd3);
    ASSERT_TRUE(env.is_object());
    EXPECT_EQ(env.size(), device.env.size());
    mtd3[0] ^= 1;  // the block's CRC no longer holds
    EXPECT_TRUE(testbed::env_report(mtd3).is_null());
}

TEST(Report, FlashSectionFromImagesAndCounters) {
    testbed::Images images;
    testbed::AllCounters counters{};
    const auto windows = testbed::default_device().windows;
    for (std::size_t i = 0; i < testbed::kPartitions; ++i) images[i].assign(4, 0xFF);
    counters[1].erases = 3;
    counters[1].failed_requests = 1;
    const auto j = testbed::flash_report(images, windows, counters, {});
    EXPECT_EQ(j["mtd1"]["erases"], 3);
    EXPECT_EQ(j["mtd1"]["failed_requests"], 1);
    EXPECT_EQ(j["mtd1"]["start"], testbed::kFlashBase + windows[1].offset);
    EXPECT_TRUE(j["mtd1"]["first_erase_s"].is_null());  // no time: null
    EXPECT_EQ(j["mtd0"]["sha256"], j["mtd8"]["sha256"]);
}

}  // namespace
