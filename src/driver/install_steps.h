// Driver layer: the install's steps, the one list of what the upgrader does
// with a pack once it holds it, in the order it does it. The driver takes
// them one by one (upgrade_steps), and rompack plan walks the same list,
// asking each step what it would do on a described phone: an order changed
// here changes both.
#pragma once

#include <cstddef>
#include <span>

enum class install_step {
    validation,      // U1: the pack checked against the phone; a refusal ends the run
    failsafe_slot,   // fail-safe mode: the slot the pack goes to, or a refusal
    hand_off,        // U2: an upgrader tool of another version takes the segment over
    rollback_floor,  // a signed pack's security version kept before any change
    layout,          // U3: the flash layout reconfigured (the blocks saved, partitions moved)
    fit,             // every partition to write fits its range as the layout left it
    notice,          // U4: the other processes told, and given time to save
    cfg_lock,        // U5: the configuration-save lock, taken when it can be
    stop_apps,       // U6: the applications stopped
    same_version,    // U7: a pack already installed: the bar, then the reboot
    apps_stopped,    // U8: applications that did not stop end the run
    burn_lock,       // U9: only one run per uptime goes on to write flash
    saved_blocks,    // U10, U11: the blocks the layout saved written back
    burn,            // U12: the partitions written (a fail-safe phone's into the other slot)
    slot_switch,     // fail-safe mode: the slot read back, then the boot slot switched
    reboot,          // U13: success, the phone restarts
};

// The steps, in the order the driver takes them.
[[nodiscard]] std::span<const install_step> install_steps();

// The step's name as rompack plan prints it ("rollback floor").
[[nodiscard]] const char *install_step_name(install_step step);

// Takes one step of a run (context); false when the run ends there.
using install_step_fn = bool (*)(install_step step, void *context);

// Takes the steps in order until one ends the run. Returns how many were
// taken, the one that ended the run included (steps.size() when none did).
std::size_t install_walk(std::span<const install_step> steps, install_step_fn take, void *context);
