// Flash layer: the fail-safe install. On a phone whose setting file says
// "failsafe=1" in [install], the root image and the kernel part have two slots
// each; the pack's kernel-part (mtd1) and root (mtd2) payloads go into the
// slot that is not running, are read back, and only then is the boot
// environment switched to that slot in one write (docs/integration.md).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/env_table.h"
#include "rompack/format.h"

// The phone's install setting lives in the same file as the burn setting
// (BURN_SETTING_FILE), with the same owner checks.
inline constexpr const char *FAILSAFE_SETTING_FILE = "/basic/etc/upgrader.conf";
// The boot environment as the environment tool dumps it at the start of an
// install ("name value" lines), and the three changes of the slot switch.
inline constexpr const char *FAILSAFE_ENV_DUMP_PATH = "/tmp/boot_slots.conf";
inline constexpr const char *FAILSAFE_SWITCH_SCRIPT_PATH = "/tmp/boot_slot_switch";
// Where the running kernel's command line names the slot it was booted from.
inline constexpr const char *FAILSAFE_CMDLINE_PATH = "/proc/cmdline";

// The pack partitions that a slot holds: the kernel part and the root image.
inline constexpr int FAILSAFE_KERNEL_PART = 1;
inline constexpr int FAILSAFE_ROOT = 2;

// One slot: the MTD numbers of its kernel part and its root image.
struct failsafe_slot {
    int kernel = -1;
    int root = -1;
};

// The slot variables of the boot environment (docs/integration.md).
struct failsafe_env {
    char boot_slot = 'a';      // BOOT_SLOT (absent: a)
    bool pending = false;      // BOOT_PENDING=1: the slot has not confirmed itself yet
    std::uint32_t serial = 0;  // BOOT_SERIAL (absent: 0)
    failsafe_slot a;           // SLOT_A
    failsafe_slot b;           // SLOT_B
};

// What a fail-safe install of one pack does, decided before anything is
// written (failsafe_prepare) and carried out after the burn (failsafe_finish).
struct FailsafeInstall {
    bool on = false;        // the phone's setting says failsafe=1
    bool switches = false;  // the pack writes a slot: the boot environment is switched at the end
    char running = 'a';     // the slot the phone runs now
    char target = 'b';      // the slot the pack goes to
    failsafe_slot from;     // the running slot's partitions
    failsafe_slot to;       // the target slot's partitions
    std::uint32_t serial = 0;  // BOOT_SERIAL now; the switch writes serial + 1
    // Per part of the slot (0 kernel part, 1 root): the index of the pack
    // partition that the burn writes into it, or -1 when the pack does not
    // write it (then the running slot's partition is copied into it).
    int payload[2] = {-1, -1};
    // The pack's partition headers with ids 1 and 2 moved to the target
    // slot's partitions: what the burn is given.
    Partition_Header partitions[ROM_MAX_PARTITIONS]{};
    char refusal[128] = {};  // why the pack cannot be installed fail-safe ("" when it can)
};

// 1 when the setting file at path is trusted (a regular file owned by root and
// writable by no one else) and says "failsafe=1" in [install], else 0. An
// untrusted file that says so is ignored with an info line; no file, or one
// without the key, gives 0 without a log line.
[[nodiscard]] int upgrader_failsafe_setting(const char *path);

// Reads "K,R" (two MTD numbers 0..8, decimal) into slot. False when the text
// is anything else.
[[nodiscard]] bool failsafe_parse_slot(const char *text, failsafe_slot *slot);

// Reads the slot variables from a dump of the boot environment ("name value"
// lines). Returns 0, or UPD_MSG_FAILSAFE_SLOTS_ERR (logged, naming the
// variable) when SLOT_A or SLOT_B is missing or not "K,R", the two slots share
// a partition or use mtd3, BOOT_SLOT is neither a nor b, or BOOT_SERIAL is not
// a decimal number.
[[nodiscard]] int failsafe_read_env(const char *dump, failsafe_env *env);

// The slot the phone runs: the "phone.slot=a|b" word of the kernel command
// line when it has one (the boot loader's choice, also after a fall-back that
// the firmware has not confirmed yet), else BOOT_SLOT. cmdline may be null.
[[nodiscard]] char failsafe_running_slot(const failsafe_env &env, const char *cmdline);

// The facts of the run that decide whether a pack can be installed fail-safe.
struct failsafe_facts {
    bool layout_changes = false;  // the pack's layout file moves a partition
    bool hand_off = false;        // an upgrader tool would take the install over
};

// Decides the install of a pack (count partitions, flags as the validation
// set them) on a phone with env, running `running`: fills install, or refuses.
// Returns 0, or UPD_MSG_FAILSAFE_REFUSED (logged, saying why) for a pack that
// cannot be installed fail-safe: a layout change, a hand-off to an upgrader
// tool, a payload for the boot environment (mtd3) or for a partition of a
// slot other than 1 and 2; UPD_MSG_MTD_ENV_LOSED or UPD_MSG_MTD_ADDR_ERR when
// a target partition has no bounds in table or is smaller than its payload
// or than the running slot's partition that is copied into it.
[[nodiscard]] int failsafe_plan(FailsafeInstall *install, const failsafe_env &env, char running,
                                const env_info *table, int count,
                                const Partition_Header *partitions, const int *flags,
                                const failsafe_facts &facts);

// True when the layout file at path reads as a layout and moves a partition
// of table. A file that cannot be read is left to the layout step.
[[nodiscard]] bool failsafe_layout_changes(const env_info *table, const char *path);

// The driver's entry before the layout step: reads the setting; when it is on,
// reads the boot environment through the environment tool, the kernel command
// line and the pack's layout file, and plans the install (failsafe_plan).
// Returns 0 (off, or planned) or the refusal's code (negative, logged).
[[nodiscard]] int failsafe_prepare(FailsafeInstall *install, const env_info *table, int count,
                                   const Partition_Header *partitions, const int *flags,
                                   bool hand_off);

// The partition headers the burn is given: the moved ones when the install
// switches a slot, else the pack's own.
[[nodiscard]] const Partition_Header *failsafe_partitions(const FailsafeInstall &install,
                                                          const Partition_Header *pack_partitions);

// After a burn that succeeded: copies each part of the running slot that the
// pack does not write into the target slot, reads the whole target slot back
// against what it must hold, and only then sets BOOT_SLOT, BOOT_PENDING=1 and
// BOOT_SERIAL+1 in one write of the environment tool, which it reads back.
// Nothing when the install switches no slot. Returns 0, the flash code of a
// failed copy (-82, -81, -83), UPD_MSG_FLASH_WRITE_ERR when the slot does not
// read back as it must, or UPD_MSG_SLOT_SWITCH_ERR when the environment was
// not switched; in each case the boot environment still names the running
// slot.
[[nodiscard]] int failsafe_finish(const FailsafeInstall &install, const std::uint8_t *pack,
                                  std::size_t pack_len, const env_info *table);

// The script of the switch: the three "name value" lines written in one call.
// Returns the characters written (without the NUL), or -1 when out is too
// small.
int failsafe_switch_script(const FailsafeInstall &install, char *out, std::size_t size);
