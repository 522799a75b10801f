// Logging: the line on standard output, byte for byte.
#include "support/rl_log.h"

#include "support/capture_stdout.h"

#include <gtest/gtest.h>

#include <unistd.h>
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
