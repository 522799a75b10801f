// ROM pack layer: what the validation asks of the phone it runs on. The
// upgrader answers with the phone itself (shell steps, device files, the
// environment tool); the rompack tool's plan answers from a described phone,
// so that both run the same validation and admission code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rompack/env_table.h"
#include "rompack/format.h"

class PackDevice {
  public:
    virtual ~PackDevice() = default;
    // Checks the pack's signature against the keys the phone holds, as
    // rompack_signature_check does: 0, or the signature's refusal code. A pack
    // validly signed by one of them leaves its security version in
    // security_version; without keys it stays empty.
    [[nodiscard]] virtual std::int32_t signature_check(
        std::span<const std::uint8_t> pack, const Rom_Header &header,
        std::optional<std::uint32_t> &security_version) = 0;
    // The highest security version the phone installed, as the environment
    // tool reads it from the boot environment partition itself (its valid
    // copy), for a pack validly signed by one of the phone's keys: 0 with
    // floor set (0 when the environment holds none), or
    // UPD_MSG_SECURITY_FLOOR_LOST when the partition holds no valid copy or
    // cannot be read. A described phone has no partition: its dump is all.
    [[nodiscard]] virtual std::int32_t read_security_floor(std::uint32_t &floor) {
        floor = 0;
        return 0;
    }
    // Fills the 30-entry table as read_device_env does: 0, -1 or -88.
    [[nodiscard]] virtual int read_env(env_info *table) = 0;
    // The hardware version's eight numbers: 0, or -87 when it cannot be read.
    [[nodiscard]] virtual std::int32_t read_hw_version(std::uint8_t hw[8]) = 0;
    // True when /dev/mtd<id> opens for writing.
    [[nodiscard]] virtual bool mtd_opens(int id) = 0;
    // True when a file of the run's own is at path (support/tmpclaim.h: what
    // another user put there does not count).
    [[nodiscard]] virtual bool own_file_exists(const char *path) = 0;
    // Writes a special partition's payload to path; true when written whole.
    [[nodiscard]] virtual bool write_file(const char *path, const std::uint8_t *data,
                                          std::size_t size) = 0;
    // Sets a boot environment variable; its result is only logged.
    virtual void set_env(const char *name, const char *value) = 0;
    // The admission result of the partition header at index (0 write, 1 at
    // its installed version, 2/11/12/13 special, or a refusal code).
    virtual void admitted(std::uint32_t index, const Partition_Header &record,
                          std::int32_t result) {
        (void)index;
        (void)record;
        (void)result;
    }
};

// The phone the upgrader runs on.
PackDevice &phone_pack_device();
