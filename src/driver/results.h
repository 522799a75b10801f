// Driver layer: the results a run ends with, each named once in one table
// with its cause, and what the state word makes of a failed run's screen.
// The upgrader's endings, the pack plan and the testbed's report read them
// from here.
#pragma once

#include <cstdint>
#include <span>

// The codes the run ends with, each named once: X(enumerator, value, cause).
// main returns them; the parent sees their low 8 bits as exit status.
#define UPGRADER_RESULTS(X)                                                                       \
    X(UPGRADER_OK, 0,                                                                             \
      "installed; handed over to a newer upgrader tool; the name not accepted; the process lock " \
      "or the burn lock held by an earlier run; the screen could not be opened")                  \
    X(UPGRADER_LAYOUT_WINDOW_REFUSED, -186,                                                       \
      "the pack's layout move has a cut window (a power cut may lose a block or bytes of a "      \
      "partition the pack does not write) and the pack does not accept it; nothing was written")  \
    X(UPGRADER_UMOUNT_FAILED, -187,                                                               \
      "/etc or /config could not be unmounted before the configuration block was written")        \
    X(UPGRADER_MTD_CONFIG_FAILED, -188,                                                           \
      "the flash layout could not be changed as the pack's layout file asks")                     \
    X(UPGRADER_COPY_BINS_FAILED, -189,                                                            \
      "\"/bin/\" could not be copied into \"/tmp/\" (five attempts)")                             \
    X(UPGRADER_WATCHDOG_FAILED, -190,                                                             \
      "the watchdog could not be closed (shown whatever the state word)")                         \
    X(UPGRADER_BURN_FAILED, -191,                                                                 \
      "the configuration block, the environment block or a partition was not written")            \
    X(UPGRADER_KILLAPPS_FAILED, -192, "/app/scripts/killapps.sh did not exit with 0")             \
    X(UPGRADER_ROM_CHECK_FAILED, -193,                                                            \
      "the pack was refused; the failure ID is the update message code")                          \
    X(UPGRADER_FLOOR_NOT_KEPT, -194,                                                              \
      "a signed pack's security version could not be kept in the boot environment before the "    \
      "first change of a partition (a full /tmp, a failed write): nothing was burned; the "       \
      "failure ID is -80")                                                                        \
    X(UPGRADER_MMAP_FAILED, -195,                                                                 \
      "the pack file could not be read whole into the run's own copy (also an empty file, and "   \
      "one larger than the largest pack the flash can take)")                                     \
    X(UPGRADER_OPEN_FAILED, -196, "the pack file could not be opened")                            \
    X(UPGRADER_NO_SHM, -198, "no upgrade segment (shown whatever the state word)")                \
    X(UPGRADER_LOAD_ROM_FAILED, -199, "the state word is -1 or -2")                               \
    X(UPGRADER_USAGE, -200, "two or more arguments")

#define UPGRADER_RESULT_ENUMERATOR(name, value, cause) name = value,
enum upgrader_result_e : int { UPGRADER_RESULTS(UPGRADER_RESULT_ENUMERATOR) };
#undef UPGRADER_RESULT_ENUMERATOR

// One row of the table.
struct upgrader_result_info {
    int code;
    const char *name;   // the enumerator's name ("UPGRADER_BURN_FAILED")
    const char *cause;  // why a run ends with it
};

// Every result, in the table's order.
[[nodiscard]] std::span<const upgrader_result_info> upgrader_result_table();

// The row of code, or nullptr for a value that is no result of the run.
[[nodiscard]] const upgrader_result_info *upgrader_result_find(int code);

// What a failed run shows, by the state word of the upgrade segment.
enum upgrader_failure_show_e {
    UPGRADER_SHOWS_FAILURE_SCREEN,  // the failure text with its ID, until the reboot key
    UPGRADER_SHOWS_COUNTDOWN,       // the auto-provisioning countdown, then a reboot
    UPGRADER_SHOWS_NOTHING,         // a state word the run does not know: no screen
};

// The state words the driver knows, each with what a failure shows under it.
struct upgrader_state_info {
    std::int32_t state;
    const char *name;  // "LIBUPD_STATE_AUTOP"
    upgrader_failure_show_e shows;
};
[[nodiscard]] std::span<const upgrader_state_info> upgrader_state_table();

// What a failure shows under state (UPGRADER_SHOWS_NOTHING for one not in the table).
[[nodiscard]] upgrader_failure_show_e upgrader_failure_shows(std::int32_t state);
