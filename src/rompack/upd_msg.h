// ROM pack layer: the result codes of the pack checks and of partition
// burning, each named once in one table with the text the log shows and what
// it means; the log routine, plan and report all read that table.
#pragma once

#include <cstdint>
#include <span>

// X(enumerator, value, logged text or nullptr, meaning). The logged text is
// the error-level line written when the code arises (nullptr: nothing is
// logged). The open failure is logged with the bounds failure's text.
#define UPD_MSG_CODES(X)                                                                         \
    X(UPD_MSG_ARG_ADDR_ERR, -100, "UPD_MSG_ARG_ADDR_ERR",                                        \
      "the first word is not the pack magic 0x52524F4D")                                         \
    X(UPD_MSG_ROM_HEADER_RROM_ERR, -99, "UPD_MSG_ROM_HEADER_RROM_ERR",                           \
      "the header's inner magic is wrong")                                                       \
    X(UPD_MSG_ROM_HEADER_CHECKSUM_ERR, -98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR",                   \
      "the header's sum is not 0, or the header does not fit the pack")                          \
    X(UPD_MSG_ROM_CHECKSUM_ERR, -97, "UPD_MSG_ROM_CHECKSUM_ERR",                                 \
      "the sum over the whole pack is wrong")                                                    \
    X(UPD_MSG_OEM_VERSION_ERR, -96, "UPD_MSG_OEM_VERSION_ERR", "not raised by any check")        \
    X(UPD_MSG_MACHINE_ID_ERR, -95, "UPD_MSG_MACHINE_ID_ERR",                                     \
      "the pack is for another phone model")                                                     \
    X(UPD_MSG_MATCH_ID_ERR, -94, "UPD_MSG_MATCH_ID_ERR",                                         \
      "none of the pack's match IDs is the phone's")                                             \
    X(UPD_MSG_PART_HEADER_RPAT_ERR, -93, "UPD_MSG_PART_HEADER_RPAT_ERR",                         \
      "a partition header's magic is wrong")                                                     \
    X(UPD_MSG_PART_HEADER_CHECKSUM_ERR, -92, "UPD_MSG_PART_HEADER_CHECKSUM_ERR",                 \
      "a partition header's sum is not 0, or it lies outside the pack")                          \
    X(UPD_MSG_PART_CHECKSUM_ERR, -91, "UPD_MSG_PART_CHECKSUM_ERR",                               \
      "a payload's sum is wrong, or the payload lies outside the pack")                          \
    X(UPD_MSG_PARTITION_ID_ERROR, -90, "UPD_MSG_PARTITION_ID_ERROR",                             \
      "a flash partition ID above 8 (9 to 254)")                                                 \
    X(UPD_MSG_PARTITION_TYPE_ERROR, -89, "UPD_MSG_PARTITION_TYPE_ERROR",                         \
      "a flash partition with a type other than 0")                                              \
    X(UPD_MSG_READ_ENV_FAILED, -88, "UPD_MSG_READ_ENV_FAILED",                                   \
      "the boot environment dump or the software version could not be read")                     \
    X(UPD_MSG_READ_HWVERSION_FAILED, -87, "UPD_MSG_READ_HWVERSION_FAILED",                       \
      "the hardware version could not be read or has not eight fields")                          \
    X(UPD_MSG_ROM_VERSION_SAME, -86, "UPD_MSG_ROM_VERSION_SAME",                                 \
      "the pack's version is the installed one: not a failure; nothing is written and the "      \
      "phone reboots")                                                                           \
    X(UPD_MSG_MTD_ENV_LOSED, -85, "UPD_MSG_MTD_ENV_LOSED",                                       \
      "the boot environment has no bounds for the partition")                                    \
    X(UPD_MSG_MTD_ADDR_ERR, -84, "UPD_MSG_MTD_ADDR_ERR",                                         \
      "the payload does not fit the partition's bounds (checked again after a layout change, "   \
      "before anything is erased, and by the burner)")                                           \
    X(UPD_MSG_MTD_OPEN_ERR, -83, "UPD_MSG_MTD_ADDR_ERR",                                         \
      "the partition's device cannot be opened for writing (logged with the text of -84)")       \
    X(UPD_MSG_FLASH_ERASE_ERR, -82, "UPD_MSG_FLASH_ERASE_ERR", "an erase failed")                \
    X(UPD_MSG_FLASH_WRITE_ERR, -81, "UPD_MSG_FLASH_WRITE_ERR",                                   \
      "a write failed or was short, or the partition read back after its last write differs "    \
      "from the payload")                                                                        \
    X(UPD_MSG_SET_ENV_FAILED, -80, "UPD_MSG_SET_ENV_FAILED",                                     \
      "the failure ID of -194: a signed pack's security version was not kept in the boot "       \
      "environment")                                                                             \
    X(UPD_MSG_PART_NUM_ERR, -79, "UPD_MSG_PART_NUM_ERR", "more than 16 partitions")              \
    X(UPD_MSG_MID_OEM_ERR, -78, nullptr,                                                         \
      "phone and pack both carry a mid version, and the pack is for another OEM")                \
    X(UPD_MSG_OLD_HEADER_ERR, -77, nullptr,                                                      \
      "a header of the old size (not 128 bytes) on a phone with SW_protect 1")                   \
    X(UPD_MSG_PROTECT_OEM_ERR, -76, nullptr,                                                     \
      "a protected phone and a pack of another OEM (or an unprotected pack without mid "         \
      "version)")                                                                                \
    X(UPD_MSG_UNPROTECT_ERR, -75, nullptr,                                                       \
      "an unprotected phone and a pack it may not take: of another OEM, or protected without a " \
      "mid version")                                                                             \
    X(UPD_MSG_SIGNATURE_ERR, -74, "UPD_MSG_SIGNATURE_ERR",                                       \
      "the phone holds keys (/basic/etc/upgrader_keys) and the pack is unsigned, signed by "     \
      "another key, or changed since it was signed; judged after the sums, before anything is "  \
      "read from the phone or extracted")                                                        \
    X(UPD_MSG_SECURITY_VERSION_ERR, -73, "UPD_MSG_SECURITY_VERSION_ERR",                         \
      "the phone holds keys and the validly signed pack's security version is lower than the "   \
      "highest one the phone installed (no rollback); judged after the boot environment is "     \
      "read, before any partition is looked at or extracted")                                    \
    X(UPD_MSG_SECURITY_FLOOR_LOST, -72, "UPD_MSG_SECURITY_FLOOR_LOST",                           \
      "the phone holds keys and its boot environment (mtd3) holds no valid copy, or cannot be "  \
      "read, so the highest security version it installed is unknown: a signed pack is refused " \
      "until a service tool sets SecurityVersion again")                                         \
    X(UPD_MSG_UPGRADER_TOOL_ERR, -71, "UPD_MSG_UPGRADER_TOOL_ERR",                               \
      "the pack carries an upgrader tool of another version that could not be put at "           \
      "/tmp/upgrader_tool (another user keeps re-creating the path, or /tmp is full): the pack " \
      "is meant for that tool, so nothing of it is burned")                                      \
    X(UPD_MSG_SLOT_SWITCH_ERR, -62, "UPD_MSG_SLOT_SWITCH_ERR",                                   \
      "fail-safe install: the target slot was written and read back, but the boot environment "  \
      "write that switches to it failed or did not read back as switched")                       \
    X(UPD_MSG_FAILSAFE_SLOTS_ERR, -61, "UPD_MSG_FAILSAFE_SLOTS_ERR",                             \
      "fail-safe install: the boot environment cannot be read, or its slot variables (SLOT_A, "  \
      "SLOT_B, BOOT_SLOT, BOOT_SERIAL) are missing or unusable")                                 \
    X(UPD_MSG_FAILSAFE_REFUSED, -60, "UPD_MSG_FAILSAFE_REFUSED",                                 \
      "fail-safe install: the pack cannot be installed fail-safe (a layout change, a hand-off "  \
      "to an upgrader tool, a payload for mtd3 or for a slot's partition other than mtd1 and "   \
      "mtd2); judged before anything is written")                                                \
    X(UPD_MSG_FAILED, -1, nullptr,                                                               \
      "a shell step of the validation failed, or an internal argument was missing (also no "     \
      "copy of the segment's pack: larger than the largest pack the flash can take, or no "      \
      "memory for it)")                                                                          \
    X(UPD_MSG_OK, 0, nullptr, "accepted")                                                        \
    X(UPD_MSG_PART_VERSION_SAME, 1, "UPD_MSG_PART_VERSION_SAME",                                 \
      "a partition is at its installed version: skipped")                                        \
    X(UPD_MSG_PART_SKIP, 2, nullptr,                                                             \
      "a special partition not extracted (tool of the running version, tool already in /tmp, "   \
      "the signature, unknown kind)")                                                            \
    X(UPD_MSG_UPGRADER_TOOL, 11, nullptr,                                                        \
      "an upgrader tool was extracted to /tmp/upgrader_tool; the walk stops there")              \
    X(UPD_MSG_MTD_CONFIG, 12, nullptr, "a flash layout file was extracted to /tmp/mtd.conf")     \
    X(UPD_MSG_CONFIG_MODIFY, 13, nullptr,                                                        \
      "a configuration patch was extracted to /config/config_modify")

#define UPD_MSG_ENUMERATOR(name, value, text, meaning) name = value,
enum upd_msg_e : std::int32_t { UPD_MSG_CODES(UPD_MSG_ENUMERATOR) };
#undef UPD_MSG_ENUMERATOR

// One row of the table.
struct update_msg_info {
    std::int32_t code;
    const char *name;     // the enumerator's name ("UPD_MSG_ROM_CHECKSUM_ERR")
    const char *text;     // the logged text without its newline, or nullptr
    const char *meaning;  // what the code says about the pack or the burn
};

// Every code, in the table's order (ascending).
[[nodiscard]] std::span<const update_msg_info> update_msg_table();

// The row of code, or nullptr for a value that is no update message code.
[[nodiscard]] const update_msg_info *update_msg_find(std::int32_t code);

// Logs the text of code (and a newline) at error level when the code has one; other values
// (0, 2, 11 to 13, -1, -78 to -75, anything unknown) log nothing.
void update_msg_printf(std::int32_t code);

// The enumerator's name of code ("UPD_MSG_ROM_CHECKSUM_ERR"), or nullptr.
[[nodiscard]] const char *update_msg_name(std::int32_t code);
