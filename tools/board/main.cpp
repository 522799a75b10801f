// board: testbed scenarios on the emulated ARM board.
//
//   board run SCENARIO --out DIR [--guest DIR] [--upgrader ARMHF_UPGRADER] [--envtool
//   ARMHF_ENVTOOL] [--cut-at SECONDS [--cut-run N]]
//     (the three default to the armhf build tree beside this one, as ./run board gives them;
//     --cut-at cuts the power SECONDS after run N (default 0) started)
//   board compare TESTBED_REPORT BOARD_REPORT
//
// Exit status: 0 the scenario's expectations hold (run) or the reports agree
// (compare), 1 they do not, 2 usage error, unsupported scenario or the board failed.
#include "board/board.h"

#include "common/cli.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Turns the command line into one of two jobs: running a scenario, or loading two reports with
// read_json and comparing them. The outcome of either becomes the exit status. Unreadable files,
// malformed JSON and failures in the job itself travel as exceptions to the single handler in
// main, which prints the message on standard error and returns 2.
nlohmann::json read_json(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return nlohmann::json::parse(in);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Runs testbed scenarios on the emulated ARM board"};
    toolcli::setup(app, "board");
    app.require_subcommand(1);
    std::string scenario;
    board::Options opts;
    auto *run = app.add_subcommand("run", "run a scenario on the board and write its report");
    run->add_option("SCENARIO", scenario, "the scenario (testbed JSON)")->required();
    run->add_option("--out", opts.out_dir, "folder for report.json, console.log, flash/")
        ->required();
    // As ./run board gives them: the armhf build tree beside this one.
    const std::string armhf = UPG_BOARD_ARMHF_DIR;
    opts.guest_dir = armhf + "/board";
    opts.upgrader = armhf + "/src/driver/upgrader";
    opts.envtool = armhf + "/tools/envtool/envtool";
    run->add_option("--guest", opts.guest_dir, "the board made by make-guest.sh")
        ->capture_default_str();
    run->add_option("--upgrader", opts.upgrader, "the armhf upgrader")->capture_default_str();
    run->add_option("--envtool", opts.envtool, "the armhf envtool ('' for none)")
        ->capture_default_str();
    run->add_option("--cut-at", opts.cut_at_s,
                    "cut the power this many seconds after the run started (QEMU killed; the "
                    "board is powered on again and followed as the scenario's board.follow says)")
        ->check(CLI::NonNegativeNumber);
    run->add_option("--cut-run", opts.cut_run, "the run whose start --cut-at counts from")
        ->check(CLI::NonNegativeNumber);
    std::string a, b;
    auto *cmp = app.add_subcommand("compare", "compare a testbed report with a board report");
    cmp->add_option("TESTBED_REPORT", a)->required();
    cmp->add_option("BOARD_REPORT", b)->required();
    if (const int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn)
        return rc;
    try {
        if (*run) {
            for (const std::string &path : {opts.guest_dir, opts.upgrader, opts.envtool}) {
                if (!path.empty() && !std::filesystem::exists(path)) {
                    return toolcli::fail(2, path +
                                                ": not there; build the board with ./run build "
                                                "--target armhf, or give --guest, --upgrader "
                                                "and --envtool");
                }
            }
            const auto report = board::run_scenario(scenario, opts);
            const auto failures = report.value("expect_failures", nlohmann::json::array());
            for (const auto &f : failures) std::fprintf(stderr, "board: %s\n", f.dump().c_str());
            if (!report["errors"].empty()) {
                for (const auto &e : report["errors"])
                    std::fprintf(stderr, "board: %s\n", e.dump().c_str());
                return 2;
            }
            return failures.empty() ? 0 : 1;
        }
        const auto diffs = board::compare_reports(read_json(a), read_json(b));
        for (const auto &d : diffs) std::printf("%s\n", d.c_str());
        if (diffs.empty())
            std::printf("the reports agree\n");
        return diffs.empty() ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "board: %s\n", e.what());
        return 2;
    }
}
