// Board: a testbed scenario on the emulated ARM board, and the comparison of
// its report with the testbed's.
#pragma once

#include <nlohmann/json.hpp>

#include "testbed/boots.h"
#include "testbed/report.h"
#include "testbed/scenario.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace board {

struct Options {
    std::string guest_dir;  // made by guest/make-guest.sh: vmlinuz, board.dtb, initramfs.cpio.gz,
                            // u-boot.bank0, boot.env
    std::string upgrader;   // the armhf upgrader
    std::string envtool;    // the armhf envtool, installed as /app/bin/envtool
    std::string out_dir;    // report.json, console.log, flash/mtdN.bin, chip.img, boot-rom.img
    // A power cut: QEMU killed this many seconds after the run's start shows
    // on the console (below 0: none; overrides the scenario's board.cut).
    double cut_at_s = -1;
    int cut_run = -1;  // the run whose start the cut counts from (-1: the scenario's, else 0)
};

// What a scenario asks of the board beyond the testbed's fields: its
// top-level "board" object (the testbed's parser never sees it).
//   boot    "bench" (default): the boot loader takes the device tree and the
//           root from the board's boot ROM, the chip is only the phone's
//           flash; "flash": the phone's firmware from the partitions the
//           boot environment names (the kernel part, the root image).
//   follow  boots followed after the install's reboot or a power cut
//           (0..4, default 0: bootlimit 3 tries of a new slot and the boot
//           that falls back).
//   cut     {"run": N, "at_s": S, "after": TEXT}: the power is cut S seconds
//           after run N started, or with "after", S seconds after a console
//           line of that run holding TEXT (a log line of the upgrader); with
//           "rerun": true (default) the phone runs the same install again on
//           the next boot that reaches its firmware.
struct BoardSide {
    bool flash_boot = false;
    int follow = 0;
    int cut_run = -1;
    double cut_at_s = -1;
    std::string cut_after;  // "": from the run's start
    bool rerun = true;
};

// The scenario and its board part, from the scenario file.
struct BoardScenario {
    testbed::Scenario scenario;
    BoardSide board;
};
BoardScenario load_board_scenario(const std::string &path);

// One boot as the console told it: the boot loader's lines ("loader: ..."),
// the kernel's start, the guest's events. The outcome is judged against the
// firmware the phone ran before the install (old_firmware).
struct BootConsole {
    std::string text;  // the boot's console
    bool cut = false;  // the power was cut
    bool timed_out = false;
};
testbed::BootRecord boot_record(const BootConsole &console, const std::string &old_firmware);

// The chip module's counters at the end of one boot, from its board_end
// event: a line a partition, "mtdN erases erase_requests writes bytes_written
// over_unerased corrupted erase_calls write_calls first_erase_ns
// last_write_ns" (split by ';' or newlines; the times on that boot's
// monotonic clock, 0: none), with the agent's clock start on the same clock
// (clock_ns, below 0: not known) and the boot's start on the report's clock.
struct BootStats {
    std::string text;
    double clock_ns = -1;
    double offset = 0;
};

// The chip's counters for the report: the last boot's (the module counts on
// over the boots), with each partition's first erase (of the earliest boot
// that erased it) and last write (of the latest that wrote it) on the
// report's clock, as time points from epoch.
testbed::AllCounters chip_counters(const std::vector<BootStats> &boots,
                                   std::chrono::steady_clock::time_point epoch);

// A scenario asks for something the board cannot offer; the text names the field.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Unsupported, naming the field, when the scenario asks for something
// the board cannot honour (the fault table says which faults it can).
void refuse_unsupported(const testbed::Scenario &scenario);

// The board module's parameter for a fault: "mtdN:op:nth:kind".
std::string fault_param(const testbed::Fault &fault);

// Runs the scenario and writes its report; throws Unsupported or std::runtime_error.
nlohmann::json run_scenario(const std::string &scenario_path, const Options &opts);

// Where two reports of the same scenario disagree: the exit status, the
// reboot and its commands, the flash (hash and counters per partition), the
// screens in the order shown and the order of the IPC records per receiver.
// Empty when they agree.
std::vector<std::string> compare_reports(const nlohmann::json &testbed,
                                         const nlohmann::json &board);

}  // namespace board
