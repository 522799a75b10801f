// Board: the phone side of an emulated ARM board. Started by the guest's init
// after the flash and the phone's files are in place, it plays what the
// testbed's phone side plays, with the same code (testbed/phone_side.h: the
// recorders, the locks held by others, the producer, the snapshot), sends
// the keys through a uinput keypad and runs the upgrader or the run's
// command. Everything it sees goes to standard output, the board's console,
// as the testbed's events (testbed/events.h), one a line behind "@@ ", for
// the runner on the host.
//
//   board_agent PLAN
//
// PLAN, one directive a line (written by the runner):
//   listen ID...                      IPC listeners on /var/ipc/ID
//   lock KEY                          a semaphore set KEY with value 0 (held by another process)
//   run N MODE STATE PROGRAM SRC DST LIMIT KEYS WAIT
//                                     run N: MODE shm, file or none; the pack is the file SRC,
//                                     put at DST in file mode, in the segments KEYS (a,b) in shm
//                                     mode; WAIT 1: after the exit, wait for what it left behind
//   command N HEX...                  run N starts this command (each word in hex) instead
//   key N CODE TYPE VALUE RELEASE DELAY at T
//   key N CODE TYPE VALUE RELEASE DELAY ipc CODE P1|-
//                                     a key event for run N, T s after its start or DELAY s
//                                     after the first IPC record of the run with that code
//                                     (and p1)
#include "support/le.h"
#include "testbed/events.h"
#include "testbed/phone_files.h"
#include "testbed/phone_side.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testbed::Clock;
using testbed::EventKind;
using testbed::json_quote;
using testbed::slurp;
// Standard output and error of each started program are appended here, and emit_log passes the new
// lines on. The file must not be shortened between runs, because the place reached is kept as a
// line count.
constexpr const char *kRunLog = "/var/log/run.log";

// Zero point of the "t" in each event. The clock is steady, so setting the system time does not
// move it, and drain_frames subtracts the same point from the frame stamps.
const Clock::time_point g_epoch = Clock::now();
// The handler does no more than set this flag, as little else is allowed inside a signal handler.
// The loop in main polls it and leaves through go_down.
volatile sig_atomic_t g_reboot_requested = 0;
std::mutex g_out_mu;

void on_reboot_signal(int) {
    g_reboot_requested = 1;
}

double now_s() {
    return std::chrono::duration<double>(Clock::now() - g_epoch).count();
}

// One event on the console; fields: a JSON object's text.
void emit(EventKind kind, const std::string &fields = "{}") {
    const std::string line = "@@ " + testbed::event_line(kind, now_s(), fields) + "\n";
    std::lock_guard lock(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void emit_error(const std::string &text) {
    emit(EventKind::error, "{\"text\":" + json_quote(text) + "}");
}

std::string unhex(const std::string &h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The key events of a run, given at a time or after an IPC record.
struct Key {
    std::size_t run = 0;
    int code = 0, type = 1, value = 1;
    bool release = true;
    double delay_s = 0;
    double at_s = -1;  // after the run's start; -1: after an IPC record
    int after_code = 0;
    std::optional<int> after_p1;
    bool done = false;
};

// A uinput keyboard: /dev/input/event0 for the upgrader.
int open_keypad() {
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        emit_error(std::string("uinput: ") + std::strerror(errno));
        return -1;
    }
    ::ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ::ioctl(fd, UI_SET_EVBIT, EV_SYN);
    for (int code = 1; code < 256; ++code) ::ioctl(fd, UI_SET_KEYBIT, code);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strcpy(setup.name, "phone keypad");
    if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ::ioctl(fd, UI_DEV_CREATE) != 0) {
        emit_error(std::string("uinput create: ") + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_event(int fd, int type, int code, int value) {
    input_event ev{};
    ev.type = static_cast<unsigned short>(type);
    ev.code = static_cast<unsigned short>(code);
    ev.value = value;
    if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
        emit_error(std::string("key: ") + std::strerror(errno));
    input_event syn{};
    syn.type = EV_SYN;
    syn.code = SYN_REPORT;
    (void)!::write(fd, &syn, sizeof syn);
}

// The panel's frames, as the board's module keeps them (its /dev/fb0), in order.
std::mutex g_frames_mu;

void drain_frames() {
    static const std::int64_t epoch_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(g_epoch.time_since_epoch()).count();
    std::lock_guard lock(g_frames_mu);
    static int fd = ::open("/dev/board_frames", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<std::uint8_t> buf(12 + 65536);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 12)
            return;
        std::span<const std::uint8_t> b(buf.data(), static_cast<std::size_t>(n));
        const std::uint64_t ns = le::get32(b, 0) | (std::uint64_t(le::get32(b, 4)) << 32);
        const std::uint32_t len = le::get32(b, 8);
        if (12 + static_cast<std::size_t>(len) > static_cast<std::size_t>(n))
            return;
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", (static_cast<std::int64_t>(ns) - epoch_ns) / 1e9);
        emit(EventKind::frame, "{\"at\":" + std::string(t) + ",\"hex\":\"" +
                                   testbed::hex(buf.data() + 12, len) + "\"}");
    }
}

// The keys of the run now running: at their time, or after the first IPC
// record of the run that matches.
class Keypad {
  public:
    Keypad(std::vector<Key> keys, testbed::Recorders &recorders)
        : keys_(std::move(keys)), recorders_(recorders), fd_(open_keypad()) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Keypad() {
        stop_ = true;
        thread_.join();
    }
    void start_run(std::size_t run) {
        std::lock_guard lock(mu_);
        run_ = run;
        run_start_ = Clock::now();
        ipc_from_ = recorders_.ipc_seen();
    }

  private:
    std::optional<Clock::time_point> due(const Key &k) {
        if (k.at_s >= 0)
            return run_start_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(k.at_s));
        const auto t = recorders_.first_ipc(ipc_from_, k.after_code, k.after_p1);
        if (!t)
            return std::nullopt;
        return *t + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(k.delay_s));
    }
    void loop() {
        while (!stop_) {
            std::vector<Key> fire;
            {
                std::lock_guard lock(mu_);
                for (auto &k : keys_) {
                    if (k.done || !run_ || k.run != *run_)
                        continue;
                    const auto when = due(k);
                    if (when && *when <= Clock::now()) {
                        k.done = true;
                        fire.push_back(k);
                    }
                }
            }
            for (const auto &k : fire) {
                emit(EventKind::key, "{\"run\":" + std::to_string(k.run) +
                                         ",\"code\":" + std::to_string(k.code) + "}");
                if (fd_ < 0)
                    continue;
                send_event(fd_, k.type, k.code, k.value);
                if (k.release) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    send_event(fd_, k.type, k.code, 0);
                }
            }
            drain_frames();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::mutex mu_;
    std::vector<Key> keys_;
    testbed::Recorders &recorders_;
    int fd_;
    std::optional<std::size_t> run_;
    Clock::time_point run_start_;
    std::size_t ipc_from_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Run {
    std::size_t index = 0;
    std::string mode, program, src, dst;
    std::int32_t state = 0;
    int limit_s = 90;
    std::vector<int> shm_keys;
    bool wait_background = true;
    std::vector<std::string> command;  // instead of the upgrader
};

void emit_log(std::size_t &log_from) {
    std::istringstream in(slurp(kRunLog));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n >= log_from)
            emit(EventKind::log, "{\"text\":" + json_quote(line) + "}");
    }
    log_from = std::max(log_from, n);
}

// The phone goes down as a reboot takes it down: what it shows is recorded,
// then every other process ends at once (init, pid 1, is left for the chip's
// way back to the disk).
[[noreturn]] void go_down(std::size_t run, std::size_t reboot_from, std::size_t &log_from) {
    drain_frames();
    emit_log(log_from);
    emit(EventKind::reboot, "{\"run\":" + std::to_string(run) +
                                ",\"commands\":" + testbed::reboot_commands_json(reboot_from) +
                                ",\"snapshot\":" + testbed::snapshot_json() + "}");
    ::kill(-1, SIGKILL);
    std::exit(0);
}

// "1,2" gives 1 and 2. Empty parts are skipped, and a part that is not a number becomes 0.
std::vector<int> split_ints(const std::string &s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty())
            out.push_back(std::atoi(part.c_str()));
    return out;
}

struct Plan {
    std::vector<int> listeners;
    std::vector<int> locks;
    std::vector<Run> runs;
    std::vector<Key> keys;
};

Plan read_plan(const std::string &text) {
    Plan plan;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "listen") {
            for (int id; in >> id;) plan.listeners.push_back(id);
        } else if (word == "lock") {
            int key = 0;
            in >> key;
            plan.locks.push_back(key);
        } else if (word == "run") {
            Run r;
            std::string keys;
            int wait = 1;
            in >> r.index >> r.mode >> r.state >> r.program >> r.src >> r.dst >> r.limit_s >>
                keys >> wait;
            r.shm_keys = split_ints(keys);
            r.wait_background = wait != 0;
            plan.runs.push_back(r);
        } else if (word == "command") {
            std::size_t index = 0;
            in >> index;
            for (std::string h; in >> h;) {
                for (Run &r : plan.runs)
                    if (r.index == index)
                        r.command.push_back(unhex(h));
            }
        } else if (word == "key") {
            Key k;
            std::string how;
            in >> k.run >> k.code >> k.type >> k.value >> k.release >> k.delay_s >> how;
            if (how == "at") {
                in >> k.at_s;
            } else {
                std::string p1;
                in >> k.after_code >> p1;
                if (p1 != "-")
                    k.after_p1 = std::atoi(p1.c_str());
            }
            plan.keys.push_back(k);
        }
    }
    return plan;
}

// Puts the run's pack where its mode expects it; false when the producer
// fails. As on the testbed, no producer makes a segment for an empty pack.
bool provide_pack(const Run &run) {
    const std::string pack = slurp(run.src);
    if (run.mode == "shm" && !pack.empty()) {
        std::string err;
        if (!testbed::produce({reinterpret_cast<const std::uint8_t *>(pack.data()), pack.size()},
                              run.state, run.shm_keys, err)) {
            emit_error("producer: " + err);
            return false;
        }
    } else if (run.mode == "file") {
        ::mkdir(run.dst.substr(0, run.dst.rfind('/')).c_str(), 0755);
        std::ofstream(run.dst, std::ios::binary) << pack;
    }
    return true;
}

// One run: the pack, the program, the wait for it (and what it left behind).
// False when the agent cannot go on; a reboot ends the agent.
bool one_run(const Run &run, Keypad &keypad, std::size_t &log_from) {
    if (!provide_pack(run))
        return false;
    const std::size_t reboot_from = testbed::reboot_count();
    keypad.start_run(run.index);
    emit(EventKind::run_start, "{\"run\":" + std::to_string(run.index) + "}");
    const double start = now_s();
    // The program's output goes to the run log, which the agent hands on.
    const int out = ::open(kRunLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid =
        testbed::start_program(run.command, run.program, run.mode, run.dst, out, out, "board");
    ::close(out);
    int status = 0;
    bool exited = false, timed_out = false;
    while (true) {
        if (g_reboot_requested)
            go_down(run.index, reboot_from, log_from);
        if (!exited) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                emit(EventKind::exit, "{\"run\":" + std::to_string(run.index) +
                                          ",\"status\":" + std::to_string(status) + "}");
                if (!run.wait_background)
                    break;
            }
        } else if (!testbed::others_running()) {
            break;
        }
        if (now_s() - start > run.limit_s) {
            timed_out = true;
            if (!exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            break;
        }
        // reap what the upgrader left behind
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_reboot_requested)
        go_down(run.index, reboot_from, log_from);
    drain_frames();
    emit_log(log_from);
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.6f", now_s() - start);
    emit(EventKind::run_end,
         "{\"run\":" + std::to_string(run.index) +
             ",\"status\":" + (exited ? std::to_string(status) : std::string("null")) +
             ",\"timed_out\":" + (timed_out ? "true" : "false") +
             ",\"reboot_commands\":" + testbed::reboot_commands_json(reboot_from) +
             ",\"duration_s\":" + dur + ",\"snapshot\":" + testbed::snapshot_json() + "}");
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: board_agent PLAN\n");
        return 2;
    }
    std::ofstream("/var/run/board.pid") << ::getpid() << "\n";
    struct sigaction sa {};
    sa.sa_handler = on_reboot_signal;
    ::sigaction(SIGUSR1, &sa, nullptr);

    const Plan plan = read_plan(slurp(argv[1]));
    testbed::Recorders recorders(
        plan.listeners, {[](const std::string &f) { emit(EventKind::ipc, f); },
                         [](const std::string &f) { emit(EventKind::syslog, f); }, emit_error});
    testbed::hold_locks(plan.locks);
    Keypad keypad(plan.keys, recorders);
    // The agent's clock start on the kernel's monotonic clock (steady_clock's):
    // the chip's times of this boot are read on the agent's clock from it.
    emit(EventKind::boot, "{\"clock_ns\":" +
                              std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 g_epoch.time_since_epoch())
                                                 .count()) +
                              "}");
    std::size_t log_from = 0;
    for (const Run &run : plan.runs) {
        if (!one_run(run, keypad, log_from))
            return 1;
    }
    return 0;
}
