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

using nlohmann::json;

namespace {

// A pack for the default phone with these flash partitions.
std::vector<std::uint8_t> pack_of(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> &partitions) {
    rompack::Manifest m = packfix::phone_manifest();
    for (const auto &[id, data] : partitions) m.partitions.push_back(packfix::flash(id, 1, data));
    return rompack::build_pack(m);
}

json status(int p1) {
    return {{"t", 1.0}, {"to", 1}, {"code", 4}, {"p1", p1}, {"p2", 0}, {"sender", 6}};
}

json screen(const std::string &line) {
    return {
        {"t", 5.0}, {"kind", "update_info"}, {"lines", {"Upgrade Status", line, "", "", "Reboot"}}};
}

json written(std::uint64_t bytes) {
    return {{"writes", 3}, {"bytes_written", bytes}, {"erase_requests", 2}};
}

TEST(SessionVerdict, SaysHowEachKindOfSessionEnded) {
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd6(40, 0x66);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {6, mtd6}});
    const json install = {{"ipc", {status(2)}},
                          {"rebooted", true},
                          {"reboot_commands", {"/tmp/reboot"}},
                          {"flash", {{"mtd1", written(300)}, {"mtd6", written(40)}}}};
    std::vector<std::uint8_t> bad6 = mtd6;
    bad6[0x21] ^= 1;
    json refused = {{"ipc", {status(1)}}, {"frames", {screen("Rom check Failed!:-97")}}};
    json burn = {{"ipc", {status(2), status(4)}},
                 {"frames", {screen("Burn Flash Failed!:-82")}},
                 {"faults", {{{"mtd", 6}, {"hit", true}}}},
                 {"flash", {{"mtd1", written(300)}, {"mtd6", {{"erase_requests", 1}}}}}};
    json timed = install;
    timed["timed_out"] = true;
    json handoff = {{"log", {"upgrader pid4,tid4,l6: shellcmd:/tmp/upgrader_tool &"}},
                    {"exit_status", 0}};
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
        const json v = testbed::session_verdict(c.report, pack, [&](int mtd) {
            const auto at = c.images.find(mtd);
            return at == c.images.end() ? std::vector<std::uint8_t>{} : at->second;
        });
        EXPECT_EQ(v["outcome"], c.outcome) << v.dump(2);
        EXPECT_EQ(v["text"], c.text) << v.dump(2);
    }
}

// Each partition of the pack, and each one written outside it, with its
// work, its bytes and how it reads back.
TEST(SessionVerdict, ComparesEachPayloadWithThePartition) {
    const std::vector<std::uint8_t> mtd1(300, 0x11), mtd2(64, 0x22);
    const std::vector<std::uint8_t> pack = pack_of({{1, mtd1}, {2, mtd2}});
    const json report = {{"flash", {{"mtd1", written(300)}, {"mtd3", written(4096)}}}};
    const json v = testbed::session_verdict(report, pack, [&](int mtd) {
        return mtd == 1 ? std::vector<std::uint8_t>(mtd1.begin(), mtd1.begin() + 100)
                        : std::vector<std::uint8_t>{};
    });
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
    EXPECT_EQ(v["partitions"], expected) << v["partitions"].dump(2);
}

// A report without its pack (a board's, or one read back from a file) still
// says what happened; the partitions are not compared.
TEST(SessionVerdict, WithoutThePackSaysSo) {
    const json report = {{"ipc", {status(2)}},
                         {"rebooted", true},
                         {"runs", {{{"started", true}, {"rebooted", true}}}},
                         {"flash", {{"mtd1", written(300)}}}};
    const json v = testbed::session_verdict(report, {}, nullptr);
    EXPECT_EQ(v["outcome"], "installed") << v.dump(2);
    EXPECT_EQ(v["text"], "Installed: mtd1 written (not compared: the report has no pack).");
    EXPECT_EQ(v["reboot"], "The phone went down.");
}

}  // namespace

namespace {

// The reboot: when, its command, the program that asked for it, and the
// reboot signals of other programs that left the phone up.
TEST(SessionVerdict, TellsTheRebootAndWhoAskedForIt) {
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
    EXPECT_EQ(testbed::session_verdict({{"rebooted", false}}, {}, nullptr)["reboot"],
              "No reboot: the phone stayed up.");
}

}  // namespace
