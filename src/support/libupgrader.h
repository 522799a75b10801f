// Support layer: the upgrade shared-memory segment that the producer fills
// with a state word and the ROM pack.
//
// Segment layout (32-bit little-endian words):
//   offset 0  4 bytes  belongs to the producer; never read or written here
//   offset 4  4 bytes  state word (signed)
//   offset 8  ...      the ROM pack, up to the end of the segment
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LIBUPD_SHM_KEY = 41264;                  // primary key (0xA130)
constexpr int LIBUPD_SHM_KEY_SECOND = 67483;           // looked up first by the upgrader
constexpr std::size_t LIBUPD_SHM_SIZE = 8388608;       // size when created here (8 MiB)
constexpr int LIBUPD_SHM_CREATE_FLAGS = 01000 | 0666;  // IPC_CREAT | 0666 (950)
constexpr std::size_t LIBUPD_STATE_OFFSET = 4;
constexpr std::size_t LIBUPD_ROM_OFFSET = 8;

// Values of the state word: the producer writes them, the upgrader only reads
// them. Any other value is an ordinary installation whose failures end the
// process without a failure screen.
constexpr std::int32_t LIBUPD_STATE_ORDINARY = 0;      // failures show the failure screen
constexpr std::int32_t LIBUPD_STATE_AUTOP = 1;         // auto-provisioning: failures count down
constexpr std::int32_t LIBUPD_STATE_KEEP_APPS = 2;     // the applications are not stopped
constexpr std::int32_t LIBUPD_STATE_KEEP_APPS_2 = -3;  // the same, under its second value
constexpr std::int32_t LIBUPD_STATE_LOAD_FAILED = -1;  // the producer failed: failure screen
constexpr std::int32_t LIBUPD_STATE_AUTOP_LOAD_FAILED =
    -2;  // its auto-provisioning failed: countdown

// The upgrader's attach: finds the segment with key 67483, else 41264; never
// creates one. Returns its address or null.
void *get_share_memory();
// The producer's attach: finds the segment with key 41264 or creates it
// (8 MiB, mode 0666). Returns its address or null.
void *libupd_get_share_memory();
// Size in bytes of a segment attached by get_share_memory or
// libupd_get_share_memory (taken from its status at attach time); 0 when the
// address is not one of them or the status could not be read. Every read of
// the pack stays below this size.
std::size_t libupd_get_share_memory_size(const void *segment);

void libupd_set_state(void *segment, std::int32_t state);
std::int32_t libupd_get_state(const void *segment);
// segment + 8: the first byte of the ROM pack.
void *libupd_get_rom_start_addr(void *segment);
// Detaches segment and removes the segment with key 41264 (only that key).
void libupd_delete_share_memory(void *segment);

// Logs the module banner at info level.
void show_libupgrader_version();
