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
//               (none of these: the exit status says how), "skipped"; with
//               boot records (boots.h) also "unbootable" and "fell_back"
//   text        the verdict as a sentence ("Installed: mtd1 and mtd6 written,
//               each reads back equal to the pack.")
//   code, code_name, meaning   the failure or refusal code and its entry in the
//               program's tables (null when there is none)
//   partition   the partition a burn failed in (null when not known)
//   partitions  [{mtd, in_pack, written, work, payload_bytes, bytes_written,
//               bytes, readback, note}]: every partition of the pack and every one that
//               was written (in_pack null: the pack is not known); work "written", "erased, not
//               written", "skipped" (neither erased nor written) or "not written: " and why
//               (the pack was refused, the version is installed); bytes_written the device's
//               own count, bytes it in words ("4,096 of 300,000 bytes", "partly written:
//               77,824 of 300,000 bytes" where the burn stopped); readback "equals the pack",
//               "differs at 0x...", or why it was not compared; note (where there is one)
//               what the differential burn skipped and why that was safe
//   reboot      the reboot in words ("" when the phone stayed up)
//   boots       [{index, text}]: each boot record of the report in words (only
//               when the report has boot records); the last boot then tells on
//               the text ("Installed; the phone booted the new firmware 2.0.0.1
//               from mtd1 and mtd2. Written: ...", "Unbootable after the cut at
//               3.2 s: ...", "Fell back: slot b failed 3 boots; ...")
// pack: the last run's pack (empty: none, or not known); image may be null.
nlohmann::json session_verdict(const nlohmann::json &report, std::span<const std::uint8_t> pack,
                               const PartitionImage &image);

// session_verdict with a verdict per run when more than one run started and the
// report has their starts:
//   runs        [{run, mode, outcome, text, ..., partitions, reboot}]: each run
//               judged on its own part of the report (what came between its
//               start and the next run's, its own log, its boot's flash work
//               when the boot did nothing else), its pack read back against
//               the partitions no later run wrote again; the boots follow the
//               last run
// The session's outcome, partitions and reboot are the last run's; its text
// is each run's in turn ("Run 0: Installed: ... Run 1: Not installed: ...").
nlohmann::json scenario_verdict(const nlohmann::json &report, const Scenario &scenario,
                                const PartitionImage &image);

// The pack of the scenario's last run that has one (empty when none has).
std::span<const std::uint8_t> last_pack(const Scenario &scenario);

}  // namespace testbed
