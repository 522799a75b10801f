// Testbed: the session, the testbed side of every boot. It plans each boot,
// serves the devices, injects keys, applies the phone side's events to the
// run log, and builds the report and the artefacts from it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#if UPG_TESTBED_PNG
#include "screens/screens.h"
#endif
#if UPG_TESTBED_SCREENTEXT
#include "screentext/screentext_json.h"
#endif
#include "support/unique_fd.h"
#include "testbed/boot.h"
#include "testbed/confine.h"
#include "testbed/devfs.h"
#include "testbed/phone.h"
#include "testbed/phone_files.h"
#include "testbed/recorder.h"
#include "testbed/sandbox.h"
#include "testbed/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {
namespace {

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// ---- planning a boot ------------------------------------------------------

std::string env_conf(const std::vector<std::pair<std::string, std::string>> &env,
                     const NorFlash &flash) {
    std::array<Window, kPartitions> windows{};
    for (int i = 0; i < kPartitions; ++i) {
        windows[static_cast<std::size_t>(i)] = flash.window(i);
    }
    return env_dump(env, windows);
}

std::string reboot_script(const std::string &mode) {
    return reboot_script_text(mode, "/var/run/testbed.pid");
}

std::string killapps_script(const Device &d) {
    return killapps_script_text(d.killapps_status, d.killapps_delay_s);
}

// The runs of the boot that starts with run next: up to the next run that
// asks for a fresh boot.
std::vector<std::size_t> runs_of_boot(const Scenario &sc, std::size_t next) {
    std::vector<std::size_t> runs;
    for (std::size_t i = next; i < sc.runs.size(); ++i) {
        if (i > next && sc.runs[i].reboot_before)
            break;
        runs.push_back(i);
    }
    return runs;
}

// The boot environment block: the first 4096 bytes of mtd3, whatever the
// window's size (a layout change may grow it).
constexpr std::size_t kEnvBlockSize = 4096;

std::optional<std::vector<std::pair<std::string, std::string>>> flash_env(const NorFlash &flash) {
    std::vector<std::uint8_t> block = flash.image(3);
    block.resize(std::min(block.size(), kEnvBlockSize));
    return decode_env_block(block);
}

// How a boot starts: whether the block was valid and what /tmp/env.conf holds.
// Like a boot loader that finds no valid environment, a boot with an invalid
// block hands on no variables: the dump has only the partition lines.
struct BootStart {
    bool env_valid = false;
    std::string env_conf;
};

BootStart start_boot(const NorFlash &flash) {
    const auto env = flash_env(flash);
    return {env.has_value(), env_conf(env ? *env : decltype(env)::value_type{}, flash)};
}

// The phone of one boot: its files (the boot environment dump), copies and
// device binds.
sandbox::Options phone_options(const Scenario &sc, const BootStart &start,
                               const std::string &dev_mnt) {
    sandbox::Options so;
    so.host_usr = sc.host_usr;
    so.time_limit_s = sc.time_limit_s;
    so.files.emplace_back("/tmp/env.conf", start.env_conf);
    for (const auto &[p, c] : sc.device.version_files) so.files.emplace_back(p, c);
    so.files.emplace_back("/app/scripts/killapps.sh", killapps_script(sc.device));
    so.files.emplace_back("/sbin/reboot", reboot_script(sc.device.reboot));
    for (const auto &[p, c] : sc.device.files) so.files.emplace_back(p, c);
    for (const auto &[p, h] : sc.device.copies) so.copies.emplace_back(h, p);
    if (!sc.upgrader.empty())
        so.copies.emplace_back(sc.upgrader, "/basic/bin/upgrader");
    if (!sc.envtool.empty())
        so.copies.emplace_back(sc.envtool, "/app/bin/envtool");
    for (const std::string &name : device_names()) {
        so.binds.emplace_back(dev_mnt + "/" + name, "/dev/" + name);
    }
    return so;
}

// ---- the threads of a boot --------------------------------------------------

// A close-on-exec pipe owned by read_end and write_end.
void make_pipe(UniqueFd &read_end, UniqueFd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Reads lines from a pipe on a thread. A line longer than max_line is
// passed on cut to max_line bytes, with the number of bytes cut off.
class LineReader {
  public:
    using OnLine = std::function<void(const std::string &, std::size_t)>;
    LineReader(int fd, std::size_t max_line, OnLine on_line)
        : fd_(fd), max_line_(max_line), on_line_(std::move(on_line)), thread_([this] { loop(); }) {}
    ~LineReader() { join(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void loop() {
        std::string pending;
        std::size_t cut = 0;  // bytes of the pending line dropped so far
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                if (nl > max_line_) {
                    cut += nl - max_line_;
                    pending.erase(max_line_, nl - max_line_);
                    nl = max_line_;
                }
                on_line_(pending.substr(0, nl), cut);
                pending.erase(0, nl + 1);
                cut = 0;
            }
            if (pending.size() > max_line_) {
                cut += pending.size() - max_line_;
                pending.resize(max_line_);
            }
        }
        if (!pending.empty() || cut > 0)
            on_line_(pending, cut);
    }
    int fd_;
    std::size_t max_line_;
    OnLine on_line_;
    std::thread thread_;
};

// Injects scheduled keys at their time.
class KeyScheduler {
  public:
    explicit KeyScheduler(DeviceFs &dev) : dev_(dev), thread_([this] { loop(); }) {}
    ~KeyScheduler() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void at(Clock::time_point when, const KeyPress &k) {
        {
            std::lock_guard lock(mu_);
            due_.push_back({when, k});
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mu_);
        due_.clear();
    }

  private:
    void loop() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            auto next = Clock::time_point::max();
            for (auto &[t, k] : due_) next = std::min(next, t);
            if (next == Clock::time_point::max()) {
                cv_.wait(lock);
                continue;
            }
            if (Clock::now() < next) {
                cv_.wait_until(lock, next);
                continue;
            }
            for (auto it = due_.begin(); it != due_.end();) {
                if (it->first <= Clock::now()) {
                    KeyPress k = it->second;
                    it = due_.erase(it);
                    lock.unlock();
                    dev_.inject(k.type, k.code, k.value);
                    if (k.release) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        dev_.inject(k.type, k.code, 0);
                    }
                    lock.lock();
                } else {
                    ++it;
                }
            }
        }
    }
    DeviceFs &dev_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<std::pair<Clock::time_point, KeyPress>> due_;
    std::thread thread_;
};

// ---- the run log ------------------------------------------------------------

struct RunRecord {
    bool started = false;
    bool ended = false;
    json exit_status = nullptr;
    json signal = nullptr;
    bool rebooted = false;
    bool timed_out = false;
    std::vector<std::string> reboot_commands;
    json reboot_asked_by = nullptr;               // the reboot's sender and its parents
    json ignored_reboot_signals = json::array();  // signals not from the reboot command
    double start_t = 0;
    double end_t = 0;
    std::vector<std::string> log;
    json snapshot;
    int boot = 0;
    json user_commands = json::array();  // one entry per user command of the run
};

// What the session learnt from the phone side's events and output, run by
// run; it schedules the keys that wait for a run's start or an IPC record.
// The event and log readers call it on their threads.
class RunLog {
  public:
    RunLog(const Scenario &sc, KeyScheduler &keys, Clock::time_point epoch)
        : sc_(sc), keys_(keys), epoch_(epoch), runs_(sc.runs.size()) {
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

    void on_event(const std::string &line) {
        json ev = json::parse(line, nullptr, false);
        if (ev.is_discarded())
            return;
        const auto kind = event_kind(ev.value("ev", ""));
        if (!kind)
            return;
        std::lock_guard lock(mu_);
        switch (*kind) {
            case EventKind::boot:
                break;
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
                on_run_start(ev["run"].get<std::size_t>(), ev.value("t", 0.0));
                break;
            case EventKind::exit:
                set_status(run_of(ev), ev["status"]);
                break;
            case EventKind::run_end:
                on_run_end(run_of(ev), ev);
                break;
            case EventKind::reboot:
                on_reboot(run_of(ev), ev);
                break;
            case EventKind::user_command:
                on_user_command(ev);
                break;
            case EventKind::error:
                errors_.push_back(std::move(ev));
                break;
        }
    }

    // One line of the program's output; cut: the bytes of it that were
    // dropped.
    void on_log(const std::string &raw, std::size_t cut) {
        std::lock_guard lock(mu_);
        if (!log_cap_.take(raw.size()))
            return;
        log_cap_.cut(cut);
        const std::string line = phone_text(raw);
        log_.push_back(line);
        if (current_ >= 0)
            runs_[static_cast<std::size_t>(current_)].log.push_back(line);
    }

    // What the log, syslog and IPC recorders dropped.
    void add_dropped(json &dropped) const {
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

    // After the boot that started with run next: marks the boot's runs, ends
    // the ones the time limit cut, and returns the first run still to come.
    // boot_failed: the boot ended before its first run did.
    std::size_t end_boot(const std::vector<std::size_t> &runs, std::size_t next, int boot,
                         const sandbox::Result &res, bool &boot_failed) {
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
        if (res.timed_out) {
            for (std::size_t i : runs) {
                if (runs_[i].started && !runs_[i].ended) {
                    runs_[i].timed_out = true;
                    runs_[i].ended = true;
                    done = i + 1;
                }
            }
        }
        boot_failed = done == next;
        if (boot_failed) {
            errors_.push_back(
                {{"text", "the phone ended before run " + std::to_string(next) +
                              " completed: " + sandbox::describe_status(res.wait_status) +
                              (res.timed_out ? " (scenario time limit)" : "")}});
        }
        current_ = -1;
        return done;
    }

    // The report's fields that come from the events: the runs, the last
    // run's outcome, ipc, log, syslog, the snapshot and the errors.
    void add_to(json &report) const {
        std::lock_guard lock(mu_);
        json runs = json::array();
        json all_reboots = json::array();
        bool any_timeout = false;
        for (const RunRecord &r : runs_) {
            runs.push_back(
                {{"boot", r.boot},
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
        }
        const RunRecord &last = last_run();
        report["exit_status"] = last.exit_status;
        report["signal"] = last.signal;
        report["rebooted"] = last.rebooted;
        report["reboot_commands"] = all_reboots;
        report["duration_s"] = seconds_since(epoch_);
        report["timed_out"] = any_timeout;
        report["runs"] = runs;
        report["ipc"] = ipc_;
        report["log"] = log_;
        report["syslog"] = syslog_;
        const json snap = last_snapshot_.is_object() ? last_snapshot_ : json::object();
        report["files"] = snap.value("files", json::object());
        report["semaphores"] = snap.value("semaphores", json::object());
        report["shm"] = snap.value("shm", json::object());
    }

    const RunRecord &last_run() const {
        static const RunRecord none;
        return runs_.empty() ? none : runs_.back();
    }
    const json &errors() const { return errors_; }

  private:
    static std::size_t run_of(const json &ev) { return ev["run"].get<std::size_t>(); }

    // Keys after an IPC record: only the first matching record of the run
    // counts (a broadcast reaches every listener).
    void on_ipc(const json &rec) {
        if (current_ < 0)
            return;
        const auto &run_keys = sc_.runs[static_cast<std::size_t>(current_)].keys;
        for (std::size_t ki = 0; ki < run_keys.size(); ++ki) {
            const KeyPress &k = run_keys[ki];
            if (k.after_code && rec["code"] == *k.after_code &&
                (!k.after_p1 || rec["p1"] == *k.after_p1) &&
                fired_keys_.insert({current_, ki}).second) {
                keys_.at(Clock::now() + seconds(k.delay_s), k);
            }
        }
    }

    void on_run_start(std::size_t i, double t) {
        current_ = static_cast<int>(i);
        runs_[i].started = true;
        runs_[i].start_t = t;
        for (const KeyPress &k : sc_.runs[i].keys) {
            if (k.at_s >= 0) {
                keys_.at(epoch_ + seconds(t + k.at_s), k);
            }
        }
    }

    static void set_status(RunRecord &r, const json &status) {
        if (!status.is_null()) {
            const int st = status.get<int>();
            r.exit_status = WIFEXITED(st) ? json(WEXITSTATUS(st)) : json(nullptr);
            r.signal = WIFSIGNALED(st) ? json(WTERMSIG(st)) : json(nullptr);
        }
    }
    void set_status(std::size_t i, const json &status) { set_status(runs_[i], status); }

    void on_run_end(std::size_t i, const json &ev) {
        RunRecord &r = runs_[i];
        set_status(r, ev["status"]);
        r.ended = true;
        r.end_t = ev.value("t", 0.0);
        r.timed_out = ev["timed_out"].get<bool>();
        r.reboot_commands = ev["reboot_commands"].get<std::vector<std::string>>();
        r.ignored_reboot_signals = ev.value("ignored_reboot_signals", json::array());
        r.snapshot = ev["snapshot"];
        last_snapshot_ = ev["snapshot"];
    }

    // exit_status stays what the parent saw if the program ended before the
    // phone went down.
    void on_reboot(std::size_t i, const json &ev) {
        RunRecord &r = runs_[i];
        r.ended = true;
        r.rebooted = true;
        r.end_t = ev.value("t", 0.0);
        r.reboot_commands = ev["commands"].get<std::vector<std::string>>();
        r.reboot_asked_by = ev.value("asked_by", json(nullptr));
        r.ignored_reboot_signals = ev.value("ignored_reboot_signals", json::array());
        r.snapshot = ev["snapshot"];
        last_snapshot_ = ev["snapshot"];
    }

    void on_user_command(const json &ev) {
        json &u = runs_[run_of(ev)].user_commands[ev["index"].get<std::size_t>()];
        u["started"] = true;
        u["t"] = ev["started_t"];
        u["running"] = ev["status"].is_null();
        if (!ev["status"].is_null()) {
            const int st = ev["status"].get<int>();
            u["exit_status"] = WIFEXITED(st) ? json(WEXITSTATUS(st)) : json(nullptr);
            u["signal"] = WIFSIGNALED(st) ? json(WTERMSIG(st)) : json(nullptr);
        }
        u["output"] = ev["output"];
    }

    const Scenario &sc_;
    KeyScheduler &keys_;
    Clock::time_point epoch_;
    mutable std::mutex mu_;
    std::vector<RunRecord> runs_;
    int current_ = -1;
    std::set<std::pair<int, std::size_t>> fired_keys_;  // run, key index
    json ipc_ = json::array();
    json syslog_ = json::array();
    json errors_ = json::array();
    std::vector<std::string> log_;
    json last_snapshot_;
    RecorderCap log_cap_{kMaxLogLines, kMaxLogBytes};
    RecorderCap syslog_cap_{kMaxSyslogEntries, kMaxSyslogBytes};
    RecorderCap ipc_cap_{kMaxIpcRecords, kMaxIpcBytes};
};

// ---- one boot -----------------------------------------------------------------

// Boots the phone for the given runs and waits until it is down, with the
// readers of its events and output feeding the log. Returns the sandbox's
// result; its output is added to sandbox_output.
sandbox::Result boot_phone(const Scenario &sc, const std::vector<std::size_t> &runs,
                           sandbox::Options so, Clock::time_point epoch, bool passthrough,
                           RunLog &log, DeviceFs &dev) {
    BootPlan plan;
    plan.scenario = &sc;
    plan.runs = runs;
    plan.epoch = epoch;
    UniqueFd ev_read, ev_write, log_read, log_write;
    make_pipe(ev_read, ev_write);
    make_pipe(log_read, log_write);
    // The phone side inherits the write ends through fork only.
    plan.events_fd = ev_write.get();
    plan.log_fd = log_write.get();
    UniqueFd term_out, term_err;
    if (passthrough) {
        term_out.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
        term_err.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    }
    plan.term_out = term_out.get();
    plan.term_err = term_err.get();
    so.keep_fds = {plan.events_fd, plan.log_fd, plan.term_out, plan.term_err};
    // The phone side's events are bounded by its recorders; the program's
    // output is not.
    LineReader events(ev_read.get(), SIZE_MAX,
                      [&log](const std::string &l, std::size_t) { log.on_event(l); });
    LineReader logs(log_read.get(), kMaxLineBytes,
                    [&log](const std::string &l, std::size_t cut) { log.on_log(l, cut); });
    // The readers end once the write ends are closed, after the run or when
    // it throws.
    struct EndReaders {
        UniqueFd &ev_write, &log_write;
        LineReader &events, &logs;
        ~EndReaders() {
            ev_write.reset();
            log_write.reset();
            events.join();
            logs.join();
        }
    } end_readers{ev_write, log_write, events, logs};
    sandbox::Result res = sandbox::run([&plan] { return phone_body(plan); }, so);
    dev.fail_parked_reads();
    return res;
}

// ---- the report and the artefacts ---------------------------------------------

std::string make_dir(const char *prefix) {
    std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) {
        throw std::runtime_error(std::string("cannot create a directory in /tmp: ") +
                                 std::strerror(errno));
    }
    return t;
}

json flash_report(const NorFlash &flash, Clock::time_point epoch) {
    // Seconds since the session's start, or null for a request that never came.
    auto at = [epoch](Clock::time_point t) {
        return t == Clock::time_point{} ? json(nullptr)
                                        : json(std::chrono::duration<double>(t - epoch).count());
    };
    json j = json::object();
    for (int i = 0; i < kPartitions; ++i) {
        const auto img = flash.image(i);
        const Counters c = flash.counters(i);
        const Window w = flash.window(i);
        j["mtd" + std::to_string(i)] = {{"sha256", sha256_hex(img)},
                                        {"size", w.size},
                                        {"start", kFlashBase + w.offset},
                                        {"erases", c.erases},
                                        {"erase_requests", c.erase_requests},
                                        {"writes", c.writes},
                                        {"bytes_written", c.bytes_written},
                                        {"writes_over_unerased", c.writes_over_unerased},
                                        {"bytes_corrupted", c.bytes_corrupted},
                                        {"failed_requests", c.failed_requests},
                                        {"model_s", c.model_s},
                                        {"first_erase_s", at(c.first_erase)},
                                        {"last_write_s", at(c.last_write)},
                                        {"last_read_s", at(c.last_read)}};
    }
    return j;
}

std::array<Counters, kPartitions> flash_counters(const NorFlash &flash) {
    std::array<Counters, kPartitions> c;
    for (int i = 0; i < kPartitions; ++i) c[static_cast<std::size_t>(i)] = flash.counters(i);
    return c;
}

// The flash work between two readings of the counters, per partition.
json flash_work(const std::array<Counters, kPartitions> &a,
                const std::array<Counters, kPartitions> &b) {
    json j = json::object();
    for (std::size_t i = 0; i < kPartitions; ++i) {
        j["mtd" + std::to_string(i)] = {
            {"erases", b[i].erases - a[i].erases},
            {"erase_requests", b[i].erase_requests - a[i].erase_requests},
            {"writes", b[i].writes - a[i].writes},
            {"bytes_written", b[i].bytes_written - a[i].bytes_written},
            {"writes_over_unerased", b[i].writes_over_unerased - a[i].writes_over_unerased},
            {"bytes_corrupted", b[i].bytes_corrupted - a[i].bytes_corrupted}};
    }
    return j;
}

// Every fault of the scenario with the request it hit: when (and in which
// boot), the partition, kind and Nth, the request's offset and length, and
// the result; t null for a fault no request reached.
json faults_report(const NorFlash &flash, Clock::time_point epoch, const json &boots) {
    static const char *const kOps[] = {"erase", "write", "repair"};
    static const char *const kKinds[] = {"eio", "short", "stuck"};
    json out = json::array();
    for (const FaultHit &h : flash.faults()) {
        json f = {{"mtd", h.fault.mtd},
                  {"op", kOps[static_cast<int>(h.fault.op)]},
                  {"kind", kKinds[static_cast<int>(h.fault.kind)]},
                  {"nth", h.fault.nth},
                  {"hit", h.hit},
                  {"t", nullptr},
                  {"boot", nullptr},
                  {"offset", nullptr},
                  {"length", nullptr},
                  {"result", nullptr}};
        if (h.hit) {
            const double t = std::chrono::duration<double>(h.at - epoch).count();
            f["t"] = t;
            for (const auto &b : boots) {
                if (b["t"].get<double>() <= t)
                    f["boot"] = b["boot"];
            }
            f["offset"] = h.offset;
            f["length"] = h.length;
            f["result"] = h.result;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Each picture fb0 received, with its file names and what it shows.
json frames_report(const std::vector<Frame> &fr) {
    json frames = json::array();
    for (std::size_t i = 0; i < fr.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "frames/frame_%04zu.bin", i);
        json png = nullptr;
#if UPG_TESTBED_PNG
        if (fr[i].data.size() == screens::kCanvasBytes) {
            char png_name[48];
            std::snprintf(png_name, sizeof png_name, "frames/frame_%04zu.png", i);
            png = png_name;
        }
#endif
        json frame = {{"t", fr[i].t},
                      {"file", name},
                      {"png", png},
                      {"size", fr[i].data.size()},
                      {"hex", hex(fr[i].data.data(), fr[i].data.size())}};
#if UPG_TESTBED_SCREENTEXT
        // What the phone showed, as text: kind, lines, buttons, progress.
        frame.update(screentext::to_json(screentext::decode(fr[i].data)));
#endif
        frames.push_back(std::move(frame));
    }
    return frames;
}

json build_report(const Scenario &sc, const RunLog &log, const DeviceFs &dev, const NorFlash &flash,
                  Clock::time_point epoch, const json &boots) {
    json report;
    report["scenario"] = sc.name;
    log.add_to(report);
    report["boots"] = boots;
    report["frames"] = frames_report(dev.frames());
    json misc = json::array();
    for (const auto &m : dev.misc())
        misc.push_back({{"t", m.t}, {"request", m.request}, {"value", m.value}});
    report["misc"] = misc;
    report["flash"] = flash_report(flash, epoch);
    report["faults"] = faults_report(flash, epoch, boots);
    if (const auto env = flash_env(flash)) {
        json e = json::object();
        for (const auto &[k, v] : *env) e[k] = v;
        report["env"] = e;
    } else {
        report["env"] = nullptr;
    }
    json dropped = json::object();
    log.add_dropped(dropped);
    if (json d = dropped_entry(dev.frame_cap(), "screens"); !d.is_null())
        dropped["frames"] = d;
    if (json d = dropped_entry(dev.misc_cap(), "LED and backlight requests"); !d.is_null())
        dropped["misc"] = d;
    report["dropped"] = dropped;
    report["errors"] = log.errors();
    for (const auto &e : dropped_errors(dropped)) report["errors"].push_back(e);
    report["confinement"] = {{"uid_map", sandbox::phone_uid_map()},
                             {"limits", sandbox::confinement_summary()}};
    return report;
}

void write_bytes(const fs::path &path, const std::vector<std::uint8_t> &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// Beside report.json: the frames (and their pictures), the final partition
// images, the logs and the sandbox's own output.
void write_artefacts(const fs::path &dir, const json &report, const std::vector<Frame> &fr,
                     const NorFlash &flash, const std::string &sandbox_output) {
    fs::create_directories(dir / "frames");
    fs::create_directories(dir / "flash");
    const json &frames = report["frames"];
    for (std::size_t i = 0; i < fr.size(); ++i) {
        write_bytes(dir / frames[i]["file"].get<std::string>(), fr[i].data);
#if UPG_TESTBED_PNG
        if (frames[i]["png"].is_string()) {
            std::string err;
            if (!screens::write_png((dir / frames[i]["png"].get<std::string>()).string(),
                                    fr[i].data, screens::kDefaultScale, &err)) {
                std::fprintf(stderr, "testbed: frame %zu: %s\n", i, err.c_str());
            }
        }
#endif
    }
    for (int i = 0; i < kPartitions; ++i) {
        write_bytes(dir / "flash" / ("mtd" + std::to_string(i) + ".bin"), flash.image(i));
    }
    std::ofstream stdout_log(dir / "stdout.log");
    for (const auto &l : report["log"]) stdout_log << l.get<std::string>() << "\n";
    std::ofstream syslog_log(dir / "syslog.log");
    for (const auto &s : report["syslog"])
        syslog_log << s["priority"].dump() << " " << s.value("text", "") << "\n";
    std::ofstream ipc_log(dir / "ipc.log");
    for (const auto &m : report["ipc"]) ipc_log << m.dump() << "\n";
    std::ofstream(dir / "sandbox.log") << sandbox_output;
    std::ofstream(dir / "report.json")
        << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

// ---- the session's set-up -----------------------------------------------------

// The chip with its factory content: the boot environment block, then the
// scenario's images; its faults and timing.
void load_factory_flash(const Scenario &sc, NorFlash &flash) {
    flash.load(3, encode_env_block(sc.device.env,
                                   std::min<std::size_t>(flash.window(3).size, kEnvBlockSize)));
    for (const auto &[n, path] : sc.device.flash_images) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read flash image " + path);
        flash.load(n, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    for (const Fault &f : sc.device.faults) flash.add_fault(f);
    flash.set_timing(sc.device.timing);
}

// The mount point of the device server. Its name holds this process's ID; a
// testbed that was killed leaves its empty directory behind (its private
// mount went with it): those are removed first.
std::string device_mount_point() {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("testbed-dev.")) {
            const pid_t pid = std::atoi(name.c_str() + 12);
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                ::rmdir(e.path().c_str());
        }
    }
    return make_dir(("testbed-dev." + std::to_string(::getpid())).c_str());
}

SessionResult skipped_session(const Scenario &sc, const std::string &why,
                              const SessionOptions &opts) {
    SessionResult skipped;
    skipped.report = {{"scenario", sc.name}, {"skipped", why}, {"errors", json::array()}};
    if (!opts.out_dir.empty()) {
        fs::create_directories(opts.out_dir);
        std::ofstream(fs::path(opts.out_dir) / "report.json") << skipped.report.dump(2) << "\n";
    }
    return skipped;
}

}  // namespace

void enter_private_namespaces() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) {
        throw std::runtime_error(std::string("cannot create the testbed's namespaces (") +
                                 std::strerror(errno) + "); the testbed never runs on the host");
    }
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1\n";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot make the testbed's mounts private: ") +
                                 std::strerror(errno));
    }
}

std::string skip_reason(const Scenario &sc) {
    for (const Run &run : sc.runs) {
        for (const UserCommand &c : run.user_commands) {
            if (!sandbox::phone_has_id(c.uid, c.gid)) {
                return "the phone has no user " + std::to_string(c.uid) + " (group " +
                       std::to_string(c.gid) +
                       ") for the scenario's user commands: a testbed run by an ordinary user "
                       "maps only the phone's root";
            }
        }
    }
    return "";
}

SessionResult run_session(const Scenario &sc, const SessionOptions &opts) {
    if (const std::string why = skip_reason(sc); !why.empty()) {
        return skipped_session(sc, why, opts);
    }
    const Clock::time_point epoch = Clock::now();
    NorFlash flash(sc.device.erase_size, sc.device.windows);
    load_factory_flash(sc, flash);
    const std::string mnt = device_mount_point();
    struct Cleanup {
        std::string dir;
        ~Cleanup() { ::rmdir(dir.c_str()); }
    } cleanup{mnt};
    DeviceFs dev(flash, sc.device.kernel_repair, epoch);
    if (opts.on_frame) {
        dev.on_frame([&opts](const Frame &f) { opts.on_frame(f.t, f.data); });
    }
    dev.mount(mnt);
    KeyScheduler keys(dev);
    RunLog log(sc, keys, epoch);
    if (!sc.upgrader.empty() && !fs::exists(sc.upgrader)) {
        throw std::runtime_error("the upgrader under test " + sc.upgrader +
                                 " does not exist (build target 'upgrader' or pass --upgrader)");
    }

    std::size_t next = 0;
    bool boot_failed = false;
    std::string sandbox_output;
    json boots = json::array();
    for (int boot = 0; next < sc.runs.size() && !boot_failed; ++boot) {
        const std::vector<std::size_t> runs = runs_of_boot(sc, next);
        const BootStart start = start_boot(flash);
        const auto before = flash_counters(flash);
        const double t = seconds_since(epoch);
        const sandbox::Result res =
            boot_phone(sc, runs, phone_options(sc, start, mnt), epoch, opts.passthrough, log, dev);
        keys.clear();
        sandbox_output += res.output;
        next = log.end_boot(runs, next, boot, res, boot_failed);
        boots.push_back({{"boot", boot},
                         {"t", t},
                         {"runs", runs},
                         {"env_valid", start.env_valid},
                         {"env_conf", start.env_conf},
                         {"flash", flash_work(before, flash_counters(flash))}});
    }

    SessionResult result;
    result.report = build_report(sc, log, dev, flash, epoch, boots);
    if (!opts.out_dir.empty()) {
        write_artefacts(opts.out_dir, result.report, dev.frames(), flash, sandbox_output);
    }
    const RunRecord &last = log.last_run();
    result.command_exit = last.exit_status.is_null() ? -1 : last.exit_status.get<int>();
    result.rebooted = last.rebooted;
    if (boot_failed && !sandbox_output.empty()) {
        result.report["sandbox_output"] = sandbox_output;
    }
    return result;
}

}  // namespace testbed
