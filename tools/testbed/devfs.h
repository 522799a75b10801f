// Testbed: the phone's device nodes, served from the testbed process by a
// FUSE file system and bound into the phone's /dev.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/nor.h"
#include "testbed/recorder.h"

namespace testbed {

// One write to /dev/fb0.
struct Frame {
    double t = 0;  // seconds since the clock's start
    std::vector<std::uint8_t> data;
};

// One LED or backlight request to /dev/misc0.
struct MiscRequest {
    double t = 0;
    std::uint32_t request = 0;
    std::int32_t value = 0;  // the argument of a set request; 0 for a get
};

// Device names relative to the mount, as they appear under the phone's /dev.
std::vector<std::string> device_names();

class DeviceFs {
  public:
    // kernel_repair: answer the repair probe and the bounds-repair request.
    DeviceFs(NorFlash &flash, bool kernel_repair, std::chrono::steady_clock::time_point epoch);
    ~DeviceFs();
    DeviceFs(const DeviceFs &) = delete;
    DeviceFs &operator=(const DeviceFs &) = delete;

    // Mounts on an empty directory and serves it from threads of this process.
    // Throws std::runtime_error when the mount fails.
    void mount(const std::string &dir);
    void unmount();

    // Delivers one 16-byte input event to every open handle of input/event0.
    void inject(std::uint16_t type, std::uint16_t code, std::int32_t value);
    // Answers every parked event read with an error (before the phone goes down).
    void fail_parked_reads();

    // Called from a server thread with each frame as it is written to fb0
    // (after it was recorded); set before the phone starts.
    void on_frame(std::function<void(const Frame &)> listener);

    std::vector<Frame> frames() const;
    std::vector<MiscRequest> misc() const;
    // What the fb0 and misc0 recorders kept and dropped.
    RecorderCap frame_cap() const;
    RecorderCap misc_cap() const;
    std::int32_t led() const;
    std::int32_t backlight() const;

    // For one boot of the phone: the socket end to give the sandbox
    // (Options::call_socket), owned by this object. A thread of this object
    // receives the call filter's listener on the other end and answers the
    // phone's calls about the flash that FUSE cannot (stat, lseek, mmap,
    // MTDFILEMODE, OTPSELECT, /proc/mtd: kernel_calls.h) until the boot ends.
    int call_socket();

    // The files a phone's kernel shows in /sys/class/mtd for the partitions
    // as they are now: phone path -> content.
    std::vector<std::pair<std::string, std::string>> sysfs_files() const;

    struct Impl;

  private:
    void stop_supervisors();
    std::unique_ptr<Impl> impl_;
};

}  // namespace testbed
