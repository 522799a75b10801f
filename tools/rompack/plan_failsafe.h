// rompack tool: the fail-safe step of a plan, which slot of a fail-safe phone
// a pack goes to (or why the phone refuses it), decided by the upgrader's own
// code from the described phone's setting and boot environment.
#pragma once

#include <cstdint>
#include <string>

#include "flash/failsafe.h"
#include "plan.h"
#include "rompack/env_table.h"
#include "rompack/format.h"

namespace rompack {

// Where the upgrader takes the step (after the validation, before the
// hand-off): with the phone's setting on (setting_file says "failsafe=1" in
// [install]), fills plan.failsafe and slots, names the target partition of
// each partition that goes into a slot (the switch itself is the slot switch
// step's, after the burn); off, leaves both alone. Returns 0, or the code the
// upgrader refuses the pack with (then plan.clash says why).
std::int32_t plan_failsafe(Plan &plan, const PhoneDescription &phone,
                           const std::string &setting_file, const std::string &layout_file,
                           const env_info *table, int count, const Partition_Header *records,
                           const std::int32_t *flags, bool hand_off, FailsafeInstall &slots);

}  // namespace rompack
