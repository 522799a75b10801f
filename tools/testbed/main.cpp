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

// What the command line asked for.
struct Args {
    std::string scenario_path;
    std::string out_dir;
    std::string upgrader;
    std::string envtool;
    bool host_usr = false;
    bool live = false;
    bool quiet = false;
    std::vector<std::string> command;
    std::vector<std::string> copies;
    CLI::App *exec = nullptr;
};

void add_commands(CLI::App &app, Args &a) {
    CLI::App *run = app.add_subcommand("run", "run a JSON scenario and write DIR/report.json");
    run->add_option("scenario", a.scenario_path, "scenario file (JSON)")->required();
    run->add_option("--out", a.out_dir, "folder for report.json and the artefacts")->required();
    run->add_option("--upgrader", a.upgrader, "host path of the upgrader under test");
    run->add_option("--envtool", a.envtool, "host path of the environment tool (/app/bin/envtool)");
#if UPG_TESTBED_LIVE
    run->add_flag("--live", a.live, "show the phone's screen on the terminal as it changes");
#endif
    run->add_flag(
        "--host-usr", a.host_usr,
        "make the host's /usr visible read-only in the phone (dynamically linked builds)");

    CLI::App *exec = app.add_subcommand("exec", "run a command inside the emulated phone");
    exec->add_option("scenario", a.scenario_path, "scenario file, or 'default'")->required();
    exec->add_option("command", a.command, "command and arguments (after --)")->required();
    exec->add_flag("--host-usr", a.host_usr, "make the host's /usr visible read-only in the phone");
    exec->add_option("--out", a.out_dir, "also write report.json and artefacts here");
    exec->add_option("--upgrader", a.upgrader, "host path installed as /basic/bin/upgrader");
    exec->add_option("--envtool", a.envtool, "host path installed as /app/bin/envtool");
    // One HOST:PHONE per --copy, so that the scenario after it stays a positional.
    exec->add_option("--copy", a.copies, "HOST:PHONE: copy a host file into the phone (repeatable)")
        ->allow_extra_args(false);
    exec->positionals_at_end();
    a.exec = exec;
}

// exec: the scenario's phone with one run of the command; 0, or 2 for a bad
// command line.
int make_exec_run(Args &a, testbed::Scenario &sc) {
    if (!a.command.empty() && a.command.front() == "--")
        a.command.erase(a.command.begin());
    if (a.command.empty()) {
        std::cerr << "testbed: exec needs a command after --\n";
        return 2;
    }
    for (const auto &c : a.copies) {
        const auto colon = c.rfind(':');
        if (colon == std::string::npos || colon == 0 || c[colon + 1] != '/') {
            std::cerr << "testbed: --copy takes HOST:PHONE with an absolute phone path\n";
            return 2;
        }
        sc.device.copies[c.substr(colon + 1)] = fs::absolute(c.substr(0, colon)).string();
    }
    testbed::Run r;
    r.mode = "none";
    r.command = a.command;
    r.wait_background = false;
    r.time_limit_s = sc.time_limit_s;
    sc.runs = {r};
    sc.expect = nullptr;
    return 0;
}

// run: 0 when the scenario can run, 2 (with the reason said) when not.
int check_runs(const Args &a, const testbed::Scenario &sc) {
    if (sc.runs.empty()) {
        std::cerr << "testbed: " << a.scenario_path << " has no runs\n";
        return 2;
    }
    bool needs = false;
    for (const auto &r : sc.runs) needs = needs || r.command.empty();
    if (sc.upgrader.empty() && needs) {
        std::cerr << "testbed: no upgrader to test: pass --upgrader PATH (or set "
                     "UPG_UPGRADER), a statically linked upgrader for this host; the "
                     "upgrader-tools package carries none: build one from the source tree "
                     "(./run build gives build/release/src/driver/upgrader)\n";
        return 2;
    }
    return 0;
}

// The report page, the testbed's errors, and the exit status of the session.
int conclude(const Args &a, const testbed::Scenario &sc, const testbed::SessionResult &res) {
    const bool exec = a.exec->parsed();
    // The expectations are judged only on a run the testbed completed (a
    // skipped scenario's report holds no records to judge).
    const bool judged = !exec && !sc.expect.is_null() && res.report["errors"].empty() &&
                        !res.report.contains("skipped");
    const auto diffs =
        judged ? testbed::check_expectations(sc.expect, res.report) : std::vector<std::string>{};
    std::string page_error;
    if (!a.out_dir.empty() && !testbed::write_report_html(res.report, a.out_dir, &page_error,
                                                          judged ? &diffs : nullptr)) {
        std::cerr << "testbed: " << page_error << "\n";
    }
    for (const auto &e : res.report["errors"]) {
        std::cerr << "testbed: " << e.value("text", e.dump()) << "\n";
    }
    if (exec) {
        if (res.rebooted) {
            if (!a.quiet) {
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
        std::cerr << "  (report: " << a.out_dir << "/report.json)\n";
        return 1;
    }
    // "ok" says that the expectations hold, no more: the verdict beside it
    // says how the install went (a refusal that held its expectations is
    // still a refusal), and without expectations there is no "ok" to give.
    if (!a.quiet) {
        const std::string verdict = res.report["verdict"].value("text", "");
        std::cout << "testbed: " << sc.name
                  << (judged ? ": ok, the expectations hold" : ": no expectations to check")
                  << (verdict.empty() ? "" : "; verdict: " + verdict) << "\n";
    }
    return 0;
}

int run_testbed(Args &a) {
    testbed::Scenario sc = load(a.scenario_path);
    if (!a.upgrader.empty())
        sc.upgrader = a.upgrader;
    if (sc.upgrader.empty())
        sc.upgrader = default_upgrader();
    if (!a.envtool.empty())
        sc.envtool = a.envtool;
    if (sc.envtool.empty())
        sc.envtool = default_envtool();
    testbed::SessionOptions so;
    so.out_dir = a.out_dir;
#if UPG_TESTBED_LIVE
    if (a.live) {
        so.on_frame = paint_live;
    }
#endif
    sc.host_usr = sc.host_usr || a.host_usr;
    if (a.exec->parsed()) {
        if (int rc = make_exec_run(a, sc); rc != 0) {
            return rc;
        }
        so.passthrough = true;
    } else if (int rc = check_runs(a, sc); rc != 0) {
        return rc;
    }
    testbed::enter_private_namespaces();
    const testbed::SessionResult res = testbed::run_session(sc, so);
    return conclude(a, sc, res);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"testbed: an emulated phone for the upgrader (devices, IPC, syslog, reboot)"};
    app.require_subcommand(1);
    Args a;
    toolcli::setup(app, "testbed", &a.quiet);
    add_commands(app, a);
    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }
    try {
        return run_testbed(a);
    } catch (const std::exception &e) {
        std::cerr << "testbed: " << e.what() << "\n";
        return 2;
    }
}
