// Testbed: the run log, what a target learnt from its phone side's events
// (events.h) run by run, and the report fields that come from it. The
// testbed's session feeds it from the events pipe, the board's runner from
// the board's console; both write the same report from it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testbed/boots.h"
#include "testbed/events.h"
#include "testbed/recorder.h"
#include "testbed/scenario.h"

namespace testbed {

// The runs of the boot that starts with run next: up to the next run that
// asks for a fresh boot.
std::vector<std::size_t> runs_of_boot(const Scenario &sc, std::size_t next);

struct RunRecord {
    bool started = false;
    bool ended = false;
    nlohmann::json exit_status = nullptr;
    nlohmann::json signal = nullptr;
    bool rebooted = false;
    bool timed_out = false;
    bool power_cut = false;  // the board's power was cut while it ran (not its time limit)
    std::vector<std::string> reboot_commands;
    nlohmann::json reboot_asked_by = nullptr;  // the reboot's sender and its parents
    nlohmann::json ignored_reboot_signals =
        nlohmann::json::array();  // signals not from the reboot command
    double start_t = 0;
    double end_t = 0;
    std::vector<std::string> log;
    nlohmann::json snapshot;
    int boot = 0;
    nlohmann::json user_commands = nlohmann::json::array();  // one entry per user command
};

// Applies each event to the run it belongs to. A target whose keys are sent
// from outside the phone (the testbed) gives a key hook: it is called with
// each key of a run and when it is due (seconds on the events' clock), at
// the run's start for the keys at a time, at the first matching IPC record
// of the run for the keys after one. Thread-safe: the readers of events and
// output call it on their threads.
class RunLog {
  public:
    using KeyHook = std::function<void(double due_s, const KeyPress &key)>;
    RunLog(const Scenario &sc, KeyHook keys);

    // One event; the kind it was, nullopt for a line that is not an event.
    // Kinds that belong to one target (frame, flash_stats, power_off) are
    // left to the caller.
    std::optional<EventKind> on_event(nlohmann::json ev);
    std::optional<EventKind> on_event_line(const std::string &line);
    // A line of the running program's output; cut: the bytes of it that
    // were dropped.
    void on_log(const std::string &raw, std::size_t cut);
    // What the log, syslog and IPC recorders dropped.
    void add_dropped(nlohmann::json &dropped) const;
    void add_error(const std::string &text);
    // One power-on past the boot loader (boots.h), in the order they came;
    // the report's "boots" lists them (left as the target sets it when there
    // are none). Thread-safe like the rest.
    void add_boot(BootRecord boot);
    [[nodiscard]] std::vector<BootRecord> boots() const;

    // After the boot that started with run next: marks the boot's runs, ends
    // the ones the time limit cut (cut_by_limit; with power_cut, the board's
    // power cut them instead), and returns the first run still to come.
    // boot_failed: the boot ended before its first run did; why says how the
    // phone ended, for the error then recorded.
    std::size_t end_boot(const std::vector<std::size_t> &runs, std::size_t next, int boot,
                         bool cut_by_limit, const std::string &why, bool &boot_failed,
                         bool power_cut = false);

    // The report's fields that come from the events: the runs (each with
    // its mode), the last run's outcome, ipc, log, syslog, the last
    // snapshot, the errors, and the boots when any was added.
    void add_to(nlohmann::json &report) const;

    [[nodiscard]] RunRecord last_run() const;
    [[nodiscard]] nlohmann::json errors() const;

  private:
    void on_ipc(const nlohmann::json &rec);
    void on_run_start(std::size_t i, double t);
    void on_run_end(std::size_t i, const nlohmann::json &ev);
    void on_reboot(std::size_t i, const nlohmann::json &ev);
    void on_user_command(const nlohmann::json &ev);
    void add_log(const std::string &raw, std::size_t cut);
    // The run an event names; nullopt for one the scenario does not have.
    std::optional<std::size_t> run_of(const nlohmann::json &ev) const;

    const Scenario &sc_;
    KeyHook keys_;
    mutable std::mutex mu_;
    std::vector<RunRecord> runs_;
    int current_ = -1;
    std::set<std::pair<int, std::size_t>> fired_keys_;  // run, key index
    nlohmann::json ipc_ = nlohmann::json::array();
    nlohmann::json syslog_ = nlohmann::json::array();
    nlohmann::json errors_ = nlohmann::json::array();
    std::vector<BootRecord> boots_;
    std::vector<std::string> log_;
    nlohmann::json last_snapshot_;
    RecorderCap log_cap_{kMaxLogLines, kMaxLogBytes};
    RecorderCap syslog_cap_{kMaxSyslogEntries, kMaxSyslogBytes};
    RecorderCap ipc_cap_{kMaxIpcRecords, kMaxIpcBytes};
};

}  // namespace testbed
