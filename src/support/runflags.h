// Support layer: the run flags, process-wide integers that carry decisions of
// one run between the driver, the partition admission, the layout
// reconfiguration and the burner. All are 0 at start (pack_security_version
// -1) and defined together in
// support/runflags.cpp, which depends on nothing, so that every layer that
// sets or reads one links without the others.
#pragma once

#include <cstdint>

// 1 when the kernel offers the bounds-repair request (set by the driver from
// kernel_support_mtd_repair_check, read by the layout reconfiguration).
extern int kernel_support;
// 1 when a flash layout file was extracted to "/tmp/mtd.conf" (set by the
// partition admission, read by the driver).
extern int mtd_config;
// Version word of the pack's upgrader tool partition, 0 when it has none (set
// by the partition admission, read by the driver).
extern std::uint32_t upgrader_tool_version;
// 1 when the layout must change but cannot: only partition 1 is written (set
// by the layout reconfiguration, read by the burner).
extern int upgrader_kernel_only;
// 1 when partition 3 moved and "/tmp/mtdblock3" is to be written back (set by
// the layout reconfiguration, read by the driver).
extern int env_mtd_write;
// 1 when partition 4 moved and "/tmp/mtdblock4" is to be written back (set by
// the layout reconfiguration, read by the driver).
extern int config_mtd_write;
// 1 when the burn reads each partition's range first and erases and writes
// only the blocks that differ (set by the burner from the phone's setting
// file, BURN_SETTING_FILE; read by the burner).
extern int upgrader_differential_burn;
// The security version of a pack validly signed by one of the phone's keys,
// -1 when the pack was not judged against keys (set by the validation, read by
// the driver, which keeps it in the boot environment after an install).
extern std::int64_t pack_security_version;
