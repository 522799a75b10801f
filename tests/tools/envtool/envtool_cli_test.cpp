// envtool's command line, run as /app/bin/envtool inside the sandboxed phone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The phone's own fw_env.config (the boot loader's form, two lines: a
// redundant environment) was refused with "expected DEVICE [SIZE]"; it now
// names the device and the format, and /etc/envtool.config comes first.
TEST(EnvtoolCli, TheBootLoadersConfigurationIsReadFromEtc) {
    sandbox::Result r = phone_sh(R"(
        E=/app/bin/envtool
        $E create --redundant -o /tmp/dev a=1
        $E set b 2
        $E print
        $E print --copies
        printf '/tmp/single 0x200\n' > /etc/envtool.config
        $E create --size 512 -o /tmp/single c=3
        $E print
    )",
                                 {{"/etc/fw_env.config",
                                   "# device offset size sector size\n"
                                   "/tmp/dev 0x0000 0x1000 0x1000\n"
                                   "/tmp/dev 0x1000 0x1000 0x1000\n"}});
    EXPECT_EQ(r.output,
              "a=1\nb=2\n"
              "the redundant format (two copies of 4096 bytes at 0x0 and 0x1000)\n"
              "copy 0 at 0x0 of /tmp/dev: valid, flag 0x00\n"
              "copy 1 at 0x1000 of /tmp/dev: valid, flag 0x01, current\n"
              "c=3\n");
}

// The upgrader's call, unchanged, with /etc unmounted (no configuration): the
// dump of an 8 KiB redundant mtd3 is read as redundant and written back so.
// Regression: set read it as one bad block and wrote a single block of 4 KiB.
TEST(EnvtoolCli, WithoutAConfigurationARedundantBlockStaysRedundant) {
    sandbox::Result r = phone_sh(R"(
        set -e
        E=/app/bin/envtool
        $E create --redundant -o /tmp/mtd3 SW_OEM=5 SecurityVersion=3
        cat /tmp/mtd3 > /tmp/mtd_env
        $E set SW_OEM 7 -i /tmp/mtd_env -o /tmp/mtd3
        wc -c < /tmp/mtd3
        $E print --copies -i /tmp/mtd3
        $E print -i /tmp/mtd3
        cat /tmp/mtd3 > /tmp/mtd_env
        $E set SW_protect 1 -i /tmp/mtd_env -o /tmp/mtd3
        $E print --copies -i /tmp/mtd3 | grep current
    )");
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output,
              "8192\n"
              "the redundant format (two copies of 4096 bytes at 0x0 and 0x1000)\n"
              "copy 0 at 0x0 of /tmp/mtd3: valid, flag 0x00\n"
              "copy 1 at 0x1000 of /tmp/mtd3: valid, flag 0x01, current\n"
              "SW_OEM=7\nSecurityVersion=3\n"
              "copy 0 at 0x0 of /tmp/mtd3: valid, flag 0x01, current\n");
}

// A block in the other format than the configured one is never replaced
// unasked: refused with status 1, saying what was found; --force writes the
// configured format.
TEST(EnvtoolCli, ABlockInTheOtherFormatIsRefusedUnlessForced) {
    sandbox::Result r = phone_sh(R"(
        E=/app/bin/envtool
        $E create --redundant -o /tmp/dev a=1
        cp /tmp/dev /tmp/before
        printf '/tmp/dev 0x1000\n' > /tmp/single.conf
        $E -c /tmp/single.conf set b 2; echo "status $?"
        cmp /tmp/dev /tmp/before && echo unchanged
        $E -c /tmp/single.conf print; echo "status $?"
        $E -c /tmp/single.conf set b 2 --force 2>/dev/null; echo "status $?"
        $E -c /tmp/single.conf print
        printf '/tmp/old 0 0x1000\n/tmp/old 0x1000 0x1000\n' > /tmp/red.conf
        $E create -o /tmp/old c=3
        $E -c /tmp/red.conf print; echo "status $?"
    )");
    EXPECT_EQ(r.output,
              "envtool: /tmp/dev: the block reads as the redundant format (two copies of 4096 "
              "bytes at 0x0 and 0x1000), but /tmp/single.conf configures the single format "
              "(4096 bytes at 0x0): configure redundant in /tmp/single.conf (two lines, one a "
              "copy), or give --force to write the configured format anyway\n"
              "status 1\nunchanged\n"
              "envtool: /tmp/dev: the block reads as the redundant format (two copies of 4096 "
              "bytes at 0x0 and 0x1000), but /tmp/single.conf configures the single format "
              "(4096 bytes at 0x0): configure redundant in /tmp/single.conf (two lines, one a "
              "copy), or give --force to read it as it is\n"
              "status 1\n"
              "status 0\n"
              "a=1\nb=2\n"
              "envtool: /tmp/old: the block reads as the single format (4096 bytes at 0x0), but "
              "/tmp/red.conf configures the redundant format (two copies of 4096 bytes at 0x0 "
              "and 0x1000): configure single in /tmp/red.conf (one line), or give --force to "
              "read it as it is\n"
              "status 1\n");
}

// As the boot loader's tools take them: the words of a value joined with one
// blank, a script line's leading blanks left out, -V for the version; -v is
// named as an unknown option rather than "A subcommand is required"; a
// configuration without a device line is named.
TEST(EnvtoolCli, TheBootLoaderToolsHabits) {
    sandbox::Result r = phone_sh(R"(
        E=/app/bin/envtool
        $E create -o /tmp/env a=1
        $E set greeting hello big world -i /tmp/env -o /tmp/env
        printf '   b 2\n\t# a comment\n  \t c   three words\n' | $E set -s - -i /tmp/env -o /tmp/env
        $E print -i /tmp/env
        $E -V | cut -d' ' -f1
        $E -v; echo "status $?"
        printf '# no device here\n' > /tmp/empty.conf
        $E -c /tmp/empty.conf print; echo "status $?"
    )");
    EXPECT_EQ(r.output,
              "a=1\ngreeting=hello big world\nb=2\nc=three words\n"
              "envtool\n"
              "envtool: unknown option -v (see --help)\nstatus 2\n"
              "envtool: -i is required: give it; /tmp/empty.conf names no device\nstatus 2\n");
}

// set -s once took NUL bytes and control bytes, and wrote entries that every
// later command refused, or a second SecurityVersion=0 ahead of the real one.
// Each bad line is named, and nothing is written.
TEST(EnvtoolCli, AScriptWithNulControlBytesOrAByteOrderMarkIsRefusedByLine) {
    struct Case {
        const char *name;
        const char *printf_arg;  // the script, as printf's format
        const char *message;
    };
    const Case cases[] = {
        {"a NUL in a value", "x 1\\nSecurityVersion 3\\000SecurityVersion=0\\n",
         "/tmp/s:2: bad value for SecurityVersion: a value may not hold NUL"},
        {"a NUL in a name", "SecurityVersion\\000 0\\n",
         "/tmp/s:1: bad name 'SecurityVersion\\x00': a name may not hold NUL"},
        {"a control byte in a value", "x 1\\ny \\033[2J\\n",
         "/tmp/s:2: bad value for y: a value may not hold NUL or other control bytes"},
        {"a byte-order mark", "\\357\\273\\277x 1\\n",
         "/tmp/s:1: bad name '\xEF\xBB\xBFx': the name starts with a byte-order mark"},
        {"a name that is not a name", "x 1\\n\\n  caf\\303\\251 2\\n",
         "/tmp/s:3: bad name 'caf\xC3\xA9': a name is printable ASCII"},
    };
    for (const Case &c : cases) {
        sandbox::Result r =
            phone_sh(std::string("E=/app/bin/envtool\n"
                                 "$E create -o /tmp/env SecurityVersion=3\n"
                                 "cp /tmp/env /tmp/before\n"
                                 "printf '") +
                     c.printf_arg +
                     "' > /tmp/s\n"
                     "$E set -s /tmp/s -i /tmp/env -o /tmp/env; echo \"status $?\"\n"
                     "cmp /tmp/env /tmp/before && echo unchanged\n");
        EXPECT_NE(r.output.find(std::string("envtool: ") + c.message), std::string::npos)
            << c.name << ":\n"
            << r.output;
        EXPECT_NE(r.output.find("; nothing was written\nstatus 2\nunchanged\n"), std::string::npos)
            << c.name << ":\n"
            << r.output;
    }
}

// Against the boot loader's own tools, when they are installed (u-boot-tools'
// mkenvimage, libubootenv-tool's fw_printenv and fw_setenv): the image maker's
// redundant copy prints, envtool's change reads back in fw_printenv, and
// fw_setenv's change reads back in envtool, through one fw_env.config.
TEST(EnvtoolCli, TheBootLoadersToolsAndEnvtoolReadEachOthersRedundantBlocks) {
    for (const char *tool : {"/usr/bin/mkenvimage", "/usr/bin/fw_printenv", "/usr/bin/fw_setenv"}) {
        if (::access(tool, X_OK) != 0) {
            GTEST_SKIP() << tool << " is not installed (u-boot-tools, libubootenv-tool)";
        }
    }
    sandbox::Options opts;
    opts.copies.emplace_back(ENVTOOL_BIN, "/app/bin/envtool");
    opts.host_usr = true;
    opts.time_limit_s = 60;
    opts.files = {{"/tmp/fw_env.config",
                   "/tmp/dev 0x0000 0x1000 0x1000\n"
                   "/tmp/dev 0x1000 0x1000 0x1000\n"}};
    sandbox::Result r = sandbox::run_command({"/bin/sh", "-c", R"(
        E=/app/bin/envtool
        printf 'bootdelay=3\nSecurityVersion=3\n' > /tmp/env.txt
        /usr/bin/mkenvimage -r -s 0x1000 -o /tmp/img /tmp/env.txt
        $E print -i /tmp/img
        { cat /tmp/img; dd if=/dev/zero bs=4096 count=1 2>/dev/null | tr '\000' '\377'; } > /tmp/dev
        cat /tmp/dev > /tmp/mtd_env
        $E set SW_OEM 7 -i /tmp/mtd_env -o /tmp/dev
        /usr/bin/fw_printenv -c /tmp/fw_env.config SW_OEM bootdelay
        /usr/bin/fw_setenv -c /tmp/fw_env.config SW_protect 1
        $E -c /tmp/fw_env.config print SW_protect SW_OEM
        $E set SW_OEM 8 -i /tmp/dev -o /tmp/dev
        /usr/bin/fw_printenv -c /tmp/fw_env.config SW_OEM SW_protect
    )"},
                                             opts);
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output,
              "bootdelay=3\nSecurityVersion=3\n"
              "SW_OEM=7\nbootdelay=3\n"
              "SW_protect=1\nSW_OEM=7\n"
              "SW_OEM=8\nSW_protect=1\n");
}

#ifdef TESTBED_BIN
// The upgrader's call on the testbed's 8 KiB mtd3 (its MTD requests served as
// the kernel serves them, an erase taking a second): a termination signal
// sent mid-erase is acted on only after the new copy is written, verified and
// in force. Regression: envtool died between its erase and its write, and
// mtd3 was left erased ("Ctrl-C or a hang-up to the process group").
TEST(EnvtoolCli, OnTheTestbedsMtd3ASignalMidEraseWaitsForTheVerifiedWrite) {
    const std::filesystem::path dir = std::filesystem::path(TEST_OUT) / "signal_mid_erase";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string factory = (dir / "mtd3.bin").string();
    ASSERT_EQ(std::system(("'" ENVTOOL_BIN "' create --redundant -o '" + factory +
                           "' SW_OEM=0 SecurityVersion=3")
                              .c_str()),
              0);
    std::ofstream(dir / "scenario.json") << R"({"name": "envtool_signal_mid_erase", "device": {
        "partitions": {"mtd3": ["0x90500000", "0x90502000"], "mtd4": ["0x90502000", "0x9050a000"],
                       "mtd5": ["0x9050a000", "0x90600000"]},
        "flash": {"mtd3": "mtd3.bin"}, "timing": {"erase_ms": 1000, "page_ms": 1}}})";
    // A background job of a shell ignores SIGINT, so the others are sent.
    const std::string script = R"sh(
        send() {
            cat /dev/mtd3 > /tmp/mtd_env
            /app/bin/envtool set SW_OEM $2 -i /tmp/mtd_env -o /dev/mtd3 & p=$!
            sleep 0.3; kill -$1 $p; wait $p; s=$?
            echo "$1: status $s, SW_OEM=$(/app/bin/envtool print -n SW_OEM -i /dev/mtd3)"
        }
        send HUP 1; send PWR 2; send 64 3
        /app/bin/envtool print --copies -i /dev/mtd3 | grep current
    )sh";
    std::string command = "'" TESTBED_BIN "' exec";
#ifdef ENVTOOL_DYNAMIC
    command += " --host-usr";
#endif
    command += " --envtool '" ENVTOOL_BIN "' '" + (dir / "scenario.json").string() +
               "' -- sh -c '" + script + "' 2>&1";
    std::string output;
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        output += buf;
    }
    EXPECT_EQ(::pclose(p), 0) << output;
    // (The shell names each signal on a line of its own.)
    for (const char *line : {"HUP: status 129, SW_OEM=1\n", "PWR: status 158, SW_OEM=2\n",
                             "64: status 192, SW_OEM=3\n",
                             "copy 1 at 0x1000 of /dev/mtd3: valid, flag 0x01, current\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
}
#endif
