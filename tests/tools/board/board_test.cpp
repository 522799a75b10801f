// Tests of the board runner's refusals: what the board cannot honour is
// refused by the field's name, from the fault table, never run as something
// else; what it can honour reaches its module by the table's names.
#include "board/board.h"

#include <gtest/gtest.h>

#include <string>

namespace {

testbed::Scenario scenario_with(const testbed::Fault &f) {
    testbed::Scenario sc;
    sc.name = "s";
    sc.device = testbed::default_device();
    sc.device.faults = {f};
    sc.runs.resize(1);
    return sc;
}

// The refusal's text, or "" when the board takes the scenario.
std::string refusal(const testbed::Scenario &sc) {
    try {
        board::refuse_unsupported(sc);
    } catch (const board::Unsupported &e) {
        return e.what();
    }
    return "";
}

TEST(BoardRefusal, EveryFaultOfTheTableIsRunByNameOrRefusedByName) {
    for (const auto &kind : testbed::kFaultKinds) {
        for (const auto &op : testbed::kFaultOps) {
            if (!(kind.ops & testbed::op_bit(op.op)))
                continue;
            SCOPED_TRACE(std::string(kind.name) + " on " + op.name);
            const testbed::Fault f{1, op.op, 4, kind.kind};
            const std::string why = refusal(scenario_with(f));
            if ((kind.targets & testbed::kOnBoard) && (op.targets & testbed::kOnBoard)) {
                EXPECT_EQ(why, "");
                EXPECT_EQ(board::fault_param(f),
                          std::string("mtd1:") + op.name + ":4:" + kind.name);
            } else {
                EXPECT_NE(why.find("'device.faults[0]."), std::string::npos) << why;
            }
        }
    }
}

// Regression: a kind the board did not know ran as EIO.
TEST(BoardRefusal, AKindOrOperationOutsideTheTableIsRefused) {
    const testbed::Fault odd_kind{1, testbed::FaultOp::write, 1,
                                  static_cast<testbed::FaultKind>(9)};
    EXPECT_NE(refusal(scenario_with(odd_kind)).find("'device.faults[0].kind'"), std::string::npos);
    const testbed::Fault odd_op{1, static_cast<testbed::FaultOp>(9), 1, testbed::FaultKind::eio};
    EXPECT_NE(refusal(scenario_with(odd_op)).find("'device.faults[0].op'"), std::string::npos);
}

// The gaps the board has closed: a command instead of the upgrader, mode
// none, and the part's timing run on the board.
TEST(BoardRefusal, CommandsAndTimingAreOffered) {
    testbed::Scenario sc;
    sc.name = "s";
    sc.device = testbed::default_device();
    sc.device.timing.enabled = true;
    sc.runs.resize(1);
    sc.runs[0].mode = "none";
    sc.runs[0].command = {"sh", "-c", "true"};
    EXPECT_EQ(refusal(sc), "");
    sc.device.kernel_repair = true;
    EXPECT_NE(refusal(sc).find("'device.kernel'"), std::string::npos);
}

}  // namespace
