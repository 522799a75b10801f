// Testbed: what one power-on of the phone came to, past the boot loader. The
// board's runner fills one record a boot from the boot loader's console and
// the guest's events; the report and the verdict read them. Header only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testbed {

// How a boot ended for the phone's owner.
enum class BootOutcome {
    old_firmware,        // the firmware that was there before the install came up
    new_firmware,        // the pack's firmware came up
    completed_install,   // a firmware came up and an upgrader ran the install to its end
    unbootable,          // neither a firmware nor an upgrader was reached
    unknown,             // the boot was not followed to its end (time limit, lost console)
};

inline constexpr const char *kBootOutcomeNames[] = {"old firmware", "new firmware",
                                                    "completed the install", "unbootable",
                                                    "unknown"};

constexpr const char *boot_outcome_name(BootOutcome o) {
    return kBootOutcomeNames[static_cast<int>(o)];
}

struct BootRecord {
    int index = 0;               // 1 for the first power-on of the scenario
    double power_on_s = 0;       // on the report's clock
    std::string cause;           // "power-on", "reboot", "power-on after the cut at 3.2 s"
    // The boot loader.
    std::string env;             // "good", "bad" (no valid copy), "copy 0", "copy 1" (redundant)
    std::string slot;            // "a" or "b" with the fail-safe mode on, else ""
    int tries = 0;               // the boot loader's count of tries of the pending slot, this
                                 // one included (bootlimit 3: the fourth falls back)
    bool fell_back = false;      // the boot loader took the other slot after failed tries
    std::string kernel_part;     // "mtd1": where the kernel part was read from
    std::string root_part;       // "mtd2"
    bool kernel_loaded = false;  // read and its checksum good
    bool root_loaded = false;
    std::string loader_stop;     // the boot loader's last error line when it stopped, else ""
    // The kernel and the phone.
    bool kernel_started = false;
    bool init_reached = false;
    std::string firmware;        // the version the booted root reports, "" when none came up
    bool upgrader_ran = false;
    int upgrader_result = 0;     // its exit status when it ran
    bool panicked = false;       // the kernel or the firmware panicked
    BootOutcome outcome = BootOutcome::unknown;
};

inline nlohmann::json to_json(const BootRecord &b) {
    return {{"index", b.index},
            {"power_on_s", b.power_on_s},
            {"cause", b.cause},
            {"env", b.env},
            {"slot", b.slot},
            {"tries", b.tries},
            {"fell_back", b.fell_back},
            {"kernel_part", b.kernel_part},
            {"root_part", b.root_part},
            {"kernel_loaded", b.kernel_loaded},
            {"root_loaded", b.root_loaded},
            {"loader_stop", b.loader_stop},
            {"kernel_started", b.kernel_started},
            {"init_reached", b.init_reached},
            {"firmware", b.firmware},
            {"upgrader_ran", b.upgrader_ran},
            {"upgrader_result", b.upgrader_result},
            {"panicked", b.panicked},
            {"outcome", boot_outcome_name(b.outcome)}};
}

}  // namespace testbed
