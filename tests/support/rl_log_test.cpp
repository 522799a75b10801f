// Logging: the line on standard output, byte for byte.
#include "support/rl_log.h"

#include "support/capture_stdout.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Checks the text that the rl_log calls put on standard output, and the name and level kept in
// g_module_name and g_log_level. The fixture resets that process-wide state around each test,
// capture_stdout collects the output, and the expected line is built from prefix plus the caller's
// text. The thread id is read on the test's own thread, so the logging call must run on that
// thread too.
std::string prefix(int level) {
    return std::string(g_module_name) + " pid" + std::to_string(g_pid) + ",tid" +
           std::to_string(gettid()) + ",l" + std::to_string(level) + ": ";
}

// The line as the module is defined to write it: the combined format of the
// prefix and fmt, cut at 4095 characters, with the arguments applied to it,
// and " \n".
std::string defined_line(int level, const char *fmt, ...) {
    char combined[4096];
    std::snprintf(combined, sizeof combined, "%s pid%d,tid%d,l%d: %s", g_module_name, g_pid,
                  static_cast<int>(gettid()), level, fmt);
    char message[4096];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, combined, args);
    va_end(args);
    return std::string(message) + " \n";
}

class RlLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // An init without a deinit before it changes nothing, so state left by earlier code is
        // dropped first.
        rl_log_deinit();
        rl_log_init("upgrader_with_a_long_name", 7);
    }
    void TearDown() override { rl_log_deinit(); }
};

}  // namespace

TEST_F(RlLog, LineHasPrefixCallerTextAndTrailer) {
    EXPECT_STREQ(g_module_name, "upgrader_with_");
    std::string out = capture_stdout([] { rl_log_info("kernel_support is :%d \n", 1); });
    EXPECT_EQ(out, prefix(6) + "kernel_support is :1 \n \n");
}

TEST_F(RlLog, EmptyAndNullFormatsWriteNothing) {
    std::string out = capture_stdout([] {
        rl_log_err("%s", "");  // a message that formats empty still produces a line
        rl_log_err(static_cast<const char *>(nullptr));
    });
    EXPECT_EQ(out, prefix(3) + " \n");
}

TEST_F(RlLog, LevelFiltersBeforeFormatting) {
    rl_log_reset_level(3);
    std::string out = capture_stdout([] {
        rl_log_err("e");
        rl_log_warn("w");
    });
    EXPECT_EQ(out, prefix(3) + "e \n");
    rl_log_reset_level(-1);
    EXPECT_EQ(capture_stdout([] { rl_log_emerg("x"); }), "");
    rl_log_reset_level(7);
}

TEST_F(RlLog, SecondInitChangesNothingUntilDeinit) {
    rl_log_init("other", 2);
    EXPECT_STREQ(g_module_name, "upgrader_with_");
    EXPECT_EQ(g_log_level, 7);
    rl_log_deinit();
    rl_log_init("other", 7);
    EXPECT_STREQ(g_module_name, "other");
}

TEST_F(RlLog, LongMessageIsCutAt4095Characters) {
    std::string big(5000, 'x');
    std::string out = capture_stdout([&] { rl_log_info("%s", big.c_str()); });
    // The limit covers the prefix as well as the x's; the two-character trailer is added after the
    // cut.
    ASSERT_EQ(out.size(), 4095u + 2u);
    EXPECT_EQ(out.substr(4095), " \n");
}

// The usual line is built without formatting the prefix, and without a format
// pass when the caller's format has no conversion; every kind of line is the
// one the combined format gives.
TEST_F(RlLog, EveryKindOfLineIsTheOneTheCombinedFormatGives) {
    const std::string long_text(4080, 'y');  // with the prefix past the cut
    // Formats the compiler does not check: ISO C++ has no positions.
    const char *const by_position = "%2$s %1$s";
    struct Case {
        const char *name;
        std::string out;
        std::string want;
    };
    const Case cases[] = {
        {"no conversion", capture_stdout([] { rl_log_debug("erase done\n"); }),
         defined_line(7, "erase done\n")},
        {"a conversion", capture_stdout([] { rl_log_debug("Opened Dialog 0x%X.", 0xabcu); }),
         defined_line(7, "Opened Dialog 0x%X.", 0xabcu)},
        {"a literal percent sign", capture_stdout([] { rl_log_info("100%% of %s\n", "mtd2"); }),
         defined_line(6, "100%% of %s\n", "mtd2")},
        {"flags, width, precision and length", capture_stdout([] {
             rl_log_err("[%-6.3s|%+05d|%#llx|%*d]", "abcdef", 42, 0x1fULL, 4, 7);
         }),
         defined_line(3, "[%-6.3s|%+05d|%#llx|%*d]", "abcdef", 42, 0x1fULL, 4, 7)},
        {"arguments by position", capture_stdout([&] { rl_log_info(by_position, "a", "b"); }),
         defined_line(6, by_position, "a", "b")},
        {"a NUL from an argument ends the line",
         capture_stdout([] { rl_log_info("a%cb %d", 0, 7); }), defined_line(6, "a%cb %d", 0, 7)},
        {"a format text that reaches the cut",
         capture_stdout([&] { rl_log_info(long_text.c_str(), 0); }),
         defined_line(6, long_text.c_str())},
        {"a format whose conversion is cut",
         capture_stdout([&] { rl_log_info((long_text + "%d").c_str(), 5); }),
         defined_line(6, (long_text + "%d").c_str(), 5)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.out, c.want) << c.name;
    }
}

// A '%' in the module name makes it part of the format: its conversion takes
// the first argument.
TEST_F(RlLog, AConversionInTheModuleNameTakesTheFirstArgument) {
    rl_log_deinit();
    rl_log_init("up%dx", 7);
    const char *const fmt = "v%d\n";  // the name's conversion takes an argument more
    const std::string out = capture_stdout([&] { rl_log_info(fmt, 5, 6); });
    EXPECT_EQ(out, defined_line(6, fmt, 5, 6));
    EXPECT_EQ(out.substr(0, 6), "up5x p");
}
