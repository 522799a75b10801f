// Testbed: the emulated phone. A session boots the scenario's phone (one
// sandbox per boot), serves its devices, runs the producer and the upgrader,
// records what the phone sees and builds the report. The session is the
// testbed side (session.cpp); the phone side of each boot is phone.cpp, and
// boot.h is what passes between the two.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testbed/scenario.h"

namespace testbed {

struct SessionOptions {
    std::string out_dir;       // report and artefacts; empty: none written
    bool passthrough = false;  // the command's output goes to the testbed's own stdout/stderr
    // Called with each frame as the phone draws it (time in seconds, the picture).
    std::function<void(double, const std::vector<std::uint8_t> &)> on_frame;
};

struct SessionResult {
    nlohmann::json report;
    int command_exit = -1;  // exit status of the last run, -1 when it did not exit
    bool rebooted = false;  // the last run ended with the phone going down
};

// Makes the testbed process's own mount namespace (and user namespace when
// not root) so that its device mount stays private. Call before any thread
// starts. Throws std::runtime_error when that is not possible.
void enter_private_namespaces();

// Why the scenario cannot run here (empty when it can): its user commands
// need IDs that the phone does not have.
std::string skip_reason(const Scenario &scenario);

// Runs every run of the scenario; a scenario that cannot run here is not
// booted, and its report holds only "scenario", "skipped" (the reason) and
// "errors". Throws std::runtime_error when the testbed
// itself fails (no namespaces, no FUSE, bad files).
SessionResult run_session(const Scenario &scenario, const SessionOptions &opts);

}  // namespace testbed
