// ROM pack layer: the device compatibility and version rules (model, OEM
// binding, protection, match ID, installed ROM version).
#pragma once

#include <cstdint>

#include "rompack/env_table.h"
#include "rompack/format.h"

inline constexpr const char *HW_VERSION_PATH = "/tmp/ver_hardware";

// Returns 0 when the pack may be installed, -86 when its version is already
// installed, or -1, -75, -76, -77, -78, -87, -94, -95. May set SW_protect,
// SW_OEM and MID_VERSION in the boot environment.
[[nodiscard]] std::int32_t rom_upgrade_check(const Rom_Header *header, const env_info *table);

// What the OEM binding and protection rows decide, apart from the device.
struct RomEnvDecision {
    std::int32_t result;   // 0: go on to the mid-version step, else the code to return
    bool set_protect_0;    // SW_protect := 0
    bool set_protect_1;    // SW_protect := 1
    bool set_oem;          // SW_OEM := the pack's oem_id
};
// e_* are the device's SW_OEM, MID_VERSION and SW_protect (0 when absent),
// h_* the pack's oem_id, mid_version and sw_protect.
RomEnvDecision rom_oem_protect_rule(std::uint32_t rom_header_size, std::int32_t e_oem,
                                    std::int32_t e_mid, std::int32_t e_prot, std::uint32_t h_oem,
                                    std::uint32_t h_mid, std::uint32_t h_prot);
