// Support layer: sets one boot environment variable through the device's
// environment tool, on a fresh dump of the environment partition.
#pragma once

inline constexpr const char *ENVTOOL_PATH = "/app/bin/envtool";
inline constexpr const char *MTD_ENV_DUMP_PATH = "/tmp/mtd_env";
inline constexpr const char *MTD_ENV_DEVICE = "/dev/mtd3";

// Returns 0 when the tool reported success, -1 otherwise. An empty value runs
// the tool without a value. The hook set by do_set_env_before_write runs
// first: the write is a change of flash.
int do_set_env(const char *name, const char *value);

// Called at the start of every do_set_env, before the dump of the partition
// (null: nothing). The run holds its termination signals there, since the
// tool erases the block and writes it again.
using set_env_hook = void (*)(void *context);
void do_set_env_before_write(set_env_hook hook, void *context);
