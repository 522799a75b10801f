// Tests of the device environment table: the dump's line rules, lookups, and
// the whole table built on the sandboxed phone.
#include "rompack/env_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rompack/phone_fixture.h"
#include "support/rl_log.h"
#include "testbed/sandbox_gtest.h"

namespace {

// count takes the return value of env_table_add_dump. As parsing starts at slot 0, it is also the
// number of entries stored.
struct Table {
    env_info e[ENV_TABLE_ENTRIES];
    int count = 0;
};

// Feeds text to the dump reader as a file.
Table parse(const std::string &text, std::string *log = nullptr) {
    Table t;
    // Cleared first because the reader is only handed a start index; slots past count then read as
    // empty.
    std::memset(t.e, 0, sizeof t.e);
    // fmemopen needs a writable pointer, so the text is copied. The copy must outlive the stream,
    // which reads straight from it. No newline is added, so a dump whose last line is unterminated
    // reaches the reader that way.
    std::string buf = text;
    std::FILE *f = fmemopen(buf.data(), buf.size(), "r");
    // Log lines go to stdout, so capturing it around the call yields the messages that this dump
    // caused.
    const std::string out =
        phonefix::capture_stdout([&] { t.count = env_table_add_dump(f, t.e, 0); });
    std::fclose(f);
    if (log != nullptr) {
        *log = out;
    }
    return t;
}

std::string line_of(std::size_t n, char c = 'x') {
    return std::string(n, c);
}

struct LineCase {
    const char *name;
    std::string dump;
    int stored;
    const char *message;  // error line logged, or nullptr
};

TEST(EnvDump, LineRules) {
    // The cases search the log for error lines, so the level must let them through; tests that
    // ignore the log use -1.
    rl_log_reset_level(7);
    // Lengths are counted without the newline. "SW_OEM " is 7 characters, so 142 digits make a
    // line of 149, which passes the line limit and fails on its value, while 143 digits make 150
    // and fail on the line itself. Values may have 99 characters but not 100. The 50-character
    // name is reported although it is not a kept name, so its length is judged before the name
    // filter.
    const LineCase cases[] = {
        {"kept names", "SW_OEM 3\nSW_protect\t1\nMID_VERSION 0\nMtd2Version 1.0.0.2\n", 4, nullptr},
        {"other names are dropped quietly", "bootcmd run x\nMtd5Version 1.0.0.1\n", 0, nullptr},
        {"last line without newline is lost", "SW_OEM 3\nSW_protect 1", 1, nullptr},
        {"empty line", "\nSW_OEM 3\n", 1, "invalid env\n"},
        {"line without blank", "SW_OEM=3\n", 0, "invalid env\n"},
        {"line of 149 characters", "SW_OEM " + line_of(142, '1') + "\n", 0, "env value too long\n"},
        {"line of 150 characters", "SW_OEM " + line_of(143, '1') + "\n", 0, "env data too long\n"},
        {"name of 50 characters", line_of(50) + " 1\n", 0, "env name too long\n"},
        {"value of 99 characters", "SW_OEM " + line_of(99, '7') + "\n", 1, nullptr},
        {"value of 100 characters", "SW_OEM " + line_of(100, '7') + "\n", 0,
         "env value too long\n"},
        {"empty mtd value is dropped", "mtd3 \nmtd4  \n", 0, nullptr},
    };
    for (const auto &c : cases) {
        std::string log;
        const Table t = parse(c.dump, &log);
        EXPECT_EQ(t.count, c.stored) << c.name;
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
        } else {
            // Error lines carry the prefix "l3:", so its absence means that a dropped line was
            // dropped without complaint.
            EXPECT_EQ(log.find("l3:"), std::string::npos) << c.name << "\n" << log;
        }
    }
}

TEST(EnvDump, ValuesAreKeptAsWrittenAndBoundsReadAsHex) {
    rl_log_reset_level(-1);
    // The first blank ends the name and everything after it up to the newline is the value:
    // "SW_OEM  12" gives " 12", and a carriage return stays at the end. Bounds are hexadecimal
    // with or without 0x, so "20,40" equals "0x20,0x40".
    const Table t = parse(
        "mtd3 0x20,0x40\nmtd4 20,40\nSW_OEM  12\nMtd2Version  1.0.0.1\r\n"
        "mtd5 zz\nmtd6 7\nSW_OEM 13\n");
    // All seven lines are stored, including the unreadable "zz" and the second SW_OEM, which gets
    // its own slot instead of replacing the first. The indexes below depend on this, hence the
    // ASSERT.
    ASSERT_EQ(t.count, 7);
    EXPECT_STREQ(t.e[0].name, "mtd3");
    EXPECT_EQ(t.e[0].value.mtd.start, 0x20u);
    EXPECT_EQ(t.e[0].value.mtd.end, 0x40u);
    EXPECT_EQ(t.e[1].value.mtd.start, 0x20u);
    EXPECT_EQ(t.e[1].value.mtd.end, 0x40u);
    EXPECT_STREQ(t.e[2].value.text, " 12");
    EXPECT_STREQ(t.e[3].value.text, " 1.0.0.1\r");
    // Numbers that were not read are zero.
    EXPECT_EQ(t.e[4].value.mtd.start, 0u);
    EXPECT_EQ(t.e[4].value.mtd.end, 0u);
    EXPECT_EQ(t.e[5].value.mtd.start, 7u);
    EXPECT_EQ(t.e[5].value.mtd.end, 0u);
    // Lookups find the first of two equal names.
    std::uint32_t idx = 99;
    ASSERT_EQ(get_mtd_info(t.e, "SW_OEM", &idx), 0);
    EXPECT_EQ(idx, 2u);
}

TEST(EnvDump, StopsAtThirtyEntries) {
    rl_log_reset_level(7);
    std::string dump;
    // Values 0 to 30 make 31 valid lines, one more than the table holds.
    for (int i = 0; i < 31; ++i) {
        dump += "SW_OEM " + std::to_string(i) + "\n";
    }
    std::string log;
    const Table t = parse(dump, &log);
    EXPECT_EQ(t.count, 30);
    // The last slot still holds the 30th line, so the extra one did not overwrite it.
    EXPECT_STREQ(t.e[29].value.text, "29");
    std::size_t n = 0;
    for (auto at = log.find("env data too many"); at != std::string::npos;
         at = log.find("env data too many", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 1u) << log;
}

TEST(GetMtdInfo, MissingNameOrNullLeavesTheIndexAlone) {
    env_info table[ENV_TABLE_ENTRIES];
    std::memset(table, 0, sizeof table);
    // Only slot 3 has a name. The failing lookups cover another name, a different letter case and
    // each null argument in turn; idx is checked once after all of them, so a write by any one
    // would show.
    std::strcpy(table[3].name, "mtd5");
    std::uint32_t idx = 77;
    EXPECT_EQ(get_mtd_info(table, "mtd6", &idx), -1);
    EXPECT_EQ(get_mtd_info(table, "MTD5", &idx), -1);
    EXPECT_EQ(get_mtd_info(nullptr, "mtd5", &idx), -1);
    EXPECT_EQ(get_mtd_info(table, nullptr, &idx), -1);
    EXPECT_EQ(get_mtd_info(table, "mtd5", nullptr), -1);
    EXPECT_EQ(idx, 77u);
    EXPECT_EQ(get_mtd_info(table, "mtd5", &idx), 0);
    EXPECT_EQ(idx, 3u);
}

TEST(ReadDeviceEnv, FillsTheTableInSourceOrder) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        phonefix::Phone phone;
        phone.env_dump = "SW_OEM 3\nmtd3 400000,401000\n";
        SB_CHECK_EQ(phonefix::install(phone), 0);
        env_info table[ENV_TABLE_ENTRIES];
        // Filling the table with a nonzero byte shows that read_device_env clears it: the eighth
        // name can only be empty if the function made it so.
        std::memset(table, 0x5a, sizeof table);
        SB_CHECK_EQ(read_device_env(table), 0);
        // Dump entries come first, then the versions read from files, and Mtd1Version last. The
        // final empty name marks the end of the used slots.
        const char *names[] = {"SW_OEM",      "mtd3",        "RomVersion",  "Mtd6Version",
                               "Mtd5Version", "Mtd0Version", "Mtd1Version", ""};
        for (int i = 0; i < 8; ++i) {
            SB_CHECK_EQ(std::string(table[i].name), std::string(names[i]));
        }
        SB_CHECK_EQ(std::string(table[2].value.text), std::string("1.0.0.48"));
        SB_CHECK_EQ(std::string(table[6].value.text), std::string("1.0.0.0"));
        SB_CHECK_EQ(table[1].value.mtd.end, 0x401000u);
        SB_CHECK_EQ(phonefix::read_text("/tmp/ver_software"), std::string("1.0.0.0,\n"));
        return 0;
    });
}

TEST(ReadDeviceEnv, WithoutVersionFilesEndsWithTheSoftwareVersion) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        phonefix::Phone phone;
        phone.env_dump = "SW_OEM 3\n";
        // This hook removes the three version files from the installed phone. Their absence is no
        // error and leaves no gap: Mtd1Version moves up to slot 1.
        phone.after = [] {
            ::unlink("/app/version.conf");
            ::unlink("/basic/version.conf");
            ::unlink("/version.conf");
        };
        SB_CHECK_EQ(phonefix::install(phone), 0);
        env_info table[ENV_TABLE_ENTRIES];
        SB_CHECK_EQ(read_device_env(table), 0);
        SB_CHECK_EQ(std::string(table[1].name), std::string("Mtd1Version"));
        SB_CHECK_EQ(std::string(table[1].value.text), std::string("1.0.0.0"));
        SB_CHECK_EQ(table[2].name[0], '\0');
        return 0;
    });
}

TEST(ReadDeviceEnv, AFullDumpLeavesNoRoomAndWritesNothingPastTheTable) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        phonefix::Phone phone;
        // The default dump is dropped so that the 30 lines added below fill the table exactly.
        phone.env_dump.clear();
        for (int i = 0; i < 30; ++i) {
            phone.env_dump += "SW_OEM " + std::to_string(i) + "\n";
        }
        SB_CHECK_EQ(phonefix::install(phone), 0);
        // The guard has byte alignment and follows the table directly, so an entry written to slot
        // 30 would change it.
        struct {
            env_info table[ENV_TABLE_ENTRIES];
            char guard[64];
        } area;
        std::memset(area.guard, 0x33, sizeof area.guard);
        // Having no room for the version entries is not a failure; the call still returns 0.
        SB_CHECK_EQ(read_device_env(area.table), 0);
        SB_CHECK_EQ(std::string(area.table[29].value.text), std::string("29"));
        for (const char g : area.guard) {
            SB_CHECK_EQ(g, '\x33');
        }
        return 0;
    });
}

TEST(ReadDeviceEnv, FailingCopyCommandGivesMinusOne) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        phonefix::Phone phone;
        // With the environment dump absent the copy command fails, and that alone makes the whole
        // call return -1.
        phone.env_dump = phonefix::kAbsent;
        SB_CHECK_EQ(phonefix::install(phone), 0);
        env_info table[ENV_TABLE_ENTRIES];
        SB_CHECK_EQ(read_device_env(table), -1);
        return 0;
    });
}

}  // namespace
