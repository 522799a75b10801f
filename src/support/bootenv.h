// Support layer: sets one boot environment variable through the device's
// environment tool, on a fresh dump of the environment partition.
#pragma once

inline constexpr const char *ENVTOOL_PATH = "/app/bin/envtool";
inline constexpr const char *MTD_ENV_DUMP_PATH = "/tmp/mtd_env";
inline constexpr const char *MTD_ENV_DEVICE = "/dev/mtd3";

// Returns 0 when the tool reported success, -1 otherwise. An empty value runs
// the tool without a value.
int do_set_env(const char *name, const char *value);
