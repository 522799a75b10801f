// The command-line habits of rompack, envtool, testbed, screentext and screens:
// --version, usage errors (exit 2, one line on standard error, an unknown
// command named), bad numbers and odd paths, and the commands whose output
// people and scripts read (envtool print, screentext expect and summary).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/cli.h"

namespace fs = std::filesystem;

namespace {

// What one command left behind. status holds -1 until sh() fills it in; from then on it is an exit
// code, or 128 plus the signal number.
struct Outcome {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Gives each test a new folder of its own. sh() changes into it and write() puts files there, so a
// plain name such as m.toml means the same file to the test and to the tool it runs.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/cli-test.XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs cmd through the shell in the test's folder.
    Outcome sh(const std::string &cmd) const {
        const fs::path err = dir_ / "stderr";
        // Standard error goes to a file and standard output through the pipe, so a test can tell
        // which stream a text came from. The redirection binds to the last command of a chain
        // joined with &&, so err holds what that one wrote.
        const std::string full = "cd " + dir_.string() + " && " + cmd + " 2>" + err.string();
        Outcome o;
        FILE *p = ::popen(full.c_str(), "r");
        char buf[4096];
        std::size_t n;
        // Reads to the end before pclose waits, since a tool that writes more than the pipe holds
        // would otherwise block. Appending by count keeps NUL bytes.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            o.out.append(buf, n);
        }
        const int st = ::pclose(p);
        // pclose returns a wait status, not an exit code. A normal exit with 2 gives 2; a death by
        // SIGABRT (6) gives 128 + 6 = 134, the number a shell reports for it.
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        o.err = slurp(err);
        return o;
    }
    void write(const std::string &name, const std::string &text) const {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next sh() call. An existing file is replaced.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    fs::path dir_;
};

// name is what the tool calls itself in its version line and before its error messages; bin is the
// path it is run from.
struct Tool {
    const char *name;
    const char *bin;
};
const Tool kTools[] = {{"rompack", ROMPACK_BIN},
                       {"envtool", ENVTOOL_BIN},
                       {"screentext", SCREENTEXT_BIN},
                       {"screens", SCREENS_BIN},
                       {"testbed", TESTBED_BIN}};

bool one_line(const std::string &s) {
    // find gives the first line break, so if that one is the last character there is no other:
    // "a\n" has it at 1 = 2 - 1, while "a\nb\n" has it at 1 and not at 3. The empty check comes
    // first because back() needs a character.
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

TEST_F(Cli, EveryToolPrintsTheProjectVersion) {
    for (const Tool &t : kTools) {
        const Outcome o = sh(std::string(t.bin) + " --version");
        EXPECT_EQ(o.status, 0) << t.name;
        // The whole output is compared, so an extra line or a missing line break fails too.
        EXPECT_EQ(o.out, std::string(t.name) + " " + UPG_PROJECT_VERSION + "\n") << t.name;
    }
}

TEST_F(Cli, UsageErrorsExitTwoWithOneLine) {
    for (const Tool &t : kTools) {
        const std::string bin = t.bin;
        struct Case {
            std::string args;
            std::string says;
        };
        const Case cases[] = {
            {"frob", "unknown command 'frob'"},
            {"", "subcommand"},
            {"--no-such-option", ""},
        };
        for (const Case &c : cases) {
            const Outcome o = sh(bin + " " + c.args);
            EXPECT_EQ(o.status, 2) << t.name << " " << c.args << ": " << o.err;
            EXPECT_TRUE(one_line(o.err)) << t.name << " " << c.args << ": " << o.err;
            EXPECT_EQ(o.err.rfind(std::string(t.name) + ": ", 0), 0U) << o.err;
            EXPECT_EQ(o.err.find(std::string(t.name) + ": ", 1), std::string::npos) << o.err;
            EXPECT_NE(o.err.find(c.says), std::string::npos) << t.name << ": " << o.err;
        }
    }
    // A subcommand's missing argument and a bad number.
    for (const std::string &cmd : {std::string(ROMPACK_BIN) + " build",
                                   std::string(SCREENS_BIN) + " png a.bin b.png --scale many",
                                   std::string(TESTBED_BIN) + " run x.json"}) {
        const Outcome o = sh(cmd);
        EXPECT_EQ(o.status, 2) << cmd << ": " << o.err;
        EXPECT_TRUE(one_line(o.err)) << cmd << ": " << o.err;
    }
    // Regression: a number out of its type's range was only "Could not convert".
    const struct {
        std::string cmd;
        std::string says;
    } numbers[] = {
        {std::string(ROMPACK_BIN) + " plan p.rom --device default --state 99999999999",
         "rompack: --state 99999999999: give a whole number from -2147483648 to 2147483647"},
        {std::string(SCREENS_BIN) + " png a.bin -o b.png --scale 99999999999",
         "screens: --scale 99999999999: give a whole number from 1 to 32"},
        {std::string(ENVTOOL_BIN) + " create -o e.bin --size 99999999999",
         "envtool: --size 99999999999: give a whole number of bytes from 5 to 16777216"},
    };
    for (const auto &n : numbers) {
        const Outcome o = sh(n.cmd);
        EXPECT_EQ(o.status, 2) << n.cmd << ": " << o.err;
        EXPECT_EQ(o.err.rfind(n.says, 0), 0U) << n.cmd << ": " << o.err;
    }
}

// The bash completion after an option that takes a value: its choices, or
// nothing for a number. Regression: file names after --mode.
TEST_F(Cli, CompletionOffersAnOptionsChoicesAndNoFilesForANumber) {
    write("p.rom", "");
    const struct {
        std::string words;
        std::string offered;
    } cases[] = {
        {"rompack plan p.rom --mode ''", "shm file"},
        {"rompack plan p.rom --mode f", "file"},
        {"rompack plan p.rom --state ''", ""},
        {"envtool create -o e.bin --size ''", ""},
        {"rompack plan p.rom --json p", "p.rom"},  // a flag: the next word is a file
        {"rompack ''", "build keygen sign verify info extract plan"},
    };
    const std::string bins = fs::path(ROMPACK_BIN).parent_path().string() + ":" +
                             fs::path(ENVTOOL_BIN).parent_path().string();
    for (const auto &c : cases) {
        const Outcome o = sh(
            "PATH=" + bins +
            ":$PATH bash -c '. \"$0\"; COMP_WORDS=(\"$@\"); "
            "COMP_CWORD=$(($# - 1)); _upg_tool_complete; echo \"${COMPREPLY[*]}\"' " +
            (fs::path(UPG_SOURCE_DIR) / "tools/common/completion.bash").string() + " " + c.words);
        std::string out = o.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(out, c.offered) << c.words << ": " << o.err;
    }
}

#ifdef BOARD_BIN
// board run takes the armhf build tree as ./run board does; regression:
// --guest and --upgrader were required on every run.
TEST_F(Cli, BoardRunDefaultsToTheArmhfBuildTree) {
    const Outcome help = sh(std::string(BOARD_BIN) + " run --help");
    EXPECT_EQ(help.status, 0);
    for (const char *path : {"/board", "/src/driver/upgrader", "/tools/envtool/envtool"}) {
        EXPECT_NE(help.out.find(std::string(UPG_BOARD_ARMHF_DIR) + path), std::string::npos)
            << help.out;
    }
    // With no board there, the run says what to build instead of asking for options.
    const Outcome o =
        sh(std::string(BOARD_BIN) + " run s.json --out o --guest " + (dir_ / "no-board").string());
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("no-board: not there; build the board with ./run build --target armhf"),
              std::string::npos)
        << o.err;
}
#endif

// screens png takes its output with -o as the other tools do; the second
// positional still works.
TEST_F(Cli, ScreensPngWritesTheFileGivenWithO) {
    std::ofstream(dir_ / "c.bin", std::ios::binary) << std::string(1056, '\0');
    const std::string png = std::string(SCREENS_BIN) + " png " + (dir_ / "c.bin").string();
    EXPECT_EQ(sh(png + " -o " + (dir_ / "a.png").string()).status, 0);
    EXPECT_TRUE(fs::exists(dir_ / "a.png"));
    EXPECT_EQ(sh(png + " " + (dir_ / "b.png").string()).status, 0);
    EXPECT_TRUE(fs::exists(dir_ / "b.png"));
    const Outcome o = sh(png);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("-o"), std::string::npos) << o.err;
}

// A command that has no line in the tool's dispatch is named, whichever
// command is given (rompack's forgotten command once ran extract with the
// arguments it was given); with every line there, the given one runs.
TEST(CliDispatch, ACommandLeftOutIsNamedAndNothingElseRuns) {
    struct Case {
        const char *name;
        const char *given;
        bool with_b;  // b has its line
        int status;
        std::string ran;
        std::string says;
    };
    const Case cases[] = {
        {"the left-out command given", "b", false, 2, "", "command 'b' has nothing to run it"},
        {"another command given", "a", false, 2, "", "command 'b' has nothing to run it"},
        {"every command has its line", "b", true, 7, "b", ""},
    };
    for (const Case &c : cases) {
        CLI::App app{"test"};
        toolcli::tool_name() = "tool";
        const CLI::App *a = app.add_subcommand("a");
        const CLI::App *b = app.add_subcommand("b");
        const char *argv[] = {"tool", c.given};
        ASSERT_NO_THROW(app.parse(2, const_cast<char **>(argv))) << c.name;
        std::string ran;
        ::testing::internal::CaptureStderr();
        const int status = c.with_b ? toolcli::dispatch(app, {{a,
                                                               [&] {
                                                                   ran += "a";
                                                                   return 6;
                                                               }},
                                                              {b,
                                                               [&] {
                                                                   ran += "b";
                                                                   return 7;
                                                               }}})
                                    : toolcli::dispatch(app, {{a, [&] {
                                                                   ran += "a";
                                                                   return 6;
                                                               }}});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(ran, c.ran) << c.name;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    }
}

TEST_F(Cli, MessagesNameTheFileAndTheErrno) {
    fs::create_directories(dir_ / "run");
    // The summary case needs a readable report, so that no-such.bin is the file it lacks.
    write("run/report.json", R"({"scenario": "x", "frames": [], "flash": {}, "log": []})");
    for (const std::string &cmd : {std::string(SCREENTEXT_BIN) + " frame no-such.bin",
                                   std::string(SCREENTEXT_BIN) + " summary run no-such.bin",
                                   std::string(SCREENS_BIN) + " term no-such.bin",
                                   std::string(ROMPACK_BIN) + " info no-such.bin",
                                   std::string(ENVTOOL_BIN) + " print -i no-such.bin"}) {
        const Outcome o = sh(cmd);
        EXPECT_EQ(o.status, 2) << cmd << ": " << o.err;
        EXPECT_NE(o.err.find("no-such.bin"), std::string::npos) << cmd << ": " << o.err;
        EXPECT_NE(o.err.find("No such file or directory"), std::string::npos)
            << cmd << ": " << o.err;
    }
}

// Regression: -1 and 2^64-1 aborted (exit 134), and 17000000 wrote a block that
// envtool then refused to read.
TEST_F(Cli, EnvtoolRefusesBlockSizesItCannotReadBack) {
    // The values cover a sign, the largest 64-bit number, a size above the 16777216 accepted
    // below, a block with room for its CRC alone, and a number with a letter behind it. The quotes
    // in the command keep each one a separate argument.
    for (const char *size : {"-1", "18446744073709551615", "17000000", "4", "4k", ""}) {
        const Outcome o = sh(std::string(ENVTOOL_BIN) + " create -o env --size '" + size + "' a=1");
        EXPECT_EQ(o.status, 2) << size << ": " << o.err;
        EXPECT_TRUE(one_line(o.err)) << size << ": " << o.err;
        EXPECT_NE(o.err.find("--size"), std::string::npos) << o.err;
        // The size has to be judged before the output is created. The sizes share one folder, so a
        // file left by one of them would also fail those after it.
        EXPECT_FALSE(fs::exists(dir_ / "env")) << size;
    }
    // 16777216 is 16 * 1024 * 1024. print runs only if create succeeded, and its output shows that
    // a block of this size can be read back.
    const Outcome o = sh(std::string(ENVTOOL_BIN) + " create -o env --size 16777216 a=1 && " +
                         ENVTOOL_BIN + " print -i env");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "a=1\n");
}

TEST_F(Cli, EnvtoolPrintsTheNamedVariablesAndOneValueAlone) {
    const std::string e = ENVTOOL_BIN;
    // The block is made once and the cases below only print it, so their order does not matter.
    ASSERT_EQ(sh(e + " create -o env a=1 b=two c=").status, 0);
    struct Case {
        std::string args;
        int status;
        std::string out;
        std::string err;
    };
    // Without names the block's own order is kept; with names, the order asked for. An unknown
    // name does not stop the others: a and b are still printed and the status is 1. -n takes
    // exactly one name, so two or none is a usage error, with nothing on standard output.
    const Case cases[] = {
        {"print -i env", 0, "a=1\nb=two\nc=\n", ""},
        {"print -i env b a", 0, "b=two\na=1\n", ""},
        {"print -i env -n b", 0, "two\n", ""},
        {"print -n -i env c", 0, "\n", ""},
        {"print -i env a zz b", 1, "a=1\nb=two\n", "envtool: env: no variable zz\n"},
        {"print -i env -n a b", 2, "", "-n"},
        {"print -i env -n", 2, "", "-n"},
    };
    for (const Case &c : cases) {
        const Outcome o = sh(e + " " + c.args);
        EXPECT_EQ(o.status, c.status) << c.args << ": " << o.err;
        EXPECT_EQ(o.out, c.out) << c.args;
        // No expected message means that standard error has to stay empty, not that its text is
        // ignored. Otherwise c.err is a piece to be found in the one line.
        if (c.err.empty()) {
            EXPECT_EQ(o.err, "") << c.args;
        } else {
            EXPECT_TRUE(one_line(o.err)) << c.args << ": " << o.err;
            EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args << ": " << o.err;
        }
    }
}

// Regression: a payload "file = ." (a folder) printed only "rompack: std::bad_alloc".
TEST_F(Cli, RompackNamesTheManifestLineOfAFolderPayload) {
    write("m.toml", "device_id = 25\n\n[[partition]]\npartition_id = 1\nfile = \".\"\n");
    Outcome o = sh(std::string(ROMPACK_BIN) + " build m.toml -o p.rom");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(one_line(o.err)) << o.err;
    // The file key stands on the fifth line of the manifest, counting the blank one.
    EXPECT_NE(o.err.find("m.toml:5: key 'file'"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("folder"), std::string::npos) << o.err;
    o = sh(std::string(ROMPACK_BIN) + " info .");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("folder"), std::string::npos) << o.err;
}

TEST_F(Cli, RompackQuietExtractListsNothing) {
    const std::string r = ROMPACK_BIN;
    // sh() changes folder before it runs the tool, so the pack is named by its path from the
    // source folder.
    const std::string pack = std::string(UPG_SOURCE_DIR) + "/tests/system/packs/install.rom";
    Outcome o = sh(r + " extract " + pack + " x");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out, "");
    // The quiet run extracts into y and not x, so the folder found at the end is its own work and
    // not that of the first run.
    o = sh(r + " extract -q " + pack + " y");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fs::exists(dir_ / "y"));
}

TEST_F(Cli, TestbedRefusesAScenarioBeforeTheRun) {
    struct Case {
        std::string text;
        std::string says;
    };
    const Case cases[] = {
        {R"({"runs": [{"mode": "none", "command": ["true"]}], "expect": {"exit_statuss": 0}})",
         "expect.exit_statuss': the report has no such field"},
        {"{\"runs\": [\n  {\"mode\": \"none\",, }]}", "s.json:2:19: not valid JSON"},
    };
    for (const Case &c : cases) {
        write("s.json", c.text);
        const Outcome o = sh(std::string(TESTBED_BIN) + " run s.json --out out");
        EXPECT_EQ(o.status, 2) << c.text << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        // The missing report is the sign that the scenario was refused before anything ran.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "report.json")) << "the run started";
    }
}

// Regression: --copy took "default" as a second copy and failed with
// "cannot read scenario cat".
TEST_F(Cli, TestbedExecCopyLeavesTheScenarioAlone) {
#ifdef UPG_SANITIZER_BUILD
    GTEST_SKIP() << "boots a phone, which the sanitizer builds leave to the normal build";
#endif
    write("hello.txt", "hello from the host\n");
    const Outcome o = sh(std::string(TESTBED_BIN) +
                         " exec --copy hello.txt:/tmp/hello default -- cat /tmp/hello");
    EXPECT_EQ(o.status, 0) << o.err;
    // cat sends the copied file back, so an exact match shows that the copy arrived and that the
    // testbed adds nothing of its own to standard output.
    EXPECT_EQ(o.out, "hello from the host\n") << o.err;
}

// A report folder as the testbed writes it, with the fields screentext reads.
void write_report(const fs::path &dir, const std::string &scenario, const std::string &log_line) {
    fs::create_directories(dir / "flash");
    // Both texts are pasted into the JSON as they are, so a caller must not pass quotes,
    // backslashes or line breaks.
    std::ofstream(dir / "report.json")
        << R"({"scenario": ")" << scenario << R"(", "frames": [], "flash": {}, "log": [")"
        << log_line << R"("], "exit_status": 63, "rebooted": false, "duration_s": 4.0})";
}

// Regression: expect on the file of entries keyed by scenario aborted with an
// uncaught out_of_range (exit 134).
TEST_F(Cli, ScreentextExpectTakesTheScenarioEntryOfAKeyedFile) {
    const std::string keyed = std::string(UPG_SOURCE_DIR) + "/tests/driver/screens.json";
    // The scenario name in the report picks the entry of the keyed file.
    write_report(dir_ / "run", "shm_install", "");
    Outcome o = sh(std::string(SCREENTEXT_BIN) + " expect run " + keyed);
    EXPECT_EQ(o.status, 1) << o.err;  // the entry's screens are not in an empty report
    EXPECT_NE(o.err.find("{\"progress\":15}"), std::string::npos) << o.err;
    write_report(dir_ / "other", "no_such_scenario", "");
    o = sh(std::string(SCREENTEXT_BIN) + " expect other " + keyed);
    // 1 means that the screens were compared and did not match; 2 means that there was no entry to
    // compare with.
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("no_such_scenario"), std::string::npos) << o.err;
}

TEST_F(Cli, ScreentextSummarySaysThatThePhoneRefusedThePack) {
    const std::string pack = std::string(UPG_SOURCE_DIR) + "/tests/system/packs/install.rom";
    // The log line is the only trace of the refusal in this report. The summary has to take -95
    // from it and add the message's name.
    write_report(dir_ / "run", "refused", "upgrader pid 9,tid 9,l3: rom pack check failed! ID:-95");
    const Outcome o = sh(std::string(SCREENTEXT_BIN) + " summary run " + pack);
    // The summary describes a run and does not judge it, so a refused pack still gives 0.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("refused: Rom check Failed!:-95 (UPD_MSG_MACHINE_ID_ERR)"),
              std::string::npos)
        << o.out;
    // The report's flash folder is empty, and after a refusal that must not be shown as a
    // difference from the pack.
    EXPECT_EQ(o.out.find("DIFFERS"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("special"), std::string::npos) << o.out;
}

// A flash partition id the phone has no partition for is not "special" (255 and up).
TEST_F(Cli, ScreentextSummaryKeepsFlashIdsApartFromSpecialOnes) {
    write("k.bin", std::string(100, 'k'));
    write("m.toml",
          "device_id = 25\nmatch_ids = [0]\n\n[[partition]]\npartition_id = 9\n"
          "file = \"k.bin\"\n");
    // The pack is built here with rompack, so a change in its manifest rules can stop this test
    // before screentext runs.
    ASSERT_EQ(sh(std::string(ROMPACK_BIN) + " build m.toml -o p.rom").status, 0);
    write_report(dir_ / "run", "id9", "");
    const Outcome o = sh(std::string(SCREENTEXT_BIN) + " summary run p.rom");
    EXPECT_NE(o.out.find("mtd9"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("no such flash partition"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("special"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("DIFFERS"), std::string::npos) << o.out;
}

}  // namespace
