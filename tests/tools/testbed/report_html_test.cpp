// The report page: codes named from the program's tables, the screens as
// pictures at their times, what the phone wrote escaped, and reports with
// fields missing or of other types still make a page.
#include "testbed/report_html.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/results.h"
#include "rompack/upd_msg.h"
#include "testbed/boots.h"
#include "testbed/verdict.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string hex(const std::vector<std::uint8_t> &bytes) {
    std::string out;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

json ipc(double t, int to, int code, int p1) {
    return {{"t", t},      {"to", to},  {"code", code}, {"p1", p1},     {"p2", 0},
            {"sender", 6}, {"len", 20}, {"bytes", 20},  {"payload", ""}};
}

class ReportPage : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/report-page-test.XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ReportPage, NamesCodesFromTheProgramsTables) {
    const json report = {
        {"scenario", "rejected"},
        {"exit_status", 63},
        {"runs", {{{"boot", 0}, {"exit_status", 63}, {"start_s", 0.1}, {"end_s", 3.2}}}},
        {"ipc",
         {ipc(0.5, 1, 4, 1), ipc(0.5, 2, 4, 1), ipc(0.5, 9, 4, 1), ipc(0.6, 1, 4, 2),
          ipc(3.0, 1, 3, 0)}},
        {"frames",
         {{{"t", 3.1},
           {"kind", "update_info"},
           {"lines", {"Upgrade Status", "Rom check Failed!:-97", "", "", "Reboot"}}}}},
        {"misc", {{{"t", 0.2}, {"request", 0x40044d09}, {"value", 1}}}},
    };
    const std::string page = testbed::report_html(report, dir_.string());
    // One broadcast, one row; a notice of another kind is a row of its own.
    EXPECT_EQ(count(page, "<b>4/1</b>"), 1u) << page;
    EXPECT_NE(page.find("from IPC_ID_UPGRADER (6) to IDs 1 2 9"), std::string::npos) << page;
    EXPECT_NE(page.find("the upgrader rejected the ROM pack"), std::string::npos);
    EXPECT_NE(page.find("the upgrader accepted the pack"), std::string::npos);
    EXPECT_NE(page.find("a failure screen or the automatic-reboot countdown took the display"),
              std::string::npos);
    EXPECT_NE(page.find("-97 is UPD_MSG_ROM_CHECKSUM_ERR: the sum over the whole pack is wrong"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("result -193: UPGRADER_ROM_CHECK_FAILED: the pack was refused"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("backlight set to 1"), std::string::npos);
    EXPECT_NE(page.find("run 0 ends: exit status 63"), std::string::npos);
    // The timeline is in time order, whatever order the report's lists have.
    const std::size_t timeline = page.find("<h2 id=\"timeline\">");
    EXPECT_LT(page.find("backlight set to 1"), page.find("<b>4/1</b>"));
    EXPECT_LT(page.find("<b>3/0</b>"), page.find("Rom check Failed!:-97", timeline));
}

// Regression: -78 to -75 had no name (they log nothing), and -83 was named
// by its logged text, the text of -84.
TEST_F(ReportPage, EveryCodeOfTheProgramsTablesIsNamedOnItsScreenAndExitStatus) {
    for (const update_msg_info &m : update_msg_table()) {
        const std::string id = std::to_string(m.code);
        const json report = {{"frames",
                              {{{"t", 1.0},
                                {"kind", "update_info"},
                                {"lines", {"Upgrade Status", "Rom check Failed!:" + id}}}}}};
        const std::string page = testbed::report_html(report, dir_.string());
        EXPECT_NE(page.find(id + " is " + m.name + ": "), std::string::npos) << m.name;
    }
    for (const upgrader_result_info &r : upgrader_result_table()) {
        if (r.code == UPGRADER_OK) {
            continue;  // status 0 is success, hand-off or a quiet exit
        }
        const json report = {{"exit_status", r.code & 0xFF}};
        const std::string page = testbed::report_html(report, dir_.string());
        EXPECT_NE(page.find("result " + std::to_string(r.code) + ": " + r.name), std::string::npos)
            << r.name;
    }
}

TEST_F(ReportPage, ScreensArePicturesAtTheirTimesAndRepeatsFold) {
    std::vector<std::uint8_t> a(1056, 0x0f), b(1056, 0xf0);
    fs::create_directories(dir_ / "frames");
    std::ofstream(dir_ / "frames" / "frame_0002.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    const json report = {
        {"frames",
         {{{"t", 1.0}, {"hex", hex(a)}, {"kind", "notice"}, {"lines", {"Rebooting..."}}},
          {{"t", 1.5}, {"hex", hex(a)}, {"kind", "notice"}, {"lines", {"Rebooting..."}}},
          // Only in the artefact folder.
          {{"t", 2.0}, {"file", "frames/frame_0002.bin"}, {"kind", "unknown"}},
          {{"t", 2.5}, {"file", "frames/missing.bin"}, {"kind", "blank"}}}},
        {"syslog", {{{"t", 1.2}, {"priority", 3}, {"text", "between"}}}},
    };
    const std::string page = testbed::report_html(report, dir_.string());
    // a (drawn twice), then b from its file; the missing canvas has a caption only.
    EXPECT_EQ(count(page, "<img src=\"data:image/png;base64,iVBORw0KGgo"), 2u) << page;
    EXPECT_NE(page.find("1.000 s: Rebooting... (drawn 2 times, the last at 1.500 s)"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("2.500 s: blank screen"), std::string::npos);
    // Self-contained: nothing is fetched.
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    EXPECT_EQ(count(page, "src=\""), count(page, "src=\"data:"));
}

TEST_F(ReportPage, AStripOfManySmallPicturesTellsWhatChanged) {
    json frames = json::array();
    for (int i = 0; i < 10; ++i) {
        std::vector<std::uint8_t> canvas(1056, 0);
        canvas[static_cast<std::size_t>(i)] = 1;
        frames.push_back({{"t", i},
                          {"hex", hex(canvas)},
                          {"kind", "update_info"},
                          {"lines",
                           {"Upgrade Status", "Upgrade failed:-97", "Autoprovision failed,", "",
                            std::to_string(60 - i) + " Reboot"}}});
    }
    const std::string page = testbed::report_html({{"frames", frames}}, dir_.string());
    EXPECT_NE(page.find("<div class=\"strip small\">"), std::string::npos);
    EXPECT_NE(page.find("0.000 s: Upgrade Status / Upgrade failed:-97 / Autoprovision failed, / 60 "
                        "Reboot<br><span class=\"meaning\">-97 is UPD_MSG_ROM_CHECKSUM_ERR"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("1.000 s: 59 Reboot</figcaption>"), std::string::npos) << page;
    // Named once in the strip (the last screen above names it again).
    EXPECT_EQ(count(page.substr(page.find("<h2 id=\"timeline\">")), "-97 is"), 1u);
}

TEST_F(ReportPage, EscapesWhatThePhoneWrote) {
    const json report = {
        {"scenario", "<i>name</i>"},
        {"syslog",
         {{{"t", 1.0}, {"priority", 6}, {"text", "<script>alert(1)</script>"}},
          {{"t", 1.1}, {"priority", 7}, {"text", "a & b"}},
          {{"t", 1.2}, {"priority", 3}, {"text", ": upgrader pid4,tid4,l3: <x>"}}}},
        {"runs",
         {{{"log", {"<b>out</b>"}},
           {"user_commands",
            {{{"command", {"sh", "-c", "echo <u>"}},
              {"uid", 1000},
              {"gid", 1000},
              {"t", 0.5},
              {"exit_status", 0},
              {"output", "<u>\n"}}}}}}},
        {"errors", {{{"text", "<bad>"}}}},
    };
    const std::vector<std::string> differences = {"exit_status: expected <0>"};
    const std::string page = testbed::report_html(report, dir_.string(), &differences);
    for (const char *raw :
         {"<script>", "<i>name", "<b>out", "<bad>", "a & b", "<u>", "<0>", "<x>"}) {
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    }
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("a &amp; b"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"prefix\">: upgrader pid4,tid4,l3: </span>&lt;x&gt;"),
              std::string::npos);
    EXPECT_NE(page.find("sh -c echo &lt;u&gt;</span> as user 1000, group 1000: exit status 0"),
              std::string::npos)
        << page;
}

TEST_F(ReportPage, SaysWhetherTheExpectationsHold) {
    const json report = {{"scenario", "s"}, {"exit_status", 0}};
    const std::vector<std::string> none, two = {"exit_status: expected 5, got 0", "rebooted"};
    EXPECT_NE(testbed::report_html(report, dir_.string()).find("No expectations were checked."),
              std::string::npos);
    EXPECT_NE(testbed::report_html(report, dir_.string(), &none)
                  .find("<p class=\"checks good\">The expectations hold.</p>"),
              std::string::npos);
    const std::string unmet = testbed::report_html(report, dir_.string(), &two);
    EXPECT_NE(unmet.find("<p class=\"checks bad\">The expectations are not met:</p>"),
              std::string::npos);
    EXPECT_NE(unmet.find("<li>exit_status: expected 5, got 0</li><li>rebooted</li></ul>"),
              std::string::npos)
        << unmet;
    const json skipped = {
        {"scenario", "s"}, {"skipped", "no i386 build"}, {"errors", json::array()}};
    EXPECT_NE(testbed::report_html(skipped, dir_.string(), nullptr).find("Skipped: no i386 build."),
              std::string::npos);
}

TEST_F(ReportPage, EachBootSaysItsEnvironmentAndFlashWork) {
    const json work = {
        {"erases", 448},         {"erase_requests", 448},     {"writes", 3},
        {"bytes_written", 8292}, {"writes_over_unerased", 0}, {"bytes_corrupted", 0}};
    const json idle = {{"erases", 0},        {"erase_requests", 0},       {"writes", 0},
                       {"bytes_written", 0}, {"writes_over_unerased", 0}, {"bytes_corrupted", 0}};
    const json report = {
        {"boots",
         {{{"boot", 0},
           {"t", 0.0},
           {"env_valid", true},
           {"env_conf", "SW_OEM 0\n"},
           {"flash", {{"mtd1", work}, {"mtd2", idle}}}},
          {{"boot", 1}, {"t", 4.5}, {"env_valid", false}, {"flash", {{"mtd1", idle}}}}}},
        {"confinement", {{"uid_map", "0 100000 65536"}, {"limits", "no mknod"}}},
    };
    const std::string page = testbed::report_html(report, dir_.string());
    EXPECT_NE(page.find("boot 0 begins: the environment block in mtd3 is valid"),
              std::string::npos);
    EXPECT_NE(page.find("<pre>SW_OEM 0\n</pre>"), std::string::npos);
    EXPECT_NE(page.find("boot 1 begins: <b>the environment block in mtd3 is not valid</b>"),
              std::string::npos);
    EXPECT_NE(page.find("Flash work per boot"), std::string::npos);
    EXPECT_NE(page.find("<td>mtd1</td><td class=\"num\">448</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<td>mtd2</td>"), std::string::npos);
    EXPECT_NE(page.find("no flash work"), std::string::npos);
    EXPECT_NE(page.find("host IDs 0 100000 65536</summary><p>no mknod</p>"), std::string::npos);
}

TEST_F(ReportPage, FaultsAreListedWhenTheReportHasThem) {
    json report = {{"scenario", "faults"}};
    EXPECT_EQ(testbed::report_html(report, dir_.string()).find("<h2 id=\"faults\">"),
              std::string::npos);
    report["faults"] = {{{"t", nullptr}, {"mtd", 3}, {"op", "write"}, {"nth", 9}, {"hit", false}},
                        {{"t", 1.25},
                         {"mtd", 2},
                         {"op", "erase"},
                         {"nth", 1},
                         {"offset", 4096},
                         {"hit", true},
                         {"result", "EIO"}}};
    const std::string page = testbed::report_html(report, dir_.string());
    EXPECT_NE(page.find("<h2 id=\"faults\">Faults</h2>"), std::string::npos);
    EXPECT_NE(
        page.find("<tr><th>time</th><th>mtd</th><th>op</th><th>nth</th><th>hit</th><th>offset</th>"
                  "<th>result</th></tr>"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr class=\"fault\"><td class=\"t\">1.250 s"), std::string::npos) << page;
    EXPECT_EQ(count(page, "<tr class=\"fault\">"), 1u);  // the one that hit nothing has no time
    EXPECT_NE(page.find("mtd 2, op erase, nth 1, hit true, offset 4096, result EIO"),
              std::string::npos);
}

// The board's report: its runs have no start_s or end_s (so the timeline has
// no run rows) and it names its target; the page tells the same verdict first.
TEST_F(ReportPage, ABoardsReportMakesTheSamePage) {
    std::vector<std::uint8_t> canvas(1056, 0x5a), later(1056, 0x5b);
    const json report = {
        {"scenario", "shm_install"},
        {"target", "board"},
        {"exit_status", nullptr},
        {"rebooted", true},
        {"reboot_commands", {"/tmp/reboot"}},
        {"runs",
         {{{"boot", 0},
           {"started", true},
           {"exit_status", nullptr},
           {"rebooted", true},
           {"reboot_commands", {"/tmp/reboot"}},
           {"duration_s", 6.1},
           {"timed_out", false},
           {"log", {"upgrader pid4,tid4,l6: burn mtd1"}}}}},
        {"ipc", {ipc(1.0, 1, 4, 2)}},
        {"frames",
         {{{"t", 2.0}, {"hex", hex(canvas)}, {"kind", "upgrading"}, {"progress", 10}},
          {{"t", 2.5}, {"hex", hex(later)}, {"kind", "upgrading"}, {"progress", 50}},
          {{"t", 6.0}, {"hex", hex(canvas)}, {"kind", "notice"}, {"lines", {"Rebooting..."}}}}},
        {"flash",
         {{"mtd1", {{"sha256", "ab"}, {"size", 262144}, {"writes", 3}, {"bytes_written", 8292}}},
          {"mtd6", {{"sha256", "cd"}, {"size", 65536}, {"writes", 0}, {"bytes_written", 0}}}}},
        {"verdict",
         {{"outcome", "installed"},
          {"text", "Installed: mtd1 written, and it reads back equal to the pack."},
          {"reboot", "The phone went down: reboot by \"/tmp/reboot\"."},
          {"partitions",
           {{{"mtd", "mtd1"},
             {"in_pack", true},
             {"written", true},
             {"work", "written"},
             {"payload_bytes", 8292},
             {"bytes_written", 8292},
             {"readback", "equals the pack"}}}}}},
        {"errors", json::array()},
    };
    const std::string page = testbed::report_html(report, dir_.string());
    const std::size_t verdict = page.find(
        "<p class=\"verdict good\" id=\"verdict\">Installed: mtd1 written, and it reads back "
        "equal to the pack.</p>");
    const std::size_t timeline = page.find("<h2 id=\"timeline\">");
    ASSERT_NE(verdict, std::string::npos) << page;
    ASSERT_NE(timeline, std::string::npos);
    EXPECT_LT(verdict, timeline);
    EXPECT_NE(page.find("<td>mtd1</td><td>written</td><td class=\"num\">8292</td><td "
                        "class=\"good\">equals the pack</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<b>Reboot.</b> The phone went down: reboot by &quot;/tmp/reboot&quot;."),
              std::string::npos);
    EXPECT_LT(page.find("The last screen"), timeline);
    EXPECT_EQ(page.find("run 0 starts"), std::string::npos);
    EXPECT_NE(page.find("the upgrader accepted the pack", timeline), std::string::npos);
    EXPECT_NE(page.find("2 upgrading screens from 2.000 s to 2.500 s, progress 10% to 50%"),
              std::string::npos)
        << page;
}

// The upgrading screens of a burn are one filmstrip, whatever comes between
// them: the first, every tenth and the last shown, the rest on demand.
TEST_F(ReportPage, UpgradingScreensAreOneFilmstrip) {
    json frames = json::array();
    json syslog = json::array();
    for (int i = 0; i <= 25; ++i) {
        std::vector<std::uint8_t> canvas(1056, 0);
        canvas[static_cast<std::size_t>(i)] = 1;
        frames.push_back({{"t", 1.0 + i * 0.1},
                          {"hex", hex(canvas)},
                          {"kind", "upgrading"},
                          {"progress", 4 * i}});
        syslog.push_back({{"t", 1.05 + i * 0.1}, {"priority", 4}, {"text", "between"}});
    }
    const std::string page =
        testbed::report_html({{"frames", frames}, {"syslog", syslog}}, dir_.string());
    const std::size_t timeline = page.find("<h2 id=\"timeline\">");
    EXPECT_EQ(count(page.substr(timeline), "<tr class=\"screen film\">"), 1u) << page;
    const std::size_t more = page.find("<details><summary>the other 22 screens</summary>");
    ASSERT_NE(more, std::string::npos) << page;
    // Shown: 0, 10, 20 and 25; on demand the other 22.
    EXPECT_LT(page.find("1.000 s: upgrading, progress 0%"), more);
    EXPECT_LT(page.find("2.000 s: progress 40%"), more);
    EXPECT_LT(page.find("3.000 s: progress 80%"), more);
    EXPECT_LT(page.find("3.500 s: progress 100%"), more);
    EXPECT_GT(page.find("1.100 s: progress 4%"), more);
    // Syslog warnings stay in the timeline (the screens folded away, they
    // follow one another: the first eight rows, then one row for the rest);
    // all entries are in the syslog section by level.
    const std::string rows = page.substr(timeline, page.find("<h2 id=\"syslog\">") - timeline);
    EXPECT_EQ(count(rows, "<tr class=\"syslog p4\">"), 8u) << rows;
    EXPECT_NE(rows.find("<summary>18 more entries to 3.550 s</summary>"), std::string::npos)
        << rows;
    EXPECT_EQ(count(rows, "between"), 26u);
    EXPECT_NE(page.find("<summary>warning: 26 entries</summary>"), std::string::npos);
}

TEST_F(ReportPage, AnyReportMakesAWholePage) {
    const json cases[] = {
        json::object(),
        json(nullptr),
        {{"frames", 3},
         {"runs", "x"},
         {"flash", json::array()},
         {"ipc", {1, "x"}},
         {"rebooted", "yes"},
         {"exit_status", "x"},
         {"syslog", {json::object()}},
         {"faults", {7}},
         {"env", nullptr},
         {"misc", {{{"request", "x"}}}}},
    };
    for (const json &report : cases) {
        std::string page;
        ASSERT_NO_THROW(page = testbed::report_html(report, dir_.string())) << report.dump();
        EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << report.dump();
        EXPECT_TRUE(page.ends_with("</html>\n")) << report.dump();
    }
    std::string error;
    ASSERT_TRUE(testbed::write_report_html(json::object(), dir_.string(), &error)) << error;
    EXPECT_TRUE(fs::exists(dir_ / "report.html"));
    EXPECT_FALSE(
        testbed::write_report_html(json::object(), (dir_ / "no" / "such").string(), &error));
    EXPECT_NE(error.find("report.html"), std::string::npos) << error;
}

// Each boot past the boot loader is a row of its own table and of the
// timeline, and the first screen tells the boots in words.
TEST_F(ReportPage, EachBootPastTheBootLoaderIsARow) {
    testbed::BootRecord torn;
    torn.index = 2;
    torn.power_on_s = 12.5;
    torn.cause = "power-on after the cut at 3.2 s";
    torn.env = "copy 1";
    torn.kernel_part = "mtd1";
    torn.root_part = "mtd2";
    torn.loader_stop = "Bad Data CRC";
    torn.outcome = testbed::BootOutcome::unbootable;
    testbed::BootRecord up = torn;
    up.index = 3;
    up.power_on_s = 20.0;
    up.cause = "power-on";
    up.loader_stop.clear();
    up.kernel_loaded = up.root_loaded = up.kernel_started = up.init_reached = true;
    up.firmware = "1.0.0.1";
    up.outcome = testbed::BootOutcome::old_firmware;
    json report = {{"scenario", "cut"},
                   {"target", "board"},
                   {"boots", {testbed::to_json(torn), testbed::to_json(up)}}};
    report["verdict"] = testbed::session_verdict(report, {}, nullptr);
    const std::string page = testbed::report_html(report, dir_.string());
    const std::size_t table = page.find("<h2 id=\"boots\">Boots</h2>");
    ASSERT_NE(table, std::string::npos) << page;
    EXPECT_NE(page.find("<td>environment copy 1; kernel part mtd1 <b>not loaded</b>; root mtd2 "
                        "<b>not loaded</b>; stopped at <span class=\"mono\">Bad Data "
                        "CRC</span></td><td><b>no</b></td>",
                        table),
              std::string::npos)
        << page.substr(table);
    EXPECT_NE(page.find("<td>1.0.0.1</td><td>no</td><td class=\"good\">old firmware</td>", table),
              std::string::npos);
    EXPECT_NE(page.find("power-on 2 (power-on after the cut at 3.2 s): unbootable"),
              std::string::npos);
    EXPECT_NE(page.find("<b>Boots.</b> Boot 2 (power-on after the cut at 3.2 s): unbootable: the "
                        "kernel part in mtd1 is torn"),
              std::string::npos);
    EXPECT_EQ(page.find("Flash work per boot"), std::string::npos);
    // Regression: the board's page said "since the testbed started the phone".
    EXPECT_EQ(page.find("since the testbed started the phone"), std::string::npos);
    EXPECT_NE(page.find("Seconds since the board first powered the phone on"), std::string::npos);
}

// Regression: two installs in one session shared one filmstrip, placed at
// the first, and one verdict line with the session's totals.
TEST_F(ReportPage, EachRunHasItsOwnFilmstripAndVerdictLine) {
    json frames = json::array();
    for (double start : {1.0, 11.0}) {
        for (int i = 0; i < 3; ++i) {
            std::vector<std::uint8_t> canvas(1056, 0);
            canvas[static_cast<std::size_t>(i)] = 1;  // the same pictures in both runs
            frames.push_back({{"t", start + i * 0.5},
                              {"hex", hex(canvas)},
                              {"kind", "upgrading"},
                              {"progress", 50 * i}});
        }
    }
    const json report = {
        {"runs",
         {{{"started", true}, {"start_s", 0.5}, {"mode", "shm"}},
          {{"started", true}, {"start_s", 10.0}, {"mode", "file"}}}},
        {"frames", frames},
        {"verdict",
         {{"outcome", "not_installed"},
          {"text", "Run 0: Installed: mtd5 written. Run 1: Not installed."},
          {"runs",
           {{{"run", 0},
             {"mode", "shm"},
             {"outcome", "installed"},
             {"text", "Installed: mtd5 written."},
             {"partitions",
              {{{"mtd", "mtd5"}, {"in_pack", true}, {"written", true}, {"bytes", "4,096"}}}}},
            {{"run", 1},
             {"mode", "file"},
             {"outcome", "not_installed"},
             {"text", "Not installed."},
             {"partitions", json::array()}}}}}}};
    const std::string page = testbed::report_html(report, dir_.string());
    EXPECT_EQ(count(page, "<tr class=\"screen film\">"), 2u) << page;
    EXPECT_NE(page.find("3 upgrading screens from 1.000 s to 2.000 s"), std::string::npos);
    EXPECT_NE(page.find("3 upgrading screens from 11.000 s to 12.000 s"), std::string::npos);
    const std::size_t timeline = page.find("<h2 id=\"timeline\">");
    const std::size_t first =
        page.find("<p class=\"verdict good\">Run 0: Installed: mtd5 written.");
    const std::size_t second = page.find("<p class=\"verdict plain\">Run 1: Not installed.");
    ASSERT_NE(first, std::string::npos) << page;
    ASSERT_NE(second, std::string::npos) << page;
    EXPECT_LT(second, timeline);
    EXPECT_NE(page.find("<p><b>Run 1</b>, file (the pack's path is the upgrader's argument):</p>"),
              std::string::npos);
}

// Regression: a failed install's last screen was "Rebooting…"; the page
// showed the payload's size as the bytes, named no run mode, and marked the
// upgrader's broadcast to its own ID as an error like any other.
TEST_F(ReportPage, TheFirstScreenTellsTheFailureTheBytesAndTheMode) {
    const json report = {
        {"runs", {{{"started", true}, {"mode", "shm"}}}},
        {"frames",
         {{{"t", 3.0},
           {"kind", "update_info"},
           {"lines", {"Upgrade Status", "Burn Flash Failed!:-84", "", "", "Reboot"}}},
          {{"t", 6.0}, {"kind", "notice"}, {"lines", {"Rebooting..."}}}}},
        {"syslog",
         {{{"t", 1.0},
           {"priority", 3},
           {"text", ": upgrader pid4,tid4,l3: connect 6 failed: No such file or directory"}},
          {{"t", 1.1},
           {"priority", 3},
           {"text", ": upgrader pid4,tid4,l3: connect 7 failed: No such file or directory"}}}},
        {"verdict",
         {{"outcome", "failed"},
          {"text", "Failed in mtd6."},
          {"partitions",
           {{{"mtd", "mtd6"},
             {"in_pack", true},
             {"written", true},
             {"work", "written"},
             {"payload_bytes", 300000},
             {"bytes_written", 77824},
             {"bytes", "partly written: 77,824 of 300,000 bytes"},
             {"readback", "differs at 0x13000"}}}}}}};
    const std::string page = testbed::report_html(report, dir_.string());
    const std::size_t timeline = page.find("<h2 id=\"timeline\">");
    const std::size_t failure = page.find("The failure screen");
    ASSERT_LT(failure, timeline) << page;
    EXPECT_LT(page.find("3.000 s: Upgrade Status / Burn Flash Failed!:-84", failure), timeline);
    EXPECT_LT(page.find("The last screen, at 6.000 s: Rebooting...", failure), timeline);
    EXPECT_NE(page.find("<td class=\"num\">partly written: 77,824 of 300,000 bytes</td>"),
              std::string::npos);
    EXPECT_LT(page.find("<b>Run mode.</b> shared memory"), timeline);
    EXPECT_EQ(count(page, "<tr class=\"syslog expected\">"), 1u) << page;
    EXPECT_EQ(count(page, "<tr class=\"syslog p3\">"), 1u);
    EXPECT_NE(page.find("expected: the upgrader's broadcasts go to every ID from 1 to 10, its own "
                        "ID 6 among them, where nothing listens"),
              std::string::npos);
}

// Regression: "by the end 1 erase blocks in 1 requests".
TEST_F(ReportPage, ACountOfOneIsSingular) {
    const json one = {{"first_erase_s", 1.0}, {"erases", 1}, {"erase_requests", 1},
                      {"last_write_s", 2.0},  {"writes", 1}, {"bytes_written", 4096}};
    const json two = {{"first_erase_s", 1.0}, {"erases", 2}, {"erase_requests", 2},
                      {"last_write_s", 2.0},  {"writes", 2}, {"bytes_written", 1}};
    const std::string page =
        testbed::report_html({{"flash", {{"mtd5", one}, {"mtd6", two}}}}, dir_.string());
    EXPECT_NE(page.find("mtd5: first erase (by the end 1 erase block in 1 request)"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("mtd5: last write (1 write, 4096 bytes in all)"), std::string::npos);
    EXPECT_NE(page.find("mtd6: first erase (by the end 2 erase blocks in 2 requests)"),
              std::string::npos);
    EXPECT_NE(page.find("mtd6: last write (2 writes, 1 byte in all)"), std::string::npos);
}

}  // namespace
