// The recorders' caps and the phone's text made fit for JSON.
#include "testbed/recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

TEST(PhoneText, KeepsUtf8AndEscapesEveryOtherByte) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "Rom check Failed!:-97", "Rom check Failed!:-97"},
        {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a lone 0xFF",
         "a\xff"
         "b",
         "a\\xFFb"},
        {"a stray continuation byte", "\x80", "\\x80"},
        {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut at the end", "x\xe2\x82", "x\\xE2\\x82"},
        {"a NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = testbed::phone_text(c.in);
        EXPECT_EQ(text, c.out);
        EXPECT_NO_THROW((void)nlohmann::json(text).dump());
    }
}

TEST(RecorderCap, KeepsTheFirstAndCountsTheRest) {
    testbed::RecorderCap by_count(3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(by_count.take(10), i < 3) << i;
    EXPECT_EQ(by_count.kept(), 3u);
    EXPECT_EQ(by_count.dropped(), 2u);
    EXPECT_EQ(by_count.dropped_bytes(), 20u);

    // Once the bytes would pass the cap, a smaller item after it is dropped
    // too: what is kept is what came first.
    testbed::RecorderCap by_bytes(100, 25);
    EXPECT_TRUE(by_bytes.take(20));
    EXPECT_FALSE(by_bytes.take(10));
    EXPECT_FALSE(by_bytes.take(1));
    by_bytes.cut(7);
    const nlohmann::json entry = testbed::dropped_entry(by_bytes, "output");
    EXPECT_EQ(entry, (nlohmann::json{
                         {"what", "output"}, {"kept", 1}, {"dropped", 2}, {"dropped_bytes", 18}}));
    EXPECT_TRUE(testbed::dropped_entry(testbed::RecorderCap(5), "x").is_null());
    const auto errors = testbed::dropped_errors({{"log", entry}});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["text"],
              "the phone wrote more output than a real run does: the log recorder kept the first "
              "1 and dropped 2 (18 bytes dropped)");
}

}  // namespace
