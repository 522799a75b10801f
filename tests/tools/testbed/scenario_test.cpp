// Tests of the scenario parser's faults: every operation and kind of the
// fault table, and the pairs it does not allow.
#include "testbed/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Wraps one fault in an otherwise minimal scenario whose single run just executes "true", so a
// refusal can be put down to the fault. json::array() is spelt out because nested braces alone
// could be read as an object or a copy instead of a one-element list.
nlohmann::json with_fault(const nlohmann::json &fault) {
    return {{"name", "f"},
            {"device", {{"faults", nlohmann::json::array({fault})}}},
            {"runs", nlohmann::json::array({{{"mode", "none"}, {"command", {"true"}}}})}};
}

// Turns a refusal into its message. An accepted scenario yields no text, so a caller's find()
// returns npos and its EXPECT_NE fails. Only std::runtime_error is caught: another exception type
// escapes and fails the test.
std::string parse_error(const nlohmann::json &j) {
    try {
        (void)testbed::parse_scenario(j, ".");
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// The expected outcome of each pair comes from the parser's own tables, so a new kind or operation
// is covered here without an edit.
TEST(ScenarioFaults, EveryPairOfTheFaultTableParsesAndNoOther) {
    for (const auto &kind : testbed::kFaultKinds) {
        for (const auto &op : testbed::kFaultOps) {
            SCOPED_TRACE(std::string(kind.name) + " on " + op.name);
            const auto j =
                with_fault({{"mtd", 1}, {"op", op.name}, {"nth", 2}, {"kind", kind.name}});
            // kind.ops is a bit mask of the operations this kind applies to; a zero result means
            // the pair must be refused.
            if (kind.ops & testbed::op_bit(op.op)) {
                const auto sc = testbed::parse_scenario(j, ".");
                // An ASSERT, since the next checks index faults[0]; a failure ends the whole test,
                // not just this pair.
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
    // Each entry has one wrong value. The flip entry must stay first, because the check after the
    // loop uses bad[0].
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

namespace {

// Like parse_error, but goes through a file, so failures to open or read it are caught as well as
// faults in its content.
std::string load_error(const std::string &path) {
    try {
        (void)testbed::load_scenario(path);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// A scenario's errors say which file, which field and what to do: the near
// name of a misspelt field, the system's error text of a file that cannot
// be read, the limit of a file that never ends.
TEST(ScenarioErrors, NameTheFileTheFieldAndWhatToDo) {
    struct Case {
        const char *name;
        const char *text;
        // Each fragment is searched for on its own, so neither their order nor the text between
        // them is checked.
        std::vector<std::string> wanted;
    };
    const Case cases[] = {
        {"near name in the device",
         R"({"device": {"signing_key": ["k.pub"]}})",
         {"scenario field 'device.signing_key': unknown field; did you mean 'signing_keys'?"}},
        {"near name in a run",
         R"({"runs": [{"mode": "none", "tiem_limit_s": 3}]})",
         {"'runs[0].tiem_limit_s': unknown field; did you mean 'time_limit_s'?"}},
        {"near name at the top", R"({"devcie": {}})", {"did you mean 'device'?"}},
        {"a far name lists the fields",
         R"({"device": {"colour": 1}})",
         {"'device.colour': unknown field (the fields here: erase_size, partitions"}},
        {"a pack that is not there",
         R"({"runs": [{"mode": "file", "pack": "no/such.rom"}]})",
         {"'runs[0].pack': cannot read ", "no/such.rom: No such file or directory"}},
        {"a pack that never ends",
         R"({"runs": [{"mode": "file", "pack": "/dev/zero"}]})",
         {"'runs[0].pack': /dev/zero holds more than the 64 MiB"}},
        {"a model the upgrader is not",
         R"({"device": {"model": 26}})",
         {"'device.model': the upgrader writes its own hardware version 25.0.0.0.0.0.0.0",
          "a phone with model 26 cannot be given"}},
        {"a match ID the upgrader is not",
         R"({"device": {"match_id": 3}})",
         {"'device.match_id'", "match ID 3 cannot be given"}},
        {"a hardware version file",
         R"({"device": {"files": {"/tmp/ver_hardware": "26\n"}}})",
         {"'device.files./tmp/ver_hardware': the upgrader writes /tmp/ver_hardware itself",
          "device.model"}},
    };
    const std::string dir = ::testing::TempDir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/scenario_error.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_error opens it. Opening also truncates, so nothing of the previous
        // case's longer text remains.
        std::ofstream(path) << c.text;
        const std::string err = load_error(path);
        EXPECT_TRUE(err.starts_with(path + ": ")) << err;
        for (const std::string &w : c.wanted) EXPECT_NE(err.find(w), std::string::npos) << err;
    }
}

TEST(ScenarioErrors, AScenarioIsReadWithABound) {
    // Compared whole, unlike the fragments above: a file that cannot be read in full is reported
    // with the prefix "scenario: " instead of its path.
    EXPECT_EQ(load_error("/dev/zero"),
              "scenario: /dev/zero holds more than the 16 MiB that a scenario may hold");
    EXPECT_EQ(load_error("/no/such/scenario.json"),
              "scenario: cannot read /no/such/scenario.json: No such file or directory");
}

// The accepted counterpart of the refused model 26 and match ID 3 above.
TEST(ScenarioErrors, TheUpgradersOwnModelIsTaken) {
    const auto sc = testbed::parse_scenario({{"device", {{"model", 25}, {"match_id", 0}}}}, ".");
    // The scenario sets no partitions, so 4096 is the default size of window 3.
    EXPECT_EQ(sc.device.windows[3].size, 4096u);
}

}  // namespace
