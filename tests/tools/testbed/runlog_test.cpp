// Tests of the run log that both targets feed: events applied to their run,
// the keys handed to the hook when due, the boot's end, and the fields the
// report takes from it.
#include "testbed/runlog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

testbed::Scenario two_runs() {
    testbed::Scenario sc;
    sc.name = "s";
    sc.runs.resize(2);
    testbed::KeyPress at;
    at.at_s = 2.0;
    at.code = 28;
    testbed::KeyPress after;
    after.after_code = 3;
    after.delay_s = 1.0;
    after.code = 35;
    sc.runs[0].keys = {at, after};
    sc.runs[1].reboot_before = true;
    return sc;
}

TEST(RunLog, KeysAreHandedOnWhenDueAndAnIpcKeyOnlyOnce) {
    const auto sc = two_runs();
    std::vector<std::pair<double, int>> due;  // when, code
    testbed::RunLog log(
        sc, [&due](double t, const testbed::KeyPress &k) { due.emplace_back(t, k.code); });
    log.on_event({{"ev", "run_start"}, {"t", 10.0}, {"run", 0}});
    log.on_event({{"ev", "ipc"}, {"t", 11.5}, {"to", 1}, {"code", 3}, {"p1", 0}, {"payload", ""}});
    log.on_event({{"ev", "ipc"}, {"t", 12.0}, {"to", 2}, {"code", 3}, {"p1", 0}, {"payload", ""}});
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0], std::make_pair(12.0, 28));  // at the run's start + at_s
    EXPECT_EQ(due[1], std::make_pair(12.5, 35));  // the first matching record + delay_s
}

TEST(RunLog, EventsReachTheirRunAndTheReport) {
    const auto sc = two_runs();
    testbed::RunLog log(sc, nullptr);
    EXPECT_EQ(log.on_event_line("not json"), std::nullopt);
    EXPECT_EQ(log.on_event({{"ev", "no such kind"}}), std::nullopt);
    EXPECT_EQ(log.on_event({{"ev", "frame"}, {"t", 1.0}}), testbed::EventKind::frame);
    log.on_event({{"ev", "exit"}, {"t", 1.0}, {"run", 7}, {"status", 0}});  // no run 7: ignored
    log.on_event({{"ev", "run_start"}, {"t", 1.0}, {"run", 0}});
    log.on_event({{"ev", "log"}, {"t", 1.5}, {"text", "from the console"}});
    log.on_log("from the pipe", 0);
    log.on_event({{"ev", "exit"}, {"t", 2.0}, {"run", 0}, {"status", 3 << 8}});
    log.on_event({{"ev", "reboot"},
                  {"t", 3.0},
                  {"run", 0},
                  {"commands", {"/tmp/reboot"}},
                  {"snapshot", {{"killapps_runs", 1}, {"shm", {{"41264", false}}}}}});
    bool failed = true;
    EXPECT_EQ(log.end_boot({0}, 0, 0, false, "down", failed), 1u);
    EXPECT_FALSE(failed);
    // The second boot ends before its run does.
    EXPECT_EQ(log.end_boot({1}, 1, 1, false, "qemu status 0", failed), 1u);
    EXPECT_TRUE(failed);
    json report;
    log.add_to(report);
    EXPECT_EQ(report["runs"][0]["exit_status"], 3);
    EXPECT_EQ(report["runs"][0]["rebooted"], true);
    EXPECT_EQ(report["runs"][0]["killapps_runs"], 1);
    EXPECT_EQ(report["runs"][0]["log"], json({"from the console", "from the pipe"}));
    EXPECT_EQ(report["runs"][1]["boot"], 1);
    EXPECT_EQ(report["reboot_commands"], json({"/tmp/reboot"}));
    EXPECT_EQ(report["shm"], json({{"41264", false}}));
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_EQ(report["errors"][0]["text"], "the phone ended before run 1 completed: qemu status 0");
}

TEST(RunLog, TheTimeLimitEndsTheRunsItCut) {
    const auto sc = two_runs();
    testbed::RunLog log(sc, nullptr);
    log.on_event({{"ev", "run_start"}, {"t", 1.0}, {"run", 0}});
    bool failed = true;
    EXPECT_EQ(log.end_boot({0}, 0, 0, true, "killed", failed), 1u);
    EXPECT_FALSE(failed);
    json report;
    log.add_to(report);
    EXPECT_EQ(report["runs"][0]["timed_out"], true);
    EXPECT_EQ(report["timed_out"], true);
}

// The board's runner hands each power-on to the log; the report lists them
// as "boots", and each run names its mode. A log without boots leaves
// "boots" to the target (the testbed writes its own).
TEST(RunLog, BootsAndModesReachTheReport) {
    auto sc = two_runs();
    sc.runs[1].mode = "file";
    testbed::RunLog log(sc, nullptr);
    json report;
    log.add_to(report);
    EXPECT_FALSE(report.contains("boots"));
    EXPECT_EQ(report["runs"][0]["mode"], "shm");
    EXPECT_EQ(report["runs"][1]["mode"], "file");
    testbed::BootRecord b;
    b.index = 1;
    b.cause = "power-on";
    b.firmware = "2.0.0.1";
    b.outcome = testbed::BootOutcome::new_firmware;
    log.add_boot(b);
    b.index = 2;
    log.add_boot(b);
    log.add_to(report);
    ASSERT_EQ(report["boots"].size(), 2u);
    EXPECT_EQ(report["boots"][0], testbed::to_json(log.boots()[0]));
    EXPECT_EQ(report["boots"][1]["index"], 2);
    EXPECT_EQ(report["boots"][1]["outcome"], "new firmware");
}

}  // namespace
