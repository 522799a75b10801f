// Tests of the install's steps: the table the driver runs and rompack plan
// walks, and the walk that stops at the step that ends the run.
#include "driver/install_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::size_t position(install_step step) {
    const auto steps = install_steps();
    return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
}

}  // namespace

// Regression guard: a step added to the enum but not to the table would
// never run on the phone, nor be planned.
TEST(InstallSteps, EveryStepIsInTheTableOnceWithItsOwnName) {
    const auto steps = install_steps();
    std::vector<std::string> names;
    for (int i = 0; i <= static_cast<int>(install_step::reboot); ++i) {
        const auto step = static_cast<install_step>(i);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), step), 1) << install_step_name(step);
        names.emplace_back(install_step_name(step));
    }
    EXPECT_EQ(steps.size(), names.size());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(std::count(names.begin(), names.end(), "?"), 0);
}

// The orders the phone's safety rests on; a reordered table that breaks one fails here.
TEST(InstallSteps, TheOrdersThePhonesSafetyRestsOn) {
    const struct {
        install_step before;
        install_step after;
        const char *why;
    } cases[] = {
        {install_step::validation, install_step::failsafe_slot, "a slot only for a valid pack"},
        {install_step::failsafe_slot, install_step::hand_off, "the slot refusal precedes it"},
        {install_step::rollback_floor, install_step::layout,
         "the layout's saved blocks carry the kept security version"},
        {install_step::fit, install_step::notice, "a misfit is refused before anyone is told"},
        {install_step::stop_apps, install_step::apps_stopped, "judged after it is done"},
        {install_step::burn_lock, install_step::saved_blocks, "one run writes flash"},
        {install_step::saved_blocks, install_step::burn, "the blocks before the partitions"},
        {install_step::burn, install_step::slot_switch, "the slot switched once written"},
        {install_step::slot_switch, install_step::reboot, "the switch before the restart"},
    };
    for (const auto &c : cases) {
        EXPECT_LT(position(c.before), position(c.after))
            << install_step_name(c.before) << " before " << install_step_name(c.after) << ": "
            << c.why;
    }
    EXPECT_EQ(install_steps().front(), install_step::validation);
    EXPECT_EQ(install_steps().back(), install_step::reboot);
}

TEST(InstallWalk, StopsAtTheStepThatEndsTheRun) {
    struct Seen {
        std::vector<install_step> steps;
        install_step last;
    };
    const auto take = [](install_step step, void *context) {
        auto &seen = *static_cast<Seen *>(context);
        seen.steps.push_back(step);
        return step != seen.last;
    };
    const auto steps = install_steps();
    Seen ended{{}, install_step::layout};
    EXPECT_EQ(install_walk(steps, take, &ended), position(install_step::layout) + 1);
    EXPECT_EQ(ended.steps, std::vector<install_step>(
                               steps.begin(), steps.begin() + position(install_step::layout) + 1));
    // A run that no step ends takes them all.
    Seen all{{}, static_cast<install_step>(-1)};
    EXPECT_EQ(install_walk(steps, take, &all), steps.size());
    EXPECT_EQ(all.steps, std::vector<install_step>(steps.begin(), steps.end()));
}
