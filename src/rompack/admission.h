// ROM pack layer: admission of one partition header (write, skip, refuse, or
// extract a special partition into its file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/env_table.h"
#include "rompack/format.h"
#include "support/runflags.h"
#include "rompack/pack_device.h"

// Run flags set here (support/runflags.h): mtd_config, upgrader_tool_version.

inline constexpr const char *UPGRADER_TOOL_PATH = "/tmp/upgrader_tool";
inline constexpr const char *MTD_CONFIG_PATH = "/tmp/mtd.conf";
inline constexpr const char *CONFIG_MODIFY_PATH = "/config/config_modify";

// Decides what to do with one partition. pack/pack_len is the whole pack (pack
// may be null: special partitions are then not extracted). Returns 0 write, 1
// already at this version, 2/11/12/13 special partition handled, or a
// negative upd_msg_e code (-1, -83, -84, -85, -89, -90).
[[nodiscard]] std::int32_t partition_upgrade_check(const Partition_Header *record,
                                                   const env_info *table,
                                                   std::uint32_t rom_process_type,
                                                   const std::uint8_t *pack, std::size_t pack_len);
// The same on a given device (partition_upgrade_check: on the phone).
[[nodiscard]] std::int32_t partition_upgrade_check_on(
    PackDevice &device, const Partition_Header *record, const env_info *table,
    std::uint32_t rom_process_type, const std::uint8_t *pack, std::size_t pack_len);

// Writes a payload to path (made with the shell's touch and chmod, then
// opened without creating it). Returns true only when every byte was written;
// a partial file is removed.
[[nodiscard]] bool write_payload_file(const char *path, const std::uint8_t *data, std::size_t size);
