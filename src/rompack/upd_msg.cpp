// ROM pack layer: names of the result codes, as the log shows them.
#include "rompack/upd_msg.h"

#include "support/rl_log.h"

const char *update_msg_text(std::int32_t code) {
    switch (code) {
        case UPD_MSG_ARG_ADDR_ERR:
            return "UPD_MSG_ARG_ADDR_ERR\n";
        case UPD_MSG_ROM_HEADER_RROM_ERR:
            return "UPD_MSG_ROM_HEADER_RROM_ERR\n";
        case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
            return "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n";
        case UPD_MSG_ROM_CHECKSUM_ERR:
            return "UPD_MSG_ROM_CHECKSUM_ERR\n";
        case UPD_MSG_OEM_VERSION_ERR:
            return "UPD_MSG_OEM_VERSION_ERR\n";
        case UPD_MSG_MACHINE_ID_ERR:
            return "UPD_MSG_MACHINE_ID_ERR\n";
        case UPD_MSG_MATCH_ID_ERR:
            return "UPD_MSG_MATCH_ID_ERR\n";
        case UPD_MSG_PART_HEADER_RPAT_ERR:
            return "UPD_MSG_PART_HEADER_RPAT_ERR\n";
        case UPD_MSG_PART_HEADER_CHECKSUM_ERR:
            return "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n";
        case UPD_MSG_PART_CHECKSUM_ERR:
            return "UPD_MSG_PART_CHECKSUM_ERR\n";
        case UPD_MSG_PARTITION_ID_ERROR:
            return "UPD_MSG_PARTITION_ID_ERROR\n";
        case UPD_MSG_PARTITION_TYPE_ERROR:
            return "UPD_MSG_PARTITION_TYPE_ERROR\n";
        case UPD_MSG_READ_ENV_FAILED:
            return "UPD_MSG_READ_ENV_FAILED\n";
        case UPD_MSG_READ_HWVERSION_FAILED:
            return "UPD_MSG_READ_HWVERSION_FAILED\n";
        case UPD_MSG_ROM_VERSION_SAME:
            return "UPD_MSG_ROM_VERSION_SAME\n";
        case UPD_MSG_MTD_ENV_LOSED:
            return "UPD_MSG_MTD_ENV_LOSED\n";
        case UPD_MSG_MTD_ADDR_ERR:
            return "UPD_MSG_MTD_ADDR_ERR\n";
        // The open failure shares the bounds failure's text.
        case UPD_MSG_MTD_OPEN_ERR:
            return "UPD_MSG_MTD_ADDR_ERR\n";
        case UPD_MSG_FLASH_ERASE_ERR:
            return "UPD_MSG_FLASH_ERASE_ERR\n";
        case UPD_MSG_FLASH_WRITE_ERR:
            return "UPD_MSG_FLASH_WRITE_ERR\n";
        case UPD_MSG_SET_ENV_FAILED:
            return "UPD_MSG_SET_ENV_FAILED\n";
        case UPD_MSG_PART_NUM_ERR:
            return "UPD_MSG_PART_NUM_ERR\n";
        case UPD_MSG_SIGNATURE_ERR:
            return "UPD_MSG_SIGNATURE_ERR\n";
        case UPD_MSG_PART_VERSION_SAME:
            return "UPD_MSG_PART_VERSION_SAME\n";
        default:
            return nullptr;
    }
}

const char *update_msg_name(std::int32_t code) {
    switch (code) {
        case UPD_MSG_ARG_ADDR_ERR:
            return "UPD_MSG_ARG_ADDR_ERR";
        case UPD_MSG_ROM_HEADER_RROM_ERR:
            return "UPD_MSG_ROM_HEADER_RROM_ERR";
        case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
            return "UPD_MSG_ROM_HEADER_CHECKSUM_ERR";
        case UPD_MSG_ROM_CHECKSUM_ERR:
            return "UPD_MSG_ROM_CHECKSUM_ERR";
        case UPD_MSG_OEM_VERSION_ERR:
            return "UPD_MSG_OEM_VERSION_ERR";
        case UPD_MSG_MACHINE_ID_ERR:
            return "UPD_MSG_MACHINE_ID_ERR";
        case UPD_MSG_MATCH_ID_ERR:
            return "UPD_MSG_MATCH_ID_ERR";
        case UPD_MSG_PART_HEADER_RPAT_ERR:
            return "UPD_MSG_PART_HEADER_RPAT_ERR";
        case UPD_MSG_PART_HEADER_CHECKSUM_ERR:
            return "UPD_MSG_PART_HEADER_CHECKSUM_ERR";
        case UPD_MSG_PART_CHECKSUM_ERR:
            return "UPD_MSG_PART_CHECKSUM_ERR";
        case UPD_MSG_PARTITION_ID_ERROR:
            return "UPD_MSG_PARTITION_ID_ERROR";
        case UPD_MSG_PARTITION_TYPE_ERROR:
            return "UPD_MSG_PARTITION_TYPE_ERROR";
        case UPD_MSG_READ_ENV_FAILED:
            return "UPD_MSG_READ_ENV_FAILED";
        case UPD_MSG_READ_HWVERSION_FAILED:
            return "UPD_MSG_READ_HWVERSION_FAILED";
        case UPD_MSG_ROM_VERSION_SAME:
            return "UPD_MSG_ROM_VERSION_SAME";
        case UPD_MSG_MTD_ENV_LOSED:
            return "UPD_MSG_MTD_ENV_LOSED";
        case UPD_MSG_MTD_ADDR_ERR:
            return "UPD_MSG_MTD_ADDR_ERR";
        case UPD_MSG_MTD_OPEN_ERR:
            return "UPD_MSG_MTD_OPEN_ERR";
        case UPD_MSG_FLASH_ERASE_ERR:
            return "UPD_MSG_FLASH_ERASE_ERR";
        case UPD_MSG_FLASH_WRITE_ERR:
            return "UPD_MSG_FLASH_WRITE_ERR";
        case UPD_MSG_SET_ENV_FAILED:
            return "UPD_MSG_SET_ENV_FAILED";
        case UPD_MSG_PART_NUM_ERR:
            return "UPD_MSG_PART_NUM_ERR";
        case UPD_MSG_MID_OEM_ERR:
            return "UPD_MSG_MID_OEM_ERR";
        case UPD_MSG_OLD_HEADER_ERR:
            return "UPD_MSG_OLD_HEADER_ERR";
        case UPD_MSG_PROTECT_OEM_ERR:
            return "UPD_MSG_PROTECT_OEM_ERR";
        case UPD_MSG_UNPROTECT_ERR:
            return "UPD_MSG_UNPROTECT_ERR";
        case UPD_MSG_SIGNATURE_ERR:
            return "UPD_MSG_SIGNATURE_ERR";
        case UPD_MSG_FAILED:
            return "UPD_MSG_FAILED";
        case UPD_MSG_OK:
            return "UPD_MSG_OK";
        case UPD_MSG_PART_VERSION_SAME:
            return "UPD_MSG_PART_VERSION_SAME";
        case UPD_MSG_PART_SKIP:
            return "UPD_MSG_PART_SKIP";
        case UPD_MSG_UPGRADER_TOOL:
            return "UPD_MSG_UPGRADER_TOOL";
        case UPD_MSG_MTD_CONFIG:
            return "UPD_MSG_MTD_CONFIG";
        case UPD_MSG_CONFIG_MODIFY:
            return "UPD_MSG_CONFIG_MODIFY";
        default:
            return nullptr;
    }
}

void update_msg_printf(std::int32_t code) {
    const char *text = update_msg_text(code);
    if (text != nullptr) {
        rl_log_err("%s", text);
    }
}
