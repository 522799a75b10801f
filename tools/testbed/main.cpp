// testbed: runs the unmodified upgrader (or any command) on an emulated phone.
//
//   testbed run SCENARIO.json --out DIR [--upgrader PATH] [--envtool PATH] [--live]
//   testbed exec [--host-usr] [--upgrader PATH] [--out DIR] [--copy HOST:PHONE]... SCENARIO -- CMD
//   [ARGS...]
//
// Exit status: run: 0 expectations hold (or none), 1 they do not, 2 the testbed
// failed or bad usage. exec: the command's exit status; 2 when the testbed failed.
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#if UPG_TESTBED_LIVE
#include "testbed/live.h"
#endif
#include "common/cli.h"
#include "testbed/phone.h"
#include "testbed/report_html.h"
#include "testbed/scenario.h"

namespace fs = std::filesystem;

namespace {

// A program of this build tree, when no path is given: the path in the
// environment variable, else the file at build_path (relative to the build
// tree, which holds this tool as tools/testbed/testbed) when it exists.
std::string default_program(const char *variable, const char *build_path) {
    if (const char *env = std::getenv(variable)) {
        return env;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path guess = self.parent_path().parent_path().parent_path() / build_path;
        if (fs::exists(guess)) {
            return guess.string();
        }
    }
    return "";
}

std::string default_upgrader() {
    return default_program("UPG_UPGRADER", "src/driver/upgrader");
}
std::string default_envtool() {
    std::string path = default_program("UPG_ENVTOOL", "tools/envtool/envtool");
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // An installed testbed (the package) finds the envtool installed beside it.
    if (path.empty() && !ec && fs::exists(self.parent_path() / "envtool")) {
        path = (self.parent_path() / "envtool").string();
    }
    return path;
}

#if UPG_TESTBED_LIVE
// Shows each picture the phone draws as it draws it, so that a person can
// watch the phone's screen during a run: on a terminal in place, else one
// line per screen change.
void paint_live(double t, const std::vector<std::uint8_t> &frame) {
    // The device server answers on several threads: one frame at a time.
    static std::mutex mu;
    static testbed::LiveView view;
    std::lock_guard lock(mu);
    const std::string out = view.frame(t, frame, testbed::terminal_columns(STDERR_FILENO));
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}
#endif

testbed::Scenario load(const std::string &arg) {
    if (arg == "default") {
        testbed::Scenario s = testbed::parse_scenario(nlohmann::json::object(), ".");
        s.name = "default";
        return s;
    }
    return testbed::load_scenario(arg);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"testbed: an emulated phone for the upgrader (devices, IPC, syslog, reboot)"};
    app.require_subcommand(1);
    bool quiet = false;
    toolcli::setup(app, "testbed", &quiet);

    std::string scenario_path;
    std::string out_dir;
    std::string upgrader;
    std::string envtool;
    bool host_usr = false;
    std::vector<std::string> command;

    CLI::App *run = app.add_subcommand("run", "run a JSON scenario and write DIR/report.json");
    run->add_option("scenario", scenario_path, "scenario file (JSON)")->required();
    run->add_option("--out", out_dir, "folder for report.json and the artefacts")->required();
    run->add_option("--upgrader", upgrader, "host path of the upgrader under test");
    run->add_option("--envtool", envtool, "host path of the environment tool (/app/bin/envtool)");
    [[maybe_unused]] bool live = false;
#if UPG_TESTBED_LIVE
    run->add_flag("--live", live, "show the phone's screen on the terminal as it changes");
#endif
    run->add_flag(
        "--host-usr", host_usr,
        "make the host's /usr visible read-only in the phone (dynamically linked builds)");

    CLI::App *exec = app.add_subcommand("exec", "run a command inside the emulated phone");
    exec->add_option("scenario", scenario_path, "scenario file, or 'default'")->required();
    exec->add_option("command", command, "command and arguments (after --)")->required();
    exec->add_flag("--host-usr", host_usr, "make the host's /usr visible read-only in the phone");
    exec->add_option("--out", out_dir, "also write report.json and artefacts here");
    exec->add_option("--upgrader", upgrader, "host path installed as /basic/bin/upgrader");
    exec->add_option("--envtool", envtool, "host path installed as /app/bin/envtool");
    std::vector<std::string> copies;
    // One HOST:PHONE per --copy, so that the scenario after it stays a positional.
    exec->add_option("--copy", copies, "HOST:PHONE: copy a host file into the phone (repeatable)")
        ->allow_extra_args(false);
    exec->positionals_at_end();

    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }

    try {
        testbed::Scenario sc = load(scenario_path);
        if (!upgrader.empty())
            sc.upgrader = upgrader;
        if (sc.upgrader.empty())
            sc.upgrader = default_upgrader();
        if (!envtool.empty())
            sc.envtool = envtool;
        if (sc.envtool.empty())
            sc.envtool = default_envtool();
        testbed::SessionOptions so;
        so.out_dir = out_dir;
#if UPG_TESTBED_LIVE
        if (live) {
            so.on_frame = paint_live;
        }
#endif
        sc.host_usr = sc.host_usr || host_usr;
        if (exec->parsed()) {
            if (!command.empty() && command.front() == "--")
                command.erase(command.begin());
            if (command.empty()) {
                std::cerr << "testbed: exec needs a command after --\n";
                return 2;
            }
            sc.host_usr = sc.host_usr || host_usr;
            for (const auto &c : copies) {
                const auto colon = c.rfind(':');
                if (colon == std::string::npos || colon == 0 || c[colon + 1] != '/') {
                    std::cerr << "testbed: --copy takes HOST:PHONE with an absolute phone path\n";
                    return 2;
                }
                sc.device.copies[c.substr(colon + 1)] = fs::absolute(c.substr(0, colon)).string();
            }
            testbed::Run r;
            r.mode = "none";
            r.command = command;
            r.wait_background = false;
            r.time_limit_s = sc.time_limit_s;
            sc.runs = {r};
            sc.expect = nullptr;
            so.passthrough = true;
        } else if (sc.runs.empty()) {
            std::cerr << "testbed: " << scenario_path << " has no runs\n";
            return 2;
        } else if (sc.upgrader.empty()) {
            bool needs = false;
            for (const auto &r : sc.runs) needs = needs || r.command.empty();
            if (needs) {
                std::cerr << "testbed: no upgrader to test: build the 'upgrader' target, or pass "
                             "--upgrader PATH (or set UPG_UPGRADER)\n";
                return 2;
            }
        }
        testbed::enter_private_namespaces();
        testbed::SessionResult res = testbed::run_session(sc, so);
        // The expectations are judged only on a run the testbed completed (a
        // skipped scenario's report holds no records to judge).
        const bool judged = !exec->parsed() && !sc.expect.is_null() &&
                            res.report["errors"].empty() && !res.report.contains("skipped");
        const auto diffs = judged ? testbed::check_expectations(sc.expect, res.report)
                                  : std::vector<std::string>{};
        std::string page_error;
        if (!out_dir.empty() && !testbed::write_report_html(res.report, out_dir, &page_error,
                                                            judged ? &diffs : nullptr)) {
            std::cerr << "testbed: " << page_error << "\n";
        }
        for (const auto &e : res.report["errors"]) {
            std::cerr << "testbed: " << e.value("text", e.dump()) << "\n";
        }
        if (exec->parsed()) {
            if (res.rebooted) {
                if (!quiet) {
                    std::cerr << "testbed: the phone went down (reboot)\n";
                }
                return 0;
            }
            return res.command_exit < 0 ? 2 : res.command_exit;
        }
        if (!res.report["errors"].empty()) {
            return 2;
        }
        if (res.report.contains("skipped")) {
            std::cout << "testbed: " << sc.name
                      << ": skipped: " << res.report["skipped"].get<std::string>() << "\n";
            return 0;
        }
        if (!diffs.empty()) {
            std::cerr << "testbed: " << sc.name << ": expectations not met:\n";
            for (const auto &d : diffs) std::cerr << "  " << d << "\n";
            std::cerr << "  (report: " << out_dir << "/report.json)\n";
            return 1;
        }
        if (!quiet) {
            std::cout << "testbed: " << sc.name << ": ok\n";
        }
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "testbed: " << e.what() << "\n";
        return 2;
    }
}
