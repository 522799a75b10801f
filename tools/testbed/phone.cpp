// Testbed: boots, the phone-side recorders and producer, and the report.
//
// The phone side (the sandbox body, PID 2 of the phone) holds the IPC
// listeners, the /dev/log receiver, the locks and the producer, starts the
// program under test and reports everything as JSON lines on an events pipe.
// The testbed side serves the devices, injects keys and writes the report.
#include "testbed/phone.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#if UPG_TESTBED_PNG
#include "screens/screens.h"
#endif
#if UPG_TESTBED_SCREENTEXT
#include "screentext/screentext_json.h"
#endif
#include "support/le.h"
#include "support/unique_fd.h"
#include "testbed/devfs.h"
#include "testbed/sandbox.h"
#include "testbed/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace testbed {
namespace {

constexpr const char *kPidFile = "/var/run/testbed.pid";
constexpr const char *kRebootLog = "/var/log/reboot.log";
constexpr const char *kKillappsLog = "/var/log/killapps.log";
constexpr int kSemKeys[] = {45074, 49154, 49155, 49156, 41264};
constexpr int kShmKeys[] = {41264, 67483};
constexpr std::size_t kSegmentSize = 8u << 20;
constexpr const char *kWatchedFiles[] = {"/tmp/upgrader_tool",    "/tmp/mtd.conf",
                                         "/tmp/mtdblock3",        "/tmp/mtdblock4",
                                         "/config/config_modify", "/config/upgrader_autop"};

double seconds_since(Clock::time_point epoch) {
    return std::chrono::duration<double>(Clock::now() - epoch).count();
}

std::string hex(const std::uint8_t *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

void write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// What the phone side needs for one boot.
struct BootPlan {
    const Scenario *scenario = nullptr;
    std::vector<std::size_t> runs;  // indices into scenario->runs
    Clock::time_point epoch;
    int events_fd = -1;
    int log_fd = -1;
    int term_out = -1;  // passthrough: the testbed's own stdout and stderr
    int term_err = -1;
};

// ---- phone side ---------------------------------------------------------

volatile sig_atomic_t g_reboot_requested = 0;

void on_reboot_signal(int) {
    g_reboot_requested = 1;
}

class Emitter {
  public:
    Emitter(int fd, Clock::time_point epoch) : fd_(fd), epoch_(epoch) {}
    double now() const { return seconds_since(epoch_); }
    void emit(json j) {
        j["t"] = seconds_since(epoch_);
        std::string line = j.dump() + "\n";
        std::lock_guard lock(mu_);
        write_all(fd_, line);
    }

  private:
    int fd_;
    Clock::time_point epoch_;
    std::mutex mu_;
};

json file_entry(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    const std::string data = slurp(path);
    return {
        {"size", data.size()},
        {"sha256", sha256_hex({reinterpret_cast<const std::uint8_t *>(data.data()), data.size()})}};
}

json snapshot() {
    json files = json::object();
    for (const char *f : kWatchedFiles) {
        files[f] = file_entry(f);
    }
    json sems = json::object();
    for (int key : kSemKeys) {
        int id = ::semget(key, 0, 0);
        sems[std::to_string(key)] = id < 0 ? json(nullptr) : json(::semctl(id, 0, GETVAL));
    }
    json shm = json::object();
    for (int key : kShmKeys) {
        shm[std::to_string(key)] = ::shmget(key, 0, 0) >= 0;
    }
    int killapps = 0;
    std::istringstream k(slurp(kKillappsLog));
    for (std::string line; std::getline(k, line);) ++killapps;
    return {{"files", files}, {"semaphores", sems}, {"shm", shm}, {"killapps_runs", killapps}};
}

// Reboot records from the log, from line `from` on: the name the script was
// started under and its arguments. A plain "reboot" finds /sbin/reboot on
// PATH and is reported as "reboot"; the copy runs as "/tmp/reboot".
std::vector<std::string> reboot_commands(std::size_t from) {
    std::vector<std::string> out;
    std::istringstream in(slurp(kRebootLog));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n < from)
            continue;
        auto bar = line.find('|');
        std::string name = line.substr(0, bar);
        std::string args = bar == std::string::npos ? "" : line.substr(bar + 1);
        if (name == "/sbin/reboot")
            name = "reboot";
        out.push_back(args.empty() ? name : name + " " + args);
    }
    return out;
}

std::size_t reboot_count() {
    std::istringstream in(slurp(kRebootLog));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The IPC listeners and the syslog receiver, on their own threads.
class Recorders {
  public:
    Recorders(Emitter &em, const std::vector<int> &ids) : em_(em) {
        ::mkdir("/var/ipc", 0777);
        for (int id : ids) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", id);
            ::unlink(addr.sun_path);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 64) != 0) {
                std::fprintf(stderr, "testbed: cannot listen on %s: %s\n", addr.sun_path,
                             std::strerror(errno));
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            ::chmod(addr.sun_path, 0777);
            listeners_.emplace_back(fd, id);
        }
        log_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        ::unlink(addr.sun_path);
        if (log_fd_ >= 0 &&
            ::bind(log_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            ::chmod(addr.sun_path, 0666);
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~Recorders() {
        stop_ = true;
        thread_.join();
    }
    // How many IPC records have arrived so far.
    std::size_t ipc_seen() {
        std::lock_guard lock(seen_mu_);
        return seen_.size();
    }
    // When the first record from the from-th on with this code (and first
    // parameter) arrived.
    std::optional<Clock::time_point> first_ipc(std::size_t from, int code, std::optional<int> p1) {
        std::lock_guard lock(seen_mu_);
        for (std::size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i].code == code && (!p1 || seen_[i].p1 == *p1)) {
                return seen_[i].t;
            }
        }
        return std::nullopt;
    }

  private:
    void record_ipc(int conn, int to) {
        timeval tv{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::uint8_t> buf;
        std::uint8_t chunk[4096];
        while (buf.size() < 65536) {
            ssize_t n = ::read(conn, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buf.insert(buf.end(), chunk, chunk + n);
        }
        json rec = {{"to", to}, {"bytes", buf.size()}};
        std::span<const std::uint8_t> b(buf);
        rec["len"] = buf.size() >= 4 ? json(le::get32s(b, 0)) : json(nullptr);
        rec["code"] = buf.size() >= 8 ? json(le::get32s(b, 4)) : json(nullptr);
        rec["sender"] = buf.size() >= 12 ? json(le::get32s(b, 8)) : json(nullptr);
        rec["p1"] = buf.size() >= 16 ? json(le::get32s(b, 12)) : json(nullptr);
        rec["p2"] = buf.size() >= 20 ? json(le::get32s(b, 16)) : json(nullptr);
        rec["payload"] = buf.size() > 20 ? hex(buf.data() + 20, buf.size() - 20) : "";
        rec["ev"] = "ipc";
        em_.emit(rec);
        if (buf.size() >= 16) {
            std::lock_guard lock(seen_mu_);
            seen_.push_back({Clock::now(), le::get32s(b, 4), le::get32s(b, 12)});
        }
    }

    void record_syslog() {
        char buf[8192];
        ssize_t n = ::recv(log_fd_, buf, sizeof buf - 1, 0);
        if (n <= 0)
            return;
        std::string text(buf, static_cast<std::size_t>(n));
        int pri = -1;
        if (text.starts_with("<")) {
            auto close = text.find('>');
            if (close != std::string::npos) {
                pri = std::atoi(text.c_str() + 1);
                text = text.substr(close + 1);
                // "Mmm dd hh:mm:ss " time stamp of the C library
                if (text.size() >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':') {
                    text = text.substr(16);
                }
            }
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
        em_.emit({{"ev", "syslog"},
                  {"priority", pri < 0 ? json(nullptr) : json(pri & 7)},
                  {"facility", pri < 0 ? json(nullptr) : json(pri >> 3)},
                  {"text", text}});
    }

    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds;
            for (auto [fd, id] : listeners_) fds.push_back({fd, POLLIN, 0});
            if (log_fd_ >= 0)
                fds.push_back({log_fd_, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < listeners_.size(); ++i) {
                if (fds[i].revents & POLLIN) {
                    int conn = ::accept4(listeners_[i].first, nullptr, nullptr, SOCK_CLOEXEC);
                    if (conn >= 0) {
                        record_ipc(conn, listeners_[i].second);
                        ::close(conn);
                    }
                }
            }
            if (log_fd_ >= 0 && (fds.back().revents & POLLIN)) {
                record_syslog();
            }
        }
    }

    struct Seen {
        Clock::time_point t;
        int code;
        int p1;
    };
    Emitter &em_;
    std::mutex seen_mu_;
    std::vector<Seen> seen_;
    std::vector<std::pair<int, int>> listeners_;  // fd, id
    int log_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void hold_locks(const std::vector<int> &keys) {
    for (int key : keys) {
        int id = ::semget(key, 1, IPC_CREAT | 0666);
        if (id >= 0)
            ::semctl(id, 0, SETVAL, 0);
    }
}

bool produce(const Run &run, std::string &err) {
    for (int key : run.shm_keys) {
        int id = ::shmget(key, kSegmentSize, IPC_CREAT | 0666);
        if (id < 0) {
            err = "shmget " + std::to_string(key) + ": " + std::strerror(errno);
            return false;
        }
        void *p = ::shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void *>(-1)) {
            err = "shmat " + std::to_string(key) + ": " + std::strerror(errno);
            return false;
        }
        auto seg = std::span<std::uint8_t>(static_cast<std::uint8_t *>(p), kSegmentSize);
        le::put32(seg, 4, static_cast<std::uint32_t>(run.state));
        std::copy(run.pack_bytes.begin(), run.pack_bytes.end(), seg.begin() + 8);
        ::shmdt(p);
    }
    return true;
}

// Other phone processes than init and this one (what a run left behind).
bool others_running() {
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::atoi(name.c_str());
        if (pid == 1 || pid == self)
            continue;
        const std::string stat = slurp("/proc/" + name + "/stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            continue;
        }
        if (!stat.empty())
            return true;
    }
    return false;
}

// The user commands of one run: the ones before its program run one after the
// other; the timed ones start from the run's wait loop. Each one's output goes
// to a file of its own and into its event when it ends.
class UserCommands {
  public:
    UserCommands(Emitter &em, Recorders &recorders, const Run &run, std::size_t run_idx)
        : em_(em),
          recorders_(recorders),
          run_(run),
          run_idx_(run_idx),
          slots_(run.user_commands.size()) {}
    ~UserCommands() { finish(); }

    // Runs the commands that come before the program; false when the time
    // limit ended one of them.
    bool run_before(Clock::time_point limit) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!run_.user_commands[i].before) {
                continue;
            }
            start(i);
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
            if (c.before || slot.started) {
                continue;
            }
            std::optional<Clock::time_point> due;
            if (c.at_s >= 0) {
                due = run_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(c.at_s));
            } else if (auto t = recorders_.first_ipc(ipc_from, *c.after_code, c.after_p1)) {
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
            if (slots_[i].pid > 0 && !reap(i, WNOHANG)) {
                report(i, nullptr);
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
        slot.started = true;
        slot.t = em_.now();
        fs::create_directories("/var/log/user");
        slot.out_path = "/var/log/user/" + std::to_string(run_idx_) + "." + std::to_string(i);
        UniqueFd out(::open(slot.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::vector<char *> args;
        for (const auto &a : c.argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        slot.pid = ::fork();
        if (slot.pid == 0) {
            ::dup2(out.get(), 1);
            ::dup2(out.get(), 2);
            UniqueFd null_fd(::open("/dev/null", O_RDONLY));
            ::dup2(null_fd.get(), 0);
            ::signal(SIGUSR1, SIG_DFL);
            // Groups first, while this process may still change them.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(c.gid, c.gid, c.gid) != 0 ||
                ::setresuid(c.uid, c.uid, c.uid) != 0) {
                std::fprintf(stderr, "testbed: cannot become user %u, group %u: %s\n", c.uid, c.gid,
                             std::strerror(errno));
                ::_exit(126);
            }
            ::setenv("HOME", "/tmp", 1);
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "testbed: cannot run %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        if (slot.pid < 0) {
            report(i, nullptr);
        }
    }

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
        em_.emit({{"ev", "user_command"},
                  {"run", run_idx_},
                  {"index", i},
                  {"started_t", slots_[i].t},
                  {"status", status},
                  {"output", output}});
    }

    Emitter &em_;
    Recorders &recorders_;
    const Run &run_;
    std::size_t run_idx_;
    std::vector<Slot> slots_;
};

[[noreturn]] void go_down(Emitter &em, std::size_t run, std::size_t reboot_from,
                          UserCommands &user) {
    user.finish();
    em.emit({{"ev", "reboot"},
             {"run", run},
             {"commands", reboot_commands(reboot_from)},
             {"snapshot", snapshot()}});
    std::fflush(nullptr);
    ::_exit(0);  // init follows, and the kernel ends every phone process
}

int phone_body(const BootPlan &plan) {
    const Scenario &sc = *plan.scenario;
    ::fcntl(plan.events_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(plan.log_fd, F_SETFD, FD_CLOEXEC);
    Emitter em(plan.events_fd, plan.epoch);
    fs::create_directories("/var/run");
    std::ofstream(kPidFile) << ::getpid() << "\n";
    struct sigaction sa {};
    sa.sa_handler = on_reboot_signal;
    ::sigaction(SIGUSR1, &sa, nullptr);

    Recorders recorders(em, sc.device.ipc_listeners);
    hold_locks(sc.device.locks);
    em.emit({{"ev", "boot"}});

    for (std::size_t idx : plan.runs) {
        const Run &run = sc.runs[idx];
        std::string err;
        if (run.mode == "shm" && !run.pack_bytes.empty() && !produce(run, err)) {
            em.emit({{"ev", "error"}, {"run", idx}, {"text", "producer: " + err}});
            return 1;
        }
        if (run.mode == "file") {
            fs::create_directories(fs::path(run.pack_path).parent_path());
            std::ofstream(run.pack_path, std::ios::binary)
                .write(reinterpret_cast<const char *>(run.pack_bytes.data()),
                       static_cast<std::streamsize>(run.pack_bytes.size()));
        }
        std::vector<std::string> argv = run.command;
        std::string path;
        if (argv.empty()) {
            path = run.program;
            if (path != "/basic/bin/upgrader" && !fs::exists(path)) {
                fs::create_directories(fs::path(path).parent_path());
                fs::copy_file("/basic/bin/upgrader", path);
                ::chmod(path.c_str(), 0755);
            }
            argv = {run.program};
            if (run.mode == "file")
                argv.push_back(run.pack_path);
        } else {
            path = argv[0];
        }
        const std::size_t reboot_from = reboot_count();
        UserCommands user(em, recorders, run, idx);
        if (!user.run_before(Clock::now() + std::chrono::seconds(run.time_limit_s))) {
            em.emit({{"ev", "error"},
                     {"run", idx},
                     {"text", "a user command before run " + std::to_string(idx) +
                                  " did not end within the run's time limit"}});
            return 1;
        }
        const std::size_t ipc_from = recorders.ipc_seen();
        em.emit({{"ev", "run_start"}, {"run", idx}});
        const auto start = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = plan.term_out >= 0 ? plan.term_out : plan.log_fd;
            int errfd = plan.term_err >= 0 ? plan.term_err : plan.log_fd;
            ::dup2(out, 1);
            ::dup2(errfd, 2);
            ::signal(SIGUSR1, SIG_DFL);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            if (path.find('/') != std::string::npos) {
                ::execv(path.c_str(), args.data());
            } else {
                ::execvp(path.c_str(), args.data());
            }
            std::fprintf(stderr, "testbed: cannot run %s: %s\n", path.c_str(),
                         std::strerror(errno));
            ::_exit(127);
        }
        int status = 0;
        bool exited = false;
        bool timed_out = false;
        const auto limit = start + std::chrono::seconds(run.time_limit_s);
        while (true) {
            if (g_reboot_requested)
                go_down(em, idx, reboot_from, user);
            user.poll(start, ipc_from);
            if (!exited) {
                pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    exited = true;
                    em.emit({{"ev", "exit"}, {"run", idx}, {"status", status}});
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
        if (g_reboot_requested)
            go_down(em, idx, reboot_from, user);
        user.finish();
        em.emit({{"ev", "run_end"},
                 {"run", idx},
                 {"status", exited ? json(status) : json(nullptr)},
                 {"timed_out", timed_out},
                 {"reboot_commands", reboot_commands(reboot_from)},
                 {"duration_s", std::chrono::duration<double>(Clock::now() - start).count()},
                 {"snapshot", snapshot()}});
    }
    return 0;
}

// ---- testbed side ---------------------------------------------------------

std::string env_conf(const std::vector<std::pair<std::string, std::string>> &env,
                     const NorFlash &flash) {
    std::string text;
    for (const auto &[k, v] : env) {
        if (k.size() == 4 && k.starts_with("mtd") && k[3] >= '0' && k[3] <= '8')
            continue;
        text += k + " " + v + "\n";
    }
    for (int i = 0; i < kPartitions; ++i) {
        const Window w = flash.window(i);
        char line[64];
        std::snprintf(line, sizeof line, "mtd%d 0x%08x,0x%08x\n", i, kFlashBase + w.offset,
                      kFlashBase + w.offset + w.size);
        text += line;
    }
    return text;
}

std::string reboot_script(const std::string &mode) {
    std::string s =
        "#!/bin/sh\n"
        "# The phone's reboot: records the command that ran it, then ";
    s += mode == "down" ? "takes the phone down.\n" : mode == "fail" ? "fails.\n" : "hangs.\n";
    s += "echo \"$0|$*\" >> /var/log/reboot.log\n";
    if (mode == "down") {
        s += "kill -USR1 $(cat /var/run/testbed.pid)\nsleep 30\n";
    } else if (mode == "fail") {
        s += "exit 1\n";
    } else {
        s += "while true; do sleep 1; done\n";
    }
    return s;
}

std::string killapps_script(const Device &d) {
    std::string s =
        "#!/bin/sh\n# Stops the phone's applications.\necho ran >> /var/log/killapps.log\n";
    if (d.killapps_delay_s > 0)
        s += "sleep " + std::to_string(d.killapps_delay_s) + "\n";
    return s + "exit " + std::to_string(d.killapps_status) + "\n";
}

// Reads lines from a pipe on a thread.
// A close-on-exec pipe owned by read_end and write_end.
void make_pipe(UniqueFd &read_end, UniqueFd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

class LineReader {
  public:
    LineReader(int fd, std::function<void(const std::string &)> on_line)
        : fd_(fd), on_line_(std::move(on_line)), thread_([this] { loop(); }) {}
    ~LineReader() { join(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void loop() {
        std::string pending;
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
                on_line_(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        if (!pending.empty())
            on_line_(pending);
    }
    int fd_;
    std::function<void(const std::string &)> on_line_;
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

struct RunRecord {
    bool started = false;
    bool ended = false;
    json exit_status = nullptr;
    json signal = nullptr;
    bool rebooted = false;
    bool timed_out = false;
    std::vector<std::string> reboot_commands;
    double start_t = 0;
    double end_t = 0;
    std::vector<std::string> log;
    json snapshot;
    int boot = 0;
    json user_commands = json::array();  // one entry per user command of the run
};

struct Recorder {
    std::mutex mu;
    std::vector<RunRecord> runs;
    int current = -1;
    json ipc = json::array();
    json syslog = json::array();
    json errors = json::array();
    std::vector<std::string> log;
    json last_snapshot;
};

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
                                        {"model_s", c.model_s},
                                        {"first_erase_s", at(c.first_erase)},
                                        {"last_write_s", at(c.last_write)}};
    }
    return j;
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
        SessionResult skipped;
        skipped.report = {{"scenario", sc.name}, {"skipped", why}, {"errors", json::array()}};
        if (!opts.out_dir.empty()) {
            fs::create_directories(opts.out_dir);
            std::ofstream(fs::path(opts.out_dir) / "report.json") << skipped.report.dump(2) << "\n";
        }
        return skipped;
    }
    const Clock::time_point epoch = Clock::now();
    NorFlash flash(sc.device.erase_size, sc.device.windows);
    // Factory content: the boot environment block, then the scenario's images.
    {
        std::vector<std::pair<std::string, std::string>> env = sc.device.env;
        flash.load(3, encode_env_block(env, flash.window(3).size));
        for (const auto &[n, path] : sc.device.flash_images) {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot read flash image " + path);
            flash.load(n, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        }
    }
    for (const Fault &f : sc.device.faults) flash.add_fault(f);
    flash.set_timing(sc.device.timing);

    // The mount point's name holds this process's ID; a testbed that was
    // killed leaves its empty directory behind (its private mount went with it).
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("testbed-dev.")) {
            const pid_t pid = std::atoi(name.c_str() + 12);
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                ::rmdir(e.path().c_str());
        }
    }
    const std::string mnt = make_dir(("testbed-dev." + std::to_string(::getpid())).c_str());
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
    Recorder rec;
    rec.runs.resize(sc.runs.size());
    for (std::size_t i = 0; i < sc.runs.size(); ++i) {
        for (const UserCommand &c : sc.runs[i].user_commands) {
            rec.runs[i].user_commands.push_back({{"command", c.argv},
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

    if (!sc.upgrader.empty() && !fs::exists(sc.upgrader)) {
        throw std::runtime_error("the upgrader under test " + sc.upgrader +
                                 " does not exist (build target 'upgrader' or pass --upgrader)");
    }

    std::set<std::pair<int, std::size_t>> fired_keys;  // run, key index
    auto on_event = [&](const std::string &line) {
        json ev = json::parse(line, nullptr, false);
        if (ev.is_discarded())
            return;
        std::lock_guard lock(rec.mu);
        const std::string kind = ev.value("ev", "");
        const double t = ev.value("t", 0.0);
        if (kind == "ipc") {
            ev.erase("ev");
            rec.ipc.push_back(ev);
            if (rec.current >= 0) {
                const auto &run_keys = sc.runs[static_cast<std::size_t>(rec.current)].keys;
                for (std::size_t ki = 0; ki < run_keys.size(); ++ki) {
                    const KeyPress &k = run_keys[ki];
                    // Only the first matching record counts (a broadcast reaches every listener).
                    if (k.after_code && ev["code"] == *k.after_code &&
                        (!k.after_p1 || ev["p1"] == *k.after_p1) &&
                        fired_keys.insert({rec.current, ki}).second) {
                        keys.at(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(k.delay_s)),
                                k);
                    }
                }
            }
        } else if (kind == "syslog") {
            ev.erase("ev");
            rec.syslog.push_back(ev);
        } else if (kind == "run_start") {
            const int i = ev["run"].get<int>();
            rec.current = i;
            rec.runs[static_cast<std::size_t>(i)].started = true;
            rec.runs[static_cast<std::size_t>(i)].start_t = t;
            for (const KeyPress &k : sc.runs[static_cast<std::size_t>(i)].keys) {
                if (k.at_s >= 0) {
                    keys.at(epoch + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(t + k.at_s)),
                            k);
                }
            }
        } else if (kind == "exit" || kind == "run_end") {
            RunRecord &r = rec.runs[ev["run"].get<std::size_t>()];
            if (!ev["status"].is_null()) {
                const int st = ev["status"].get<int>();
                r.exit_status = WIFEXITED(st) ? json(WEXITSTATUS(st)) : json(nullptr);
                r.signal = WIFSIGNALED(st) ? json(WTERMSIG(st)) : json(nullptr);
            }
            if (kind == "run_end") {
                r.ended = true;
                r.end_t = t;
                r.timed_out = ev["timed_out"].get<bool>();
                r.reboot_commands = ev["reboot_commands"].get<std::vector<std::string>>();
                r.snapshot = ev["snapshot"];
                rec.last_snapshot = ev["snapshot"];
            }
        } else if (kind == "reboot") {
            RunRecord &r = rec.runs[ev["run"].get<std::size_t>()];
            r.ended = true;
            r.rebooted = true;
            // exit_status stays what the parent saw if the program ended before the phone went down
            r.end_t = t;
            r.reboot_commands = ev["commands"].get<std::vector<std::string>>();
            r.snapshot = ev["snapshot"];
            rec.last_snapshot = ev["snapshot"];
        } else if (kind == "user_command") {
            json &u = rec.runs[ev["run"].get<std::size_t>()]
                          .user_commands[ev["index"].get<std::size_t>()];
            u["started"] = true;
            u["t"] = ev["started_t"];
            u["running"] = ev["status"].is_null();
            if (!ev["status"].is_null()) {
                const int st = ev["status"].get<int>();
                u["exit_status"] = WIFEXITED(st) ? json(WEXITSTATUS(st)) : json(nullptr);
                u["signal"] = WIFSIGNALED(st) ? json(WTERMSIG(st)) : json(nullptr);
            }
            u["output"] = ev["output"];
        } else if (kind == "error") {
            rec.errors.push_back(ev);
        }
    };
    auto on_log = [&](const std::string &line) {
        std::lock_guard lock(rec.mu);
        rec.log.push_back(line);
        if (rec.current >= 0)
            rec.runs[static_cast<std::size_t>(rec.current)].log.push_back(line);
    };

    std::size_t next = 0;
    int boot = 0;
    bool boot_failed = false;
    std::string sandbox_output;
    while (next < sc.runs.size() && !boot_failed) {
        BootPlan plan;
        plan.scenario = &sc;
        plan.epoch = epoch;
        for (std::size_t i = next; i < sc.runs.size(); ++i) {
            if (i > next && sc.runs[i].reboot_before)
                break;
            plan.runs.push_back(i);
        }
        // The boot environment as the flash holds it now.
        auto env = decode_env_block(flash.image(3));
        sandbox::Options so;
        so.host_usr = sc.host_usr;
        so.time_limit_s = sc.time_limit_s;
        so.files.emplace_back("/tmp/env.conf", env_conf(env ? *env : sc.device.env, flash));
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
            so.binds.emplace_back(mnt + "/" + name, "/dev/" + name);
        }

        UniqueFd ev_read, ev_write, log_read, log_write;
        make_pipe(ev_read, ev_write);
        make_pipe(log_read, log_write);
        // The phone side inherits the write ends through fork only.
        plan.events_fd = ev_write.get();
        plan.log_fd = log_write.get();
        UniqueFd term_out, term_err;
        if (opts.passthrough) {
            term_out.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
            term_err.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
        }
        plan.term_out = term_out.get();
        plan.term_err = term_err.get();
        so.keep_fds = {plan.events_fd, plan.log_fd, plan.term_out, plan.term_err};
        sandbox::Result res;
        {
            LineReader events(ev_read.get(), on_event);
            LineReader logs(log_read.get(), on_log);
            // The readers end once the write ends are closed, after the run or
            // when it throws.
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
            res = sandbox::run([&plan] { return phone_body(plan); }, so);
            dev.fail_parked_reads();
        }
        ev_read.reset();
        log_read.reset();
        term_out.reset();
        term_err.reset();
        keys.clear();
        sandbox_output += res.output;

        std::lock_guard lock(rec.mu);
        std::size_t done = next;
        for (std::size_t i : plan.runs) {
            rec.runs[i].boot = boot;
            if (!rec.runs[i].ended)
                break;
            done = i + 1;
            if (rec.runs[i].rebooted)
                break;
        }
        if (res.timed_out) {
            for (std::size_t i : plan.runs) {
                if (rec.runs[i].started && !rec.runs[i].ended) {
                    rec.runs[i].timed_out = true;
                    rec.runs[i].ended = true;
                    done = i + 1;
                }
            }
        }
        if (done == next || (!res.ok() && !res.timed_out)) {
            boot_failed = done == next;
            if (boot_failed) {
                rec.errors.push_back(
                    {{"text", "the phone ended before run " + std::to_string(next) +
                                  " completed: " + sandbox::describe_status(res.wait_status) +
                                  (res.timed_out ? " (scenario time limit)" : "")}});
            }
        }
        next = done;
        rec.current = -1;
        ++boot;
    }

    // The report.
    std::lock_guard lock(rec.mu);
    json report;
    report["scenario"] = sc.name;
    json runs = json::array();
    json all_reboots = json::array();
    bool any_timeout = false;
    for (std::size_t i = 0; i < rec.runs.size(); ++i) {
        const RunRecord &r = rec.runs[i];
        runs.push_back(
            {{"boot", r.boot},
             {"started", r.started},
             {"exit_status", r.exit_status},
             {"signal", r.signal},
             {"rebooted", r.rebooted},
             {"reboot_commands", r.reboot_commands},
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
    const RunRecord empty;
    const RunRecord &last = rec.runs.empty() ? empty : rec.runs.back();
    report["exit_status"] = last.exit_status;
    report["signal"] = last.signal;
    report["rebooted"] = last.rebooted;
    report["reboot_commands"] = all_reboots;
    report["duration_s"] = seconds_since(epoch);
    report["timed_out"] = any_timeout;
    report["runs"] = runs;
    report["ipc"] = rec.ipc;
    report["log"] = rec.log;
    report["syslog"] = rec.syslog;
    json frames = json::array();
    const auto fr = dev.frames();
    for (std::size_t i = 0; i < fr.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "frames/frame_%04zu.bin", i);
        json png = nullptr;
#if UPG_TESTBED_PNG
        if (fr[i].data.size() == screens::kCanvasBytes) {
            std::snprintf(name, sizeof name, "frames/frame_%04zu.png", i);
            png = name;
            std::snprintf(name, sizeof name, "frames/frame_%04zu.bin", i);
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
    report["frames"] = frames;
    json misc = json::array();
    for (const auto &m : dev.misc())
        misc.push_back({{"t", m.t}, {"request", m.request}, {"value", m.value}});
    report["misc"] = misc;
    report["flash"] = flash_report(flash, epoch);
    const json snap = rec.last_snapshot.is_object() ? rec.last_snapshot : json::object();
    report["files"] = snap.value("files", json::object());
    report["semaphores"] = snap.value("semaphores", json::object());
    report["shm"] = snap.value("shm", json::object());
    auto env = decode_env_block(flash.image(3));
    if (env) {
        json e = json::object();
        for (const auto &[k, v] : *env) e[k] = v;
        report["env"] = e;
    } else {
        report["env"] = nullptr;
    }
    report["errors"] = rec.errors;

    if (!opts.out_dir.empty()) {
        fs::create_directories(fs::path(opts.out_dir) / "frames");
        fs::create_directories(fs::path(opts.out_dir) / "flash");
        for (std::size_t i = 0; i < fr.size(); ++i) {
            std::ofstream(fs::path(opts.out_dir) / frames[i]["file"].get<std::string>(),
                          std::ios::binary)
                .write(reinterpret_cast<const char *>(fr[i].data.data()),
                       static_cast<std::streamsize>(fr[i].data.size()));
#if UPG_TESTBED_PNG
            if (frames[i]["png"].is_string()) {
                std::string err;
                if (!screens::write_png(
                        (fs::path(opts.out_dir) / frames[i]["png"].get<std::string>()).string(),
                        fr[i].data, screens::kDefaultScale, &err)) {
                    std::fprintf(stderr, "testbed: frame %zu: %s\n", i, err.c_str());
                }
            }
#endif
        }
        for (int i = 0; i < kPartitions; ++i) {
            const auto img = flash.image(i);
            std::ofstream(fs::path(opts.out_dir) / "flash" / ("mtd" + std::to_string(i) + ".bin"),
                          std::ios::binary)
                .write(reinterpret_cast<const char *>(img.data()),
                       static_cast<std::streamsize>(img.size()));
        }
        std::ofstream stdout_log(fs::path(opts.out_dir) / "stdout.log");
        for (const auto &l : rec.log) stdout_log << l << "\n";
        std::ofstream syslog_log(fs::path(opts.out_dir) / "syslog.log");
        for (const auto &s : rec.syslog)
            syslog_log << s["priority"].dump() << " " << s.value("text", "") << "\n";
        std::ofstream ipc_log(fs::path(opts.out_dir) / "ipc.log");
        for (const auto &m : rec.ipc) ipc_log << m.dump() << "\n";
        std::ofstream(fs::path(opts.out_dir) / "sandbox.log") << sandbox_output;
        std::ofstream(fs::path(opts.out_dir) / "report.json") << report.dump(2) << "\n";
    }
    SessionResult result;
    result.command_exit = last.exit_status.is_null() ? -1 : last.exit_status.get<int>();
    result.rebooted = last.rebooted;
    result.report = std::move(report);
    if (boot_failed && !sandbox_output.empty()) {
        result.report["sandbox_output"] = sandbox_output;
    }
    return result;
}

}  // namespace testbed
