// The fail-safe install: the phone's setting, the slot variables, the running
// slot, the plan of a pack (target slot, refusals) and, on the MTD test double,
// that the target slot is made whole and read back before any switch.
#include "flash/failsafe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_mtd.h"
#include "flash/mtd.h"
#include "rompack/upd_msg.h"
#include "support/rl_log.h"
#include "testbed/sandbox.h"

namespace {

// The default fail-safe layout's table: slot a in mtd1 and mtd2, slot b in
// mtd7 and mtd6 (the sizes of each part equal), mtd5 apart.
struct Table {
    // Rows past n stay zeroed, so their names are empty and match no "mtdN". A later test blanks a
    // row's name in the same way to take a partition out of the table.
    env_info rows[ENV_TABLE_ENTRIES]{};
    int n = 0;
    // Names the row as the table's readers look it up, by "mtd" and the number. The end address is
    // exclusive: mtd1 runs from 0x90040000 to 0x90080000, which is 0x40000 bytes.
    void add(int mtd, std::uint32_t start, std::uint32_t end) {
        std::snprintf(rows[n].name, sizeof rows[n].name, "mtd%d", mtd);
        rows[n].value.mtd = {start, end};
        ++n;
    }
    // The order matters to TargetMustTakeWhatGoesIntoIt, which reaches mtd7 as row 5. A partition
    // added before it would move that row.
    Table() {
        add(1, 0x90040000, 0x90080000);
        add(2, 0x90080000, 0x902c0000);
        add(3, 0x902c0000, 0x902c2000);
        add(5, 0x902ca000, 0x90400000);
        add(6, 0x90400000, 0x90640000);
        add(7, 0x90640000, 0x90680000);
    }
};

// Slot pairs are {kernel, root}. In slot b the kernel partition has the higher number, so code
// that takes the lower one for the kernel fails on these values. The serial 4 is what the plan
// test expects to find carried over unchanged.
failsafe_env slots(char boot_slot) {
    failsafe_env env;
    env.boot_slot = boot_slot;
    env.serial = 4;
    env.a = {1, 2};
    env.b = {7, 6};
    return env;
}

// The offset is the payload's place in the pack. It matters only where payload bytes are compared,
// so the plan tests leave it at 0.
Partition_Header part(std::uint32_t id, std::uint32_t size, std::uint32_t offset = 0) {
    Partition_Header h;
    h.partition_id = id;
    h.partition_size = size;
    h.partition_offset = offset;
    return h;
}

}  // namespace

// Each case runs in a sandbox of its own, because the setting is read from a fixed path and the
// log capture takes over the process's stdout.
TEST(FailsafeSetting, TakenOnlyFromATrustedFileThatSaysSo) {
    struct Case {
        const char *name;
        const char *text;  // null: no file
        mode_t mode;
        int expected;
        const char *log = nullptr;  // a line logged, or null for none
    };
    const Case cases[] = {
        {"no file", nullptr, 0644, 0},
        {"on", "[install]\nfailsafe=1\n", 0644, 1},
        {"on beside the differential burn", "[burn]\ndifferential=1\n[install]\nfailsafe = 1\n",
         0600, 1},
        {"off", "[install]\nfailsafe=0\n", 0644, 0},
        {"the differential burn alone", "[burn]\ndifferential=1\n", 0644, 0},
        {"the key in another section", "[burn]\nfailsafe=1\n", 0644, 0},
        {"writable by others", "[install]\nfailsafe=1\n", 0666, 0,
         "the fail-safe install stays off"},
        {"writable by others, the differential burn alone", "[burn]\ndifferential=1\n", 0666, 0},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            // Stdout goes to the capture file before the logger starts, so that all it prints from
            // here on can be read back by log_text().
            fake_mtd::capture_log();
            rl_log_init("failsafe_test", 7);
            const char *path = "/tmp/upgrader.conf";
            if (c.text != nullptr) {
                FILE *f = std::fopen(path, "w");
                SB_CHECK(f != nullptr);
                std::fputs(c.text, f);
                std::fclose(f);
                // The mode is set by hand because fopen() creates the file under the umask. With a
                // umask of 022, a wanted 0666 would come out as 0644 and the case of a file
                // writable by others would test nothing.
                SB_CHECK_EQ(::chmod(path, c.mode), 0);
            }
            SB_CHECK_EQ(upgrader_failsafe_setting(path), c.expected);
            // Off by a file that never asked for the mode, nothing is said.
            const std::string log = fake_mtd::log_text();
            // One comparison serves both kinds of case. With a log text the search must succeed.
            // Without one, the word "ignored" is searched for and must be absent.
            SB_CHECK_EQ(log.find(c.log != nullptr ? c.log : "ignored") != std::string::npos,
                        c.log != nullptr);
            return 0;
        });
        // The checks inside the sandbox report through its output, so the case name and that
        // output are what tells a failing row from the others.
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

// Parses a dump of "NAME value" lines. SLOT_A and SLOT_B are required, while BOOT_SLOT,
// BOOT_PENDING and BOOT_SERIAL fall back to 'a', false and 0 when absent.
TEST(FailsafeEnv, SlotVariablesAreReadOrRefused) {
    struct Case {
        const char *name;
        const char *dump;
        int expected;
        // The defaults fill the rows that expect a refusal. They are not compared there, since the
        // fields are checked only when the return value is 0.
        char boot_slot = 'a';
        std::uint32_t serial = 0;
        bool pending = false;
    };
    // The last row refuses 4294967295, the largest 32-bit value: a switch writes the serial plus
    // one, which would wrap to 0. The accepted rows all use slots 1,2 and 7,6, which lets the loop
    // compare the partition numbers with constants.
    const Case cases[] = {
        {"all set", "SLOT_A 1,2\nSLOT_B 7,6\nBOOT_SLOT b\nBOOT_PENDING 1\nBOOT_SERIAL 12\n", 0, 'b',
         12, true},
        {"boot slot and serial absent", "bootdelay 1\nSLOT_A 1,2\nSLOT_B 7,6\n", 0, 'a', 0, false},
        {"pending 0", "SLOT_A 1,2\nSLOT_B 7,6\nBOOT_PENDING 0\n", 0, 'a', 0, false},
        {"a longer name is another variable", "SLOT_A 1,2\nSLOT_B 7,6\nBOOT_SLOTX b\n", 0, 'a', 0,
         false},
        {"SLOT_B missing", "SLOT_A 1,2\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"SLOT_A empty", "SLOT_A \nSLOT_B 7,6\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"SLOT_A one number", "SLOT_A 1\nSLOT_B 7,6\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"SLOT_A above mtd8", "SLOT_A 1,9\nSLOT_B 7,6\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"a slot in the boot environment", "SLOT_A 1,3\nSLOT_B 7,6\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"one partition twice in a slot", "SLOT_A 1,1\nSLOT_B 7,6\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"slots that share a partition", "SLOT_A 1,2\nSLOT_B 7,2\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"BOOT_SLOT c", "SLOT_A 1,2\nSLOT_B 7,6\nBOOT_SLOT c\n", UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"BOOT_SERIAL not a number", "SLOT_A 1,2\nSLOT_B 7,6\nBOOT_SERIAL 1x\n",
         UPD_MSG_FAILSAFE_SLOTS_ERR},
        {"BOOT_SERIAL at its end", "SLOT_A 1,2\nSLOT_B 7,6\nBOOT_SERIAL 4294967295\n",
         UPD_MSG_FAILSAFE_SLOTS_ERR},
    };
    for (const Case &c : cases) {
        failsafe_env env;
        EXPECT_EQ(failsafe_read_env(c.dump, &env), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(env.boot_slot, c.boot_slot) << c.name;
            EXPECT_EQ(env.serial, c.serial) << c.name;
            EXPECT_EQ(env.pending, c.pending) << c.name;
            EXPECT_EQ(env.a.kernel, 1) << c.name;
            EXPECT_EQ(env.a.root, 2) << c.name;
            EXPECT_EQ(env.b.kernel, 7) << c.name;
            EXPECT_EQ(env.b.root, 6) << c.name;
        }
    }
}

TEST(FailsafeEnv, RunningSlotIsTheCommandLinesWordElseBootSlot) {
    struct Case {
        const char *cmdline;
        char expected;
    };
    // BOOT_SLOT is b in each row, so an 'a' can only have come from the command line. The rows
    // "xphone.slot=a phone.slot=b" and "phone.slot=ab" would give 'a' if the word were matched in
    // the middle of another or only by its beginning.
    const Case cases[] = {
        {nullptr, 'b'},
        {"", 'b'},
        {"console=ttyAMA0 root=/dev/ram0\n", 'b'},
        {"console=ttyAMA0 phone.slot=a phone.fellback=1\n", 'a'},
        {"phone.slot=a", 'a'},
        {"xphone.slot=a phone.slot=b", 'b'},
        {"phone.slot=ab", 'b'},
        {"phone.slot=c", 'b'},
    };
    for (const Case &c : cases) {
        // A null command line is swapped for "(none)" in the message, because streaming a null
        // char pointer is undefined.
        EXPECT_EQ(failsafe_running_slot(slots('b'), c.cmdline), c.expected)
            << (c.cmdline != nullptr ? c.cmdline : "(none)");
    }
}

// Packs are written for slot a's numbers, 1 and 2, whichever slot is running. The plan turns them
// into the numbers of the slot that is not running and refuses a pack that names slot b's
// partitions itself.
TEST(FailsafePlan, PackPartitionsGoToTheOtherSlotOrAreRefused) {
    struct Case {
        const char *name;
        char running;
        std::vector<Partition_Header> parts;
        // One flag per part, in the same order: 1 when the burn writes the part, 0 when it skips
        // it.
        std::vector<int> flags;
        // Set in the order layout change, hand-off. Either one alone is enough for a refusal.
        failsafe_facts facts;
        int expected;
        bool switches = false;
        std::vector<std::uint32_t> ids = {};  // the headers the burn is given
        // The index of the pack part that fills the target's kernel partition, or -1 when no
        // written part does and the running slot's copy has to.
        int kernel_payload = -1;              // install.payload[0]
        int root_payload = -1;                // install.payload[1]
    };
    // With slot a running, parts 1 and 2 become 7 and 6 with payloads 0 and 1. With slot b running
    // and the parts in the order 2, 1, the numbers stay and the payloads are 1 and 0. A part with
    // flag 0 keeps its number and leaves its payload at -1. The refusal of mtd7 holds even with
    // flag 0. The last root is one byte over mtd6, whose size is 0x90640000 - 0x90400000 =
    // 0x240000.
    const Case cases[] = {
        {"kernel part and root from slot a",
         'a',
         {part(1, 0x2000), part(2, 0x10000)},
         {1, 1},
         {},
         0,
         true,
         {7, 6},
         0,
         1},
        {"kernel part and root from slot b",
         'b',
         {part(2, 0x10000), part(1, 0x2000)},
         {1, 1},
         {},
         0,
         true,
         {2, 1},
         1,
         0},
        {"root alone: the kernel part is copied",
         'a',
         {part(2, 0x10000)},
         {1},
         {},
         0,
         true,
         {6},
         -1,
         0},
        {"kernel part at its version: copied",
         'a',
         {part(1, 0x2000), part(2, 0x10000)},
         {0, 1},
         {},
         0,
         true,
         {1, 6},
         -1,
         1},
        {"basic alone: no switch", 'a', {part(5, 0x1000)}, {1}, {}, 0, false, {5}, -1, -1},
        {"a special partition beside them",
         'a',
         {part(255, 0x100), part(2, 0x10000), part(5, 0x1000)},
         {0, 1, 1},
         {},
         0,
         true,
         {255, 6, 5},
         -1,
         1},
        {"slot b's root",
         'a',
         {part(1, 0x2000), part(6, 0x1000)},
         {1, 1},
         {},
         UPD_MSG_FAILSAFE_REFUSED},
        {"slot b's kernel part, not written",
         'b',
         {part(7, 0x1000)},
         {0},
         {},
         UPD_MSG_FAILSAFE_REFUSED},
        {"the boot environment", 'a', {part(3, 0x1000)}, {1}, {}, UPD_MSG_FAILSAFE_REFUSED},
        {"a layout change", 'a', {part(1, 0x2000)}, {1}, {true, false}, UPD_MSG_FAILSAFE_REFUSED},
        {"a hand-off", 'a', {part(1, 0x2000)}, {1}, {false, true}, UPD_MSG_FAILSAFE_REFUSED},
        {"a root larger than slot b's", 'a', {part(2, 0x240001)}, {1}, {}, UPD_MSG_MTD_ADDR_ERR},
    };
    const Table table;
    for (const Case &c : cases) {
        FailsafeInstall fs;
        const int rc = failsafe_plan(&fs, slots(c.running), c.running, table.rows,
                                     static_cast<int>(c.parts.size()), c.parts.data(),
                                     c.flags.data(), c.facts);
        EXPECT_EQ(rc, c.expected) << c.name;
        // After a refusal the plan's fields are not looked at.
        if (rc != 0) {
            continue;
        }
        EXPECT_EQ(fs.switches, c.switches) << c.name;
        // The target is the other slot even when the pack switches nothing, as with the part for
        // mtd5 alone.
        EXPECT_EQ(fs.target, c.running == 'a' ? 'b' : 'a') << c.name;
        // The plan keeps the serial as it was read. The increment belongs to
        // failsafe_switch_script().
        EXPECT_EQ(fs.serial, 4U) << c.name;
        // The burn must take its headers from here and not from the pack, since these carry the
        // target's partition numbers.
        const Partition_Header *burned = failsafe_partitions(fs, c.parts.data());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(burned[i].partition_id, c.ids[i]) << c.name << ", partition " << i;
        }
        // The payload indexes mean something only when a slot is being filled, so the row without
        // a switch skips them.
        if (c.switches) {
            EXPECT_EQ(fs.payload[0], c.kernel_payload) << c.name;
            EXPECT_EQ(fs.payload[1], c.root_payload) << c.name;
        }
    }
}

// A copy into a target partition smaller than the running one would cut it.
TEST(FailsafePlan, TargetMustTakeWhatGoesIntoIt) {
    Table table;
    table.rows[5].value.mtd = {0x90640000, 0x90660000};  // mtd7: 128 KiB, mtd1 256 KiB
    // The pack holds only a root, and its 0x1000 bytes fit mtd6. The refusal can therefore come
    // only from the kernel part that would be copied from mtd1 into mtd7.
    const Partition_Header parts[] = {part(2, 0x1000)};
    const int flags[] = {1};
    FailsafeInstall fs;
    EXPECT_EQ(failsafe_plan(&fs, slots('a'), 'a', table.rows, 1, parts, flags, {}),
              UPD_MSG_MTD_ADDR_ERR);
    // A missing target has its own error, apart from one that is too small.
    table.rows[5].name[0] = '\0';  // no mtd7 at all
    EXPECT_EQ(failsafe_plan(&fs, slots('a'), 'a', table.rows, 1, parts, flags, {}),
              UPD_MSG_MTD_ENV_LOSED);
}

// The serial goes out as 41 + 1 = 42, and the pending mark is set together with the new slot.
TEST(FailsafeSwitch, ScriptSetsTheThreeVariablesInOneWrite) {
    FailsafeInstall fs;
    fs.target = 'a';
    fs.serial = 41;
    char out[64];
    // An assertion and not an expectation, because out is uninitialised and must not be compared
    // if the call fails.
    ASSERT_GT(failsafe_switch_script(fs, out, sizeof out), 0);
    EXPECT_STREQ(out, "BOOT_SLOT a\nBOOT_PENDING 1\nBOOT_SERIAL 42\n");
    // The text is 42 characters and a terminator, so 16 bytes cannot hold it. The call must report
    // -1 and not hand over a script that is cut short.
    char small[16];
    EXPECT_EQ(failsafe_switch_script(fs, small, sizeof small), -1);
}

// Off, or a pack that writes no slot: nothing happens after the burn.
TEST(FailsafeFinish, NothingWithoutASwitch) {
    const Table table;
    const std::uint8_t pack[1] = {0};
    FailsafeInstall off;
    EXPECT_EQ(failsafe_finish(off, pack, sizeof pack, table.rows), 0);
    FailsafeInstall basic;
    // The mode is on but no switch is planned, as for a pack that carries only mtd5.
    basic.on = true;
    EXPECT_EQ(failsafe_finish(basic, pack, sizeof pack, table.rows), 0);
    // Without a slot to fill, the headers passed in come back as they are, here the null pointer.
    EXPECT_EQ(failsafe_partitions(basic, nullptr), nullptr);
}

// The running slot's kernel part is copied into the target's; a root that does
// not read back as its payload ends the install before the switch (no
// environment tool is run: the double has none, and the log names none).
TEST(FailsafeFinish, CopiesTheMissingPartThenStopsAtARootThatDoesNotReadBack) {
    sandbox::Result r = sandbox::run([] {
        fake_mtd::Config config;
        config.sizes.fill(0x40000);
        fake_mtd::install(config);
        fake_mtd::capture_log();
        rl_log_init("failsafe_test", 7);
        Table table;
        // Every partition 256 KiB, as the double's devices.
        for (int i = 0; i < table.n; ++i) {
            // Row 0 (mtd1) becomes 0x90000000 to 0x90040000 and row 5 (mtd7) 0x90140000 to
            // 0x90180000. The sizes must agree with the double's nodes, as the default table gives
            // mtd2 and mtd6 0x240000 bytes.
            const std::uint32_t s = 0x90000000u + static_cast<std::uint32_t>(i) * 0x40000;
            table.rows[i].value.mtd = {s, s + 0x40000};
        }
        std::vector<std::uint8_t> pack(0x2000, 0x33);
        // The payload is the second half of the pack, 0x1000 to 0x2000, and ends exactly where the
        // pack does.
        const Partition_Header parts[] = {part(2, 0x1000, 0x1000)};
        const int flags[] = {1};
        FailsafeInstall fs;
        SB_CHECK_EQ(failsafe_plan(&fs, slots('a'), 'a', table.rows, 1, parts, flags, {}), 0);
        // No part of the pack fills the kernel partition, so failsafe_finish() has to copy it from
        // mtd1.
        SB_CHECK_EQ(fs.payload[0], -1);
        // mtd1, the running kernel part, holds a pattern; mtd6 was never burned.
        std::vector<std::uint8_t> kernel(0x40000);
        // As 7 is odd, the bytes pass through all 256 values before they repeat, so a copy shifted
        // by a few bytes or left partly blank does not compare equal.
        for (std::size_t i = 0; i < kernel.size(); ++i) {
            kernel[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        SB_CHECK_EQ(mtd_write_at(1, 0, kernel), 0);
        // The kernel copy succeeds first. The root check then finds the double's fill byte in mtd6
        // where the payload has 0x33, and the install ends with the write error.
        SB_CHECK_EQ(failsafe_finish(fs, pack.data(), pack.size(), table.rows),
                    UPD_MSG_FLASH_WRITE_ERR);
        // Compares the whole partition through the node file, independently of the read-back that
        // failsafe_finish() does itself.
        SB_CHECK(fake_mtd::content(7) == kernel);
        const std::string log = fake_mtd::log_text();
        SB_CHECK(log.find("mtd7 of slot b reads back whole (0x40000 bytes)") != std::string::npos);
        SB_CHECK(log.find("mtd6 differs at 0x0 from what it must hold") != std::string::npos);
        // Neither the tool nor the switch may appear in the log: the boot variables must still
        // name the old slot after a failed check.
        SB_CHECK(log.find("envtool") == std::string::npos);
        SB_CHECK(log.find("boot slot switch") == std::string::npos);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
}
