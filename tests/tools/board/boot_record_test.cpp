// Tests of the board's boot records: what one power-on's console (the boot
// loader's "loader: " lines and U-Boot's own, the kernel's, the guest's
// events) comes to. The boots in words are the report core's
// (tests/tools/testbed/verdict_test.cpp).
#include "board/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testbed::BootOutcome;

const std::string kLoaderUp = "U-Boot 2023.01\nloader: chip at 10800000\n";
const std::string kLoaded =
    "## Checking Image at 10840000 ...\n   Verifying Checksum ... OK\n"
    "loader: kernel part mtd1 loaded\n"
    "## Checking Image at 10a00000 ...\n   Verifying Checksum ... OK\n"
    "loader: root mtd2 loaded\nloader: boot\nStarting kernel ...\n\n"
    "@@ {\"ev\":\"init\",\"slot\":\"a\",\"fellback\":\"0\"}\n";

struct Case {
    const char *name;
    std::string console;
    bool cut;
    // what the record must say
    std::string env, slot, kernel_part, loader_stop, firmware;
    int tries;
    bool fell_back, kernel_loaded, root_loaded, kernel_started, init_reached, panicked;
    BootOutcome outcome;
};

class BootRecordFromConsole : public ::testing::TestWithParam<Case> {};

TEST_P(BootRecordFromConsole, SaysWhatThePowerOnCameTo) {
    const Case &c = GetParam();
    const testbed::BootRecord b = board::boot_record({c.console, c.cut, false}, "1.0.0.1");
    EXPECT_EQ(b.env, c.env);
    EXPECT_EQ(b.slot, c.slot);
    EXPECT_EQ(b.tries, c.tries);
    EXPECT_EQ(b.fell_back, c.fell_back);
    EXPECT_EQ(b.kernel_part, c.kernel_part);
    EXPECT_EQ(b.kernel_loaded, c.kernel_loaded);
    EXPECT_EQ(b.root_loaded, c.root_loaded);
    EXPECT_EQ(b.loader_stop, c.loader_stop);
    EXPECT_EQ(b.kernel_started, c.kernel_started);
    EXPECT_EQ(b.init_reached, c.init_reached);
    EXPECT_EQ(b.firmware, c.firmware);
    EXPECT_EQ(b.panicked, c.panicked);
    EXPECT_EQ(testbed::boot_outcome_name(b.outcome), testbed::boot_outcome_name(c.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, BootRecordFromConsole,
    ::testing::Values(
        Case{"NewFirmware",
             kLoaderUp + "loader: env good\n" + kLoaded +
                 "@@ {\"ev\":\"firmware\",\"version\":\"2.0.0.1\"}\n@@ {\"ev\":\"board_off\"}\n",
             false, "good", "", "mtd1", "", "2.0.0.1", 0, false, true, true, true, true, false,
             BootOutcome::new_firmware},
        // the erase reached the image's header: no image format at all
        Case{"TornKernelPart",
             kLoaderUp +
                 "loader: env good\n\n## Checking Image at 10840000 ...\nUnknown image format!\n"
                 "loader: kernel part mtd1 failed\nloader: stop\npoweroff ...\n",
             false, "good", "", "mtd1", "Unknown image format!", "", 0, false, false, false, false,
             false, false, BootOutcome::unbootable},
        // iminfo's verdict comes after the check's name on one line
        Case{"TornRootData",
             kLoaderUp +
                 "loader: env bad\n## Checking Image at 10840000 ...\n"
                 "   Verifying Checksum ... OK\nloader: kernel part mtd1 loaded\n"
                 "## Checking Image at 10a00000 ...\n   Verifying Checksum ... Bad Data CRC\n"
                 "loader: root mtd2 failed\nloader: stop\n",
             false, "bad", "", "mtd1", "Bad Data CRC", "", 0, false, true, false, false, false,
             false, BootOutcome::unbootable},
        Case{"FellBackAfterTooManyTries",
             kLoaderUp +
                 "loader: env copy 1\nloader: slot b\nloader: slot b try 4 of 3\n"
                 "loader: fell back to slot a\n" +
                 kLoaded + "@@ {\"ev\":\"firmware\",\"version\":\"1.0.0.1\"}\n",
             false, "copy 1", "a", "mtd1", "", "1.0.0.1", 4, true, true, true, true, true, false,
             BootOutcome::old_firmware},
        Case{"PanicAtStart",
             kLoaderUp + "loader: env good\nloader: slot b\nloader: slot b try 2 of 3\n" + kLoaded +
                 "[    3.1] Kernel panic - not syncing: sysrq triggered crash\n",
             false, "good", "b", "mtd1", "", "", 2, false, true, true, true, true, true,
             BootOutcome::unbootable},
        Case{"UpgraderRanTheInstall",
             kLoaderUp + "loader: env good\n" + kLoaded +
                 "@@ {\"ev\":\"firmware\",\"version\":\"1.0.0.1\"}\n"
                 "@@ {\"ev\":\"run_start\",\"t\":0.05,\"run\":1}\n"
                 "@@ {\"ev\":\"reboot\",\"t\":13.8,\"run\":1,\"commands\":[\"/tmp/reboot\"]}\n",
             false, "good", "", "mtd1", "", "1.0.0.1", 0, false, true, true, true, true, false,
             BootOutcome::completed_install},
        // cut while the boot loader ran: nothing is known of this boot's end
        Case{"CutInTheBootLoader", kLoaderUp + "loader: env good\n## Checking Ima", true, "good",
             "", "", "", "", 0, false, false, false, false, false, false, BootOutcome::unknown}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// The chip's counters are the last boot's; each partition's first erase is
// the earliest boot's and its last write the latest boot's, each moved from
// its boot's monotonic clock onto the report's (the agent's clock start and
// the boot's offset).
TEST(ChipCounters, TimesOfEachBootGoOnTheReportsClock) {
    const auto epoch = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    const auto seconds = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t - epoch).count();
    };
    const std::vector<board::BootStats> boots = {
        // boot 1: the agent's clock started at 1 s of the guest's
        {"mtd1 2 2 1 100 0 0 2 1 1500000000 2000000000;mtd3 0 0 0 0 0 0 0 0 0 0;", 1e9, 0},
        // boot 2 was cut before its counters: it gives none
        // boot 3: 10 s on the report's clock, its agent at 0.5 s
        {"mtd1 3 3 2 200 0 0 3 2 700000000 900000000;mtd3 1 1 1 50 0 0 1 1 0 800000000;", 5e8, 10},
    };
    const testbed::AllCounters c = board::chip_counters(boots, epoch);
    EXPECT_EQ(c[1].erases, 3u);
    EXPECT_EQ(c[1].bytes_written, 200u);
    EXPECT_NEAR(seconds(c[1].first_erase), 0.5, 1e-6);                     // boot 1's, not boot 3's
    EXPECT_NEAR(seconds(c[1].last_write), 10.4, 1e-6);                     // boot 3's
    EXPECT_EQ(c[3].first_erase, std::chrono::steady_clock::time_point{});  // never erased
    EXPECT_NEAR(seconds(c[3].last_write), 10.3, 1e-6);
    EXPECT_EQ(c[2].last_write, std::chrono::steady_clock::time_point{});
    // A module without times, or an agent whose clock start is not known:
    // the counters alone.
    const testbed::AllCounters plain =
        board::chip_counters({{"mtd1 2 2 1 100 0 0 2 1;", 1e9, 0},
                              {"mtd1 3 3 2 200 0 0 3 2 700000000 900000000;", -1, 10}},
                             epoch);
    EXPECT_EQ(plain[1].writes, 2u);
    EXPECT_EQ(plain[1].first_erase, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(plain[1].last_write, std::chrono::steady_clock::time_point{});
}

// The board part of a scenario is the board's; a field it does not know is
// refused by name, never ignored.
TEST(BoardScenario, TheBoardPartIsReadAndAnUnknownFieldRefused) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("board_scenario_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "s.json").string();
    std::ofstream(path) << R"({"board": {"boot": "flash", "follow": 2,
        "cut": {"run": 0, "after": "locked burn_flash_semid", "at_s": 0.5}}, "runs": []})";
    const board::BoardScenario bs = board::load_board_scenario(path);
    EXPECT_TRUE(bs.board.flash_boot);
    EXPECT_EQ(bs.board.follow, 2);
    EXPECT_EQ(bs.board.cut_run, 0);
    EXPECT_EQ(bs.board.cut_after, "locked burn_flash_semid");
    EXPECT_DOUBLE_EQ(bs.board.cut_at_s, 0.5);
    std::ofstream(path) << R"({"board": {"boot": "flash", "slots": 2}, "runs": []})";
    try {
        (void)board::load_board_scenario(path);
        ADD_FAILURE() << "an unknown board field was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("board.slots"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
