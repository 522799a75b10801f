// Testbed: scenarios (the phone, the runs, the expectations) and running them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testbed/nor.h"

namespace testbed {

// A key event to inject into /dev/input/event0.
struct KeyPress {
    double at_s = -1;               // seconds after the run started, or
    std::optional<int> after_code;  // after the first IPC record with this code
    std::optional<int> after_p1;    //   (and this first parameter),
    double delay_s = 0;             //   plus this delay
    std::uint16_t type = 1;         // EV_KEY
    std::uint16_t code = 0;
    std::int32_t value = 1;
    bool release = true;  // follow a press with its release (value 0)
};

// A command run as an unprivileged phone user (not the phone's root): before
// the run's program starts (the run waits for it to end), or, like a key, at
// a time after the run started or after an IPC record.
struct UserCommand {
    std::vector<std::string> argv;
    std::uint32_t uid = 1000;
    std::uint32_t gid = 1000;
    bool before = true;             // neither at_s nor after_ipc was given
    double at_s = -1;               // seconds after the run started, or
    std::optional<int> after_code;  // after the first IPC record with this code
    std::optional<int> after_p1;    //   (and this first parameter),
    double delay_s = 0;             //   plus this delay
};

struct Run {
    std::string mode = "shm";  // "shm" (producer), "file" (pack path argument), "none"
    std::string pack;          // host path of the ROM pack
    std::vector<std::uint8_t> pack_bytes;
    std::string pack_path = "/tmp/update.rom";  // where file mode puts the pack in the phone
    std::vector<int> shm_keys = {41264};
    std::int32_t state = 0;
    std::string program = "/basic/bin/upgrader";  // the name (and path) it is started under
    std::vector<std::string> command;             // run this instead of the upgrader (tests, exec)
    bool reboot_before = false;                   // start a fresh boot for this run
    bool wait_background = true;                  // after exit, wait for processes it left behind
    int time_limit_s = 90;
    std::vector<KeyPress> keys;
    std::vector<UserCommand> user_commands;
};

struct Device {
    std::uint32_t erase_size = 4096;
    std::array<Window, kPartitions> windows{};
    std::vector<std::pair<std::string, std::string>> env;  // boot environment, in order
    // The boot environment in the redundant format: mtd3 of 8 KiB holding two
    // 4 KiB copies ([CRC over 5..4096][flag][data]), copy 0 active (the
    // fail-safe layout's).
    bool env_redundant = false;
    std::map<std::string, std::string> version_files;  // phone path -> content
    std::map<std::string, std::string> files;          // further phone files
    std::map<std::string, std::string> copies;         // phone path -> host file copied there
    std::map<int, std::string> flash_images;           // partition -> host image path
    bool kernel_repair = false;
    int killapps_status = 0;
    double killapps_delay_s = 0;
    std::string reboot = "down";  // "down", "fail" or "hang"
    std::vector<int> ipc_listeners = {1, 2, 3, 4, 5, 7, 8, 9, 10};
    std::vector<int> locks;  // semaphore keys held taken by another process
    std::vector<Fault> faults;
    Timing timing;
};

struct Scenario {
    std::string name;
    std::string upgrader;  // host path of the program under test
    std::string envtool;   // host path of the environment tool, installed as /app/bin/envtool
    bool host_usr = false;
    int time_limit_s = 300;  // the whole scenario
    Device device;
    std::vector<Run> runs;
    nlohmann::json expect;  // null when there is none
};

// The most a scenario file, and a file it names (a pack, a key), may hold:
// reading stops there, so that a scenario naming /dev/zero ends with an
// error, not with all the memory.
inline constexpr std::size_t kMaxScenarioBytes = 16u << 20;
inline constexpr std::size_t kMaxInputFileBytes = 64u << 20;
// A host file copied into the phone (--copy, device.copies, the programs):
// the phone's root file system holds no more.
inline constexpr std::size_t kMaxCopyBytes = 128u << 20;

// The bytes of path, at most max of them; throws std::runtime_error naming
// the file and the system's error text, or the limit (what: "a scenario").
std::string read_bounded(const std::string &path, std::size_t max, const std::string &what);

// The testbed's default phone.
Device default_device();

// Reads a scenario; relative paths are taken from the scenario's folder.
// Throws std::runtime_error naming the file and the field on bad input (an
// unknown field with its near name, a file that cannot be read with the
// system's error text).
Scenario load_scenario(const std::string &path);
Scenario parse_scenario(const nlohmann::json &j, const std::string &base_dir);

// The top-level fields of a run's report (report.json); an expect block may
// name only these and the searches log_contains, log_lacks, syslog_contains
// and ipc_contains.
const std::vector<std::string> &report_fields();

// The boot environment dump the phone finds in /tmp/env.conf: one "name value"
// line per variable but mtd0..mtd8, then the bounds of the partitions' windows.
std::string env_dump(const std::vector<std::pair<std::string, std::string>> &env,
                     const std::array<Window, kPartitions> &windows);

// Differences between an expect block and a report; empty when it holds.
std::vector<std::string> check_expectations(const nlohmann::json &expect,
                                            const nlohmann::json &report);

// Encodes / decodes a boot environment block (CRC-32, "name=value" NUL-ended).
std::vector<std::uint8_t> encode_env_block(
    const std::vector<std::pair<std::string, std::string>> &env, std::size_t size);
// nullopt when the CRC or the layout is wrong.
std::optional<std::vector<std::pair<std::string, std::string>>> decode_env_block(
    const std::vector<std::uint8_t> &block);

}  // namespace testbed
