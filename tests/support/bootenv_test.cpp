// Tests of the boot environment writer: the commands it runs, its length and
// null checks, and a round trip through the real environment tool when the
// build has one.
#include "support/bootenv.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rompack/phone_fixture.h"
#include "support/rl_log.h"
#include "testbed/sandbox_gtest.h"

namespace {

TEST(DoSetEnv, RunsTheToolOnAFreshDumpWithOrWithoutAValue) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(7);
        SB_CHECK_EQ(phonefix::install(), 0);
        phonefix::write_text("/dev/mtd3", "environment block");
        int a = -2;
        int b = -2;
        const std::string log = phonefix::capture_stdout([&] {
            a = do_set_env("SW_OEM", "7");
            b = do_set_env("SW_OEM", "");
        });
        SB_CHECK_EQ(a, 0);
        SB_CHECK_EQ(b, 0);
        SB_CHECK_EQ(phonefix::read_text("/tmp/mtd_env"), std::string("environment block"));
        SB_CHECK_EQ(phonefix::read_text(phonefix::kEnvtoolLog),
                    std::string("set SW_OEM 7 -i /tmp/mtd_env -o /dev/mtd3\n"
                                "set SW_OEM -i /tmp/mtd_env -o /dev/mtd3\n"));
        SB_CHECK(
            log.find("\nshellcmd:/app/bin/envtool set SW_OEM 7 -i /tmp/mtd_env -o /dev/mtd3 \n") !=
            std::string::npos);
        SB_CHECK(
            log.find("\nshellcmd:/app/bin/envtool set SW_OEM -i /tmp/mtd_env -o /dev/mtd3 \n") !=
            std::string::npos);
        return 0;
    });
}

TEST(DoSetEnv, FailuresOfTheDumpAndTheToolGiveMinusOne) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(7);
        SB_CHECK_EQ(phonefix::install(), 0);
        ::unlink("/dev/mtd3");
        SB_CHECK_EQ(do_set_env("SW_OEM", "7"), -1);
        SB_CHECK(!phonefix::exists(phonefix::kEnvtoolLog));  // the tool never ran
        phonefix::write_text("/dev/mtd3", "block");
        phonefix::write_text("/app/bin/envtool", "#!/bin/sh\nexit 3\n", 0755);
        int rc = 0;
        const std::string log = phonefix::capture_stdout([&] { rc = do_set_env("SW_OEM", "7"); });
        SB_CHECK_EQ(rc, -1);
        SB_CHECK(log.find("/app/bin/envtool set SW_OEM 7 -i /tmp/mtd_env -o /dev/mtd3  shellcmd "
                          "failed!") != std::string::npos);
        return 0;
    });
}

TEST(DoSetEnv, RefusesNullsAndOverlongTextsBeforeRunningAnything) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(7);
        SB_CHECK_EQ(phonefix::install(), 0);
        phonefix::write_text("/dev/mtd3", "block");
        int r[4] = {};
        const std::string name(11, 'N');
        const std::string log = phonefix::capture_stdout([&] {
            r[0] = do_set_env(nullptr, nullptr);
            r[1] = do_set_env("SW_OEM", nullptr);
            r[2] = do_set_env(name.c_str(), std::string(229 - 11, 'v').c_str());  // 229 + 27 = 256
            r[3] = do_set_env(name.c_str(), std::string(228 - 11, 'v').c_str());  // fits the rule
        });
        SB_CHECK_EQ(r[0], -1);
        SB_CHECK_EQ(r[1], -1);
        SB_CHECK_EQ(r[2], -1);
        // Passes the length rule but the command would not fit its buffer: refused, never cut.
        SB_CHECK_EQ(r[3], -1);
        SB_CHECK(log.find("penv_name NULL!") != std::string::npos);
        SB_CHECK(log.find("penv_value NULL!") != std::string::npos);
        SB_CHECK(log.find("env str too long!") != std::string::npos);
        SB_CHECK(!phonefix::exists(phonefix::kEnvtoolLog));
        return 0;
    });
}

// The environment tool of this build, next to the test in the build tree.
std::string built_envtool() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto tool = self.parent_path().parent_path().parent_path() / "tools/envtool/envtool";
    return std::filesystem::exists(tool, ec) ? tool.string() : std::string();
}

TEST(DoSetEnv, SetsTheVariableThroughTheRealTool) {
    const std::string tool = built_envtool();
    if (tool.empty()) {
        GTEST_SKIP() << "no envtool in this build tree";
    }
    sandbox::Options opts;
    opts.copies.emplace_back(tool, "/app/bin/envtool.real");
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer build links the tool dynamically: the phone needs the host's libraries.
    opts.host_usr = true;
#endif
    EXPECT_SANDBOX_OK(
        [] {
            rl_log_reset_level(-1);
            SB_CHECK_EQ(phonefix::install(), 0);
            ::rename("/app/bin/envtool.real", "/app/bin/envtool");
            SB_CHECK_EQ(std::system("/app/bin/envtool create -o /dev/mtd3 --size 4096 SW_OEM=0 "
                                    ">/dev/null"),
                        0);
            SB_CHECK_EQ(do_set_env("SW_OEM", "7"), 0);
            SB_CHECK_EQ(do_set_env("MID_VERSION", "1"), 0);
            SB_CHECK_EQ(std::system("/app/bin/envtool print -i /dev/mtd3 > /tmp/vars"), 0);
            const std::string vars = phonefix::read_text("/tmp/vars");
            SB_CHECK(vars.find("SW_OEM=7") != std::string::npos);
            SB_CHECK(vars.find("MID_VERSION=1") != std::string::npos);
            return 0;
        },
        opts);
}

}  // namespace
