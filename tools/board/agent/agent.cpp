// Board: the phone side of an emulated ARM board. Started by the guest's init
// after the flash and the phone's files are in place, it plays what the
// testbed's phone side plays (the IPC listeners, the syslog receiver, the
// locks held by others, the shared-memory producer, the keys) and runs the
// upgrader. Everything it sees goes to standard output, the board's console,
// as one JSON object a line behind "@@ ", for the runner on the host.
//
//   board_agent PLAN
//
// PLAN, one directive a line (written by the runner):
//   listen ID...                      IPC listeners on /var/ipc/ID
//   lock KEY                          a semaphore set KEY with value 0 (held by another process)
//   run N MODE STATE PROGRAM SRC DST LIMIT KEYS
//                                     run N: MODE shm or file; the pack is the file SRC, put
//                                     at DST in file mode, in the segments KEYS (a,b) in shm mode
//   key N CODE TYPE VALUE RELEASE DELAY at T
//   key N CODE TYPE VALUE RELEASE DELAY ipc CODE P1|-
//                                     a key event for run N, T s after its start or DELAY s
//                                     after the first IPC record with that code (and p1)
#include "support/le.h"
#include "testbed/phone_files.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using testbed::kSegmentSize;
using testbed::kSemKeys;
using testbed::kShmKeys;
using testbed::kWatchedFiles;
// The agent reads this log and does not write it. Each line is a command name with optional
// arguments behind a bar, the form reboot_commands takes apart.
constexpr const char *kRebootLog = "/var/log/reboot.log";
constexpr const char *kKillappsLog = "/var/log/killapps.log";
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

std::string quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index into the digits. 0x4a gives "4a".
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One event: the fields are JSON text already ("\"ev\":\"boot\"" and so on).
void emit(const std::string &fields) {
    // The time is taken before the lock, so lines from different threads may appear with "t"
    // slightly out of order.
    char t[32];
    std::snprintf(t, sizeof t, "%.6f", now_s());
    // The main, key and recorder threads all report here. Building, writing and flushing the line
    // under one lock keeps their records from mixing.
    std::lock_guard lock(g_out_mu);
    std::string line = "@@ {" + fields + ",\"t\":" + t + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A file that cannot be opened gives an empty string, the same as an empty file; callers that must
// tell them apart check first. Reading to the end instead of asking for the size also makes this
// work for /proc and /sys files, which report size 0.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb". The counts
// used as starting points in the logs rest on this.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Files, locks and segments as they stand, and the flash counters.
std::string snapshot() {
    // The result is a list of JSON members without the outer braces; the callers put those around
    // it.
    std::string s = "\"files\":{";
    bool first = true;
    for (const char *f : kWatchedFiles) {
        struct stat st {};
        s += first ? "" : ",";
        first = false;
        s += quote(f) + ":";
        // The stat tells a missing file, reported as null, from an empty one, reported as "".
        // Anything but a regular file is null too.
        s += ::stat(f, &st) == 0 && S_ISREG(st.st_mode) ? quote(hex(slurp(f))) : "null";
    }
    s += "},\"semaphores\":{";
    first = true;
    for (int key : kSemKeys) {
        // Zero semaphores and no IPC_CREAT make this a pure lookup, so taking a snapshot does not
        // create the set it asks about.
        int id = ::semget(key, 0, 0);
        s += (first ? "\"" : ",\"") + std::to_string(key) + "\":";
        s += id < 0 ? "null" : std::to_string(::semctl(id, 0, GETVAL));
        first = false;
    }
    s += "},\"shm\":{";
    first = true;
    for (int key : kShmKeys) {
        s += (first ? "\"" : ",\"") + std::to_string(key) + "\":";
        s += ::shmget(key, 0, 0) >= 0 ? "true" : "false";
        first = false;
    }
    // One log line counts as one run. The whole log is counted, so the number grows over the runs
    // of a plan.
    s += "},\"killapps_runs\":" + std::to_string(lines_of(slurp(kKillappsLog)).size());
    s += ",\"flash_stats\":" + quote(slurp("/sys/module/nor_sim/parameters/stats"));
    return s;
}

// Gives the commands logged from line index from onwards as a JSON array. The line
// "/sbin/reboot|-f" becomes "reboot -f"; a line without a bar is taken whole as the name.
std::string reboot_commands(std::size_t from) {
    std::string s = "[";
    auto lines = lines_of(slurp(kRebootLog));
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto bar = lines[i].find('|');
        std::string name = lines[i].substr(0, bar);
        std::string args = bar == std::string::npos ? "" : lines[i].substr(bar + 1);
        if (name == "/sbin/reboot")
            name = "reboot";
        s += (i == from ? "" : ",") + quote(args.empty() ? name : name + " " + args);
    }
    return s + "]";
}

// The key events of a run, given at a time or after an IPC record.
struct Key {
    std::size_t run = 0;
    int code = 0, type = 1, value = 1;
    bool release = true;
    double delay_s = 0;
    double at_s = -1;  // after the run's start; -1: after an IPC record
    // The condition of a key with at_s below zero: the record's code must match, and its p1 as
    // well if has_p1 is set.
    int after_code = 0;
    bool has_p1 = false;
    int after_p1 = 0;
    // Set by main at the start of the run for timed keys, or by on_ipc for the others. Once it is
    // reached, key_loop sends the key and sets done.
    double due = -1;  // on the agent's clock; -1: not yet due
    bool done = false;
};

// Guards g_keys once the threads run. While main fills the list from the plan there is no other
// thread yet, so it takes no lock there.
std::mutex g_keys_mu;
std::vector<Key> g_keys;

// A uinput keyboard: /dev/input/event0 for the upgrader.
int open_keypad() {
    int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        emit("\"ev\":\"error\",\"text\":" + quote(std::string("uinput: ") + std::strerror(errno)));
        return -1;
    }
    ::ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ::ioctl(fd, UI_SET_EVBIT, EV_SYN);
    // The codes must be announced before UI_DEV_CREATE, since the kernel drops events for codes a
    // device has not declared. A plan can therefore use key codes 1 to 255.
    for (int code = 1; code < 256; ++code) ::ioctl(fd, UI_SET_KEYBIT, code);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strcpy(setup.name, "phone keypad");
    if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ::ioctl(fd, UI_DEV_CREATE) != 0) {
        emit("\"ev\":\"error\",\"text\":" +
             quote(std::string("uinput create: ") + std::strerror(errno)));
        ::close(fd);
        // With -1, main starts no key thread. The plan's keys are then not sent, and frames are
        // collected just at the end of a run or at a reboot.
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
        emit("\"ev\":\"error\",\"text\":" + quote(std::string("key: ") + std::strerror(errno)));
    // The report event closes the packet; input readers treat what came before it as one change.
    input_event syn{};
    syn.type = EV_SYN;
    syn.code = SYN_REPORT;
    (void)!::write(fd, &syn, sizeof syn);
}

// The panel's frames, as the board's module keeps them (its /dev/fb0), in order.
std::mutex g_frames_mu;

void drain_frames() {
    // The module's stamps are taken as nanoseconds on the monotonic clock, which steady_clock uses
    // on Linux. Subtracting the agent's start puts "at" on the same scale as "t".
    static const std::int64_t epoch_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(g_epoch.time_since_epoch()).count();
    // Both the key thread and main drain. The lock keeps the frames in order and is held while
    // emit takes its own lock, so nothing under the output lock may call back here.
    std::lock_guard lock(g_frames_mu);
    // Opened once, on the first call. If that fails, the descriptor stays -1 and later calls
    // return at once without trying again.
    static int fd = ::open("/dev/board_frames", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // One read is one record: the stamp as two 32-bit words, low word first, the length at offset
    // 8, then up to 65536 bytes of picture. The loop depends on the device answering with fewer
    // than 12 bytes when no frame is left.
    std::vector<std::uint8_t> buf(12 + 65536);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 12)
            return;
        std::span<const std::uint8_t> b(buf.data(), static_cast<std::size_t>(n));
        const std::uint64_t ns = le::get32(b, 0) | (std::uint64_t(le::get32(b, 4)) << 32);
        const std::uint32_t len = le::get32(b, 8);
        // A record that claims more bytes than were read is dropped, and draining stops until the
        // next call.
        if (12 + static_cast<std::size_t>(len) > static_cast<std::size_t>(n))
            return;
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", (static_cast<std::int64_t>(ns) - epoch_ns) / 1e9);
        emit("\"ev\":\"frame\",\"at\":" + std::string(t) + ",\"hex\":" +
             quote(hex(std::string(reinterpret_cast<const char *>(buf.data()) + 12, len))));
    }
}

// Written by main before it starts a program and read by the recorder thread in on_ipc, so that a
// record arms just the keys of the run in progress.
std::atomic<std::size_t> g_current_run{0};
std::atomic<bool> g_stop{false};

void key_loop(int keypad) {
    while (!g_stop) {
        // Due keys are copied out and sent after the lock is released. Sending sleeps for 20 ms
        // per release, and on_ipc would otherwise be held up for that long.
        std::vector<Key> fire;
        {
            std::lock_guard lock(g_keys_mu);
            for (auto &k : g_keys) {
                if (!k.done && k.due >= 0 && k.due <= now_s()) {
                    k.done = true;
                    fire.push_back(k);
                }
            }
        }
        for (const auto &k : fire) {
            emit("\"ev\":\"key\",\"run\":" + std::to_string(k.run) +
                 ",\"code\":" + std::to_string(k.code));
            send_event(keypad, k.type, k.code, k.value);
            // The release follows the press after 20 ms. Keys due in the same pass go out one
            // after the other, so the second waits for the release of the first.
            if (k.release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                send_event(keypad, k.type, k.code, 0);
            }
        }
        drain_frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Arms the keys waiting for this record. Because due must still be negative, the first match
// counts and later ones do not move it: with a delay of 0.5, a match at 3.2 s makes the key due at
// 3.7 s.
void on_ipc(int code, int p1) {
    std::lock_guard lock(g_keys_mu);
    for (auto &k : g_keys) {
        if (k.run == g_current_run && k.at_s < 0 && k.due < 0 && k.after_code == code &&
            (!k.has_p1 || k.after_p1 == p1)) {
            k.due = now_s() + k.delay_s;
        }
    }
}

// The IPC listeners and the syslog receiver.
void record_loop(std::vector<std::pair<int, int>> listeners, int log_fd) {
    while (!g_stop) {
        std::vector<pollfd> fds;
        // The poll entries stand in the order of the listeners with the log socket last; the code
        // below relies on that to pair fds[i] with listeners[i]. A log descriptor of -1 is ignored
        // by poll.
        for (auto [fd, id] : listeners) fds.push_back({fd, POLLIN, 0});
        fds.push_back({log_fd, POLLIN, 0});
        // The 100 ms limit bounds how long the loop takes to notice g_stop. An interrupted poll
        // returns -1 and simply starts over.
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            int conn = ::accept4(listeners[i].first, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            // A sender that keeps its connection open would block the recorder. After one second
            // without data the read fails, and what has arrived so far is recorded.
            timeval tv{1, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string buf;
            char chunk[4096];
            while (buf.size() < 65536) {
                ssize_t n = ::read(conn, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(conn);
            std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t *>(buf.data()),
                                            buf.size());
            // Reads one 32-bit header field, or null if the record ends before it. A record of 18
            // bytes has numbers up to p1 at offset 12, but p2 would need 20 bytes and is null.
            auto field = [&](std::size_t off) {
                return buf.size() >= off + 4 ? std::to_string(le::get32s(b, off))
                                             : std::string("null");
            };
            emit("\"ev\":\"ipc\",\"to\":" + std::to_string(listeners[i].second) + ",\"bytes\":" +
                 std::to_string(buf.size()) + ",\"len\":" + field(0) + ",\"code\":" + field(4) +
                 ",\"sender\":" + field(8) + ",\"p1\":" + field(12) + ",\"p2\":" + field(16) +
                 ",\"payload\":" + quote(buf.size() > 20 ? hex(buf.substr(20)) : ""));
            // The code and p1 end at byte 16. Shorter records are still reported but trigger no
            // key.
            if (buf.size() >= 16)
                on_ipc(le::get32s(b, 4), le::get32s(b, 12));
        }
        if (fds.back().revents & POLLIN) {
            char buf[8192];
            // One datagram is taken per pass, and a message longer than the buffer is cut at 8192
            // bytes.
            ssize_t n = ::recv(log_fd, buf, sizeof buf, 0);
            if (n > 0)
                emit("\"ev\":\"syslog\",\"raw\":" +
                     quote(hex(std::string(buf, static_cast<std::size_t>(n)))));
        }
    }
}

// Creates a listening stream socket or a bound datagram socket at path and returns -1 after
// reporting a failure. The path is unlinked first because bind fails on an existing file, and the
// mode is widened afterwards so that processes of other users can connect.
int listen_on(const std::string &path, int type) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(addr.sun_path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        emit("\"ev\":\"error\",\"text\":" +
             quote("cannot listen on " + path + ": " + std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::chmod(addr.sun_path, 0777);
    return fd;
}

struct Run {
    std::size_t index = 0;
    std::string mode, program, src, dst;
    std::int32_t state = 0;
    int limit_s = 90;
    std::vector<int> shm_keys;
};

// Fills each segment of the run with the same content: the state at offset 4 and the pack from
// offset 8, cut to what fits. It runs before the program starts, and detaching leaves the segments
// in place for it.
bool produce(const Run &run) {
    const std::string pack = slurp(run.src);
    for (int key : run.shm_keys) {
        // A segment left by an earlier run is reused, so bytes behind a shorter pack keep their
        // old values.
        int id = ::shmget(key, kSegmentSize, IPC_CREAT | 0666);
        // shmat reports failure as -1 and not as null. A failed shmget is turned into the same
        // value, so one check covers both and errno still holds the cause.
        void *p = id < 0 ? reinterpret_cast<void *>(-1) : ::shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void *>(-1)) {
            emit("\"ev\":\"error\",\"text\":" +
                 quote("producer: segment " + std::to_string(key) + ": " + std::strerror(errno)));
            return false;
        }
        std::span<std::uint8_t> seg(static_cast<std::uint8_t *>(p), kSegmentSize);
        le::put32(seg, 4, static_cast<std::uint32_t>(run.state));
        std::memcpy(seg.data() + 8, pack.data(), std::min(pack.size(), kSegmentSize - 8));
        ::shmdt(p);
    }
    return true;
}

// Tells whether a process other than init, the agent and its parent is still alive, by trying each
// pid below 32768 in /proc.
bool others_running() {
    const pid_t self = ::getpid();
    for (int pid = 2; pid < 32768; ++pid) {
        if (pid == self || pid == ::getppid())
            continue;
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty())
            continue;
        // The program name stands in parentheses and may contain a bracket itself, so the last one
        // is searched. In "7 (a) b) Z 1" it is at index 7, and the state letter follows at index
        // 9.
        const auto close = stat.rfind(')');
        // kernel threads have no command line; zombies have ended
        if (slurp("/proc/" + std::to_string(pid) + "/cmdline").empty())
            continue;
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        return true;
    }
    return false;
}

// log_from belongs to the caller and is moved forward, so a line reported for one run is not
// repeated for the next.
void emit_log(std::size_t &log_from) {
    auto lines = lines_of(slurp(kRunLog));
    for (; log_from < lines.size(); ++log_from)
        emit("\"ev\":\"log\",\"text\":" + quote(lines[log_from]));
}

// The phone goes down as a reboot takes it down: what it shows is recorded,
// then every other process ends at once (init, pid 1, is left for the chip's
// way back to the disk).
[[noreturn]] void go_down(std::size_t run, std::size_t reboot_from, std::size_t &log_from) {
    // Frames, log and snapshot must be reported before the kill, which ends the processes being
    // described.
    drain_frames();
    emit_log(log_from);
    emit("\"ev\":\"reboot\",\"run\":" + std::to_string(run) +
         ",\"commands\":" + reboot_commands(reboot_from) + ",\"snapshot\":{" + snapshot() + "}");
    ::kill(-1, SIGKILL);
    // On Linux, kill with -1 leaves out the calling process, so this line is reached. exit does
    // not unwind main, so the threads there are not joined.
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: board_agent PLAN\n");
        return 2;
    }
    std::ofstream("/var/run/board.pid") << ::getpid() << "\n";
    struct sigaction sa {};
    // No restart flag is set, so a blocking call hit by the signal can return EINTR; the read in
    // record_loop handles that case.
    sa.sa_handler = on_reboot_signal;
    ::sigaction(SIGUSR1, &sa, nullptr);

    // The whole plan is read before the first run, so a listen, lock or key line may stand after
    // the run it serves. The runs keep their order in the plan, and lines with an unknown first
    // word are ignored.
    std::vector<Run> runs;
    std::vector<std::pair<int, int>> listeners;
    std::istringstream plan(slurp(argv[1]));
    for (std::string line; std::getline(plan, line);) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "listen") {
            for (int id; in >> id;) {
                int fd = listen_on("/var/ipc/" + std::to_string(id), SOCK_STREAM);
                if (fd >= 0)
                    listeners.emplace_back(fd, id);
            }
        } else if (word == "lock") {
            int key = 0;
            in >> key;
            // With value 0 there is nothing to take: a process that tries to lower the semaphore
            // waits, or fails at once if it asked not to wait.
            int id = ::semget(key, 1, IPC_CREAT | 0666);
            if (id >= 0)
                ::semctl(id, 0, SETVAL, 0);
        } else if (word == "run") {
            Run r;
            // Fields are split at blanks and read by position. Paths must not contain spaces, and
            // a field the mode does not use still needs a placeholder if others follow.
            std::string keys;
            in >> r.index >> r.mode >> r.state >> r.program >> r.src >> r.dst >> r.limit_s >> keys;
            r.shm_keys = split_ints(keys);
            runs.push_back(r);
        } else if (word == "key") {
            Key k;
            // The release field is read as a bool and must be written 0 or 1.
            std::string how;
            in >> k.run >> k.code >> k.type >> k.value >> k.release >> k.delay_s >> how;
            if (how == "at") {
                in >> k.at_s;
            } else {
                std::string p1;
                in >> k.after_code >> p1;
                k.has_p1 = p1 != "-";
                k.after_p1 = k.has_p1 ? std::atoi(p1.c_str()) : 0;
            }
            g_keys.push_back(k);
        }
    }
    int log_fd = listen_on("/dev/log", SOCK_DGRAM);
    ::chmod("/dev/log", 0666);
    // The device has to exist before the first program starts and looks for its keypad.
    int keypad = open_keypad();
    std::thread recorder(record_loop, listeners, log_fd);
    std::thread keys;
    if (keypad >= 0)
        keys = std::thread(key_loop, keypad);
    emit("\"ev\":\"boot\"");

    std::size_t log_from = 0;
    for (const Run &run : runs) {
        if (run.mode == "shm" && !produce(run))
            return 1;
        // mkdir makes just the last directory of the path, so its parent must exist. An existing
        // directory is no problem, as the result is not checked.
        if (run.mode == "file") {
            ::mkdir(run.dst.substr(0, run.dst.rfind('/')).c_str(), 0755);
            std::ofstream(run.dst, std::ios::binary) << slurp(run.src);
        }
        std::string path = run.program;
        // A run can name a program path that does not exist yet; the upgrader is then copied there
        // and runs under that name. The temporary stream closes at the end of its statement, since
        // Linux refuses to execute a file still open for writing.
        if (path != "/basic/bin/upgrader" && ::access(path.c_str(), X_OK) != 0) {
            std::ofstream(path, std::ios::binary) << slurp("/basic/bin/upgrader");
            ::chmod(path.c_str(), 0755);
        }
        std::vector<std::string> args = {run.program};
        if (run.mode == "file")
            args.push_back(run.dst);
        // Taken before the start, so the commands reported at the end are those logged during this
        // run.
        const std::size_t reboot_from = lines_of(slurp(kRebootLog)).size();
        g_current_run = run.index;
        emit("\"ev\":\"run_start\",\"run\":" + std::to_string(run.index));
        const double start = now_s();
        {
            // Timed keys become due relative to the start: with a start at 10 s and at_s 2.5, the
            // key is due at 12.5 s.
            std::lock_guard lock(g_keys_mu);
            for (auto &k : g_keys)
                if (k.run == run.index && k.at_s >= 0)
                    k.due = start + k.at_s;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Append mode keeps the lines of earlier runs, which the count in log_from depends on,
            // and lets both output streams share the file.
            int out = ::open(kRunLog, O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::signal(SIGUSR1, SIG_DFL);
            // execv needs a list of pointers ended by null. They point into args, which must stay
            // unchanged until the call.
            std::vector<char *> argp;
            for (auto &a : args) argp.push_back(a.data());
            argp.push_back(nullptr);
            ::execv(path.c_str(), argp.data());
            // Reached if execv failed. Standard error is the run log by now, so the message
            // arrives as a log event, and exit code 127 shows up as the raw wait status 32512.
            std::fprintf(stderr, "board: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
            ::_exit(127);
        }
        int status = 0;
        bool exited = false, timed_out = false;
        // The exit of the upgrader does not end the run: processes it left behind may still work
        // or ask for a reboot. The loop waits until they are gone, the limit has passed or a
        // reboot is requested.
        while (true) {
            if (g_reboot_requested)
                go_down(run.index, reboot_from, log_from);
            if (!exited) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    exited = true;
                    emit("\"ev\":\"exit\",\"run\":" + std::to_string(run.index) +
                         ",\"status\":" + std::to_string(status));
                }
            } else if (!others_running()) {
                break;
            }
            // The limit covers the waiting for leftover processes too. If the upgrader itself is
            // still running it is killed, and exited stays false, so the run reports a null
            // status.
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
        // A short pause for late records and a late reboot signal, which is checked once more
        // before the run is reported as ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_reboot_requested)
            go_down(run.index, reboot_from, log_from);
        drain_frames();
        emit_log(log_from);
        char dur[32];
        std::snprintf(dur, sizeof dur, "%.6f", now_s() - start);
        emit("\"ev\":\"run_end\",\"run\":" + std::to_string(run.index) +
             ",\"status\":" + (exited ? std::to_string(status) : std::string("null")) +
             ",\"timed_out\":" + (timed_out ? "true" : "false") +
             ",\"reboot_commands\":" + reboot_commands(reboot_from) + ",\"duration_s\":" + dur +
             ",\"snapshot\":{" + snapshot() + "}");
    }
    // Both loops check the flag between their short waits, so the joins return soon after.
    g_stop = true;
    recorder.join();
    if (keys.joinable())
        keys.join();
    return 0;
}
