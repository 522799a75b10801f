// ROM pack layer: the device environment table (boot environment bounds and
// settings, installed versions), built once per validation and then looked up
// by name.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int ENV_TABLE_ENTRIES = 30;
inline constexpr int ENV_NAME_SIZE = 50;
inline constexpr int ENV_VALUE_SIZE = 100;
inline constexpr int ENV_LINE_SIZE = 150;
// The boot environment variable that holds the highest security version the
// phone installed (docs/signing.md): in the flash, so that it outlives installs
// and reboots, and written by root only.
inline constexpr const char *ENV_SECURITY_VERSION = "SecurityVersion";

// Start (inclusive) and end (exclusive) flash addresses of an mtd0..mtd8 entry.
struct env_mtd_bounds {
    std::uint32_t start;
    std::uint32_t end;
};

// One table entry: a NUL-terminated name (empty: the entry holds nothing) and
// a value that is text, or for mtd0..mtd8 the partition's bounds.
struct env_info {
    char name[ENV_NAME_SIZE];
    union {
        char text[ENV_VALUE_SIZE];
        env_mtd_bounds mtd;
    } value;
};

// Fills the 30-entry table from "/tmp/env.conf", the version files and
// "/tmp/ver_software". Returns 0, -1 when a shell command failed, -88 when a
// file that must be read could not be.
[[nodiscard]] int read_device_env(env_info *table);

// Finds the first entry named name and stores its index. Returns 0, or -1
// (index untouched) when no entry matches or a pointer is null.
[[nodiscard]] int get_mtd_info(const env_info *table, const char *name, std::uint32_t *index);

// The line the upgrader writes into "/tmp/ver_software": the software
// version, then a comma.
inline constexpr const char *ENV_SOFTWARE_VERSION_LINE = "1.0.0.0,";

// Adds the installed versions of the three version files, read below root
// ("" on the phone), from entry count on; returns the new number of entries.
int env_table_add_versions(env_info *table, int count, const char *root);

// Adds Mtd1Version, the text of the software version line before its comma,
// at entry count. Returns 0, or -88 when the line has no comma.
int env_table_add_software(env_info *table, int count, const char *line);

// Adds the lines of an environment dump to the table from entry count on,
// applying the dump's line rules; returns the new number of entries.
int env_table_add_dump(std::FILE *dump, env_info *table, int count);
