// Testbed: the phone side of a boot. The sandbox body holds the IPC
// listeners, the /dev/log receiver, the locks and the producer, runs the
// user commands, starts the program under test and reports everything as
// events (boot.h) on the events pipe.
#include "testbed/boot.h"
#include "testbed/phone_files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fdio.h"
#include "support/le.h"
#include "support/unique_fd.h"
#include "testbed/recorder.h"
#include "testbed/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {
namespace {

// The names of the event kinds, in the order of EventKind.
constexpr const char *kEventNames[] = {"boot",    "ipc",    "syslog",       "run_start", "exit",
                                       "run_end", "reboot", "user_command", "error"};
static_assert(std::size(kEventNames) == static_cast<std::size_t>(EventKind::error) + 1);

}  // namespace

const char *event_name(EventKind kind) {
    return kEventNames[static_cast<std::size_t>(kind)];
}

std::optional<EventKind> event_kind(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
        if (name == kEventNames[i]) {
            return static_cast<EventKind>(i);
        }
    }
    return std::nullopt;
}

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
    void emit(EventKind kind, json j) {
        j["ev"] = event_name(kind);
        j["t"] = seconds_since(epoch_);
        // Text from the phone is made valid at recording; replace is the
        // last guard, so that no byte can end the phone side.
        std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mu_);
        (void)write_full(fd_, line.data(), line.size());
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
    // Decodes on its own rather than with the IPC module's decoder: the
    // recorder is the witness of what the program under test sent, so it keeps
    // what arrived as it arrived (a field the record is too short for is null,
    // the payload is every byte after the header, whatever the length word says).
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
        rec["payload"] =
            buf.size() > 20
                ? hex(buf.data() + 20, std::min<std::size_t>(buf.size() - 20, kMaxIpcPayloadBytes))
                : "";
        em_.emit(EventKind::ipc, rec);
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
        em_.emit(EventKind::syslog, {{"priority", pri < 0 ? json(nullptr) : json(pri & 7)},
                                     {"facility", pri < 0 ? json(nullptr) : json(pri >> 3)},
                                     {"text", phone_text(text)}});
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
        return produce(run, err);
    }
    if (run.mode == "file") {
        fs::create_directories(fs::path(run.pack_path).parent_path());
        std::ofstream(run.pack_path, std::ios::binary)
            .write(reinterpret_cast<const char *>(run.pack_bytes.data()),
                   static_cast<std::streamsize>(run.pack_bytes.size()));
    }
    return true;
}

// Starts the run's program (the upgrader under its name, or the command) with
// its output on the log pipe or the terminal.
pid_t start_program(const BootPlan &plan, const Run &run) {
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
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = plan.term_out >= 0 ? plan.term_out : plan.log_fd;
        const int errfd = plan.term_err >= 0 ? plan.term_err : plan.log_fd;
        ::dup2(out, 1);
        ::dup2(errfd, 2);
        ::signal(SIGUSR1, SIG_DFL);
        if (path.find('/') != std::string::npos) {
            ::execv(path.c_str(), args.data());
        } else {
            ::execvp(path.c_str(), args.data());
        }
        std::fprintf(stderr, "testbed: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    return pid;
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
    const pid_t pid = start_program(plan, run);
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

    Recorders recorders(em, sc.device.ipc_listeners);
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
