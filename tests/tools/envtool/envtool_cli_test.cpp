// envtool's command line, run as /app/bin/envtool inside the sandboxed phone.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "envblock.h"
#include "testbed/sandbox.h"

namespace {

// Runs a shell script inside the phone with the built tool at /app/bin/envtool
// and the files given.
sandbox::Result phone_sh(const std::string &script,
                         std::vector<std::pair<std::string, std::string>> files = {}) {
    sandbox::Options opts;
    opts.files = std::move(files);
    opts.copies.emplace_back(ENVTOOL_BIN, "/app/bin/envtool");
    opts.time_limit_s = 60;
#ifdef ENVTOOL_DYNAMIC
    opts.host_usr = true;
#endif
    return sandbox::run_command({"/bin/sh", "-c", script}, opts);
}

}  // namespace

TEST(EnvtoolCli, SetAsTheUpgraderCallsItThenPrintAndDump) {
    // do_set_env's command forms, with their trailing blank.
    sandbox::Result r = phone_sh(R"(
        set -e
        E=/app/bin/envtool
        $E create -o /tmp/mtd_env SW_OEM=3 SW_protect=1 mtd3=0x90040000,0x90041000
        /app/bin/envtool set MID_VERSION 2 -i /tmp/mtd_env -o /tmp/out 
        /app/bin/envtool set SW_OEM -i /tmp/out -o /tmp/out2 
        /app/bin/envtool set SW_protect 0 -i /tmp/out2 -o /tmp/out2 
        wc -c < /tmp/out2
        echo ---
        $E print -i /tmp/out2
        echo ---
        $E dump -i /tmp/out2
        $E dump -i /tmp/out2 -o /tmp/env.conf
        cmp /tmp/env.conf - <<EOF
SW_protect 0
mtd3 0x90040000,0x90041000
MID_VERSION 2
EOF
        ls /tmp
    )");
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output,
              "4096\n---\n"
              "SW_protect=0\nmtd3=0x90040000,0x90041000\nMID_VERSION=2\n---\n"
              "SW_protect 0\nmtd3 0x90040000,0x90041000\nMID_VERSION 2\n"
              // no temporary file is left beside the outputs
              "env.conf\nmtd_env\nout\nout2\n");
}

TEST(EnvtoolCli, BlockSizeFollowsTheInput) {
    sandbox::Result r = phone_sh(R"(
        set -e
        /app/bin/envtool create --size 8192 -o /tmp/a x=1
        /app/bin/envtool set y 2 -i /tmp/a -o /tmp/b
        wc -c < /tmp/b
        /app/bin/envtool print -i /tmp/b
    )");
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, "8192\nx=1\ny=2\n");
}

// Regression: a boot environment partition enlarged by a layout change holds
// the 4096-byte environment at its start and erased flash behind it; reading it
// as one 64 KiB block failed its CRC and lost every variable.
TEST(EnvtoolCli, EnlargedPartitionKeepsTheEnvironmentAtItsStart) {
    sandbox::Result r = phone_sh(R"(
        set -e
        /app/bin/envtool create -o /tmp/env x=1
        { cat /tmp/env; dd if=/dev/zero bs=4096 count=15 2>/dev/null | tr '\\000' '\\377'; } > /tmp/part
        wc -c < /tmp/part
        /app/bin/envtool set y 2 -i /tmp/part -o /tmp/out
        wc -c < /tmp/out
        /app/bin/envtool print -i /tmp/out
        /app/bin/envtool create --size 8192 -o /tmp/big x=1
        printf x | dd of=/tmp/big bs=1 seek=9 conv=notrunc 2>/dev/null
        /app/bin/envtool print -i /tmp/big || echo refused
    )");
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("65536\n4096\nx=1\ny=2\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("refused"), std::string::npos) << r.output;
}

TEST(EnvtoolCli, ExitStatusesAndMessages) {
    struct Case {
        const char *name;
        const char *script;  // runs after /tmp/good (a valid block) was made
        int exit_code;
        const char *message;  // part of what the tool wrote
    };
    const Case cases[] = {
        {"bad CRC",
         "printf x | dd of=/tmp/good bs=1 seek=9 conv=notrunc 2>/dev/null; "
         "/app/bin/envtool print -i /tmp/good",
         1, "/tmp/good: bad CRC"},
        // A torn or erased block is rebuilt by the next change (it once
        // refused every later set, so the environment was lost for good).
        {"set on a bad CRC starts from an empty environment",
         "printf x | dd of=/tmp/good bs=1 seek=9 conv=notrunc 2>/dev/null; "
         "/app/bin/envtool set b 2 -i /tmp/good -o /tmp/new && /app/bin/envtool print -i /tmp/new",
         0, "starting from an empty environment\nb=2\n"},
        {"delete on erased flash writes an empty environment",
         "dd if=/dev/zero bs=4096 count=1 2>/dev/null | tr '\\000' '\\377' > /tmp/ff; "
         "/app/bin/envtool set a -i /tmp/ff -o /tmp/ff && wc -c < /tmp/ff && "
         "/app/bin/envtool print -i /tmp/ff",
         0, "empty environment\n4096\n"},
        {"erased flash is not an empty environment",
         "dd if=/dev/zero bs=4096 count=1 2>/dev/null | tr '\\000' '\\377' > /tmp/ff; "
         "/app/bin/envtool dump -i /tmp/ff",
         1, "/tmp/ff: bad CRC"},
        {"missing input", "/app/bin/envtool print -i /tmp/none", 2, "/tmp/none: cannot open"},
        {"no subcommand", "/app/bin/envtool", 2, ""},
        {"set without -o", "/app/bin/envtool set a 1 -i /tmp/good", 2, "-o is required"},
        {"name with =", "/app/bin/envtool set a=b 1 -i /tmp/good -o /tmp/x", 2, "bad name"},
        {"value with a line break",
         "/app/bin/envtool set a \"$(printf '1\\nmtd3 0,0')\" "
         "-i /tmp/good -o /tmp/x",
         2, "line breaks"},
        {"does not fit",
         "/app/bin/envtool set big \"$(head -c 5000 /dev/zero | tr '\\000' v)\" "
         "-i /tmp/good -o /tmp/x",
         1, "nothing was written"},
        {"create without NAME=VALUE", "/app/bin/envtool create -o /tmp/x novalue", 2,
         "not NAME=VALUE"},
        {"help", "/app/bin/envtool set --help", 0, "-i,--input"},
    };
    for (const Case &c : cases) {
        sandbox::Result r = phone_sh(
            std::string("/app/bin/envtool create -o /tmp/good a=1 || exit 99\n") + c.script);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ":\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ":\n" << r.output;
    }
}

// A block written elsewhere whose value holds a line break: dump refuses it
// whole (status 1, nothing written, the variable named with the break shown
// as \n) rather than hand the phone a line of its own.
TEST(EnvtoolCli, DumpRefusesABlockWithALineBreakInAVariable) {
    envtool::Environment env;
    env.set("SW_OEM", "0");
    env.entries.push_back({"bootdelay", "1\nmtd6 0x90000000,0x90800000"});
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(envtool::serialize(env, 4096, block));
    sandbox::Result r = phone_sh(R"(
        /app/bin/envtool dump -i /tmp/mtd_env -o /tmp/env.conf
        echo "dump: $?"
        /app/bin/envtool dump -i /tmp/mtd_env | wc -c
        ls /tmp
    )",
                                 {{"/tmp/mtd_env", std::string(block.begin(), block.end())}});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("envtool: /tmp/mtd_env: variable 'bootdelay=1\\nmtd6 "
                            "0x90000000,0x90800000' cannot be one dump line"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("dump: 1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n0\n"), std::string::npos) << r.output;  // nothing on stdout
    EXPECT_EQ(r.output.find("env.conf"), std::string::npos) << r.output;
}

// set -s: every "name value" line of a script (a line without a value
// deletes, '#' lines and blank lines are left out), in one block; a bad line
// writes nothing. Regression: one run of envtool per variable.
TEST(EnvtoolCli, SetTakesAScriptOfChangesFromAFileOrStandardInput) {
    sandbox::Result r = phone_sh(R"(
        E=/app/bin/envtool
        $E create -o /tmp/env a=1 b=2 c=3
        printf '# the new ones\nd 4\nb\n\nbootargs console=ttyS0 root=/dev/mtdblock2\nc  \n' > /tmp/s
        $E set -s /tmp/s -i /tmp/env -o /tmp/env
        $E print -i /tmp/env
        printf 'e 5\n' | $E set -s - -i /tmp/env -o /tmp/env
        $E print -i /tmp/env e
        printf 'f 6\nbad=name 7\n' | $E set -s - -i /tmp/env -o /tmp/env; echo "status $?"
        $E print -i /tmp/env f; echo "status $?"
    )");
    EXPECT_EQ(r.output,
              "a=1\nd=4\nbootargs=console=ttyS0 root=/dev/mtdblock2\n"
              "e=5\n"
              "envtool: standard input:2: bad name 'bad=name': a name may not hold '=', blanks, "
              "tabs or line breaks; nothing was written\nstatus 2\n"
              "envtool: /tmp/env: no variable f\nstatus 1\n");
}

// The configuration file names the device and its block size, so that -i and
// -o may be left out (the way of the boot loaders' environment tools); a size
// reads the block at the start of a larger device. Regression: -i and -o
// were required every time; a missing -c file was reported without the
// system's reason.
TEST(EnvtoolCli, AConfigurationFileNamesTheDeviceAndItsSize) {
    sandbox::Result r = phone_sh(R"(
        E=/app/bin/envtool
        $E create --size 512 -o /tmp/env x=1
        { cat /tmp/env; printf 'after the block'; } > /tmp/dev
        printf '# device  size\n/tmp/dev 0x200\n' > /tmp/cfg
        ENVTOOL_CONFIG=/tmp/cfg $E set y 2
        $E -c /tmp/cfg print
        wc -c < /tmp/dev
        $E print; echo "status $?"
        $E -c /tmp/none print; echo "status $?"
        printf '/tmp/dev 3\n' > /tmp/bad
        $E -c /tmp/bad print; echo "status $?"
    )");
    EXPECT_EQ(r.output,
              "x=1\ny=2\n512\n"
              "envtool: -i is required: give it; no configuration file names the device "
              "(/etc/envtool.config, /etc/fw_env.config, --config FILE or $ENVTOOL_CONFIG; see "
              "envtool --help)\nstatus 2\n"
              "envtool: /tmp/none: cannot read the configuration file: No such file or "
              "directory\nstatus 2\n"
              "envtool: /tmp/bad:1: the size 3 is not from 5 to 16777216 bytes\nstatus 2\n");
}
