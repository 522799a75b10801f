// Testbed: the verdict of a session in words, what a tester reads first on
// the report page and what report.json keeps as "verdict". Both targets (the
// testbed and the ARM board) compute it from the report they built, the pack
// of the last run and the partitions' final content, so that the page says
// whether each partition of the pack reads back equal to its payload.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "testbed/scenario.h"

namespace testbed {

// The final content of partition mtd (empty when it is not known).
using PartitionImage = std::function<std::vector<std::uint8_t>(int mtd)>;

// The verdict:
//   outcome     "installed", "refused", "failed", "timed_out", "handed_to_tool",
//               "not_installed" (nothing to do: the same version), "ended"
//               (none of these: the exit status says how), "skipped"
//   text        the verdict as a sentence ("Installed: mtd1 and mtd6 written,
//               each reads back equal to the pack.")
//   code, code_name, meaning   the failure or refusal code and its entry in the
//               program's tables (null when there is none)
//   partition   the partition a burn failed in (null when not known)
//   partitions  [{mtd, in_pack, written, work, payload_bytes, bytes_written,
//               readback}]: every partition of the pack and every one that
//               was written (in_pack null: the pack is not known); work "written", "erased, not
//               written" or "skipped" (neither erased nor written); readback "equals the pack",
//               "differs at 0x...", or why it was not compared
//   reboot      the reboot in words ("" when the phone stayed up)
// pack: the last run's pack (empty: none, or not known); image may be null.
nlohmann::json session_verdict(const nlohmann::json &report, std::span<const std::uint8_t> pack,
                               const PartitionImage &image);

// The pack of the scenario's last run that has one (empty when none has).
std::span<const std::uint8_t> last_pack(const Scenario &scenario);

}  // namespace testbed
