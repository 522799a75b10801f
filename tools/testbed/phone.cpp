// Testbed: the phone side of a boot. The sandbox body holds the recorders,
// the locks and the producer (phone_side.h, shared with the board's agent),
// runs the user commands, starts the program under test and reports
// everything as events (events.h) on the events pipe.
#include "testbed/boot.h"
#include "testbed/phone_files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fdio.h"
#include "support/unique_fd.h"
#include "testbed/phone_side.h"
#include "testbed/recorder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {

double seconds_since(Clock::time_point epoch) {
    return std::chrono::duration<double>(Clock::now() - epoch).count();
}

namespace {

// The reboot signal (SIGUSR1). The phone's reboot command sends it, but any
// phone program could, so the handler keeps who sent it as the kernel tells
// (the sender of a kill; a queued signal names a sender of its own choosing
// and counts as unknown, 0), and the run checks each sender before the phone
// goes down. A slot holds the sender's ID plus one, 0 until it is stored.
constexpr int kMaxRebootSignals = 64;
std::atomic<int> g_reboot_signals{0};
std::array<std::atomic<pid_t>, kMaxRebootSignals> g_reboot_senders{};

void on_reboot_signal(int, siginfo_t *info, void *) {
    const int n = g_reboot_signals.fetch_add(1);
    if (n < kMaxRebootSignals)
        g_reboot_senders[static_cast<std::size_t>(n)] =
            (info->si_code == SI_USER ? info->si_pid : 0) + 1;
}

class Emitter {
  public:
    Emitter(int fd, Clock::time_point epoch) : fd_(fd), epoch_(epoch) {}
    double now() const { return seconds_since(epoch_); }
    // Text from the phone is made valid at recording; replace is the last
    // guard, so that no byte can end the phone side.
    void emit(EventKind kind, const json &j) {
        emit_fields(kind, j.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // fields: a JSON object's text.
    void emit_fields(EventKind kind, const std::string &fields) {
        const std::string line = event_line(kind, now(), fields) + "\n";
        std::lock_guard lock(mu_);
        (void)write_full(fd_, line.data(), line.size());
    }

  private:
    int fd_;
    Clock::time_point epoch_;
    std::mutex mu_;
};

json snapshot() {
    return json::parse(snapshot_json());
}

// The recorders, reporting on the events pipe.
Recorders::Sink recorder_sink(Emitter &em) {
    return {[&em](const std::string &f) { em.emit_fields(EventKind::ipc, f); },
            [&em](const std::string &f) { em.emit_fields(EventKind::syslog, f); },
            [](const std::string &text) { std::fprintf(stderr, "testbed: %s\n", text.c_str()); }};
}

// A phone process's arguments (empty once it is gone).
std::vector<std::string> arguments_of(pid_t pid) {
    const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t end = std::min(raw.find('\0', at), raw.size());
        args.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

pid_t parent_of(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // ") S PPID ..."
    return close == std::string::npos || close + 4 > stat.size()
               ? 0
               : static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

std::string joined(const std::vector<std::string> &args) {
    std::string out;
    for (const auto &a : args) out += (out.empty() ? "" : " ") + phone_text(a);
    return out;
}

// Who asked for a reboot: the process that sent the signal, then each of its
// parents up to the phone's testbed process, each {pid, command}.
json asked_by(pid_t sender) {
    json chain = json::array();
    for (pid_t p = sender; p > 1 && p != ::getpid() && chain.size() < 16; p = parent_of(p))
        chain.push_back({{"pid", p}, {"command", joined(arguments_of(p))}});
    return chain;
}

// A reboot signal's sender, checked: the phone's reboot command is its shell
// running a file that holds the reboot script. command: the reboot as the
// report names it; empty (with why) for any other sender.
struct RebootAsk {
    std::string command;
    std::string why;
    json by;  // asked_by(sender)
};

RebootAsk check_reboot_sender(pid_t sender, const std::string &script) {
    RebootAsk ask;
    if (sender <= 0) {
        ask.why = "a queued signal, which names a sender of its own choosing";
        return ask;
    }
    ask.by = asked_by(sender);
    const std::vector<std::string> args = arguments_of(sender);
    std::error_code ec1, ec2;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(sender) + "/exe", ec1);
    const fs::path shell = fs::canonical("/bin/sh", ec2);
    if (ec1 || ec2 || exe != shell || args.size() < 2 || slurp(args[1]) != script) {
        ask.why = "the sender is not the phone's reboot command";
        return ask;
    }
    std::string name = args[1] == "/sbin/reboot" ? "reboot" : args[1];
    for (std::size_t i = 2; i < args.size(); ++i) name += " " + args[i];
    ask.command = phone_text(name);
    return ask;
}

// The user commands of one run: the ones before its program run one after the
// other; the timed ones start from the run's wait loop. Each one's output goes
// to a file of its own and into its event when it ends.
class UserCommands {
  public:
    // Slot i belongs to user_commands[i]. The emitter, recorders and run are held by reference and
    // must outlive this object.
    UserCommands(Emitter &em, Recorders &recorders, const Run &run, std::size_t run_idx)
        : em_(em),
          recorders_(recorders),
          run_(run),
          run_idx_(run_idx),
          slots_(run.user_commands.size()) {}
    // Covers the early return when run_before() fails; after an explicit finish() it finds nothing
    // left to report.
    ~UserCommands() { finish(); }

    // Runs the commands that come before the program; false when the time
    // limit ended one of them.
    bool run_before(Clock::time_point limit) {
        // All these commands share one limit: if it is 60 s away and the first takes 50 s, the
        // next has 10 s left. A command that overruns isn't killed, and finish() reports it with a
        // null status.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!run_.user_commands[i].before) {
                continue;
            }
            start(i);
            // After a failed fork the pid is negative, so the loop is skipped and the next command
            // starts.
            while (slots_[i].pid > 0 && !reap(i, WNOHANG)) {
                if (Clock::now() > limit) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    }

    // The program started at start: starts the timed commands that are due
    // and reaps the ones that ended.
    void poll(Clock::time_point run_start, std::size_t ipc_from) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const UserCommand &c = run_.user_commands[i];
            Slot &slot = slots_[i];
            if (slot.pid > 0) {
                reap(i, WNOHANG);
                continue;
            }
            // A command that has ended has pid -1 again, so started is what keeps it from running
            // twice.
            if (c.before || slot.started) {
                continue;
            }
            std::optional<Clock::time_point> due;
            // at_s counts from the program's start: 2.5 means 2.5 s after it. A negative at_s
            // selects the IPC trigger, and after_code must then hold a value.
            if (c.at_s >= 0) {
                due = run_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(c.at_s));
            } else if (auto t = recorders_.first_ipc(ipc_from, *c.after_code, c.after_p1)) {
                // Counted from the arrival of the matching record, not from the poll that noticed
                // it. Until one arrives, due stays empty and the command waits.
                due = *t + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(c.delay_s));
            }
            if (due && Clock::now() >= *due) {
                start(i);
            }
        }
    }

    // Reports the commands still running (they keep running); done once.
    void finish() {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            // One last try to reap, so a command that has just ended still reports its real
            // status.
            if (slots_[i].pid > 0 && !reap(i, WNOHANG)) {
                report(i, nullptr);
                // Keeps a second finish() from reporting the command again.
                slots_[i].pid = -1;
            }
        }
    }

  private:
    struct Slot {
        pid_t pid = -1;
        bool started = false;
        double t = 0;
        std::string out_path;
    };

    void start(std::size_t i) {
        const UserCommand &c = run_.user_commands[i];
        Slot &slot = slots_[i];
        // Set before the fork, so a failed start is reported once and not retried by every poll().
        slot.started = true;
        slot.t = em_.now();
        fs::create_directories("/var/log/user");
        slot.out_path = "/var/log/user/" + std::to_string(run_idx_) + "." + std::to_string(i);
        UniqueFd out(::open(slot.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The pointers borrow from c.argv, which belongs to the run. execvp needs the null at the
        // end.
        std::vector<char *> args;
        for (const auto &a : c.argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        slot.pid = ::fork();
        // The child sends both output streams to its file. The descriptors made by dup2 don't
        // inherit O_CLOEXEC, so they survive the exec.
        if (slot.pid == 0) {
            ::dup2(out.get(), 1);
            ::dup2(out.get(), 2);
            // Input comes from /dev/null, so a command that reads stdin gets end of file at once.
            UniqueFd null_fd(::open("/dev/null", O_RDONLY));
            ::dup2(null_fd.get(), 0);
            ::signal(SIGUSR1, SIG_DFL);
            // Groups first, while this process may still change them.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(c.gid, c.gid, c.gid) != 0 ||
                ::setresuid(c.uid, c.uid, c.uid) != 0) {
                // Standard error is already the output file, so this text turns up in the
                // command's event.
                std::fprintf(stderr, "testbed: cannot become user %u, group %u: %s\n", c.uid, c.gid,
                             std::strerror(errno));
                ::_exit(126);
            }
            ::setenv("HOME", "/tmp", 1);
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "testbed: cannot run %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        // No process exists, so the status is null and the event goes out at once.
        if (slot.pid < 0) {
            report(i, nullptr);
        }
    }

    // False while the command is still running. The status passed on is the raw wait status, not
    // the exit code: a command that exits with 1 shows 256.
    bool reap(std::size_t i, int flags) {
        int status = 0;
        if (::waitpid(slots_[i].pid, &status, flags) != slots_[i].pid) {
            return false;
        }
        slots_[i].pid = -1;
        report(i, status);
        return true;
    }

    void report(std::size_t i, json status) {
        std::string output = slurp(slots_[i].out_path);
        if (output.size() > 65536) {
            output.resize(65536);
        }
        em_.emit(EventKind::user_command, {{"run", run_idx_},
                                           {"index", i},
                                           {"started_t", slots_[i].t},
                                           {"status", status},
                                           {"output", phone_text(output)}});
    }

    Emitter &em_;
    Recorders &recorders_;
    const Run &run_;
    std::size_t run_idx_;
    std::vector<Slot> slots_;
};

[[noreturn]] void go_down(Emitter &em, std::size_t run, const RebootAsk &ask, const json &ignored,
                          UserCommands &user) {
    user.finish();
    em.emit(EventKind::reboot, {{"run", run},
                                {"commands", {ask.command}},
                                {"asked_by", ask.by},
                                {"ignored_reboot_signals", ignored},
                                {"snapshot", snapshot()}});
    std::fflush(nullptr);
    ::_exit(0);  // init follows, and the kernel ends every phone process
}

// The reboot signals of a run, checked one by one as they come: the first
// from the reboot command takes the phone down; the others are kept in
// ignored with their sender and why.
class RebootSignals {
  public:
    RebootSignals(std::string script, Emitter &em) : script_(std::move(script)), em_(em) {}
    void check(std::size_t run, UserCommands &user) {
        const int count = std::min(g_reboot_signals.load(), kMaxRebootSignals);
        for (; next_ < count; ++next_) {
            const pid_t sender = g_reboot_senders[static_cast<std::size_t>(next_)] - 1;
            if (sender < 0)
                break;  // not stored yet
            RebootAsk ask = check_reboot_sender(sender, script_);
            if (!ask.command.empty())
                go_down(em_, run, ask, ignored_, user);
            ignored_.push_back(
                {{"t", em_.now()}, {"pid", sender}, {"asked_by", ask.by}, {"why", ask.why}});
        }
    }
    const json &ignored() const { return ignored_; }

  private:
    std::string script_;
    Emitter &em_;
    int next_ = 0;
    json ignored_ = json::array();
};

// Puts the run's pack where its mode expects it. False (with the reason) when
// the producer fails.
bool provide_pack(const Run &run, std::string &err) {
    if (run.mode == "shm" && !run.pack_bytes.empty()) {
        return produce(run.pack_bytes, run.state, run.shm_keys, err);
    }
    if (run.mode == "file") {
        fs::create_directories(fs::path(run.pack_path).parent_path());
        std::ofstream(run.pack_path, std::ios::binary)
            .write(reinterpret_cast<const char *>(run.pack_bytes.data()),
                   static_cast<std::streamsize>(run.pack_bytes.size()));
    }
    return true;
}

// One run of the boot: pack, user commands before it, the program, the wait
// for it (and what it left behind), the timed user commands. Returns false
// when the phone side cannot go on; a reboot ends the process.
bool one_run(const BootPlan &plan, Emitter &em, Recorders &recorders, std::size_t idx) {
    const Run &run = plan.scenario->runs[idx];
    std::string err;
    if (!provide_pack(run, err)) {
        em.emit(EventKind::error, {{"run", idx}, {"text", "producer: " + err}});
        return false;
    }
    const std::size_t reboot_from = reboot_count();
    RebootSignals reboots(reboot_script_text(plan.scenario->device.reboot, kPidFile), em);
    UserCommands user(em, recorders, run, idx);
    if (!user.run_before(Clock::now() + std::chrono::seconds(run.time_limit_s))) {
        em.emit(EventKind::error, {{"run", idx},
                                   {"text", "a user command before run " + std::to_string(idx) +
                                                " did not end within the run's time limit"}});
        return false;
    }
    const std::size_t ipc_from = recorders.ipc_seen();
    em.emit(EventKind::run_start, {{"run", idx}});
    const auto start = Clock::now();
    // The program's output goes to the log pipe or, passed through, the terminal.
    const pid_t pid = start_program(run.command, run.program, run.mode, run.pack_path,
                                    plan.term_out >= 0 ? plan.term_out : plan.log_fd,
                                    plan.term_err >= 0 ? plan.term_err : plan.log_fd, "testbed");
    int status = 0;
    bool exited = false;
    bool timed_out = false;
    const auto limit = start + std::chrono::seconds(run.time_limit_s);
    while (true) {
        reboots.check(idx, user);
        user.poll(start, ipc_from);
        if (!exited) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                em.emit(EventKind::exit, {{"run", idx}, {"status", status}});
                if (!run.wait_background)
                    break;
            }
        } else if (!others_running()) {
            break;
        }
        if (Clock::now() > limit) {
            timed_out = true;
            if (!exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A reboot that came while the run ended still takes the phone down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reboots.check(idx, user);
    user.finish();
    if (const std::string over = reboot_log_overflow(); !over.empty())
        em.emit(EventKind::error, {{"text", over}});
    em.emit(EventKind::run_end,
            {{"run", idx},
             {"status", exited ? json(status) : json(nullptr)},
             {"timed_out", timed_out},
             {"reboot_commands", reboot_commands(reboot_from)},
             {"ignored_reboot_signals", reboots.ignored()},
             {"duration_s", std::chrono::duration<double>(Clock::now() - start).count()},
             {"snapshot", snapshot()}});
    return true;
}

}  // namespace

int phone_body(const BootPlan &plan) {
    const Scenario &sc = *plan.scenario;
    ::fcntl(plan.events_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(plan.log_fd, F_SETFD, FD_CLOEXEC);
    Emitter em(plan.events_fd, plan.epoch);
    fs::create_directories("/var/run");
    std::ofstream(kPidFile) << ::getpid() << "\n";
    struct sigaction sa {};
    sa.sa_sigaction = on_reboot_signal;
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(SIGUSR1, &sa, nullptr);

    Recorders recorders(sc.device.ipc_listeners, recorder_sink(em));
    hold_locks(sc.device.locks);
    em.emit(EventKind::boot, json::object());
    for (std::size_t idx : plan.runs) {
        if (!one_run(plan, em, recorders, idx)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace testbed
