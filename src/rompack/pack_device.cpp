// ROM pack layer: the phone's own answers to the validation's questions.
#include "rompack/pack_device.h"

#include <fcntl.h>

#include <cstdio>

#include "rompack/admission.h"
#include "rompack/rules.h"
#include "rompack/signature.h"
#include "support/bootenv.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"

namespace {

class Phone final : public PackDevice {
  public:
    std::int32_t signature_check(std::span<const std::uint8_t> pack, const Rom_Header &header,
                                 std::optional<std::uint32_t> &security_version) override {
        return rompack_signature_check(pack, header, SIGNATURE_KEY_FILE, &security_version);
    }
    int read_env(env_info *table) override { return read_device_env(table); }
    std::int32_t read_security_floor(std::uint32_t &floor) override {
        return read_device_security_floor(floor);
    }
    std::int32_t read_hw_version(std::uint8_t hw[8]) override { return rom_read_hw_version(hw); }
    bool mtd_opens(int id) override {
        char dev[32];
        std::snprintf(dev, sizeof dev, "/dev/mtd%d", id);
        // Only proves that the device can be opened for writing.
        const UniqueFd fd(::open(dev, O_RDWR | O_CLOEXEC));
        return fd.valid();
    }
    bool own_file_exists(const char *path) override { return tmp_is_own(path, TMP_CLAIM_FILE); }
    bool write_file(const char *path, const std::uint8_t *data, std::size_t size) override {
        return write_payload_file(path, data, size);
    }
    void set_env(const char *name, const char *value) override {
        // The environment tool's result is only logged by the writer itself.
        (void)do_set_env(name, value);
    }
};

}  // namespace

PackDevice &phone_pack_device() {
    static Phone phone;
    return phone;
}
