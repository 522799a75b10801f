// rompack tool: the fail-safe step of a plan.
#include "plan_failsafe.h"

#include <cstring>

#include "support/inifile.h"
#include "support/runflags.h"

namespace rompack {

std::int32_t plan_failsafe(Plan &plan, const PhoneDescription &phone,
                           const std::string &setting_file, const std::string &layout_file,
                           const env_info *table, int count, const Partition_Header *records,
                           const std::int32_t *flags, bool hand_off, FailsafeInstall &slots) {
    char setting[8];
    if (read_profile_string("install", "failsafe", setting, sizeof setting, "0",
                            setting_file.c_str()) != 1 ||
        std::strcmp(setting, "1") != 0) {
        return 0;
    }
    SlotPlan slot;
    failsafe_env env;
    if (const int rc = failsafe_read_env(phone.env_dump.c_str(), &env); rc != 0) {
        plan.clash =
            "the boot environment's slot variables (SLOT_A, SLOT_B, BOOT_SLOT, "
            "BOOT_SERIAL) are missing or unusable";
        return rc;
    }
    // A described phone has no kernel command line: the running slot is BOOT_SLOT.
    const failsafe_facts facts{
        mtd_config == 1 && failsafe_layout_changes(table, layout_file.c_str()), hand_off};
    if (const int rc =
            failsafe_plan(&slots, env, env.boot_slot, table, count, records, flags, facts);
        rc != 0) {
        plan.clash = slots.refusal;
        return rc;
    }
    slot.running = slots.running;
    if (slots.switches) {
        slot.target = slots.target;
        slot.kernel_part = slots.to.kernel;
        slot.root = slots.to.root;
        slot.serial = slots.serial + 1;
        const int from[2] = {slots.from.kernel, slots.from.root};
        const int to[2] = {slots.to.kernel, slots.to.root};
        for (int p = 0; p < 2; ++p) {
            if (slots.payload[p] < 0) {
                slot.copied.push_back("mtd" + std::to_string(to[p]) + " from mtd" +
                                      std::to_string(from[p]));
            }
        }
        for (auto &o : plan.partitions) {
            for (int p = 0; p < 2; ++p) {
                if (slots.payload[p] == static_cast<int>(o.index)) {
                    o.mtd = to[p];
                }
            }
        }
    }
    plan.failsafe = slot;
    return 0;
}

}  // namespace rompack
