// Testbed: the phone's own files and names that every emulated phone shares
// (the testbed's and the ARM board's): the scripts it is given and what a
// snapshot looks at. Header only, with no dependencies, so that the board's
// static guest agent can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testbed {

// The logs the phone's scripts append to: one line per reboot (the name the
// script ran under, "|", its arguments) and per killapps run.
inline constexpr const char *kRebootLog = "/var/log/reboot.log";
inline constexpr const char *kKillappsLog = "/var/log/killapps.log";

// Semaphore keys and shared-memory keys a snapshot reads; the segment's size.
inline constexpr int kSemKeys[] = {45074, 49154, 49155, 49156, 41264};
inline constexpr int kShmKeys[] = {41264, 67483};
inline constexpr std::size_t kSegmentSize = 8u << 20;
// The files a snapshot reports (size and SHA-256, or null).
inline constexpr const char *kWatchedFiles[] = {"/tmp/upgrader_tool",    "/tmp/mtd.conf",
                                                "/tmp/mtdblock3",        "/tmp/mtdblock4",
                                                "/config/config_modify", "/config/upgrader_autop"};

// /sbin/reboot: records the command that ran it, then, by mode, takes the
// phone down ("down": signals the process whose ID is in pid_file), fails
// ("fail") or hangs ("hang").
inline std::string reboot_script_text(const std::string &mode, const std::string &pid_file) {
    std::string s =
        "#!/bin/sh\n"
        "# The phone's reboot: records the command that ran it, then ";
    s += mode == "down" ? "takes the phone down.\n" : mode == "fail" ? "fails.\n" : "hangs.\n";
    s += "echo \"$0|$*\" >> /var/log/reboot.log\n";
    if (mode == "down") {
        s += "kill -USR1 $(cat " + pid_file + ")\nsleep 30\n";
    } else if (mode == "fail") {
        s += "exit 1\n";
    } else {
        s += "while true; do sleep 1; done\n";
    }
    return s;
}

// /app/scripts/killapps.sh: counts its runs, waits delay_s, ends with status.
inline std::string killapps_script_text(int status, double delay_s) {
    std::string s =
        "#!/bin/sh\n# Stops the phone's applications.\necho ran >> /var/log/killapps.log\n";
    if (delay_s > 0)
        s += "sleep " + std::to_string(delay_s) + "\n";
    return s + "exit " + std::to_string(status) + "\n";
}

}  // namespace testbed
