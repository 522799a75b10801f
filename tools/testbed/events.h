// Testbed: the one table of the events that a phone side reports, one JSON
// object a line, "ev" naming the kind and "t" the time in seconds. The
// testbed's phone writes them on its events pipe, the board's agent on the
// board's console; both sides' readers take them through this table. Header
// only, with no dependencies, so that the board's static guest agent uses it
// too.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace testbed {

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
    log,           // text: a line of the program's output (the board's; the testbed's has a pipe)
    key,           // run, code: a key was sent (the board's agent sends its own)
    frame,         // at, hex: a picture the board's panel received, at its time
    flash_stats,   // stats: the board's chip counters, "mtdN v..." lines split by ';'
    power_off,     // the board wrote its chip back and powers off
};

inline constexpr const char *kEventNames[] = {
    "boot",         "ipc",   "syslog", "run_start", "exit",  "run_end",   "reboot",
    "user_command", "error", "log",    "key",       "frame", "board_end", "board_off"};
static_assert(std::size(kEventNames) == static_cast<std::size_t>(EventKind::power_off) + 1,
              "one name per event kind");

// The name in the "ev" field.
constexpr const char *event_name(EventKind kind) {
    return kEventNames[static_cast<std::size_t>(kind)];
}

// nullopt for a name that is not a kind.
constexpr std::optional<EventKind> event_kind(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
        if (name == kEventNames[i]) {
            return static_cast<EventKind>(i);
        }
    }
    return std::nullopt;
}

}  // namespace testbed
