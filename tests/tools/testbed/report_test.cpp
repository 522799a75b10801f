// Tests of the report sections both targets write: the boot environment
// block and the flash section.
#include "testbed/report.h"
#include "testbed/scenario.h"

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

// A redundant pair in mtd3: the current copy's variables, by the flags
// (as the boot loader and envtool choose), or the only valid copy.
TEST(Report, ARedundantEnvironmentIsReadFromItsCurrentCopy) {
    auto copy = [](const std::string &value, std::uint8_t flag) {
        const auto single = testbed::encode_env_block({{"BOOT_SLOT", value}}, 4095);
        std::vector<std::uint8_t> c(single.begin(), single.begin() + 4);
        c.push_back(flag);
        c.insert(c.end(), single.begin() + 4, single.end());
        return c;
    };
    struct Case {
        std::uint8_t f0, f1;
        bool break0, break1;
        const char *current;  // nullptr: no valid copy
    } cases[] = {
        {1, 0, false, false, "a"},    {0, 1, false, false, "b"}, {0xFF, 0, false, false, "b"},
        {0, 0xFF, false, false, "a"}, {2, 3, false, false, "b"}, {4, 4, false, false, "a"},
        {1, 0, true, false, "b"},     {0, 1, false, true, "a"},  {1, 0, true, true, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.f0) + "," + std::to_string(c.f1));
        std::vector<std::uint8_t> mtd3 = copy("a", c.f0);
        const auto second = copy("b", c.f1);
        mtd3.insert(mtd3.end(), second.begin(), second.end());
        ASSERT_EQ(mtd3.size(), 8192u);
        if (c.break0)
            mtd3[100] ^= 1;
        if (c.break1)
            mtd3[4096 + 100] ^= 1;
        const auto env = testbed::env_report(mtd3);
        if (c.current == nullptr)
            EXPECT_TRUE(env.is_null()) << env;
        else
            EXPECT_EQ(env["BOOT_SLOT"], c.current) << env;
    }
}

// The redundant environment (env_redundant): two copies in an 8 KiB mtd3,
// the current one taken by the boot loader's rule, an invalid one passed over.
TEST(Report, TheRedundantEnvironmentIsItsCurrentCopy) {
    auto device = testbed::parse_scenario(nlohmann::json::parse(R"({"device": {
        "env_redundant": true, "env": {"SecurityVersion": "3"}}})"),
                                          ".")
                      .device;
    EXPECT_EQ(device.windows[3].size, 0x2000U);
    EXPECT_EQ(device.windows[4].offset, device.windows[3].offset + 0x2000U);
    EXPECT_TRUE(device.files.contains("/etc/fw_env.config"));
    const auto area = testbed::factory_env_block(device);
    ASSERT_EQ(area.size(), 0x2000U);
    EXPECT_EQ(area[4], 1);           // copy 0 active
    EXPECT_EQ(area[0x1000 + 4], 0);  // copy 1 obsolete
    EXPECT_EQ(testbed::env_report(area)["SecurityVersion"], "3");
    struct Case {
        const char *name;
        int f0, f1;   // the flags (-1: that copy's CRC does not hold)
        int current;  // -1: no environment
    } cases[] = {
        {"(1,0)", 1, 0, 0},           {"(0,1)", 0, 1, 1},           {"(0xFF,0)", 0xFF, 0, 1},
        {"(0,0xFF)", 0, 0xFF, 0},     {"larger flag", 2, 5, 1},     {"equal flags", 1, 1, 0},
        {"copy 0 invalid", -1, 0, 1}, {"copy 1 invalid", 0, -1, 0}, {"both invalid", -1, -1, -1},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> two;
        for (int f : {c.f0, c.f1}) {
            auto copy = testbed::encode_env_block({{"n", std::to_string(two.size())}}, 0x1000,
                                                  static_cast<std::uint8_t>(f < 0 ? 1 : f));
            if (f < 0) {
                copy[100] ^= 1;
            }
            two.insert(two.end(), copy.begin(), copy.end());
        }
        const auto got = testbed::redundant_current_copy(two, 0x1000);
        EXPECT_EQ(got.value_or(-1), c.current) << c.name;
        if (c.current >= 0) {
            EXPECT_EQ(testbed::env_report(two)["n"], std::to_string(c.current * 0x1000)) << c.name;
        }
    }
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
