// Testbed: what passes between the testbed side and the phone side of one
// boot. The testbed side plans the boot and serves the devices; the phone side
// (the sandbox body, PID 2 of the phone) runs the boot's runs and reports
// what happens as events (events.h) on the events pipe, "t" the time in
// seconds since the session began.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/events.h"
#include "testbed/phone_side.h"
#include "testbed/scenario.h"

namespace testbed {

using Clock = std::chrono::steady_clock;

// What the phone side needs for one boot.
struct BootPlan {
    const Scenario *scenario = nullptr;
    std::vector<std::size_t> runs;  // indices into scenario->runs
    Clock::time_point epoch;
    int events_fd = -1;
    int log_fd = -1;
    int term_out = -1;  // passthrough: the testbed's own stdout and stderr
    int term_err = -1;
};

// The sandbox body of one boot: runs the plan's runs in order; the phone goes
// down (the process ends) when a reboot takes it down.
int phone_body(const BootPlan &plan);

// The file of the phone that both sides name.
inline constexpr const char *kPidFile = "/var/run/testbed.pid";

double seconds_since(Clock::time_point epoch);

}  // namespace testbed
