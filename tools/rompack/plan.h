// rompack tool: what a described phone would do with a pack, decided on the
// host by the upgrader's own validation, admission and layout code. Nothing of
// the phone is touched: its environment, files and devices are a description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/install_steps.h"
#include "rompack/format.h"

namespace rompack {

// A phone as the validation sees it.
struct PhoneDescription {
    std::string source;                        // the file or folder it was read from
    std::string env_dump;                      // "/tmp/env.conf": "name value" lines
    std::map<std::string, std::string> files;  // phone path -> content (version files, ...)
    bool kernel_repair = false;                // the kernel can move partitions
    std::string mode = "shm";                  // "shm" or "file": how the pack reaches it
    std::int32_t state = 0;                    // the state word (shared-memory mode)
    bool segment = true;  // shared-memory mode: a producer makes the segment (a run's shm_keys)
    std::string program = "/basic/bin/upgrader";  // the name the upgrader is started under
    std::vector<std::string> not_modelled;        // parts of the description a plan leaves out
    // Partition -> its flash content from the range's start (the device's
    // "flash" images); a partition without one is blank (0xFF), as on the testbed.
    std::map<int, std::vector<std::uint8_t>> flash;
};

// Reads DEVICE: "default" (the testbed's default phone), a JSON object given
// inline (a device section or a scenario, starting with "{"), a scenario
// file (its device section, and mode, state and program of its first run),
// a device section alone (a JSON file holding an object), or a
// folder laid out like the phone's root (tmp/env.conf, app/version.conf,
// basic/version.conf, version.conf, and any further files). Throws
// std::runtime_error naming the file and the field.
PhoneDescription load_phone(const std::filesystem::path &path);

struct PartitionOutcome {
    std::uint32_t index = 0;
    Partition_Header header;
    std::string file;       // payload name, as extract names it
    std::string outcome;    // "write", "skip", "extract", "refuse", "ignore", "not reached"
    std::int32_t code = 0;  // the admission result (not reached: 0)
    std::string detail;     // the file extracted to, the installed version, the refusal
    // A partition the burn writes: erase blocks of its range, and how many of
    // them the burn erases and writes (all, or those that differ with the
    // differential burn on); both 0 for any other outcome.
    std::uint32_t range_blocks = 0;
    std::uint32_t burn_blocks = 0;
    // The partition the burn writes it into when that is not its own ID: on a
    // fail-safe phone, the target slot's (-1: its own).
    int mtd = -1;
};

// A fail-safe phone's install: the slot it runs and the one the pack goes to.
struct SlotPlan {
    char running = 'a';
    char target = 0;                  // 0: the pack writes no slot, nothing is switched
    int kernel_part = -1;             // the target slot's kernel-part partition
    int root = -1;                    // and its root partition
    std::uint32_t serial = 0;         // BOOT_SERIAL after the switch
    std::vector<std::string> copied;  // parts copied from the running slot ("mtd7 from mtd1")
};

struct LayoutMove {
    int mtd = 0;
    std::uint32_t from_start = 0;
    std::uint32_t from_end = 0;
    std::uint32_t to_start = 0;
    std::uint32_t to_end = 0;
};

struct Plan {
    bool validated = true;   // the pack reached the validation (not: an empty pack)
    std::int32_t check = 0;  // the validation's result
    bool accepted = false;   // the phone installs the pack, or hands it over
    // "install", "already installed", "hand-off", "refused", "layout failed", and for an
    // empty pack "not read" (file mode) or "no segment" (shared-memory mode)
    std::string verdict;
    std::int32_t code = 0;  // the failure ID of a refusal (0: accepted)
    std::string name;       // its name
    std::string clash;      // the values that clashed ("the pack's model 30 ... the phone's 25")
    std::string screen;     // the failure screen's text ("" when accepted)
    std::vector<PartitionOutcome> partitions;
    std::vector<std::pair<std::string, std::string>> env_changes;  // in the order they are made
    bool layout_file = false;  // the pack carries a flash layout file
    bool kernel_only = false;  // the layout differs but cannot move: only partition 1 is written
    std::vector<LayoutMove> moves;
    // Why the layout step ends the run ("" when it does not): the layout file
    // refused, a block partition of another size than its block.
    std::string layout_problem;
    // The cut windows of the layout move (mtd_layout_window_text), and
    // whether the pack's header accepts them.
    std::vector<std::string> layout_windows;
    bool layout_window_accepted = false;
    // Partitions the layout moves that the pack does not write: their bytes
    // do not follow them to their new bounds.
    std::vector<std::string> layout_warnings;
    std::optional<std::string> hand_off;  // the tool ("version 1.0.0.47"), when it takes over
    // The security version of the pack's signature record, when it has a
    // well-formed one (0 for a version-1 record); judged against the phone's
    // highest installed one only when the phone's keys found it valid.
    std::optional<std::uint32_t> security_version;
    bool security_judged = false;
    std::uint32_t installed_security_version = 0;  // from the phone's boot environment
    std::vector<std::string> not_modelled;
    bool differential = false;         // the phone's burn setting says "differential=1"
    std::optional<SlotPlan> failsafe;  // the phone's setting says "failsafe=1"
    // The names of the install's steps the phone takes (install_steps()), in
    // order; the last is the one that ends the run. Empty when the pack never
    // reaches the validation.
    std::vector<std::string> steps;
};

// The testbed's default phone (its default device section).
PhoneDescription default_phone();

// What the phone does with the pack: the driver's own steps
// (install_steps()) walked in their order, each asked what it would do.
Plan plan_pack(std::span<const std::uint8_t> pack, const PhoneDescription &phone);

// The same walk over steps in the order given (a test's reordered table).
Plan plan_pack(std::span<const std::uint8_t> pack, const PhoneDescription &phone,
               std::span<const install_step> steps);

// One partition of a pack, as far as admission looks at it before the device.
struct PartitionKind {
    std::string where;  // "partition at line 12", "partition 3"
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::uint64_t size = 0;
};

// Why no phone can accept a pack of these partitions and this header, or
// this phone (its partition bounds): ids 9 to 254, a flash partition of a
// type other than 0, a flash id or special kind given twice, no partition, a
// special kind that no upgrader knows, a payload larger than its partition,
// a model or match IDs that the phone's hardware version refuses (when header
// is given). Empty: none found.
std::vector<std::string> acceptance_problems(const std::vector<PartitionKind> &parts,
                                             const PhoneDescription &phone,
                                             const Rom_Header *header = nullptr);

// Why no phone takes a pack of pack_size bytes in any mode: more than the
// largest pack its flash can take (the flash, the header and the partition
// headers), which the upgrader neither copies from a segment nor reads from a
// file. Empty: it is not too large.
std::string oversize_problem(std::uint64_t pack_size);

// What rompack build says of a pack's flash layout file on phone, with a
// kernel that moves partitions: each partition the layout moves that the pack
// does not write, and a cut window that the pack does not accept.
std::vector<std::string> layout_build_warnings(std::span<const std::uint8_t> pack,
                                               const PhoneDescription &phone);

nlohmann::json to_json(const Plan &plan);

// The screen a failed run shows under the state word: the failure text of
// result with failure_id, the countdown, or "" when the state shows none.
std::string failure_screen(std::int32_t state, int result, std::int32_t failure_id);

std::string to_text(const Plan &plan);

}  // namespace rompack
