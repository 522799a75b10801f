// ROM pack layer: the result codes of the pack checks and of partition
// burning, and the routine that logs a code's name.
#pragma once

#include <cstdint>

enum upd_msg_e : std::int32_t {
    UPD_MSG_ARG_ADDR_ERR = -100,
    UPD_MSG_ROM_HEADER_RROM_ERR = -99,
    UPD_MSG_ROM_HEADER_CHECKSUM_ERR = -98,
    UPD_MSG_ROM_CHECKSUM_ERR = -97,
    UPD_MSG_OEM_VERSION_ERR = -96,
    UPD_MSG_MACHINE_ID_ERR = -95,
    UPD_MSG_MATCH_ID_ERR = -94,
    UPD_MSG_PART_HEADER_RPAT_ERR = -93,
    UPD_MSG_PART_HEADER_CHECKSUM_ERR = -92,
    UPD_MSG_PART_CHECKSUM_ERR = -91,
    UPD_MSG_PARTITION_ID_ERROR = -90,
    UPD_MSG_PARTITION_TYPE_ERROR = -89,
    UPD_MSG_READ_ENV_FAILED = -88,
    UPD_MSG_READ_HWVERSION_FAILED = -87,
    UPD_MSG_ROM_VERSION_SAME = -86,
    UPD_MSG_MTD_ENV_LOSED = -85,
    UPD_MSG_MTD_ADDR_ERR = -84,
    UPD_MSG_MTD_OPEN_ERR = -83,
    UPD_MSG_FLASH_ERASE_ERR = -82,
    UPD_MSG_FLASH_WRITE_ERR = -81,
    UPD_MSG_SET_ENV_FAILED = -80,
    UPD_MSG_PART_NUM_ERR = -79,
    UPD_MSG_MID_OEM_ERR = -78,
    UPD_MSG_OLD_HEADER_ERR = -77,
    UPD_MSG_PROTECT_OEM_ERR = -76,
    UPD_MSG_UNPROTECT_ERR = -75,
    // The phone holds keys and the pack is not validly signed by one of them.
    UPD_MSG_SIGNATURE_ERR = -74,
    UPD_MSG_FAILED = -1,
    UPD_MSG_OK = 0,
    UPD_MSG_PART_VERSION_SAME = 1,
    UPD_MSG_PART_SKIP = 2,
    UPD_MSG_UPGRADER_TOOL = 11,
    UPD_MSG_MTD_CONFIG = 12,
    UPD_MSG_CONFIG_MODIFY = 13,
};

// Logs the name of code at error level when the code has one; other values
// (0, 2, 11 to 13, -1, -78 to -75, anything unknown) log nothing.
void update_msg_printf(std::int32_t code);

// The enumerator's name of code ("UPD_MSG_ROM_CHECKSUM_ERR"), or nullptr.
const char *update_msg_name(std::int32_t code);

// The text update_msg_printf logs for code (with its newline), or nullptr.
const char *update_msg_text(std::int32_t code);
