// Driver layer: the run driver, the whole life of one upgrader process. It
// takes the ROM pack from the upgrade shared-memory segment (no argument) or
// from a file (one argument), has it validated, stops the applications,
// rewrites flash and reboots; every failure ends in one of the endings, which
// release what the run holds, tell the other processes and show the failure
// screen or the auto-provisioning countdown.
#pragma once

#include <cstdint>

#include "driver/results.h"
#include "rompack/admission.h"
#include "support/runflags.h"

// Semaphore keys of the process-wide locks, in the order they are taken.
inline constexpr int UPGRADER_PROCESS_SEM_KEY = 49154;       // upgrader_process (0xC002)
inline constexpr int UPGRADER_TOOL_PROCESS_SEM_KEY = 49155;  // upgrader_tool_process (0xC003)
inline constexpr int MEMORY_SEM_KEY = 41264;                 // memory_semid (0xA130)
inline constexpr int CFG_SEM_KEY = 45074;         // cfg_semid, SEM_KEY_SAVE_FILE (0xB012)
inline constexpr int BURN_FLASH_SEM_KEY = 49156;  // burn_flash_semid (0xC004)

// The upgrader's own IPC ID and the message code of its notices (first
// parameter below); code 3 with parameter 0 is sent by the failure screens.
inline constexpr int UPGRADER_IPC_ID = 6;
inline constexpr int UPGRADER_MSG_STATUS = 4;
inline constexpr int UPGRADER_STATUS_ROM_REJECTED = 1;
inline constexpr int UPGRADER_STATUS_STARTING = 2;
inline constexpr int UPGRADER_STATUS_KILLAPPS_FAILED = 3;
inline constexpr int UPGRADER_STATUS_BURN_FAILED = 4;

// The names the program may be started under.
inline constexpr const char *UPGRADER_PROGRAM_PATH = "/basic/bin/upgrader";
// A tool name begins with the path the admission extracts the tool to (18 characters).
inline constexpr const char *UPGRADER_TOOL_PREFIX = UPGRADER_TOOL_PATH;

// Which process lock a program name selects.
enum upgrader_name_kind_e {
    UPGRADER_NAME_REJECTED,  // neither: the run ends with 0 at once
    UPGRADER_NAME_MAIN,      // exactly "/basic/bin/upgrader": upgrader_process
    UPGRADER_NAME_TOOL,      // begins with "/tmp/upgrader_tool": upgrader_tool_process
};
[[nodiscard]] upgrader_name_kind_e upgrader_name_kind(const char *name);

// True when a shared-memory run started as run_name hands the segment over to
// the upgrader tool: a tool is in "/tmp/upgrader_tool" (tool_present), this
// run is not that tool, and the tool's version word is not this upgrader's.
[[nodiscard]] bool upgrader_tool_hand_off_wanted(const char *run_name, bool tool_present,
                                                 std::uint32_t tool_version);

// True when path is a regular file (not a link) owned by this process's
// user and not writable by group or others: the only kind of
// "/tmp/upgrader_tool" the hand-off starts.
[[nodiscard]] bool upgrader_tool_trusted(const char *path);

// The whole run; returns the result code (upgrader_result_e). Never call it
// outside the phone or the testbed: it copies /bin, stops applications,
// writes flash and reboots.
int upgrader_main(int argc, char **argv);
