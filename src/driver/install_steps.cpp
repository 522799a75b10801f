// Driver layer: the install's steps and their walk.
#include "driver/install_steps.h"

namespace {

constexpr install_step kSteps[] = {
    install_step::validation,     install_step::failsafe_slot, install_step::hand_off,
    install_step::rollback_floor, install_step::layout,        install_step::fit,
    install_step::notice,         install_step::cfg_lock,      install_step::stop_apps,
    install_step::same_version,   install_step::apps_stopped,  install_step::burn_lock,
    install_step::saved_blocks,   install_step::burn,          install_step::slot_switch,
    install_step::reboot,
};

}  // namespace

std::span<const install_step> install_steps() {
    return kSteps;
}

const char *install_step_name(install_step step) {
    switch (step) {
        case install_step::validation:
            return "validation";
        case install_step::failsafe_slot:
            return "fail-safe slot";
        case install_step::hand_off:
            return "hand-off";
        case install_step::rollback_floor:
            return "rollback floor";
        case install_step::layout:
            return "layout";
        case install_step::fit:
            return "fit";
        case install_step::notice:
            return "notice";
        case install_step::cfg_lock:
            return "configuration lock";
        case install_step::stop_apps:
            return "stop applications";
        case install_step::same_version:
            return "same version";
        case install_step::apps_stopped:
            return "applications stopped";
        case install_step::burn_lock:
            return "burn lock";
        case install_step::saved_blocks:
            return "saved blocks";
        case install_step::burn:
            return "burn";
        case install_step::slot_switch:
            return "slot switch";
        case install_step::reboot:
            return "reboot";
    }
    return "?";
}

std::size_t install_walk(std::span<const install_step> steps, install_step_fn take, void *context) {
    std::size_t taken = 0;
    for (const install_step step : steps) {
        ++taken;
        if (!take(step, context)) {
            break;
        }
    }
    return taken;
}
