// Testbed: the run log that both targets feed (runlog.h).
#include "testbed/runlog.h"

#include <sys/wait.h>

using nlohmann::json;

namespace testbed {
namespace {

// A wait status as the report's exit status and signal.
void set_status(json &exit_status, json &signal, const json &status) {
    if (!status.is_null()) {
        const int st = status.get<int>();
        exit_status = WIFEXITED(st) ? json(WEXITSTATUS(st)) : json(nullptr);
        signal = WIFSIGNALED(st) ? json(WTERMSIG(st)) : json(nullptr);
    }
}

}  // namespace

std::vector<std::size_t> runs_of_boot(const Scenario &sc, std::size_t next) {
    std::vector<std::size_t> runs;
    for (std::size_t i = next; i < sc.runs.size(); ++i) {
        if (i > next && sc.runs[i].reboot_before)
            break;
        runs.push_back(i);
    }
    return runs;
}

RunLog::RunLog(const Scenario &sc, KeyHook keys)
    : sc_(sc), keys_(std::move(keys)), runs_(sc.runs.size()) {
    for (std::size_t i = 0; i < sc.runs.size(); ++i) {
        for (const UserCommand &c : sc.runs[i].user_commands) {
            runs_[i].user_commands.push_back({{"command", c.argv},
                                              {"uid", c.uid},
                                              {"gid", c.gid},
                                              {"started", false},
                                              {"t", nullptr},
                                              {"running", false},
                                              {"exit_status", nullptr},
                                              {"signal", nullptr},
                                              {"output", ""}});
        }
    }
}

std::optional<EventKind> RunLog::on_event_line(const std::string &line) {
    json ev = json::parse(line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object())
        return std::nullopt;
    return on_event(std::move(ev));
}

std::optional<EventKind> RunLog::on_event(json ev) {
    const auto kind = event_kind(ev.value("ev", ""));
    if (!kind)
        return std::nullopt;
    std::lock_guard lock(mu_);
    const std::optional<std::size_t> run = run_of(ev);
    switch (*kind) {
        case EventKind::ipc:
            if (!ipc_cap_.take(ev.value("payload", std::string()).size() / 2))
                break;
            ev.erase("ev");
            on_ipc(ev);
            ipc_.push_back(std::move(ev));
            break;
        case EventKind::syslog:
            if (!syslog_cap_.take(ev.value("text", std::string()).size()))
                break;
            ev.erase("ev");
            syslog_.push_back(std::move(ev));
            break;
        case EventKind::run_start:
            if (run)
                on_run_start(*run, ev.value("t", 0.0));
            break;
        case EventKind::exit:
            if (run)
                set_status(runs_[*run].exit_status, runs_[*run].signal, ev["status"]);
            break;
        case EventKind::run_end:
            if (run)
                on_run_end(*run, ev);
            break;
        case EventKind::reboot:
            if (run)
                on_reboot(*run, ev);
            break;
        case EventKind::user_command:
            if (run)
                on_user_command(ev);
            break;
        case EventKind::error:
            ev.erase("ev");
            errors_.push_back(std::move(ev));
            break;
        case EventKind::log:
            add_log(ev.value("text", ""), 0);
            break;
        case EventKind::boot:
        case EventKind::key:
        case EventKind::frame:
        case EventKind::flash_stats:
        case EventKind::power_off:
            break;
    }
    return kind;
}

void RunLog::on_log(const std::string &raw, std::size_t cut) {
    std::lock_guard lock(mu_);
    add_log(raw, cut);
}

void RunLog::add_log(const std::string &raw, std::size_t cut) {
    if (!log_cap_.take(raw.size()))
        return;
    log_cap_.cut(cut);
    const std::string line = phone_text(raw);
    log_.push_back(line);
    if (current_ >= 0)
        runs_[static_cast<std::size_t>(current_)].log.push_back(line);
}

void RunLog::add_dropped(json &dropped) const {
    std::lock_guard lock(mu_);
    const std::pair<const char *, std::pair<const RecorderCap *, const char *>> caps[] = {
        {"log", {&log_cap_, "output"}},
        {"syslog", {&syslog_cap_, "syslog entries"}},
        {"ipc", {&ipc_cap_, "IPC records"}}};
    for (const auto &[name, c] : caps) {
        json d = dropped_entry(*c.first, c.second);
        if (!d.is_null())
            dropped[name] = d;
    }
}

void RunLog::add_error(const std::string &text) {
    std::lock_guard lock(mu_);
    errors_.push_back({{"text", text}});
}

void RunLog::add_boot(BootRecord boot) {
    std::lock_guard lock(mu_);
    boots_.push_back(std::move(boot));
}

std::vector<BootRecord> RunLog::boots() const {
    std::lock_guard lock(mu_);
    return boots_;
}

std::size_t RunLog::end_boot(const std::vector<std::size_t> &runs, std::size_t next, int boot,
                             bool cut_by_limit, const std::string &why, bool &boot_failed,
                             bool power_cut) {
    std::lock_guard lock(mu_);
    std::size_t done = next;
    for (std::size_t i : runs) {
        runs_[i].boot = boot;
        if (!runs_[i].ended)
            break;
        done = i + 1;
        if (runs_[i].rebooted)
            break;
    }
    if (cut_by_limit) {
        for (std::size_t i : runs) {
            if (runs_[i].started && !runs_[i].ended) {
                (power_cut ? runs_[i].power_cut : runs_[i].timed_out) = true;
                runs_[i].ended = true;
                done = i + 1;
            }
        }
    }
    boot_failed = done == next;
    if (boot_failed) {
        errors_.push_back({{"text", "the phone ended before run " + std::to_string(next) +
                                        " completed: " + why}});
    }
    current_ = -1;
    return done;
}

void RunLog::add_to(json &report) const {
    std::lock_guard lock(mu_);
    json runs = json::array();
    json all_reboots = json::array();
    bool any_timeout = false;
    bool any_cut = false;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const RunRecord &r = runs_[i];
        runs.push_back(
            {{"boot", r.boot},
             {"mode", sc_.runs[i].mode},
             {"started", r.started},
             {"exit_status", r.exit_status},
             {"signal", r.signal},
             {"rebooted", r.rebooted},
             {"reboot_commands", r.reboot_commands},
             {"reboot_asked_by", r.reboot_asked_by},
             {"ignored_reboot_signals", r.ignored_reboot_signals},
             {"duration_s", r.end_t - r.start_t},
             {"start_s", r.started ? json(r.start_t) : json(nullptr)},
             {"end_s", r.ended && r.end_t > 0 ? json(r.end_t) : json(nullptr)},
             {"timed_out", r.timed_out},
             {"killapps_runs", r.snapshot.is_object() ? r.snapshot["killapps_runs"] : json(0)},
             {"user_commands", r.user_commands},
             {"log", r.log}});
        for (const auto &c : r.reboot_commands) all_reboots.push_back(c);
        any_timeout = any_timeout || r.timed_out;
        if (r.power_cut) {
            runs.back()["power_cut"] = true;  // the board's: its power was cut in the run
            any_cut = true;
        }
    }
    const RunRecord last = runs_.empty() ? RunRecord{} : runs_.back();
    report["exit_status"] = last.exit_status;
    report["signal"] = last.signal;
    report["rebooted"] = last.rebooted;
    report["reboot_commands"] = all_reboots;
    report["timed_out"] = any_timeout;
    if (any_cut)
        report["power_cut"] = true;
    report["runs"] = runs;
    report["ipc"] = ipc_;
    report["log"] = log_;
    report["syslog"] = syslog_;
    const json snap = last_snapshot_.is_object() ? last_snapshot_ : json::object();
    report["files"] = snap.value("files", json::object());
    report["semaphores"] = snap.value("semaphores", json::object());
    report["shm"] = snap.value("shm", json::object());
    report["errors"] = errors_;
    if (!boots_.empty()) {
        json boots = json::array();
        for (const BootRecord &b : boots_) boots.push_back(to_json(b));
        report["boots"] = boots;
    }
}

RunRecord RunLog::last_run() const {
    std::lock_guard lock(mu_);
    return runs_.empty() ? RunRecord{} : runs_.back();
}

json RunLog::errors() const {
    std::lock_guard lock(mu_);
    return errors_;
}

std::optional<std::size_t> RunLog::run_of(const json &ev) const {
    const auto it = ev.find("run");
    if (it == ev.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::uint64_t>() >= runs_.size())
        return std::nullopt;
    return it->get<std::size_t>();
}

// Keys after an IPC record: only the first matching record of the run counts
// (a broadcast reaches every listener).
void RunLog::on_ipc(const json &rec) {
    if (current_ < 0 || !keys_)
        return;
    const auto &run_keys = sc_.runs[static_cast<std::size_t>(current_)].keys;
    for (std::size_t ki = 0; ki < run_keys.size(); ++ki) {
        const KeyPress &k = run_keys[ki];
        if (k.after_code && rec["code"] == *k.after_code &&
            (!k.after_p1 || rec["p1"] == *k.after_p1) &&
            fired_keys_.insert({current_, ki}).second) {
            keys_(rec.value("t", 0.0) + k.delay_s, k);
        }
    }
}

void RunLog::on_run_start(std::size_t i, double t) {
    current_ = static_cast<int>(i);
    runs_[i].started = true;
    runs_[i].start_t = t;
    if (!keys_)
        return;
    for (const KeyPress &k : sc_.runs[i].keys) {
        if (k.at_s >= 0)
            keys_(t + k.at_s, k);
    }
}

void RunLog::on_run_end(std::size_t i, const json &ev) {
    RunRecord &r = runs_[i];
    set_status(r.exit_status, r.signal, ev["status"]);
    r.ended = true;
    r.end_t = ev.value("t", 0.0);
    r.timed_out = ev.value("timed_out", false);
    r.reboot_commands = ev.value("reboot_commands", std::vector<std::string>{});
    r.ignored_reboot_signals = ev.value("ignored_reboot_signals", json::array());
    r.snapshot = ev["snapshot"];
    last_snapshot_ = ev["snapshot"];
}

// exit_status stays what the parent saw if the program ended before the
// phone went down.
void RunLog::on_reboot(std::size_t i, const json &ev) {
    RunRecord &r = runs_[i];
    r.ended = true;
    r.rebooted = true;
    r.end_t = ev.value("t", 0.0);
    r.reboot_commands = ev.value("commands", std::vector<std::string>{});
    r.reboot_asked_by = ev.value("asked_by", json(nullptr));
    r.ignored_reboot_signals = ev.value("ignored_reboot_signals", json::array());
    r.snapshot = ev["snapshot"];
    last_snapshot_ = ev["snapshot"];
}

void RunLog::on_user_command(const json &ev) {
    auto &commands = runs_[ev["run"].get<std::size_t>()].user_commands;
    const std::size_t index = ev.value("index", commands.size());
    if (index >= commands.size())
        return;
    json &u = commands[index];
    u["started"] = true;
    u["t"] = ev["started_t"];
    u["running"] = ev["status"].is_null();
    set_status(u["exit_status"], u["signal"], ev["status"]);
    u["output"] = ev["output"];
}

}  // namespace testbed
