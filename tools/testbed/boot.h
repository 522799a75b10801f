// Testbed: what passes between the testbed side and the phone side of one
// boot. The testbed side plans the boot and serves the devices; the phone side
// (the sandbox body, PID 2 of the phone) runs the boot's runs and reports
// what happens as events, one JSON object a line on the events pipe, "ev"
// naming the kind and "t" the time in seconds since the session began.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/scenario.h"

namespace testbed {

using Clock = std::chrono::steady_clock;

// The kinds of event, each with its fields besides "ev" and "t".
enum class EventKind {
    boot,          // the phone is up (recorders listening, locks held)
    ipc,           // a record arrived: to, bytes, len, code, sender, p1, p2, payload
    syslog,        // a /dev/log entry: priority, facility, text
    run_start,     // run: the program is about to start
    exit,          // run, status: the program ended (wait status)
    run_end,       // run, status, timed_out, reboot_commands, duration_s, snapshot
    reboot,        // run, commands, snapshot: the phone goes down
    user_command,  // run, index, started_t, status (null: still running), output
    error,         // text (and run): the phone side could not go on
};

// The name in the "ev" field; nullopt for a name that is not a kind.
const char *event_name(EventKind kind);
std::optional<EventKind> event_kind(std::string_view name);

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

// Files of the phone that both sides name.
inline constexpr const char *kPidFile = "/var/run/testbed.pid";
inline constexpr const char *kRebootLog = "/var/log/reboot.log";
inline constexpr const char *kKillappsLog = "/var/log/killapps.log";

double seconds_since(Clock::time_point epoch);
std::string hex(const std::uint8_t *p, std::size_t n);
std::string slurp(const std::string &path);

}  // namespace testbed
