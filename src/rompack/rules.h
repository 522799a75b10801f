// ROM pack layer: the device compatibility and version rules (model, OEM
// binding, protection, match ID, installed ROM version).
#pragma once

#include <cstdint>

#include "rompack/env_table.h"
#include "rompack/format.h"
#include "rompack/pack_device.h"

inline constexpr const char *HW_VERSION_PATH = "/tmp/ver_hardware";
// The hardware version the upgrader writes into HW_VERSION_PATH and reads back.
inline constexpr const char *ROM_HW_VERSION_TEXT = "25.0.0.0.0.0.0.0";

// Returns 0 when the pack may be installed, -86 when its version is already
// installed, or -1, -75, -76, -77, -78, -87, -94, -95. May set SW_protect,
// SW_OEM and MID_VERSION in the boot environment.
[[nodiscard]] std::int32_t rom_upgrade_check(const Rom_Header *header, const env_info *table);
// The same on a given device (rom_upgrade_check: on the phone).
[[nodiscard]] std::int32_t rom_upgrade_check_on(PackDevice &device, const Rom_Header *header,
                                                const env_info *table);

// Fills HW_VERSION_PATH with the shell and reads its eight numbers: 0 or -87.
[[nodiscard]] std::int32_t rom_read_hw_version(std::uint8_t hw[8]);

// Splits a hardware version text into its eight numbers (low 8 bits of each
// decimal field). Returns 0, or -87 for fewer or more than eight fields.
std::int32_t rom_hw_version_parse(char *text, std::uint8_t hw[8]);

// 0 when a device of model hw0 takes a pack built for device_id (equal, or
// one of the compatible pairs), else -95.
std::int32_t rom_model_check(std::uint8_t hw0, std::uint32_t device_id);

// What the OEM binding and protection rows decide, apart from the device.
struct RomEnvDecision {
    std::int32_t result;  // 0: go on to the mid-version step, else the code to return
    bool set_protect_0;   // SW_protect := 0
    bool set_protect_1;   // SW_protect := 1
    bool set_oem;         // SW_OEM := the pack's oem_id
};
// e_* are the device's SW_OEM, MID_VERSION and SW_protect (0 when absent),
// h_* the pack's oem_id, mid_version and sw_protect.
RomEnvDecision rom_oem_protect_rule(std::uint32_t rom_header_size, std::int32_t e_oem,
                                    std::int32_t e_mid, std::int32_t e_prot, std::uint32_t h_oem,
                                    std::uint32_t h_mid, std::uint32_t h_prot);
