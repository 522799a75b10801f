// Tests of the phone side's event text, which the testbed's phone and the
// board's agent both write and the run log reads as JSON.
#include "testbed/phone_side.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace {

using nlohmann::json;

TEST(PhoneSide, EventLinesAreJsonWithTheKindAndTime) {
    const json a = json::parse(testbed::event_line(testbed::EventKind::boot, 1.5, "{}"));
    EXPECT_EQ(a, json({{"ev", "boot"}, {"t", 1.5}}));
    const json b = json::parse(testbed::event_line(testbed::EventKind::log, 2, R"({"text":"x"})"));
    EXPECT_EQ(b, json({{"ev", "log"}, {"t", 2.0}, {"text", "x"}}));
}

TEST(PhoneSide, QuotedTextIsValidJsonWhateverTheBytes) {
    const std::string raw = std::string("a\"b\\c\n\x01\xff\xc3\xa9", 10);
    const json j = json::parse(testbed::json_quote(raw));
    EXPECT_EQ(j.get<std::string>(), "a\"b\\c\n\x01\\xFF\xc3\xa9");
}

TEST(PhoneSide, SyslogAndIpcRecordsAsTheyArrived) {
    const json s = json::parse(testbed::syslog_entry_json("<14>Jan  2 10:00:00 upgrader: hello\n"));
    EXPECT_EQ(s, json({{"priority", 6}, {"facility", 1}, {"text", "upgrader: hello"}}));
    EXPECT_TRUE(json::parse(testbed::syslog_entry_json("plain"))["priority"].is_null());
    const std::vector<std::uint8_t> rec = {20, 0, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0, 0xff, 0xff};
    const json r = json::parse(testbed::ipc_record_json(1, rec));
    EXPECT_EQ(r["len"], 20);
    EXPECT_EQ(r["code"], 3);
    EXPECT_EQ(r["sender"], 6);
    EXPECT_TRUE(r["p1"].is_null());  // too short for it
    EXPECT_EQ(r["bytes"], 14);
    EXPECT_EQ(r["payload"], "");
}

}  // namespace
