// Tests of the scenario parser's faults: every operation and kind of the
// fault table, and the pairs it does not allow.
#include "testbed/scenario.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

nlohmann::json with_fault(const nlohmann::json &fault) {
    return {{"name", "f"},
            {"device", {{"faults", nlohmann::json::array({fault})}}},
            {"runs", nlohmann::json::array({{{"mode", "none"}, {"command", {"true"}}}})}};
}

std::string parse_error(const nlohmann::json &j) {
    try {
        (void)testbed::parse_scenario(j, ".");
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

TEST(ScenarioFaults, EveryPairOfTheFaultTableParsesAndNoOther) {
    for (const auto &kind : testbed::kFaultKinds) {
        for (const auto &op : testbed::kFaultOps) {
            SCOPED_TRACE(std::string(kind.name) + " on " + op.name);
            const auto j =
                with_fault({{"mtd", 1}, {"op", op.name}, {"nth", 2}, {"kind", kind.name}});
            if (kind.ops & testbed::op_bit(op.op)) {
                const auto sc = testbed::parse_scenario(j, ".");
                ASSERT_EQ(sc.device.faults.size(), 1u);
                EXPECT_EQ(sc.device.faults[0].kind, kind.kind);
                EXPECT_EQ(sc.device.faults[0].op, op.op);
                EXPECT_EQ(sc.device.faults[0].nth, 2);
            } else {
                EXPECT_NE(parse_error(j).find("device.faults"), std::string::npos);
            }
        }
    }
}

TEST(ScenarioFaults, AnUnknownKindOrOperationOrCountIsRefusedByName) {
    const nlohmann::json bad[] = {
        {{"mtd", 1}, {"op", "write"}, {"kind", "flip"}},
        {{"mtd", 1}, {"op", "trim"}},
        {{"mtd", 9}, {"op", "write"}},
        {{"mtd", 1}, {"op", "write"}, {"nth", 0}},
    };
    for (const auto &f : bad) {
        const std::string err = parse_error(with_fault(f));
        EXPECT_NE(err.find("device.faults"), std::string::npos) << f.dump() << ": " << err;
    }
    // The message lists the table's kinds with what each applies to.
    EXPECT_NE(parse_error(with_fault(bad[0])).find("stuck: write"), std::string::npos);
}

}  // namespace
