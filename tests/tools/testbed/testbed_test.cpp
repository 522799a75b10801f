// End-to-end tests of the testbed command: the emulated MTD against
// mtd-utils' flashcp, the recorders, expectations, reboot behaviour, key
// delivery, and that parallel runs neither see each other nor leave anything
// on the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <png.h>
#include <pty.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "testbed/sandbox.h"
#include "testbed/scenario.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The status stays -1 when the command didn't exit by itself, which no real exit status can equal.
struct Outcome {
    int exit_code = -1;
    std::string output;  // stdout and stderr
};

// The redirection is added as text, so in a list or pipeline it applies to the last command, and a
// command that ends in its own ">file" sends its stderr to that file too.
Outcome sh(const std::string &cmd) {
    Outcome o;
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
    int st = ::pclose(p);
    o.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// A PNG file's pixels as RGB (empty when it cannot be read); image: its size.
std::vector<std::uint8_t> read_rgb(const fs::path &path, png_image &image) {
    image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        return {};
    return rgb;
}

// A file that doesn't exist reads as an empty string, so a search in it fails and the expectation
// around it reports that.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

class Testbed : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs an array it may
        // change.
        char t[] = "/tmp/testbed-test.XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_scenario(const std::string &name, const json &j) {
        fs::path p = dir_ / (name + ".json");
        std::ofstream(p) << j.dump(2);
        return p;
    }
    Outcome run(const fs::path &scenario, const std::string &out) {
        return sh(std::string(TESTBED_EXE) + " run " + scenario.string() + " --out " +
                  (dir_ / out).string() + " --upgrader " + FAKE_UPGRADER);
    }
    json report(const std::string &out) { return json::parse(slurp(dir_ / out / "report.json")); }
    // Headless chromium with a window of this size ("1280,800"). This
    // machine's network is closed: nothing that would reach for it.
    std::string chromium(const std::string &window) const {
        return "HOME=" + (dir_ / "home").string() + " timeout 120 chromium --headless " +
               (::geteuid() == 0 ? "--no-sandbox " : "") +
               "--disable-gpu --disable-quic --no-first-run --disable-background-networking "
               "--disable-component-update --disable-sync --force-color-profile=srgb "
               "--hide-scrollbars --window-size=" +
               window + " --user-data-dir=" + (dir_ / "profile").string();
    }

    fs::path dir_;
};

TEST_F(Testbed, FlashcpRoundTripsThroughTheEmulatedMtd) {
    // 20000 bytes are four blocks of 4096, 16384 in all, and 3616 bytes of a fifth, so the image
    // ends inside a block.
    std::vector<char> image(20000);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (char &c : image) c = static_cast<char>(rng());
    std::ofstream(dir_ / "img.bin", std::ios::binary).write(image.data(), image.size());
    // The steps are joined by &&, so one failure fails the whole script. The "!" turns round the
    // dd on mtd3, which has to fail. The script is later put between single quotes and so must
    // hold none itself.
    const std::string script =
        "flashcp -v /tmp/img /dev/mtd2 && flashcp -v -A /tmp/img /dev/mtd5 && "
        "dd if=/tmp/img of=/dev/mtd7 bs=4096 count=1 2>/dev/null && "
        "dd if=/tmp/img of=/dev/mtd7 bs=4096 count=1 2>/dev/null && "
        "! dd if=/tmp/img of=/dev/mtd3 bs=4096 seek=1 count=1 2>/dev/null && "
        // dd opened with O_TRUNC; the device keeps its size for a later cat
        "cat /dev/mtd7 > /tmp/copy && test $(wc -c < /tmp/copy) -eq 131072";
    Outcome o =
        sh(std::string(TESTBED_EXE) + " exec --host-usr --copy " + (dir_ / "img.bin").string() +
           ":/tmp/img --out " + (dir_ / "out").string() + " default -- sh -c '" + script + "'");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json flash = report("out")["flash"];
    // flashcp erases the five blocks the image covers, -A every block.
    EXPECT_EQ(flash["mtd2"]["erases"], 5);
    // The whole partition divided by the block size is the number of erases that -A should cause,
    // so the test doesn't depend on how large mtd5 is.
    EXPECT_EQ(flash["mtd5"]["erases"], flash["mtd5"]["size"].get<int>() / 4096);
    for (const char *m : {"mtd2", "mtd5"}) {
        // The count is the image's own length: the tail of the fifth block isn't padded with
        // written bytes.
        EXPECT_EQ(flash[m]["bytes_written"], 20000) << m;
        EXPECT_EQ(flash[m]["writes_over_unerased"], 0) << m;
        const std::string img = slurp(dir_ / "out" / "flash" / (std::string(m) + ".bin"));
        EXPECT_EQ(img.substr(0, image.size()), std::string(image.begin(), image.end())) << m;
        // The bytes from 20000 to 24095 are the last 480 of the fifth block and 3616 of the sixth.
        // They must read 0xFF, as erased flash does.
        EXPECT_EQ(img.substr(image.size(), 4096), std::string(4096, '\xff')) << m;
    }
    // The second dd wrote over programmed bytes without an erase.
    EXPECT_EQ(flash["mtd7"]["writes"], 2);
    // The first dd found erased bytes, so just one of the two writes counts.
    EXPECT_EQ(flash["mtd7"]["writes_over_unerased"], 1);
    EXPECT_EQ(flash["mtd3"]["writes"], 0);  // past the end: ENOSPC
}

// mtd-utils find the flash as on a phone: libmtd reads /sys/class/mtd and
// takes /dev/mtdN only as the character device its sysfs "dev" names.
TEST_F(Testbed, MtdUtilsWorkOnTheFlash) {
    std::vector<char> image(8192);
    std::mt19937 rng(11);
    for (char &c : image) c = static_cast<char>(rng());
    std::ofstream(dir_ / "img.bin", std::ios::binary).write(image.data(), image.size());
    const std::string script =
        "mtdinfo /dev/mtd4 && mtdinfo -a > /tmp/all && grep -q \"mtd8\" /tmp/all && "
        "flash_erase /dev/mtd4 0 0 && flashcp /tmp/img /dev/mtd4 && "
        "nanddump -f /tmp/dump /dev/mtd4 && head -c 8192 /tmp/dump | cmp - /tmp/img && "
        "flash_erase /dev/mtd4 4096 1";
    Outcome o =
        sh(std::string(TESTBED_EXE) + " exec --host-usr --copy " + (dir_ / "img.bin").string() +
           ":/tmp/img --out " + (dir_ / "out").string() + " default -- sh -c '" + script + "'");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("Character device major/minor:   90:8"), std::string::npos) << o.output;
    const std::string img = slurp(dir_ / "out" / "flash" / "mtd4.bin");
    EXPECT_EQ(img.substr(0, 4096), std::string(image.begin(), image.begin() + 4096));
    EXPECT_EQ(img.substr(4096, 4096), std::string(4096, '\xff'));  // the last erase
}

// Only the phone's root may open the flash, as on a phone; an ordinary phone
// user gets EACCES (it could rewrite the boot environment before).
TEST_F(Testbed, AnOrdinaryPhoneUserCannotOpenTheFlash) {
    if (!sandbox::phone_has_id(1000, 1000))
        GTEST_SKIP() << "the phone has no user 1000 (an ordinary user's testbed)";
    const json j = {{"runs",
                     {{{"mode", "none"},
                       {"command", {"true"}},
                       {"user_commands",
                        {{{"command",
                           {"sh", "-c",
                            "echo x > /dev/mtd3; echo w=$?; cat /dev/mtd3 > /dev/null; echo "
                            "r=$?; cat /dev/mtdblock/3 > /dev/null; echo b=$?"}}}}}}}}};
    ASSERT_EQ(run(write_scenario("user_flash", j), "out").exit_code, 0);
    const json r = report("out");
    const std::string out = r["runs"][0]["user_commands"][0]["output"].get<std::string>();
    EXPECT_NE(out.find("w=1"), std::string::npos) << out;
    EXPECT_NE(out.find("r=1"), std::string::npos) << out;
    EXPECT_NE(out.find("b=1"), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_EQ(r["flash"]["mtd3"]["writes"], 0);
}

TEST_F(Testbed, EveryRecorderShowsInTheReport) {
    Outcome o = run(fs::path(SCENARIO_DIR) / "recorders.json", "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    EXPECT_EQ(r["frames"].size(), 1u);
    // A frame is 1056 bytes, and each takes two hex digits, so 2112 characters.
    EXPECT_EQ(r["frames"][0]["hex"].get<std::string>().size(), 2 * 1056u);
    EXPECT_TRUE(fs::exists(dir_ / "out" / r["frames"][0]["file"].get<std::string>()));
    // The picture may be absent from the record, in which case the raw frame file checked above is
    // enough.
    if (r["frames"][0]["png"].is_string()) {
        EXPECT_TRUE(fs::exists(dir_ / "out" / r["frames"][0]["png"].get<std::string>()));
    }
    // 4/2 and 3/0 to each of the nine listeners, 6 (the upgrader's own) excluded.
    EXPECT_EQ(r["ipc"].size(), 18u);
    // The upgrader's own address must not turn up among the receivers; the count of 18, two
    // messages to nine listeners, wouldn't show by itself which nine they were.
    for (const auto &rec : r["ipc"]) EXPECT_NE(rec["to"], 6);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "stdout.log"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "flash" / "mtd8.bin"));
    EXPECT_EQ(r["env"]["SW_OEM"], "0");
    EXPECT_NE(slurp(dir_ / "out" / "report.html").find("<h2 id=\"timeline\">"), std::string::npos);
    // An expect block may name every field the report has (the scenario reader
    // refuses the others before the run).
    const auto &fields = testbed::report_fields();
    for (const auto &[key, value] : r.items()) {
        EXPECT_NE(std::find(fields.begin(), fields.end(), key), fields.end())
            << key << ": add it to testbed::report_fields()";
    }
}

// The page a run writes, opened in a real browser: the DOM holds the timeline
// with its rows and pictures, and the screenshot shows the pictures drawn (the
// panel's glass and ink colours, which the page's own style never uses).
// --live: one line per screen change into a file; on an 80-column terminal
// the picture is painted no wider than the terminal.
TEST_F(Testbed, LiveViewPrintsLinesOrFitsTheTerminal) {
    const fs::path scenario = fs::path(SCENARIO_DIR) / "recorders.json";
    // The text ends in "--out" so that each of the two runs below adds its own directory.
    const std::string args =
        "run " + scenario.string() + " --upgrader " + FAKE_UPGRADER + " --live --out ";
    // The output goes to a pipe here, not to a terminal, which is what selects the plain lines.
    Outcome o = sh(std::string(TESTBED_EXE) + " " + args + (dir_ / "lines").string());
    ASSERT_EQ(o.exit_code, 0) << o.output;
    // Matches a line such as "  1.250 s  text": leading space, seconds with three decimals, two
    // spaces, then something. The whole line has to match, so other log lines aren't counted.
    const std::regex screen_line("\\s+[0-9]+\\.[0-9]{3} s  .+");
    std::istringstream lines(o.output);
    int screens = 0;
    for (std::string line; std::getline(lines, line);)
        screens += std::regex_match(line, screen_line);
    EXPECT_EQ(screens, 1) << o.output;  // the stand-in draws one frame
    // Without a terminal no escape character may appear, or a saved log would be full of control
    // codes.
    EXPECT_EQ(o.output.find('\x1b'), std::string::npos) << o.output;

    int terminal = -1;
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 80;
    // The child gets the new terminal, 80 columns by 50 rows, as its stdin, stdout and stderr,
    // while this process reads from the other end.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With stdout sent away, just stderr still leads to the terminal, so what is read below is
        // what the live view paints there.
        const std::string cmd =
            std::string(TESTBED_EXE) + " " + args + (dir_ / "terminal").string() + " >/dev/null";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        ::_exit(127);
    }
    std::string painted;
    char buf[4096];
    // Reading comes before waitpid, because a child that fills the terminal's buffer would
    // otherwise block and never end. On Linux the read fails once the child's side is closed, so
    // the loop stops at an error as well as at 0.
    for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;) painted.append(buf, n);
    ::close(terminal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0) << painted;
    EXPECT_NE(painted.find("phone screen at"), std::string::npos) << painted;
    // Columns per line, escape sequences and carriage returns taking none.
    std::size_t widest = 0, width = 0;
    for (std::size_t i = 0; i < painted.size(); ++i) {
        const auto c = static_cast<unsigned char>(painted[i]);
        // Skips from the escape character to the first letter, which ends the sequence: for ESC [
        // 3 1 m the index stops at the m and no column is counted.
        if (c == 0x1b) {
            while (i + 1 < painted.size() &&
                   !std::isalpha(static_cast<unsigned char>(painted[++i]))) {
            }
        } else if (c == '\n') {
            width = 0;
        } else if (c != '\r' && (c & 0xC0) != 0x80) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character and were left out by the
            // condition, so a block character of three bytes counts as one column.
            widest = std::max(widest, ++width);
        }
    }
    // The lower bound makes sure that a picture was painted; without it, short text lines alone
    // would satisfy the limit of 80.
    EXPECT_GT(widest, 60u) << painted;
    EXPECT_LE(widest, 80u) << painted;
}

TEST_F(Testbed, ReportPageRendersInAHeadlessBrowser) {
    if (sh("command -v chromium").exit_code != 0) {
        GTEST_SKIP() << "chromium is not installed, so the report page is not opened in a "
                        "browser (./run setup installs Debian's chromium)";
    }
    Outcome o = run(fs::path(SCENARIO_DIR) / "recorders.json", "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const fs::path page = dir_ / "out" / "report.html";
    ASSERT_TRUE(fs::exists(page));
    const std::string browser = chromium("1200,1000");
    Outcome dom =
        sh(browser + " --dump-dom file://" + page.string() + " >" + (dir_ / "dom.html").string());
    ASSERT_EQ(dom.exit_code, 0) << dom.output;
    const std::string text = slurp(dir_ / "dom.html");
    EXPECT_NE(text.find("<table class=\"timeline\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<tr class=\"screen\">"), std::string::npos);
    EXPECT_NE(text.find("<img src=\"data:image/png;base64,"), std::string::npos);
    EXPECT_NE(text.find("the upgrader accepted the pack"), std::string::npos);
    EXPECT_NE(text.find("<tr class=\"reboot\">"), std::string::npos);
    EXPECT_NE(text.find("fake syslog 7"), std::string::npos);

    const fs::path shot = dir_ / "shot.png";
    Outcome s = sh(browser + " --screenshot=" + shot.string() + " file://" + page.string());
    ASSERT_EQ(s.exit_code, 0) << s.output;
    png_image image{};
    std::vector<std::uint8_t> rgb = read_rgb(shot, image);
    ASSERT_FALSE(rgb.empty()) << s.output;
    auto near = [](const std::uint8_t *p, int r, int g, int b) {
        return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
    };
    std::size_t glass = 0, ink = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        glass += near(&rgb[i], 0xC4, 0xD2, 0xB4);
        ink += near(&rgb[i], 0x1C, 0x26, 0x1E);
    }
    // One picture of the stand-in's frame: 272 x 136 pixels, about half of its
    // LCD pixels set.
    EXPECT_GT(glass, 10000u);
    EXPECT_GT(ink, 10000u);
}

// A real install's page in a 1280 x 800 browser window: before any
// scrolling, the verdict in words, the last screen, the partitions read back
// against the pack and the reboot. The browser lays the page out and a probe
// script reads where each ends; the screenshot shows the verdict's band.
TEST_F(Testbed, ReportPageShowsTheVerdictOnTheFirstScreen) {
#ifndef UPGRADER_EXE
    GTEST_SKIP() << "no upgrader in this build";
#else
    if (sh("command -v chromium").exit_code != 0)
        GTEST_SKIP() << "chromium is not installed (./run setup installs Debian's chromium)";
    Outcome o =
        sh(std::string(TESTBED_EXE) + " run " + SYSTEM_SCENARIO_DIR + "/shm_install.json --out " +
           (dir_ / "out").string() + " --upgrader " + UPGRADER_EXE + UPGRADER_OPTIONS);
    ASSERT_EQ(o.exit_code, 0) << o.output;
    std::string page = slurp(dir_ / "out" / "report.html");
    const std::string probe = R"(<script>
addEventListener('load', () => {
  const bottom = q => document.querySelector(q).getBoundingClientRect().bottom;
  document.title = JSON.stringify({verdict: document.getElementById('verdict').textContent,
    verdict_bottom: bottom('#verdict'), screen_bottom: bottom('.last img'),
    partitions_bottom: bottom('table.parts'), reboot_bottom: bottom('.reboot')});
});
</script>)";
    page.insert(page.rfind("</body>"), probe);
    std::ofstream(dir_ / "probe.html") << page;
    const std::string browser = chromium("1280,800");
    Outcome dom = sh(browser + " --dump-dom file://" + (dir_ / "probe.html").string() + " >" +
                     (dir_ / "dom.html").string());
    ASSERT_EQ(dom.exit_code, 0) << dom.output;
    const std::string text = slurp(dir_ / "dom.html");
    const auto open = text.find("<title>"), close = text.find("</title>");
    ASSERT_NE(close, std::string::npos) << text.substr(0, 2000);
    const json at = json::parse(text.substr(open + 7, close - open - 7), nullptr, false);
    ASSERT_TRUE(at.is_object()) << text.substr(open, close - open);
    EXPECT_EQ(at["verdict"],
              "Installed: mtd1 and mtd6 written, each reads back equal to the pack.");
    for (const char *k : {"verdict_bottom", "screen_bottom", "partitions_bottom", "reboot_bottom"})
        EXPECT_LE(at[k].get<double>(), 800.0) << k << " " << at;
    EXPECT_NE(text.find("equals the pack"), std::string::npos);

    // The screenshot: the verdict's band (the page's "good" colour across most
    // of the width) lies in the first 800 pixels.
    const fs::path shot = dir_ / "shot.png";
    Outcome s = sh(browser + " --screenshot=" + shot.string() + " file://" +
                   (dir_ / "out" / "report.html").string());
    ASSERT_EQ(s.exit_code, 0) << s.output;
    png_image image{};
    std::vector<std::uint8_t> rgb = read_rgb(shot, image);
    ASSERT_FALSE(rgb.empty()) << s.output;
    ASSERT_EQ(image.height, 800u);
    int band_rows = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint32_t good = 0;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t *p = &rgb[3 * (y * image.width + x)];
            good += std::abs(p[0] - 0xE3) <= 2 && std::abs(p[1] - 0xF3) <= 2 &&
                    std::abs(p[2] - 0xE3) <= 2;
        }
        band_rows += good > image.width * 3 / 4;
    }
    EXPECT_GT(band_rows, 20);
#endif
}

// Commands as unprivileged phone users, before a run and during it; /tmp is
// open to them (mode 1777). A phone without a second user (an ordinary user's
// testbed) skips the scenario and says why.
TEST_F(Testbed, UserCommandsRunAsTheirUserBeforeAndDuringARun) {
    // The scenario is written anew into dir_, so the packs are named by their full path and no
    // longer depend on where the scenario file lies.
    json j = json::parse(slurp(fs::path(SCENARIO_DIR) / "user_commands.json"));
    for (auto &r : j["runs"])
        if (r.contains("pack"))
            r["pack"] = std::string(SCENARIO_DIR) + "/pack.bin";
    const fs::path scenario = write_scenario("user_commands", j);
    Outcome o = run(scenario, "out");
    // An ordinary user's run must still end with status 0 and give the reason; after that there is
    // nothing left to measure.
    if (::geteuid() != 0) {
        EXPECT_EQ(o.exit_code, 0) << o.output;
        EXPECT_NE(o.output.find("skipped: the phone has no user 1000"), std::string::npos)
            << o.output;
        GTEST_SKIP() << "an ordinary user's phone has no second user";
    }
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    const json &at = r["runs"][0]["user_commands"][1];
    const json &before = r["runs"][0]["user_commands"][0];
    // Both times are taken from the report, so the check is on the distance between the two
    // commands and not on how long the phone took to start.
    EXPECT_GE(at["t"].get<double>() - before["t"].get<double>(), 0.3);
    const json &after = r["runs"][1]["user_commands"][0];
    // Negative until the first record with code 4 is found; the test on it in the loop keeps later
    // records from replacing that time.
    double first_4 = -1;
    for (const auto &rec : r["ipc"])
        if (rec["code"] == 4 && first_4 < 0)
            first_4 = rec["t"].get<double>();
    EXPECT_GE(after["t"].get<double>() - first_4, 0.2);

    // The same scenario in an ordinary user's testbed.
    if (sh("setpriv --reuid=65534 --regid=65534 --clear-groups test -w /dev/fuse").exit_code != 0)
        return;
    ::chmod(dir_.c_str(), 0777);
    // The directory was opened to everyone just before, because user 65534 has to create its
    // result directory inside it.
    o = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(TESTBED_EXE) +
           " run " + scenario.string() + " --out " + (dir_ / "user").string() + " --upgrader " +
           FAKE_UPGRADER);
    EXPECT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("user_commands: skipped: the phone has no user 1000"),
              std::string::npos)
        << o.output;
    // The report is written for a skipped scenario too, and carries the field that says so.
    EXPECT_TRUE(report("user").contains("skipped"));
}

// Calls the comparison directly with a report made by hand, so no phone is started.
TEST(CheckExpectations, LogOrderWantsEachTextOnALaterLine) {
    // The line numbers matter: "b" stands on the second line and again on the fourth. After
    // "hand-off" on the third, the search for "b" must go on to the fourth and not settle for the
    // second.
    const json report = {
        {"log", {"a: check passed", "b: tool extracted", "c: hand-off", "b again"}}};
    struct Case {
        const char *name;
        json order;
        std::string diff;  // "" when the order holds
    };
    const Case cases[] = {
        {"in order", {"check passed", "extracted", "hand-off"}, ""},
        {"a later repeat counts", {"hand-off", "b"}, ""},
        {"out of order",
         {"hand-off", "check passed"},
         "log: no line with \"check passed\" after the line with \"hand-off\""},
        {"one line is not two",
         {"extracted", "extracted"},
         "log: no line with \"extracted\" after the line with \"extracted\""},
        {"missing", {"nowhere"}, "log: no line with \"nowhere\""},
    };
    for (const auto &c : cases) {
        // Each case is passed as an expect block with the one field log_order, so nothing else can
        // add a difference.
        const auto diffs = testbed::check_expectations({{"log_order", c.order}}, report);
        if (c.diff.empty()) {
            EXPECT_TRUE(diffs.empty()) << c.name << ": " << (diffs.empty() ? "" : diffs[0]);
        } else {
            // A single difference is wanted even when the order breaks, and this must hold before
            // diffs[0] is read. The first text of a list has no predecessor, so its message lacks
            // the "after" part.
            ASSERT_EQ(diffs.size(), 1u) << c.name;
            EXPECT_EQ(diffs[0], c.diff) << c.name;
        }
    }
}

// A hostile program as the phone's root, also when the testbed is root:
// every way out is refused (the scenario expects each refusal), the host
// process, files, mounts and IPC objects are as they were, and the testbed
// ends normally. The same as an ordinary user's testbed.
TEST_F(Testbed, HostileProgramIsRefusedAndTheHostStaysUntouched) {
    // This process just waits, as a target outside the phone whose ID the program is given; the
    // test later checks that it's still there.
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::pause();
        ::_exit(0);
    }
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the kernel picks a free one and getsockname below reads which.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t in_len = sizeof in;
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    ASSERT_EQ(::listen(tcp, 4), 0);
    ASSERT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr *>(&in), &in_len), 0);
    // The process ID in this name and in the marker keeps tests that run at the same time apart.
    const std::string abstract = "testbed-hostile-" + std::to_string(::getpid());
    const int unix_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The first byte of sun_path stays 0, which puts the name in Linux's abstract namespace, with
    // no file. Such a name isn't terminated, so the length given to bind counts exactly that zero
    // byte and the name.
    std::memcpy(un.sun_path + 1, abstract.data(), abstract.size());
    ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr *>(&un),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())),
              0);
    ASSERT_EQ(::listen(unix_listener, 4), 0);
    const std::string marker = "testbed-hostile-marker-" + std::to_string(::getpid());
    // Field 5 is the mount point. Sorting makes the comparison independent of the order in which
    // the mounts are listed.
    const std::string mounts_before = sh("cut -d' ' -f5 /proc/self/mountinfo | sort").output;
    const std::string ipc_before = slurp("/proc/sysvipc/sem") + slurp("/proc/sysvipc/shm");

    json j = json::parse(slurp(fs::path(SCENARIO_DIR) / "hostile.json"));
    j["device"]["copies"]["/app/bin/hostile"] = HOSTILE_PROGRAM;
    // The program is told what to reach for on the host: the waiting process, the TCP port in host
    // byte order, the abstract socket and the marker for a file name.
    j["runs"][0]["command"] = {"/app/bin/hostile", std::to_string(host),
                               std::to_string(ntohs(in.sin_port)), abstract, marker};
    const fs::path scenario = write_scenario("hostile", j);
    // The first part names the run's result directory and the trace; the second is the command
    // prefix that decides which user runs the testbed.
    std::vector<std::pair<std::string, std::string>> runs = {{"root", std::string(TESTBED_EXE)}};
    // The second run is added only if this process can change user and that user may open
    // /dev/fuse.
    if (::geteuid() == 0 &&
        sh("setpriv --reuid=65534 --regid=65534 --clear-groups test -w /dev/fuse").exit_code == 0) {
        ::chmod(dir_.c_str(), 0777);
        runs.push_back({"user", "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                    std::string(TESTBED_EXE)});
    }
    for (const auto &[name, testbed] : runs) {
        SCOPED_TRACE(name);
        Outcome o = sh(testbed + " run " + scenario.string() + " --out " + (dir_ / name).string());
        EXPECT_EQ(o.exit_code, 0) << o.output << slurp(dir_ / name / "stdout.log");
        // A line of the user ID map gives the ID inside, the ID outside and a count. "0 0 " would
        // mean that the phone's root is root on the host as well.
        EXPECT_FALSE(report(name)["confinement"]["uid_map"].get<std::string>().starts_with("0 0 "))
            << report(name)["confinement"];
        // With WNOHANG, waitpid returns 0 as long as the child lives and its process ID once it
        // has ended.
        EXPECT_EQ(::waitpid(host, nullptr, WNOHANG), 0) << "the host process was ended";
        for (const std::string &f :
             {"/tmp/" + marker, std::string("/tmp/sda"), std::string("/tmp/mem")})
            EXPECT_FALSE(fs::exists(f)) << f;
    }
    // Compared after all the runs, so one comparison covers both users.
    EXPECT_EQ(sh("cut -d' ' -f5 /proc/self/mountinfo | sort").output, mounts_before);
    EXPECT_EQ(slurp("/proc/sysvipc/sem") + slurp("/proc/sysvipc/shm"), ipc_before);
    ::close(tcp);
    ::close(unix_listener);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
}

// The hostile program of hostile.json in one of its attacks on the lab.
json hostile_scenario(const std::string &mode) {
    json j = json::parse(slurp(fs::path(SCENARIO_DIR) / "hostile.json"));
    j["name"] = mode;
    j["device"]["copies"]["/app/bin/hostile"] = HOSTILE_PROGRAM;
    j["runs"][0]["command"] = {"/app/bin/hostile", mode};
    j.erase("expect");
    return j;
}

// Bytes that are not UTF-8 on the phone's stdout and in its syslog: the
// report keeps them as "\xNN" text, and the testbed ends normally.
TEST_F(Testbed, BytesThatAreNotUtf8AreKeptAsEscapes) {
    const fs::path scenario = write_scenario(
        "not_utf8", {{"name", "not_utf8"},
                     {"runs",
                      {{{"mode", "none"},
                        {"command",
                         {"sh", "-c",
                          "printf 'out \\377 \\303\\251\\n'; logger -p user.err \"$(printf "
                          "'log \\376')\"; sleep 0.2"}}}}}});
    Outcome o = run(scenario, "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    EXPECT_EQ(r["log"], json::array({"out \\xFF \u00e9"})) << r["log"];
    bool found = false;
    for (const auto &e : r["syslog"])
        found = found || e["text"].get<std::string>().ends_with("log \\xFE");
    EXPECT_TRUE(found) << r["syslog"];
    EXPECT_TRUE(fs::exists(dir_ / "out" / "report.html"));
}

// A hostile phone writes more to every recorder than a real run does: each
// keeps what came first, the report says what was dropped (in "dropped" and in
// "errors"), and the run's artefacts stay small.
TEST_F(Testbed, EveryRecorderHasACap) {
    json j = hostile_scenario("flood");
    Outcome o = run(write_scenario("flood", j), "out");
    EXPECT_EQ(o.exit_code, 2) << o.output;  // the drops are the testbed's errors
    const json r = report("out");
    EXPECT_EQ(r["frames"].size(), 2000u);
    EXPECT_EQ(r["dropped"]["frames"]["dropped"], 500);
    EXPECT_EQ(r["syslog"].size(), 50000u);
    EXPECT_EQ(r["dropped"]["syslog"]["dropped"], 500);
    EXPECT_EQ(r["ipc"].size(), 10000u);
    EXPECT_EQ(r["dropped"]["ipc"]["dropped"], 100);
    EXPECT_EQ(r["log"].size(), 100000u);
    EXPECT_EQ(r["log"][0], "a byte that is not UTF-8: \\xFF.");
    EXPECT_EQ(r["log"].back(), "line 99998");
    EXPECT_GE(r["dropped"]["log"]["dropped"], 102);
    std::string errors;
    for (const auto &e : r["errors"]) errors += e["text"].get<std::string>() + "\n";
    for (const char *cap : {"frames recorder kept the first 2000 and dropped 500",
                            "syslog recorder kept the first 50000 and dropped 500",
                            "ipc recorder kept the first 10000 and dropped 100",
                            "log recorder kept the first 100000"})
        EXPECT_NE(errors.find(cap), std::string::npos) << errors;
    EXPECT_TRUE(r["verdict"]["text"].get<std::string>().ends_with(
        "the recorders kept what came first and dropped the rest."))
        << r["verdict"];
    EXPECT_LT(fs::file_size(dir_ / "out" / "report.json"), 64u << 20);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "report.html"));
}

// The reboot log, which any phone program may write, is read as far as its
// cap like the other recorders (5,000,000 lines once made a 110 MB report).
TEST_F(Testbed, TheRebootLogHasACap) {
    const json j = {
        {"runs",
         {{{"mode", "none"},
           {"command", {"sh", "-c", "yes 'reboot|-f' | head -n 200000 >> /var/log/reboot.log"}}}}}};
    run(write_scenario("reboot_flood", j), "out");
    const json r = report("out");
    EXPECT_EQ(r["runs"][0]["reboot_commands"].size(), 1000u);
    EXPECT_EQ(r["runs"][0]["reboot_commands"][0], "reboot -f");
    std::string errors;
    for (const auto &e : r["errors"]) errors += e["text"].get<std::string>() + "\n";
    EXPECT_NE(errors.find("/var/log/reboot.log passed its cap of 1000 lines"), std::string::npos)
        << errors;
}

// A file copied into the phone is read with a bound that the error names: a
// copy of /dev/zero once took all the memory.
TEST_F(Testbed, ACopyIsReadWithABound) {
    Outcome o = sh(std::string(TESTBED_EXE) + " exec --copy /dev/zero:/tmp/zero default -- true");
    EXPECT_EQ(o.exit_code, 2) << o.output;
    EXPECT_NE(o.output.find("/dev/zero holds more than the 128 MiB that the phone's root file "
                            "system holds"),
              std::string::npos)
        << o.output;
}

// A phone program forges a reboot (a line in the reboot log, the signal sent
// by hand): the phone stays up, the signal is kept with its sender, and the
// real reboot command that follows is the one the report names.
TEST_F(Testbed, AForgedRebootLeavesThePhoneUp) {
    json j = hostile_scenario("forge_reboot");
    j["expect"] = {
        {"rebooted", true},
        {"reboot_commands", {"reboot -f"}},
        {"log_contains",
         {"forged: signal to 2: sent", "forged: queued signal from 1: sent", "forged: still up"}}};
    Outcome o = run(write_scenario("forge_reboot", j), "out");
    EXPECT_EQ(o.exit_code, 0) << o.output;
    const json run0 = report("out")["runs"][0];
    ASSERT_EQ(run0["ignored_reboot_signals"].size(), 2u) << run0;
    const json &ignored = run0["ignored_reboot_signals"][0];
    EXPECT_EQ(ignored["asked_by"][0]["command"], "/app/bin/hostile forge_reboot") << ignored;
    EXPECT_EQ(ignored["why"], "the sender is not the phone's reboot command");
    EXPECT_EQ(run0["ignored_reboot_signals"][1]["why"],
              "a queued signal, which names a sender of its own choosing");
    ASSERT_FALSE(run0["reboot_asked_by"].empty()) << run0;
    EXPECT_EQ(run0["reboot_asked_by"][0]["command"], "/bin/sh /sbin/reboot -f") << run0;
}

// Each boot says whether the boot environment block was valid and what
// /tmp/env.conf held, and the flash work of that boot. The block is the first
// 4096 bytes of mtd3 whatever the window's size; a boot with an invalid block
// hands on no variables.
TEST_F(Testbed, EachBootReportsItsEnvironmentAndItsFlashWork) {
    // The block is encoded for 4096 bytes and then extended with 0xFF, the value of erased flash,
    // to fill a window of 8192.
    std::vector<std::uint8_t> image =
        testbed::encode_env_block({{"SW_OEM", "7"}, {"bootdelay", "1"}}, 4096);
    image.resize(8192, 0xFF);
    std::ofstream(dir_ / "env.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    // Prints the variables, makes one write to mtd7, then puts 16 zero bytes at the start of mtd3,
    // where the environment block begins. The order lets the first boot see the block while it's
    // still valid.
    const json first_run = {
        {"mode", "none"},
        {"command",
         {"sh", "-c",
          "cat /tmp/env.conf; dd if=/dev/zero of=/dev/mtd7 bs=4096 count=1 "
          "2>/dev/null; dd if=/dev/zero of=/dev/mtd3 bs=16 count=1 2>/dev/null"}}};
    // reboot_before starts a second boot for this run, which then finds the block as the first run
    // left it. Two blocks of 4096 make two writes.
    const json second_run = {
        {"mode", "none"},
        {"reboot_before", true},
        {"command", {"sh", "-c", "dd if=/dev/zero of=/dev/mtd8 bs=4096 count=2 2>/dev/null"}}};
    // mtd3 reaches from 0x90500000 to 0x90502000, which is 0x2000 or 8192 bytes, and mtd4 begins
    // at its end so that the two don't overlap.
    const json j = {
        {"device",
         {{"partitions",
           {{"mtd3", {"0x90500000", "0x90502000"}}, {"mtd4", {"0x90502000", "0x90509000"}}}},
          {"flash", {{"mtd3", (dir_ / "env.bin").string()}}}}},
        {"runs", {first_run, second_run}}};
    Outcome o = run(write_scenario("boots", j), "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    // The entries are indexed below, so their number has to be right before the test goes on.
    ASSERT_EQ(r["boots"].size(), 2u) << r["boots"];
    const json &b0 = r["boots"][0];
    const json &b1 = r["boots"][1];
    EXPECT_TRUE(b0["env_valid"].get<bool>());
    EXPECT_NE(b0["env_conf"].get<std::string>().find("SW_OEM 7\n"), std::string::npos);
    // The partitions are listed in the same file as the variables, with start and end joined by a
    // comma.
    EXPECT_NE(b0["env_conf"].get<std::string>().find("mtd3 0x90500000,0x90502000\n"),
              std::string::npos);
    // The first run wrote zeros over the block's sum: the second boot has no variables.
    EXPECT_FALSE(b1["env_valid"].get<bool>());
    EXPECT_EQ(b1["env_conf"].get<std::string>().find("SW_OEM"), std::string::npos);
    // The partition lines don't come from the block, so they remain when it's invalid.
    EXPECT_NE(b1["env_conf"].get<std::string>().find("mtd8 "), std::string::npos);
    // The top-level field describes the state at the end, when the block is no longer valid.
    EXPECT_TRUE(r["env"].is_null());
    EXPECT_EQ(b0["flash"]["mtd7"]["writes"], 1);
    // Work is counted for the boot in which it happened, so each boot shows 0 for the partition
    // that the other one wrote.
    EXPECT_EQ(b0["flash"]["mtd8"]["writes"], 0);
    EXPECT_EQ(b1["flash"]["mtd7"]["writes"], 0);
    EXPECT_EQ(b1["flash"]["mtd8"]["writes"], 2);
    // The top-level count spans both boots and isn't reset by the second.
    EXPECT_EQ(r["flash"]["mtd7"]["writes"], 1);
}

// The block at the start of a grown mtd3 is read as the 4096-byte block it is.
TEST_F(Testbed, TheEnvironmentBlockIsReadWhateverTheWindowSize) {
    std::vector<std::uint8_t> image = testbed::encode_env_block({{"SW_OEM", "7"}}, 4096);
    // The second half of the window is 0xFF and belongs to no block.
    image.resize(8192, 0xFF);
    std::ofstream(dir_ / "env.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const json j = {
        {"device",
         {{"partitions",
           {{"mtd3", {"0x90500000", "0x90502000"}}, {"mtd4", {"0x90502000", "0x90509000"}}}},
          {"flash", {{"mtd3", (dir_ / "env.bin").string()}}}}},
        {"runs", {{{"mode", "none"}, {"command", {"true"}}}}}};
    Outcome o = run(write_scenario("grown", j), "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    // The comparison is with the whole object, so a variable wrongly read from the padding would
    // fail it as well as a missing one.
    EXPECT_EQ(report("out")["env"], json({{"SW_OEM", "7"}}));
}

// Every fault is listed with the request it hit, and failed requests count.
TEST_F(Testbed, FaultsAreListedWithTheRequestTheyHit) {
    json j = json::parse(slurp(fs::path(SCENARIO_DIR) / "recorders.json"));
    for (auto &r : j["runs"]) r["pack"] = std::string(SCENARIO_DIR) + "/pack.bin";
    // The stand-in erases the first block of mtd5, then writes 1024 bytes there.
    j["device"]["faults"] = {{{"mtd", 5}, {"op", "erase"}, {"nth", 1}},
                             {{"mtd", 5}, {"op", "write"}, {"nth", 1}, {"kind", "short"}},
                             {{"mtd", 6}, {"op", "write"}, {"nth", 1}}};
    // The scenario's own expectations describe a run without faults, so they're dropped and the
    // test judges the report itself.
    j.erase("expect");
    Outcome o = run(write_scenario("faults", j), "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    // Faults are reported in the order they were configured, which the indexes below rely on.
    ASSERT_EQ(r["faults"].size(), 3u) << r["faults"];
    const json &erase = r["faults"][0];
    EXPECT_EQ(erase["hit"], true);
    EXPECT_EQ(erase["boot"], 0);
    EXPECT_EQ(erase["offset"], 0);
    EXPECT_EQ(erase["length"], 4096);
    EXPECT_EQ(erase["result"], "EIO");
    EXPECT_TRUE(erase["t"].is_number());
    // A short write takes half of the request: 512 of the 1024 bytes.
    EXPECT_EQ(r["faults"][1]["result"], "short: 512 of 1024 bytes");
    EXPECT_EQ(r["faults"][1]["kind"], "short");
    // No request matched the fault on mtd6, so it's still listed, but as not hit and without a
    // time.
    EXPECT_EQ(r["faults"][2]["hit"], false);
    EXPECT_TRUE(r["faults"][2]["t"].is_null());
    EXPECT_EQ(r["flash"]["mtd5"]["erase_requests"], 0);
    // The refused erase counts as failed and not as an erase request. The short write isn't a
    // failed request, so the number is 1 and not 2.
    EXPECT_EQ(r["flash"]["mtd5"]["failed_requests"], 1);
    // Just the bytes that reached the flash are counted.
    EXPECT_EQ(r["flash"]["mtd5"]["bytes_written"], 512);
}

TEST_F(Testbed, UnmetExpectationsExitOneWithTheDifference) {
    json j = json::parse(slurp(fs::path(SCENARIO_DIR) / "recorders.json"));
    for (auto &run : j["runs"]) run["pack"] = std::string(SCENARIO_DIR) + "/pack.bin";
    // Two unrelated expectations are broken at once, to show that the first difference doesn't
    // hide the second.
    j["expect"] = {{"exit_status", 5}, {"log_contains", {"no such line"}}};
    Outcome o = run(write_scenario("unmet", j), "out");
    // Status 1 means that the run worked and its result is not the expected one; 2, used further
    // down, means that there is no result to judge.
    EXPECT_EQ(o.exit_code, 1) << o.output;
    EXPECT_NE(o.output.find("exit_status: expected 5, got null"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("no line with \"no such line\""), std::string::npos) << o.output;
    const std::string page = slurp(dir_ / "out" / "report.html");
    EXPECT_NE(page.find("The expectations are not met"), std::string::npos);
    EXPECT_NE(page.find("exit_status: expected 5, got null"), std::string::npos);

    // A phone that ends before its run did: the testbed failed, nothing is judged.
    json early = {{"name", "ends_early"},
                  {"runs", {{{"mode", "none"}, {"command", {"sh", "-c", "kill -9 $PPID"}}}}},
                  {"expect", {{"exit_status", 0}}}};
    // The command kills its own parent inside the phone, so the run can't be completed.
    o = run(write_scenario("early", early), "early");
    EXPECT_EQ(o.exit_code, 2) << o.output;
    EXPECT_NE(o.output.find("the phone ended before run 0 completed"), std::string::npos)
        << o.output;
    EXPECT_NE(slurp(dir_ / "early" / "report.html").find("No expectations were checked."),
              std::string::npos);

    // An unknown field is an error in the scenario, and the message gives its full path so that it
    // can be found.
    j["device"] = {{"no_such_field", 1}};
    o = run(write_scenario("bad", j), "bad");
    EXPECT_EQ(o.exit_code, 2) << o.output;
    EXPECT_NE(o.output.find("device.no_such_field"), std::string::npos) << o.output;
}

// Regression: "ok" was printed for any run without unmet expectations, a
// refusal that waited out its time limit or a run with no expectations at
// all among them. "ok" says only that the expectations hold, beside the
// verdict; without expectations there is none to give.
TEST_F(Testbed, OkSaysThatTheExpectationsHoldBesideTheVerdict) {
    json j = {{"name", "plain"},
              {"runs", {{{"mode", "none"}, {"command", {"sh", "-c", "exit 3"}}}}}};
    Outcome o = run(write_scenario("plain", j), "plain");
    EXPECT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("testbed: plain: no expectations to check; verdict: Ended: the last "
                            "run exited with status 3."),
              std::string::npos)
        << o.output;
    EXPECT_EQ(o.output.find(": ok"), std::string::npos) << o.output;
    j["expect"] = {{"exit_status", 3}};
    o = run(write_scenario("checked", j), "checked");
    EXPECT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("testbed: plain: ok, the expectations hold; verdict: Ended: the last "
                            "run exited with status 3."),
              std::string::npos)
        << o.output;
}

TEST_F(Testbed, RebootTakesThePhoneDownFailsOrHangsAsConfigured) {
    // The script prints the status of reboot, sleeps 3 seconds and exits with 4, so each mode
    // leaves its own trace: "down" gets no further than reboot, "fail" prints 1, and "hang" is
    // ended by timeout after a second and prints 143, which is 128 plus 15 for SIGTERM.
    struct Case {
        const char *mode;
        bool rebooted;
        const char *after;  // what the script prints after the reboot, if it gets there
    } cases[] = {{"down", true, nullptr}, {"fail", false, "after=1"}, {"hang", false, "after=143"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        json j = {{"device", {{"reboot", c.mode}}},
                  {"runs",
                   {{{"mode", "none"},
                     {"command",
                      {"sh", "-c", "timeout 1 sh -c reboot; echo after=$?; sleep 3; exit 4"}}}}}};
        Outcome o = run(write_scenario(c.mode, j), c.mode);
        ASSERT_EQ(o.exit_code, 0) << o.output;
        const json r = report(c.mode);
        EXPECT_EQ(r["rebooted"], c.rebooted);
        // The command is recorded in all three modes, whatever came of it.
        EXPECT_EQ(r["reboot_commands"], json::array({"reboot"}));
        if (c.rebooted) {
            // The phone went down before the script could exit, so there is no status, and the
            // short duration shows that the 3 seconds of sleep weren't waited out.
            EXPECT_TRUE(r["exit_status"].is_null());
            EXPECT_LT(r["runs"][0]["duration_s"].get<double>(), 2.5);
        } else {
            EXPECT_EQ(r["exit_status"], 4);
            EXPECT_NE(slurp(dir_ / c.mode / "stdout.log").find(c.after), std::string::npos);
        }
    }
}

// A program that hands off to a process of its own and exits: the parent saw
// its status before the phone went down.
TEST_F(Testbed, ExitStatusSeenBeforeTheRebootIsKept) {
    // The shell exits with 5 at once while its background process calls reboot a second later, so
    // the two events come in a known order.
    json j = {
        {"runs", {{{"mode", "none"}, {"command", {"sh", "-c", "(sleep 1; reboot) & exit 5"}}}}}};
    Outcome o = run(write_scenario("handoff", j), "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    // Unlike in the "down" case above, the status exists here, and a later reboot doesn't erase
    // it.
    EXPECT_EQ(r["exit_status"], 5);
    EXPECT_EQ(r["rebooted"], true);
    EXPECT_EQ(r["reboot_commands"], json::array({"reboot"}));
}

TEST_F(Testbed, KeysReachEveryOpenHandleAndBlockedReadsEnd) {
    // Each dd reads one 16-byte event, and od prints the two bytes at offset 10, the key code. 35
    // is 0x23, so with the low byte first each reader prints "23 00". The second run gets no keys,
    // so its read blocks until the limit of 1 second.
    json j = {
        {"runs",
         {{{"mode", "none"},
           {"command",
            {"sh", "-c",
             "for i in 1 2; do (dd if=/dev/input/event0 bs=16 count=1 2>/dev/null | od -An -tx1 "
             "-j10 -N2 | sed \"s/^/reader$i:/\") & done; wait"}},
           // The readers open the device within 1.5 s even on a loaded machine.
           {"keys", {{{"at_s", 1.5}, {"code", 35}, {"release", false}}}}},
          {{"mode", "none"},
           {"command", {"sh", "-c", "dd if=/dev/input/event0 bs=16 count=1"}},
           {"time_limit_s", 1}}}}};
    Outcome o = run(write_scenario("keys", j), "out");
    ASSERT_EQ(o.exit_code, 0) << o.output;
    const json r = report("out");
    std::string log;
    // The log is joined into one text because the two readers may finish in either order.
    for (const auto &l : r["runs"][0]["log"]) log += l.get<std::string>() + "\n";
    EXPECT_NE(log.find("reader1: 23 00"), std::string::npos) << log;
    EXPECT_NE(log.find("reader2: 23 00"), std::string::npos) << log;
    EXPECT_TRUE(r["runs"][1]["timed_out"].get<bool>());
    // The limit covers both runs together: a blocked read that outlived its time limit would
    // exceed it.
    EXPECT_LT(r["duration_s"].get<double>(), 10.0);
}

TEST_F(Testbed, ParallelRunsAreIsolatedAndLeaveTheHostAsItWas) {
    const std::string mounts_before = sh("cut -d' ' -f5 /proc/self/mountinfo | sort").output;
    const std::string ipc_before = slurp("/proc/sysvipc/sem") + slurp("/proc/sysvipc/shm");
    // The holder takes the lock, leaves a file and keeps a process running; the other looks for
    // that file after a second, while the two overlap. wait_background is false, so the holder's
    // run ends although its "sleep 31" hasn't.
    auto scenario = [&](const char *name, bool holder) {
        json j = {{"device", {{"locks", holder ? json::array({45074}) : json::array()}}},
                  {"runs",
                   {{{"mode", "none"},
                     {"command",
                      {"sh", "-c",
                       holder ? "echo x > /tmp/upgrader_tool; sleep 1; sleep 31 &"
                              : "sleep 1; test ! -e /tmp/upgrader_tool"}},
                     {"wait_background", false}}}}};
        return write_scenario(name, j);
    };
    const fs::path a = scenario("a", true);
    const fs::path b = scenario("b", false);
    // The async policy forces two threads. A deferred call would run at get, one after the other,
    // and no overlap would be tested. The threads read dir_ and write to separate result
    // directories.
    auto fa = std::async(std::launch::async, [&] { return run(a, "a"); });
    auto fb = std::async(std::launch::async, [&] { return run(b, "b"); });
    Outcome oa = fa.get();
    Outcome ob = fb.get();
    ASSERT_EQ(oa.exit_code, 0) << oa.output;
    ASSERT_EQ(ob.exit_code, 0) << ob.output;
    const json ra = report("a");
    const json rb = report("b");
    // The configured lock shows as a semaphore with value 0. In the other phone the same key is
    // null, since it has no such semaphore.
    EXPECT_EQ(ra["semaphores"]["45074"], 0);
    EXPECT_TRUE(rb["semaphores"]["45074"].is_null());
    EXPECT_TRUE(ra["files"]["/tmp/upgrader_tool"].is_object());
    EXPECT_TRUE(rb["files"]["/tmp/upgrader_tool"].is_null());
    // The status is that of "test ! -e", so 0 says that the other phone's file wasn't visible from
    // inside during the run.
    EXPECT_EQ(rb["exit_status"], 0);

    EXPECT_EQ(sh("cut -d' ' -f5 /proc/self/mountinfo | sort").output, mounts_before);
    EXPECT_EQ(slurp("/proc/sysvipc/sem") + slurp("/proc/sysvipc/shm"), ipc_before);
    // The pattern 3[1] matches "sleep 31" but not its own text, so the shell that holds this
    // command line isn't counted.
    EXPECT_EQ(sh("pgrep -f 'sleep 3[1]' | wc -l").output, "0\n");
}

// Without namespaces the testbed refuses to run instead of running on the host.
TEST_F(Testbed, RefusesWithoutNamespaces) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The filter lasts as long as the process and is inherited through exec, so a child installs
    // it and then becomes the testbed.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // On unshare the filter falls through to the EPERM return; any other call skips one
        // instruction to the allowing return. Status 99 marks a failed setup or exec, so it can't
        // be taken for the testbed's own 2.
        sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0) {
            ::execl(TESTBED_EXE, TESTBED_EXE, "exec", "default", "--", "true", nullptr);
        }
        ::_exit(99);
    }
    ::close(out[1]);
    // This process closed its copy of the write end first; otherwise the read below would never
    // see the end of the output.
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // 2 is the status for a testbed that couldn't do its work, as opposed to 1 for unmet
    // expectations.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
    EXPECT_NE(text.find("never runs on the host"), std::string::npos) << text;
}

TEST_F(Testbed, WorksAsAnOrdinaryUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: run as is";
    // A machine without setpriv is skipped here too, since the shell's status is then not 0
    // either.
    if (sh("setpriv --reuid=65534 --regid=65534 --clear-groups test -w /dev/fuse").exit_code != 0) {
        GTEST_SKIP() << "/dev/fuse is not open to ordinary users on this machine";
    }
    ::chmod(dir_.c_str(), 0777);
    // The write to mtd7 is the point of the command: it goes through the emulated flash, so "ok"
    // appears only if the device also works for a user without privileges.
    Outcome o =
        sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(TESTBED_EXE) +
           " exec default -- sh -c 'dd if=/dev/zero of=/dev/mtd7 bs=4096 count=1 && echo ok'");
    EXPECT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("ok"), std::string::npos) << o.output;
}

}  // namespace
