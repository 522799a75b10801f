// ROM pack layer: device model, OEM binding, protection, match ID and
// installed-version rules that decide whether a valid pack fits this phone.
#include "rompack/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rompack/upd_msg.h"
#include "support/fdio.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"

namespace {

constexpr int kHwFields = 8;
constexpr int kShellAttempts = 5;

struct ModelPair {
    unsigned device;  // hw[0]
    unsigned pack;    // device_id
    const char *line;
};
constexpr ModelPair kModelPairs[] = {
    {1, 53, "hardware_version is 1\n"},
    {53, 1, "hardware_version is 1\n"},
    {52, 55, "Upgrade Dolomite rom on Cobalt device."},
};

}  // namespace

std::int32_t rom_read_hw_version(std::uint8_t hw[kHwFields]) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "echo %s > %s", ROM_HW_VERSION_TEXT, HW_VERSION_PATH);
    if (tmp_claim(HW_VERSION_PATH, TMP_CLAIM_FILE, 0644) < 0 ||
        run_shell_retry(cmd, {kShellAttempts, HW_VERSION_PATH, true, 0}) < 0) {
        return UPD_MSG_READ_HWVERSION_FAILED;
    }
    UniqueFd fd(::open(HW_VERSION_PATH, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return UPD_MSG_READ_HWVERSION_FAILED;
    }
    char text[101] = {};
    const ssize_t got = read_full(fd.get(), text, 100);
    text[got > 0 ? got : 0] = '\0';
    rl_log_debug("hardware_version:%s\n", text);

    return rom_hw_version_parse(text, hw);
}

namespace {

// A decimal number of the table, 0 when the entry is absent.
std::int32_t env_number(const env_info *table, const char *name) {
    std::uint32_t idx = 0;
    if (get_mtd_info(table, name, &idx) != 0) {
        return 0;
    }
    char text[ENV_VALUE_SIZE + 1] = {};
    std::memcpy(text, table[idx].value.text, ENV_VALUE_SIZE);
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

std::int32_t rom_hw_version_parse(char *text, std::uint8_t hw[kHwFields]) {
    int fields = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(text, ".", &save); tok != nullptr;
         tok = strtok_r(nullptr, ".", &save)) {
        if (fields == kHwFields) {
            rl_log_err("read hwver fail1\n");
            return UPD_MSG_READ_HWVERSION_FAILED;
        }
        hw[fields++] = static_cast<std::uint8_t>(std::strtol(tok, nullptr, 10));
    }
    if (fields < kHwFields) {
        rl_log_err("hwver read fail2\n");
        return UPD_MSG_READ_HWVERSION_FAILED;
    }
    rl_log_info("hw_version: %d.%d.%d.%d.%d.%d.%d.%d\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5],
                hw[6], hw[7]);
    return UPD_MSG_OK;
}

std::int32_t rom_model_check(std::uint8_t hw0, std::uint32_t device_id) {
    if (hw0 == device_id) {
        return UPD_MSG_OK;
    }
    for (const auto &p : kModelPairs) {
        if (p.device == hw0 && p.pack == device_id) {
            rl_log_err("%s", p.line);
            return UPD_MSG_OK;
        }
    }
    rl_log_err("hardware_version:%x prom_header->device_id:%x\n", hw0, device_id);
    return UPD_MSG_MACHINE_ID_ERR;
}

RomEnvDecision rom_oem_protect_rule(std::uint32_t rom_header_size, std::int32_t e_oem,
                                    std::int32_t e_mid, std::int32_t e_prot, std::uint32_t h_oem,
                                    std::uint32_t h_mid, std::uint32_t h_prot) {
    RomEnvDecision d{UPD_MSG_OK, false, false, false};
    const bool same_oem = h_oem == static_cast<std::uint32_t>(e_oem);
    if (rom_header_size != ROM_HEADER_SIZE_CURRENT) {
        if (e_prot == 1) {
            d.result = UPD_MSG_OLD_HEADER_ERR;
        }
        return d;
    }
    if (e_mid != 0 && h_mid != 0) {
        if (!same_oem) {
            d.result = UPD_MSG_MID_OEM_ERR;
        }
    } else if (e_prot != 0 && h_mid == 0) {
        if (!(same_oem && h_prot != 0)) {
            d.result = UPD_MSG_PROTECT_OEM_ERR;
        }
    } else if (e_prot != 0) {  // and h_mid != 0
        if (same_oem) {
            d.set_protect_0 = true;
        } else {
            d.result = UPD_MSG_PROTECT_OEM_ERR;
        }
    } else if (h_mid != 0 && (e_oem == 0 || same_oem)) {
        d.set_protect_1 = true;
        d.set_oem = true;
    } else if (h_mid == 0 && h_prot == 0) {
        d.set_oem = true;
    } else {
        d.result = UPD_MSG_UNPROTECT_ERR;
    }
    return d;
}

std::int32_t rom_upgrade_check(const Rom_Header *header, const env_info *table) {
    return rom_upgrade_check_on(phone_pack_device(), header, table);
}

std::int32_t rom_upgrade_check_on(PackDevice &device, const Rom_Header *header,
                                  const env_info *table) {
    if (header == nullptr || table == nullptr) {
        return UPD_MSG_FAILED;
    }
    std::uint8_t hw[kHwFields] = {};
    const std::int32_t hw_rc = device.read_hw_version(hw);
    if (hw_rc != UPD_MSG_OK) {
        return hw_rc;
    }

    const std::int32_t model_rc = rom_model_check(hw[0], header->device_id);
    if (model_rc != UPD_MSG_OK) {
        return model_rc;
    }

    const std::int32_t e_oem = env_number(table, "SW_OEM");
    rl_log_debug("sw_oem :%d \n", e_oem);
    const std::int32_t e_mid = env_number(table, "MID_VERSION");
    rl_log_debug("mid_version :%d \n", e_mid);
    const std::int32_t e_prot = env_number(table, "SW_protect");
    rl_log_debug("sw_protect :%d \n", e_prot);

    const RomEnvDecision d =
        rom_oem_protect_rule(header->rom_header_size, e_oem, e_mid, e_prot, header->oem_id,
                             header->mid_version, header->sw_protect);
    if (d.result != UPD_MSG_OK) {
        return d.result;
    }
    if (d.set_protect_0) {
        device.set_env("SW_protect", "0");
    }
    if (d.set_protect_1) {
        device.set_env("SW_protect", "1");
    }
    if (d.set_oem) {
        char oem[16];
        std::snprintf(oem, sizeof oem, "%d", static_cast<int>(header->oem_id));
        device.set_env("SW_OEM", oem);
    }

    if (static_cast<std::uint32_t>(e_mid) != header->mid_version) {
        device.set_env("MID_VERSION", e_mid == 0 ? "1" : "0");
    }

    const unsigned match = hw[4] & 0x0F;
    bool matched = false;
    for (const std::uint8_t id : header->match_ids) {
        matched = matched || id == match;
    }
    if (!matched) {
        rl_log_err("match_id:%x\n", match);
        return UPD_MSG_MATCH_ID_ERR;
    }

    if (header->process_type == 1) {
        rl_log_info("rom force upgrader!\n");
        return UPD_MSG_OK;
    }
    std::uint32_t idx = 0;
    if (get_mtd_info(table, "RomVersion", &idx) != 0) {
        rl_log_info("RomVersion env isnot exist!\n");
        return UPD_MSG_OK;
    }
    char installed[ENV_VALUE_SIZE + 1] = {};
    std::memcpy(installed, table[idx].value.text, ENV_VALUE_SIZE);
    rl_log_info("%s name:%s value:%s\n", "RomVersion", table[idx].name, installed);
    char pack_version[16];
    version_text(header->rom_version, pack_version, sizeof pack_version);
    rl_log_debug("rom_version_cmp:%s rom_version:%s\n", pack_version, installed);
    return std::strcmp(pack_version, installed) == 0 ? UPD_MSG_ROM_VERSION_SAME : UPD_MSG_OK;
}
