// Board: a testbed scenario on the emulated ARM board, and the comparison of
// its report with the testbed's.
#pragma once

#include <nlohmann/json.hpp>

#include "testbed/scenario.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace board {

struct Options {
    std::string guest_dir;  // made by guest/make-guest.sh: vmlinuz, board.dtb, initramfs.cpio.gz
    std::string upgrader;   // the armhf upgrader
    std::string envtool;    // the armhf envtool, installed as /app/bin/envtool
    std::string out_dir;    // report.json, console.log, flash/mtdN.bin
};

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
