// Tests of the device rules: hardware version text, model pairs, the OEM
// binding and protection table with the boot environment changes each row
// makes, match IDs and the installed-version comparison.
#include "rompack/rules.h"

#include <gtest/gtest.h>

#include <cstring>

#include "rompack/pack_fixture.h"
#include "rompack/phone_fixture.h"
#include "rompack/upd_msg.h"
#include "support/rl_log.h"
#include "testbed/sandbox_gtest.h"

namespace {

struct HwCase {
    const char *text;
    std::int32_t expected;
    std::array<std::uint8_t, 8> hw;
};

TEST(HwVersionParse, SplitsEightDecimalFieldsAtDots) {
    const HwCase cases[] = {
        {"25.0.0.0.0.0.0.0\n", 0, {25, 0, 0, 0, 0, 0, 0, 0}},
        {"1.2.3.4.5.6.7", UPD_MSG_READ_HWVERSION_FAILED, {}},
        {"1.2.3.4.5.6.7.8.9", UPD_MSG_READ_HWVERSION_FAILED, {}},
        {"300.1..2.3.4.5.6.7.", 0, {44, 1, 2, 3, 4, 5, 6, 7}},  // runs of dots are one separator
        {"", UPD_MSG_READ_HWVERSION_FAILED, {}},
    };
    rl_log_reset_level(-1);
    for (const auto &c : cases) {
        char text[101] = {};
        std::strncpy(text, c.text, 100);
        std::array<std::uint8_t, 8> hw{};
        EXPECT_EQ(rom_hw_version_parse(text, hw.data()), c.expected) << c.text;
        if (c.expected == 0) {
            EXPECT_EQ(hw, c.hw) << c.text;
        }
    }
}

TEST(HwVersionParse, NamesTooFewAndTooManyFields) {
    rl_log_reset_level(7);
    char few[] = "1.2.3.4.5.6.7";
    char many[] = "1.2.3.4.5.6.7.8.9";
    std::uint8_t hw[8];
    const std::string out = phonefix::capture_stdout([&] {
        (void)rom_hw_version_parse(few, hw);
        (void)rom_hw_version_parse(many, hw);
    });
    EXPECT_NE(out.find("hwver read fail2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("read hwver fail1\n"), std::string::npos) << out;
}

TEST(ModelCheck, AcceptsEqualModelsAndTheCompatiblePairs) {
    rl_log_reset_level(-1);
    EXPECT_EQ(rom_model_check(25, 25), 0);
    EXPECT_EQ(rom_model_check(1, 53), 0);
    EXPECT_EQ(rom_model_check(53, 1), 0);
    EXPECT_EQ(rom_model_check(52, 55), 0);
    EXPECT_EQ(rom_model_check(55, 52), UPD_MSG_MACHINE_ID_ERR);
    EXPECT_EQ(rom_model_check(25, 25 + 256), UPD_MSG_MACHINE_ID_ERR);  // compared as 32-bit numbers
}

// One row of the OEM binding and protection table, run through the whole
// check on the sandboxed phone; envtool holds the environment tool's calls.
struct RuleCase {
    const char *name;
    std::uint32_t rom_header_size;
    const char *e_oem, *e_mid, *e_prot;  // the dump's values; nullptr leaves the entry out
    std::uint32_t h_oem, h_mid, h_prot;
    std::int32_t expected;
    std::vector<std::string> envtool;  // "NAME VALUE" of each set, in order
};

std::string dump_for(const RuleCase &c) {
    std::string d = "mtd0 0,40000\n";
    if (c.e_oem != nullptr) {
        d += std::string("SW_OEM ") + c.e_oem + "\n";
    }
    if (c.e_mid != nullptr) {
        d += std::string("MID_VERSION ") + c.e_mid + "\n";
    }
    if (c.e_prot != nullptr) {
        d += std::string("SW_protect ") + c.e_prot + "\n";
    }
    return d;
}

std::string envtool_log(const std::vector<std::string> &sets) {
    std::string out;
    for (const auto &s : sets) {
        out += "set " + s + " -i /tmp/mtd_env -o /dev/mtd3\n";
    }
    return out;
}

int run_rule_cases(const std::vector<RuleCase> &cases,
                   const std::function<void(Rom_Header &)> &edit = nullptr) {
    for (const auto &c : cases) {
        std::fprintf(stderr, "case: %s\n", c.name);
        phonefix::Phone phone;
        phone.env_dump = dump_for(c);
        SB_CHECK_EQ(phonefix::install(phone), 0);
        env_info table[ENV_TABLE_ENTRIES];
        SB_CHECK_EQ(read_device_env(table), 0);
        Rom_Header h;
        h.magic_num = ROM_MAGIC;
        h.rom_header_size = c.rom_header_size;
        h.device_id = 25;
        h.rom_version = 0x01000031;
        h.oem_id = c.h_oem;
        h.mid_version = c.h_mid;
        h.sw_protect = c.h_prot;
        if (edit) {
            edit(h);
        }
        SB_CHECK_EQ(rom_upgrade_check(&h, table), c.expected);
        SB_CHECK_EQ(phonefix::read_text(phonefix::kEnvtoolLog), envtool_log(c.envtool));
    }
    return 0;
}

// The rows of the table, each with the boot environment changes it makes
// (the mid-version step after it included). Split in two so that the runs,
// each set costing the dump's one-second poll, go in parallel.
const std::vector<RuleCase> kRowsWithoutChanges = {
    {"old header, protected device", 100, "0", "0", "1", 0, 0, 0, UPD_MSG_OLD_HEADER_ERR, {}},
    {"old header, protection 2 skips the OEM rules", 100, "5", "0", "2", 9, 0, 1, 0, {}},
    {"mid-version both, same OEM", 128, "3", "1", "0", 3, 1, 0, 0, {}},
    {"mid-version both, other OEM", 128, "3", "1", "0", 4, 1, 0, UPD_MSG_MID_OEM_ERR, {}},
    {"protected, pack protected, same OEM", 128, "3", "0", "1", 3, 0, 1, 0, {}},
    {"protected, pack unprotected", 128, "3", "0", "1", 3, 0, 0, UPD_MSG_PROTECT_OEM_ERR, {}},
    {"protected, pack of another OEM", 128, "3", "0", "1", 4, 0, 1, UPD_MSG_PROTECT_OEM_ERR, {}},
    {"protected, mid-version pack, other OEM",
     128,
     "3",
     "0",
     "1",
     4,
     1,
     0,
     UPD_MSG_PROTECT_OEM_ERR,
     {}},
    {"unprotected, mid-version pack of another OEM",
     128,
     "3",
     "0",
     "0",
     7,
     1,
     0,
     UPD_MSG_UNPROTECT_ERR,
     {}},
    {"unprotected, protected pack without mid-version",
     128,
     "0",
     "0",
     "0",
     0,
     0,
     1,
     UPD_MSG_UNPROTECT_ERR,
     {}},
};

const std::vector<RuleCase> kRowsWithChanges = {
    {"mid-version 1 to 2 flips MID_VERSION to 0",
     128,
     "3",
     "1",
     "0",
     3,
     2,
     0,
     0,
     {"MID_VERSION 0"}},
    {"protected, mid-version pack, same OEM",
     128,
     "3",
     "0",
     "1",
     3,
     1,
     0,
     0,
     {"SW_protect 0", "MID_VERSION 1"}},
    {"unprotected, no OEM yet, mid-version pack",
     128,
     nullptr,
     nullptr,
     nullptr,
     7,
     1,
     0,
     0,
     {"SW_protect 1", "SW_OEM 7", "MID_VERSION 1"}},
    {"unprotected, same OEM, mid-version pack",
     128,
     "7",
     "0",
     "0",
     7,
     1,
     1,
     0,
     {"SW_protect 1", "SW_OEM 7", "MID_VERSION 1"}},
    {"unprotected, plain pack binds the OEM", 128, "3", "0", "0", 9, 0, 0, 0, {"SW_OEM 9"}},
    {"blank before the number still reads",
     128,
     " 12",
     "0",
     "0",
     12,
     1,
     0,
     0,
     {"SW_protect 1", "SW_OEM 12", "MID_VERSION 1"}},
};

TEST(RomUpgradeCheck, OemAndProtectionRowsThatChangeNothing) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        return run_rule_cases(kRowsWithoutChanges);
    });
}

TEST(RomUpgradeCheck, OemAndProtectionRowsWithTheirEnvironmentChanges) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        return run_rule_cases(kRowsWithChanges);
    });
}

TEST(RomUpgradeCheck, EnvironmentChangesStayWhenMatchIdOrVersionDecideAfterwards) {
    const std::vector<RuleCase> refused = {
        {"match ID refused after binding",
         128,
         "0",
         "0",
         "0",
         5,
         0,
         0,
         UPD_MSG_MATCH_ID_ERR,
         {"SW_OEM 5"}},
    };
    const std::vector<RuleCase> same = {
        {"same version after binding",
         128,
         "0",
         "0",
         "0",
         5,
         1,
         0,
         UPD_MSG_ROM_VERSION_SAME,
         {"SW_protect 1", "SW_OEM 5", "MID_VERSION 1"}},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(-1);
        if (run_rule_cases(refused, [](Rom_Header &h) { h.match_ids.fill(3); }) != 0) {
            return 1;
        }
        return run_rule_cases(same, [](Rom_Header &h) { h.rom_version = 0x01000030; });
    });
}

TEST(RomUpgradeCheck, VersionComparisonIsOfTextsAndSkippedWhenForced) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        struct Case {
            const char *name;
            const char *installed;  // nullptr: no RomVersion entry
            std::uint32_t process_type;
            std::int32_t expected;
        };
        const Case cases[] = {
            {"same text", "1.0.0.48", 0, UPD_MSG_ROM_VERSION_SAME},
            {"leading zero is another text", "01.0.0.48", 0, 0},
            {"forced pack skips the comparison", "1.0.0.48", 1, 0},
            {"no installed version", nullptr, 0, 0},
        };
        for (const auto &c : cases) {
            std::fprintf(stderr, "case: %s\n", c.name);
            phonefix::Phone phone;
            phone.app_version = c.installed
                                    ? std::string("[Version]\nRomVersion=") + c.installed + "\n"
                                    : "[Version]\n";
            SB_CHECK_EQ(phonefix::install(phone), 0);
            env_info table[ENV_TABLE_ENTRIES];
            SB_CHECK_EQ(read_device_env(table), 0);
            Rom_Header h;
            h.rom_header_size = 128;
            h.device_id = 25;
            h.rom_version = 0x01000030;
            h.process_type = c.process_type;
            SB_CHECK_EQ(rom_upgrade_check(&h, table), c.expected);
        }
        SB_CHECK_EQ(rom_upgrade_check(nullptr, nullptr), UPD_MSG_FAILED);
        return 0;
    });
}

}  // namespace
