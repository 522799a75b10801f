// The verdict of a session: each kind of ending in words, with the code's
// name and meaning from the program's tables, and the pack's partitions read
// back against their payloads.
#include "testbed/verdict.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pack_fixture.h"
#include "testbed/boots.h"

using nlohmann::json;

namespace {

// A pack for the default phone with these flash partitions.
std::vector<std::uint8_t> pack_of(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> &partitions) {
    // The payloads are added after whatever phone_manifest() already holds, in the order the
    // caller lists them. The id is the number the verdict later prints: the pair {6, mtd6} becomes
    // the row and the text for "mtd6".
    rompack::Manifest m = packfix::phone_manifest();
    for (const auto &[id, data] : partitions) m.partitions.push_back(packfix::flash(id, 1, data));
    return rompack::build_pack(m);
}

// Only p1 varies between calls, and it carries the course of the session: the tests give 1 to a
// refused pack, 2 to an install that went ahead, and 2 followed by 4 to a burn that failed on the
// way.
json status(int p1) {
    return {{"t", 1.0}, {"to", 1}, {"code", 4}, {"p1", p1}, {"p2", 0}, {"sender", 6}};
}

// The second line of the frame holds the message with the error number at its end. "Rom check
// Failed!:-97" must come out in the verdict as -97 with its name and meaning; the other lines are
// the same for each caller.
json screen(const std::string &line) {
    return {
        {"t", 5.0}, {"kind", "update_info"}, {"lines", {"Upgrade Status", line, "", "", "Reboot"}}};
}

// A device's flash counters for one partition. Only the byte count differs between callers, so the
// expected texts tell partitions apart by that count and by the payload size, not by writes or
// erase requests.
json written(std::uint64_t bytes) {
    return {{"writes", 3}, {"bytes_written", bytes}, {"erase_requests", 2}};
}

// Each case pairs a report with the content the partitions are said to hold afterwards. The pack
// stays the same throughout, 300 bytes for mtd1 and 40 for mtd6, so a different verdict comes from
// the report or from the images alone.
TEST(SessionVerdict, SaysHowEachKindOfSessionEnded) {
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd6(40, 0x66);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {6, mtd6}});
    // The complete install that several cases start from: the status went to 2, the phone
    // rebooted, and each partition got exactly as many bytes as its payload has.
    const json install = {{"ipc", {status(2)}},
                          {"rebooted", true},
                          {"reboot_commands", {"/tmp/reboot"}},
                          {"flash", {{"mtd1", written(300)}, {"mtd6", written(40)}}}};
    std::vector<std::uint8_t> bad6 = mtd6;
    // One flipped bit at offset 0x21 (byte 33 of 40, 0x66 becomes 0x67) leaves the length and all
    // earlier bytes equal. The verdict has to find the first differing offset by comparing
    // content, and must turn an install that otherwise ended well into "failed".
    bad6[0x21] ^= 1;
    // There is no "flash" entry at all, which is what lets the text end with "Nothing was
    // written."
    json refused = {{"ipc", {status(1)}}, {"frames", {screen("Rom check Failed!:-97")}}};
    // mtd1 has its full 300 bytes, while mtd6 shows one erase request and no bytes. So mtd1 is
    // listed as written before, and mtd6, which is also the partition of the fault that was hit,
    // is named as the place of the failure.
    json burn = {{"ipc", {status(2), status(4)}},
                 {"frames", {screen("Burn Flash Failed!:-82")}},
                 {"faults", {{{"mtd", 6}, {"hit", true}}}},
                 {"flash", {{"mtd1", written(300)}, {"mtd6", {{"erase_requests", 1}}}}}};
    json timed = install;
    // The report still says "rebooted" here. The expected outcome is "timed_out", so the time
    // limit takes precedence over the signs of a finished install.
    timed["timed_out"] = true;
    // The board's power cut in the middle of the install: no time limit was
    // reached.
    json cut = install;
    // With "rebooted" left in, the report would still describe a finished install. The case needs
    // a run that neither rebooted nor reached a time limit.
    cut.erase("rebooted");
    cut["power_cut"] = true;
    // The log line with the shellcmd is the only sign of the handoff: there is no status message,
    // frame or flash work. It must win over the plain exit status 0, which would otherwise read as
    // a run that simply ended.
    json handoff = {{"log", {"upgrader pid4,tid4,l6: shellcmd:/tmp/upgrader_tool &"}},
                    {"exit_status", 0}};
    // An exit status keeps only the low eight bits of the program's return value, so -200 arrives
    // as 256 - 200 = 56. The verdict has to map 56 back to -200 to find the name and the meaning.
    json usage = {{"runs", {{{"started", true}, {"exit_status", 56}}}}, {"exit_status", 56}};
    struct Case {
        const char *name;
        json report;
        std::map<int, std::vector<std::uint8_t>> images;
        const char *outcome;
        std::string text;
    } cases[] = {
        {"installed",
         install,
         {{1, mtd1}, {6, mtd6}},
         "installed",
         "Installed: mtd1 and mtd6 written, each reads back equal to the pack."},
        {"a partition reads back other bytes",
         install,
         {{1, mtd1}, {6, bad6}},
         "failed",
         "Failed: the run ended as an install, but mtd6 differs at 0x21 from the pack."},
        {"refused",
         refused,
         {},
         "refused",
         "Refused: -97 UPD_MSG_ROM_CHECKSUM_ERR, the sum over the whole pack is wrong. Nothing "
         "was written."},
        {"the burn failed",
         burn,
         {{1, mtd1}},
         "failed",
         "Failed in mtd6: -82 UPD_MSG_FLASH_ERASE_ERR, an erase failed. Written before: mtd1."},
        {"timed out",
         timed,
         {{1, mtd1}, {6, mtd6}},
         "timed_out",
         "Timed out: the run reached its time limit after writing mtd1 and mtd6."},
        {"the power was cut",
         cut,
         {{1, mtd1}, {6, mtd6}},
         "ended",
         "Cut: the power went off while the run went on, after writing mtd1 and mtd6."},
        {"handed to the tool",
         handoff,
         {},
         "handed_to_tool",
         "Handed to the tool: the upgrader started the pack's own /tmp/upgrader_tool."},
        {"an exit status",
         usage,
         {},
         "ended",
         "Ended: the last run exited with status 56 (-200 UPGRADER_USAGE, two or more "
         "arguments)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The callback stands for reading the phone's flash. A partition without an image yields
        // an empty vector, which the verdict takes as content that is not known, not as a
        // partition that differs.
        const json v = testbed::session_verdict(c.report, pack, [&](int mtd) {
            const auto at = c.images.find(mtd);
            return at == c.images.end() ? std::vector<std::uint8_t>{} : at->second;
        });
        // The verdict is a const json, and operator[] on a const object requires the key to exist;
        // it does not add a null as it would on a mutable one. A key that may be absent has to be
        // tested with contains() first.
        EXPECT_EQ(v["outcome"], c.outcome) << v.dump(2);
        EXPECT_EQ(v["text"], c.text) << v.dump(2);
    }
}

// Each partition of the pack, and each one written outside it, with its
// work, its bytes and how it reads back.
TEST(SessionVerdict, ComparesEachPayloadWithThePartition) {
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd2(64, 0x22);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {2, mtd2}});
    // mtd2 is in the pack but has no flash work, and mtd3 has flash work but is not in the pack.
    // With mtd1 in both, the rows cover the three ways the two lists can overlap.
    const json report = {{"flash", {{"mtd1", written(300)}, {"mtd3", written(4096)}}}};
    const json v = testbed::session_verdict(report, pack, [&](int mtd) {
        // mtd1 gives back only its first 100 bytes, all of them equal to the payload. The row must
        // report the short length, "100 of the 300 bytes", and not a differing offset. The empty
        // vector for mtd2 gives "not compared".
        return mtd == 1 ? std::vector<std::uint8_t>(mtd1.begin(), mtd1.begin() + 100)
                        : std::vector<std::uint8_t>{};
    });
    // The rows are ordered by partition number, with those outside the pack among them. Such a row
    // has a null payload size, since there is no payload to measure. "bytes" is the count as text
    // with a comma between thousands, so 4096 becomes "4,096".
    const json expected = {{{"mtd", "mtd1"},
                            {"in_pack", true},
                            {"written", true},
                            {"work", "written"},
                            {"payload_bytes", 300},
                            {"bytes_written", 300},
                            {"bytes", "300"},
                            {"readback", "differs: the partition holds 100 of the 300 bytes"}},
                           {{"mtd", "mtd2"},
                            {"in_pack", true},
                            {"written", false},
                            {"work", "skipped"},
                            {"payload_bytes", 64},
                            {"bytes_written", 0},
                            {"bytes", "0"},
                            {"readback", "not compared: the partition's content is not known"}},
                           {{"mtd", "mtd3"},
                            {"in_pack", false},
                            {"written", true},
                            {"work", "written, not in the pack"},
                            {"payload_bytes", nullptr},
                            {"bytes_written", 4096},
                            {"bytes", "4,096"},
                            {"readback", "not in the pack"}}};
    // Comparing the whole array also fails on a missing or an extra key in a row, so a new field
    // in the verdict's rows has to be added to the expected value too. The order of the keys does
    // not matter.
    EXPECT_EQ(v["partitions"], expected) << v["partitions"].dump(2);
}

// A report without its pack (a board's, or one read back from a file) still
// says what happened; the partitions are not compared.
TEST(SessionVerdict, WithoutThePackSaysSo) {
    const json report = {{"ipc", {status(2)}},
                         {"rebooted", true},
                         {"runs", {{{"started", true}, {"rebooted", true}}}},
                         {"flash", {{"mtd1", written(300)}}}};
    // An empty pack and a null callback are valid arguments. The callback may also be null when a
    // pack is given, as later tests do; then nothing can be read back.
    const json v = testbed::session_verdict(report, {}, nullptr);
    EXPECT_EQ(v["outcome"], "installed") << v.dump(2);
    EXPECT_EQ(v["text"], "Installed: mtd1 written (not compared: the report has no pack).");
    // The report has neither an end time nor a reboot command nor a requester, so the sentence
    // shrinks to the bare fact.
    EXPECT_EQ(v["reboot"], "The phone went down.");
}

}  // namespace

namespace {

// The reboot: when, its command, the program that asked for it, and the
// reboot signals of other programs that left the phone up.
TEST(SessionVerdict, TellsTheRebootAndWhoAskedForIt) {
    // The chain in "reboot_asked_by" starts with the shell that runs /tmp/reboot itself (PID 9),
    // followed by the program behind it (PID 4). The text must name PID 4 as the asker, because
    // PID 9 is the reboot command and not its cause. The time 6.25 is printed with three decimals,
    // "6.250 s".
    const json report = {
        {"rebooted", true},
        {"reboot_commands", {"/tmp/reboot"}},
        {"runs",
         {{{"started", true},
           {"end_s", 6.25},
           {"reboot_asked_by",
            {{{"pid", 9}, {"command", "/bin/sh /tmp/reboot"}},
             {{"pid", 4}, {"command", "/basic/bin/upgrader"}}}},
           {"ignored_reboot_signals",
            {{{"pid", 7},
              {"asked_by", {{{"pid", 7}, {"command", "/app/bin/hostile forge_reboot"}}}},
              {"why", "the sender is not the phone's reboot command"}}}}}}}};
    EXPECT_EQ(testbed::session_verdict(report, {}, nullptr)["reboot"],
              "The phone went down at 6.250 s: reboot by \"/tmp/reboot\", asked by "
              "/basic/bin/upgrader (PID 4). 1 reboot signal from another program than the reboot "
              "command left the phone up: PID 7 (/app/bin/hostile forge_reboot).");
    // An explicit false, even with no runs in the report, is enough for the sentence that the
    // phone stayed up.
    EXPECT_EQ(testbed::session_verdict({{"rebooted", false}}, {}, nullptr)["reboot"],
              "No reboot: the phone stayed up.");
}

}  // namespace

namespace {

// Builds the record of a boot that got all the way up, from mtd1 and mtd2 and with no slot set.
// Tests change only what departs from that; a boot that failed has to clear the four stage flags
// itself. The cause is free text that the verdict repeats word for word, and the power-on time is
// just spaced by index, so boot 2 is at 20 s.
testbed::BootRecord booted(int index, const std::string &cause, testbed::BootOutcome outcome,
                           const std::string &firmware) {
    testbed::BootRecord b;
    b.index = index;
    b.power_on_s = 10.0 * index;
    b.cause = cause;
    b.env = "good";
    b.kernel_part = "mtd1";
    b.root_part = "mtd2";
    b.kernel_loaded = b.root_loaded = b.kernel_started = b.init_reached = true;
    b.firmware = firmware;
    b.outcome = outcome;
    return b;
}

// Past the reboot: the last boot tells on the verdict, in words, and each
// boot is a row of it.
TEST(SessionVerdict, TheBootsTellWhatThePhoneCameTo) {
    using testbed::BootOutcome;
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd2(64, 0x22);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {2, mtd2}});
    const json install = {{"ipc", {status(2)}},
                          {"rebooted", true},
                          {"runs", {{{"started", true}, {"rebooted", true}}}},
                          {"flash", {{"mtd1", written(300)}, {"mtd2", written(64)}}}};
    // No "rebooted", a run ended by signal 9, and 100 of mtd1's 300 bytes: the state after power
    // was lost in the middle of the kernel part.
    json cut = {{"runs", {{{"started", true}, {"signal", 9}}}},
                {"ipc", {status(2)}},
                {"flash", {{"mtd1", written(100)}}}};
    // This boot opens the list in each case below, which is why one check of the first row's text
    // can serve them all.
    testbed::BootRecord first = booted(1, "power-on", BootOutcome::old_firmware, "1.0.0.1");
    first.upgrader_ran = true;
    testbed::BootRecord torn =
        booted(2, "power-on after the cut at 3.2 s", BootOutcome::unbootable, "");
    // The record comes from booted() with all stages reached, so they are cleared here. With none
    // reached, the text blames the kernel part and quotes loader_stop as it stands.
    torn.kernel_loaded = torn.root_loaded = torn.kernel_started = torn.init_reached = false;
    torn.loader_stop = "Bad Data CRC";
    testbed::BootRecord back = booted(4, "reboot", BootOutcome::old_firmware, "1.0.0.1");
    // The slot is the one that came up, so the slot that failed is the other one, b. The number of
    // failed boots is one less than the try that fell back: 4 - 1 = 3.
    back.slot = "a";
    back.tries = 4;  // the fourth try, past bootlimit 3, fell back
    back.fell_back = true;
    // An image of slot b failed its check: the boot loader took slot a on
    // the same power-on.
    testbed::BootRecord checked = back;
    // With no tries counted, "failed 3 boots" would make no sense. The same fall back is then
    // explained by slot b not passing the boot loader's checks.
    checked.tries = 0;
    struct Case {
        const char *name;
        json report;
        std::vector<testbed::BootRecord> boots;
        const char *outcome;
        std::string text;
    } cases[] = {
        {"the new firmware came up",
         install,
         {first, booted(2, "reboot", BootOutcome::new_firmware, "2.0.0.1")},
         "installed",
         "Installed; the phone booted the new firmware 2.0.0.1 from mtd1 and mtd2. Written: mtd1 "
         "and mtd2, each reads back equal to the pack."},
        {"a cut in the kernel part",
         cut,
         {first, torn},
         "unbootable",
         "Unbootable after the cut at 3.2 s: the kernel part in mtd1 is torn; the boot loader "
         "stopped at `Bad Data CRC`. Ended: the last run was ended by signal 9. Written: mtd1."},
        {"fell back to the old slot",
         install,
         {first, back},
         "fell_back",
         "Fell back: slot b failed 3 boots; the phone booted the old firmware 1.0.0.1 from slot a "
         "(mtd1, mtd2). Installed: mtd1 and mtd2 written, each reads back equal to the pack."},
        {"slot b's image failed its check",
         install,
         {first, checked},
         "fell_back",
         "Fell back: slot b does not pass the boot loader's checks; the phone booted the old "
         "firmware 1.0.0.1 from slot a (mtd1, mtd2). Installed: mtd1 and mtd2 written, each reads "
         "back equal to the pack."},
        {"the install ended, the old firmware came up",
         install,
         {first, booted(2, "reboot", BootOutcome::old_firmware, "1.0.0.1")},
         "failed",
         "Failed: the install ended, but the phone booted the old firmware 1.0.0.1 from mtd1 and "
         "mtd2. Written: mtd1 and mtd2, each reads back equal to the pack."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json report = c.report;
        // The case is const, so the boots go into a copy of its report. "boots" does not exist
        // there yet: operator[] creates it as null and push_back turns the null into an array.
        for (const auto &b : c.boots) report["boots"].push_back(testbed::to_json(b));
        // The images are intact in each case, even the one with the cut. The torn kernel part is
        // therefore known from the boot record, not from a comparison, and that text makes no
        // claim about reading back.
        const json v = testbed::session_verdict(report, pack, [&](int mtd) {
            return mtd == 1 ? mtd1 : mtd == 2 ? mtd2 : mtd1;
        });
        EXPECT_EQ(v["outcome"], c.outcome) << v.dump(2);
        EXPECT_EQ(v["text"], c.text) << v.dump(2);
        // This one is an ASSERT because the next check indexes the first row, which must not
        // happen on an empty or shorter list.
        ASSERT_EQ(v["boots"].size(), c.boots.size());
        EXPECT_EQ(v["boots"][0]["text"],
                  "Boot 1 (power-on): booted the old firmware 1.0.0.1 from mtd1 and mtd2; the "
                  "upgrader ran (exit status 0).");
    }
    json report = cut;
    report["boots"] = {testbed::to_json(torn)};
    // An install completed by a second run of the upgrader has its own outcome. The row then says
    // just "the firmware", neither old nor new.
    testbed::BootRecord again = booted(3, "reboot", BootOutcome::completed_install, "1.0.0.1");
    again.upgrader_ran = true;
    // Boots 2, 3 and 4 take rows 0, 1 and 2: a row's position follows the list, while the number
    // in its text comes from the record's index.
    report["boots"] = {testbed::to_json(torn), testbed::to_json(again), testbed::to_json(back)};
    const json rows = testbed::session_verdict(report, pack, nullptr)["boots"];
    EXPECT_EQ(rows[2]["text"],
              "Boot 4 (reboot): the boot loader fell back from slot b, which failed 3 boots; "
              "booted the old firmware 1.0.0.1 from slot a (mtd1, mtd2).");
    EXPECT_EQ(rows[0]["text"],
              "Boot 2 (power-on after the cut at 3.2 s): unbootable: the kernel part in mtd1 is "
              "torn; the boot loader stopped at `Bad Data CRC`.");
    EXPECT_EQ(rows[1]["text"],
              "Boot 3 (reboot): booted the firmware 1.0.0.1 from mtd1 and mtd2; an upgrader ran "
              "again (exit status 0) and completed the install.");
    // Without boot records (the testbed's own boot entries) the verdict is
    // as before.
    cut["boots"] = {{{"boot", 0}, {"t", 0.0}, {"env_valid", true}}};
    const json plain = testbed::session_verdict(cut, pack, nullptr);
    // The verdict leaves the key out altogether instead of giving an empty list, so a reader has
    // to test for it.
    EXPECT_FALSE(plain.contains("boots"));
    EXPECT_EQ(plain["text"], "Ended: the last run was ended by signal 9. Written: mtd1.");
}

// With the fail-safe mode the pack's kernel part and root go to the slot
// that was not running: they are read back there.
TEST(SessionVerdict, TheFailSafeModesSlotHoldsThePacksKernelAndRoot) {
    using testbed::BootOutcome;
    // old is what any partition other than 6 and 7 reads back. It has mtd1's length but other
    // bytes, so a comparison made against the pack's own numbers, 1 and 2, would be reported as a
    // difference.
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd2(64, 0x22), old(300, 0x99);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {2, mtd2}});
    // After the install BOOT_SLOT is already "b". SLOT_B lists the kernel part first and the root
    // second, so "7,6" sends the pack's mtd1 to mtd7 and its mtd2 to mtd6; the byte counts, 300
    // and 64, follow that crossing.
    json report = {{"ipc", {status(2)}},
                   {"rebooted", true},
                   {"runs", {{{"started", true}, {"rebooted", true}}}},
                   {"env", {{"BOOT_SLOT", "b"}, {"SLOT_A", "1,2"}, {"SLOT_B", "7,6"}}},
                   {"flash", {{"mtd7", written(300)}, {"mtd6", written(64)}}}};
    testbed::BootRecord up = booted(2, "reboot", BootOutcome::new_firmware, "2.0.0.1");
    // The record has to agree with SLOT_B, since booted() fills in mtd1 and mtd2.
    up.slot = "b";
    up.kernel_part = "mtd7";
    up.root_part = "mtd6";
    report["boots"] = {testbed::to_json(up)};
    const json v = testbed::session_verdict(report, pack, [&](int mtd) {
        return mtd == 7 ? mtd1 : mtd == 6 ? mtd2 : old;
    });
    EXPECT_EQ(v["text"],
              "Installed; the phone booted the new firmware 2.0.0.1 from slot b (mtd7, mtd6). "
              "Written: mtd6 and mtd7, each reads back equal to the pack.")
        << v.dump(2);
    // Two rows, not four: the pack's mtd1 and mtd2 appear only under the partitions that received
    // them. Sorted by number, mtd6 comes first, so row 1 is mtd7 with the kernel's 300 bytes.
    ASSERT_EQ(v["partitions"].size(), 2u) << v["partitions"];
    EXPECT_EQ(v["partitions"][1]["work"], "written to slot b, the pack's mtd1");
    EXPECT_EQ(v["partitions"][1]["payload_bytes"], 300);
    // Refused on a phone running slot a: the pack was for slot b.
    const json refused = {{"ipc", {status(1)}},
                          {"env", {{"BOOT_SLOT", "a"}, {"SLOT_A", "1,2"}, {"SLOT_B", "7,6"}}}};
    // BOOT_SLOT is "a" here but the target is still slot b. After a refusal the variable names the
    // slot that is running, so the pack belongs to the other one; after the install above it
    // already named the slot just written.
    const json r = testbed::session_verdict(refused, pack, nullptr);
    ASSERT_EQ(r["partitions"].size(), 2u) << r["partitions"];
    EXPECT_EQ(r["partitions"][0]["mtd"], "mtd6");
    EXPECT_EQ(r["partitions"][1]["mtd"], "mtd7");
}

// Regression: the Bytes column showed the payload's size, whatever the
// device got ("mtd6 written 300000" for 77,824 bytes, or for one block of a
// differential burn).
TEST(SessionVerdict, BytesAreTheDevicesOwnCount) {
    // The sizes differ enough from the device's counts to tell the two apart: mtd6 has 300,000
    // bytes of payload, while the stopped burn below got 19 writes of 4,096 bytes, 77,824 in all.
    std::vector<std::uint8_t> mtd1(8292, 0x11), mtd6(300000, 0x66);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {6, mtd6}});
    const json stopped = {
        {"ipc", {status(2), status(4)}},
        {"frames", {screen("Burn Flash Failed!:-84")}},
        {"faults", {{{"mtd", 6}, {"hit", true}}}},
        {"flash", {{"mtd1", written(8292)}, {"mtd6", {{"writes", 19}, {"bytes_written", 77824}}}}}};
    json v = testbed::session_verdict(stopped, pack, nullptr);
    // A partition that got its whole payload shows the bare count; one that got less shows the
    // count against the payload's size.
    EXPECT_EQ(v["partitions"][0]["bytes"], "8,292");
    EXPECT_EQ(v["partitions"][1]["bytes"], "partly written: 77,824 of 300,000 bytes") << v.dump(2);
    // mtd1 has no flash entry, but its log line says that all 448 blocks were skipped. That must
    // give "0 of 8,292 bytes" and a note, and leave mtd1 out of the list of written partitions.
    const json differential = {
        {"ipc", {status(2)}},
        {"rebooted", true},
        {"log",
         {"upgrader pid4,tid4,l6: mtd1 differential burn: 0 blocks differ, 448 skipped",
          "upgrader pid4,tid4,l6: mtd6 differential burn: 1 block differs, 447 skipped"}},
        {"flash", {{"mtd6", written(4096)}}}};
    v = testbed::session_verdict(differential, pack,
                                 [&](int mtd) { return mtd == 1 ? mtd1 : mtd6; });
    EXPECT_EQ(v["text"], "Installed: mtd6 written, and it reads back equal to the pack.");
    EXPECT_EQ(v["partitions"][0]["bytes"], "0 of 8,292 bytes");
    EXPECT_EQ(v["partitions"][0]["note"],
              "differential burn: all 448 blocks read equal to the pack before the burn: none was "
              "erased or written; the whole partition reads back equal to the pack");
    // 4,096 of 300,000 bytes is not called "partly written" as above: the log accounts for the
    // rest, with 1 block written and 447 skipped making up the 448.
    EXPECT_EQ(v["partitions"][1]["bytes"], "4,096 of 300,000 bytes");
    EXPECT_EQ(v["partitions"][1]["note"],
              "differential burn: 1 block differed and was erased and written, 447 blocks "
              "skipped; safe: the skipped blocks read equal to the pack before the burn, and the "
              "written block reads back equal to it after");
}

// Regression: a refused pack whose reboot key never came was "Timed out",
// hiding the refusal, and its partitions that were never to be written
// "differed at 0x0"; a burn that stopped named the partitions it never
// reached as differing too.
TEST(SessionVerdict, ARefusalOrAFailureComesBeforeTheTimeLimit) {
    // Erased flash reads as 0xFF, so it differs from both payloads at the first byte. Any
    // comparison that should not have been made would show up as a difference at 0x0.
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd6(40, 0x66), erased(4096, 0xFF);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {6, mtd6}});
    const json refused = {
        {"ipc", {status(1)}}, {"frames", {screen("Rom check Failed!:-73")}}, {"timed_out", true}};
    json v = testbed::session_verdict(refused, pack, [&](int) { return erased; });
    EXPECT_EQ(v["outcome"], "refused");
    // Only the start and the end of the sentence are checked; the name and meaning of -73 in
    // between are left open.
    EXPECT_TRUE(v["text"].get<std::string>().starts_with("Refused: -73 "));
    EXPECT_TRUE(v["text"].get<std::string>().ends_with(
        "; the phone then waited for the reboot key until the time limit. Nothing was written."))
        << v["text"];
    // The reason stands in both columns of each row, although the callback does deliver content: a
    // refusal rules out the comparison before any byte is looked at.
    for (const auto &r : v["partitions"]) {
        EXPECT_EQ(r["readback"], "not compared: the pack was refused") << r;
        EXPECT_EQ(r["work"], "not written: the pack was refused") << r;
    }
    // The burn stopped at the first partition with no erase done and no byte written. mtd1 is thus
    // the place of the failure, mtd6 was never reached, and the text has no "Written before".
    const json failed = {{"ipc", {status(2), status(4)}},
                         {"frames", {screen("Burn Flash Failed!:-82")}},
                         {"faults", {{{"mtd", 1}, {"hit", true}}}},
                         {"flash", {{"mtd1", {{"erase_requests", 0}}}}},
                         {"timed_out", true}};
    v = testbed::session_verdict(failed, pack, [&](int) { return erased; });
    EXPECT_EQ(v["text"],
              "Failed in mtd1: -82 UPD_MSG_FLASH_ERASE_ERR, an erase failed; the phone then waited "
              "for the reboot key until the time limit.");
    // The partition where the burn stopped and the one after it are worded differently: the first
    // tells how far it got, none of its 300 bytes, the second that its turn never came.
    EXPECT_EQ(v["partitions"][0]["bytes"], "none of the 300 bytes: the burn stopped here");
    EXPECT_EQ(v["partitions"][1]["readback"], "not compared: the burn stopped before it");
}

// Regression: two installs in one session got one verdict with the
// session's totals, as if the last run had written what the first one did.
TEST(ScenarioVerdict, EachRunIsJudgedOnItsOwnPart) {
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd6(40, 0x66);
    testbed::Scenario sc;
    sc.runs.resize(2);
    sc.runs[0].pack_bytes = pack_of({{1, mtd1}, {6, mtd6}});
    // The second run's pack holds mtd1 alone, so each run has to be judged against its own pack;
    // against the first one, run 1 would appear to have skipped mtd6.
    sc.runs[1].pack_bytes = pack_of({{1, mtd1}});
    sc.runs[1].mode = "file";
    // Each boot lists its runs by index and has its own flash counts, while the top-level "flash"
    // is the sum: 600 bytes for mtd1 are two times 300. The status messages carry only a time, 1.0
    // and 9.0, which falls after the start of run 0 at 0.5 and of run 1 at 8.0.
    const json report = {
        {"runs",
         {{{"boot", 0}, {"started", true}, {"start_s", 0.5}, {"rebooted", true}},
          {{"boot", 1}, {"started", true}, {"start_s", 8.0}, {"rebooted", true}}}},
        {"rebooted", true},
        {"ipc", {status(2), {{"t", 9.0}, {"code", 4}, {"p1", 2}}}},
        {"boots",
         {{{"boot", 0},
           {"t", 0.0},
           {"runs", {0}},
           {"flash", {{"mtd1", written(300)}, {"mtd6", written(40)}}}},
          {{"boot", 1}, {"t", 7.5}, {"runs", {1}}, {"flash", {{"mtd1", written(300)}}}}}},
        {"flash", {{"mtd1", written(600)}, {"mtd6", written(40)}}}};
    const json v =
        testbed::scenario_verdict(report, sc, [&](int mtd) { return mtd == 1 ? mtd1 : mtd6; });
    ASSERT_EQ(v["runs"].size(), 2u) << v.dump(2);
    // The flash can be read only as it stands at the end. Since run 1 wrote mtd1 again, its
    // content no longer tells what run 0 left there, so run 0 makes no claim about reading back.
    EXPECT_EQ(v["runs"][0]["text"],
              "Installed: mtd1 and mtd6 written (not compared: run 1 wrote it again).");
    EXPECT_EQ(v["runs"][1]["text"],
              "Installed: mtd1 written, and it reads back equal to the pack.");
    EXPECT_EQ(v["runs"][1]["mode"], "file");
    // The session's text is the runs' texts in order, each with its index in front, so a change to
    // the wording of a single run changes this one too.
    EXPECT_EQ(
        v["text"],
        "Run 0: Installed: mtd1 and mtd6 written (not compared: run 1 wrote it again). Run 1: "
        "Installed: mtd1 written, and it reads back equal to the pack.");
    // The session's partitions are the last run's: mtd6 is not its work.
    for (const auto &r : v["partitions"]) EXPECT_NE(r["mtd"], "mtd6") << r;
    // The count is run 1's own 300 bytes, not the session's total of 600.
    EXPECT_EQ(v["partitions"][0]["bytes"], "300");
    // Runs of one boot may overlap (a program left in the background): the
    // session is judged as one.
    json one_boot = report;
    // Changing the boot number of one run is enough: with both on boot 0 their flash work can't be
    // told apart, and the verdict must then have no "runs" key at all.
    one_boot["runs"][1]["boot"] = 0;
    EXPECT_FALSE(testbed::scenario_verdict(one_boot, sc, nullptr).contains("runs"));
}

}  // namespace
