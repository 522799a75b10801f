// Testbed: the phone side that the testbed's phone and the board's agent
// share (phone_side.h).
#include "testbed/phone_side.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fdio.h"
#include "support/le.h"
#include "testbed/phone_files.h"
#include "testbed/sha256.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is
// none (a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF or a sequence cut short).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + n > s.size() || b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
    }
    return n;
}

}  // namespace

std::string phone_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = utf8_sequence(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(bytes[i]));
            out += buf;
            ++i;
        }
    }
    return out;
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

std::string json_quote(std::string_view raw) {
    std::string out = "\"";
    for (const char ch : phone_text(raw)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string event_line(EventKind kind, double t, std::string_view fields) {
    char head[96];
    std::snprintf(head, sizeof head, "{\"ev\":\"%s\",\"t\":%.6f", event_name(kind), t);
    std::string line = head;
    // The members of fields, after its opening brace.
    const auto open = fields.find('{');
    const std::string_view rest = open == std::string_view::npos ? "}" : fields.substr(open + 1);
    const bool empty = rest.find_first_not_of(" \n") == std::string_view::npos ||
                       rest[rest.find_first_not_of(" \n")] == '}';
    line += empty ? "}" : "," + std::string(rest);
    return line;
}

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string file_entry_json(const char *path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return "null";
    }
    const std::string data = slurp(path);
    return "{\"size\":" + std::to_string(data.size()) + ",\"sha256\":\"" +
           sha256_hex({reinterpret_cast<const std::uint8_t *>(data.data()), data.size()}) + "\"}";
}

}  // namespace

std::string snapshot_json() {
    std::string s = "{\"files\":{";
    const char *sep = "";
    for (const char *f : kWatchedFiles) {
        s += sep + json_quote(f) + ":" + file_entry_json(f);
        sep = ",";
    }
    s += "},\"semaphores\":{";
    sep = "";
    for (int key : kSemKeys) {
        const int id = ::semget(key, 0, 0);
        s += sep + json_quote(std::to_string(key)) + ":" +
             (id < 0 ? std::string("null") : std::to_string(::semctl(id, 0, GETVAL)));
        sep = ",";
    }
    s += "},\"shm\":{";
    sep = "";
    for (int key : kShmKeys) {
        s += sep + json_quote(std::to_string(key)) + ":" +
             (::shmget(key, 0, 0) >= 0 ? "true" : "false");
        sep = ",";
    }
    return s + "},\"killapps_runs\":" + std::to_string(lines_of(slurp(kKillappsLog)).size()) + "}";
}

namespace {

// The reboot log as far as its caps; any phone program may write it without
// end. over: the log holds more than that.
std::vector<std::string> reboot_log_lines(bool &over) {
    std::string text;
    over = false;
    if (const int fd = ::open(kRebootLog, O_RDONLY | O_CLOEXEC); fd >= 0) {
        (void)read_to_end(fd, text, kMaxRebootLogBytes + 1);
        ::close(fd);
    }
    if (text.size() > kMaxRebootLogBytes) {
        text.resize(kMaxRebootLogBytes);
        text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        over = true;
    }
    auto lines = lines_of(text);
    if (lines.size() > kMaxRebootCommands) {
        lines.resize(kMaxRebootCommands);
        over = true;
    }
    return lines;
}

}  // namespace

std::string reboot_log_overflow() {
    bool over = false;
    (void)reboot_log_lines(over);
    if (!over) {
        return "";
    }
    return std::string(kRebootLog) + " passed its cap of " + std::to_string(kMaxRebootCommands) +
           " lines in its first " + std::to_string(kMaxRebootLogBytes) +
           " bytes: the reboot commands after those are not in the report";
}

std::vector<std::string> reboot_commands(std::size_t from) {
    std::vector<std::string> out;
    bool over = false;
    const auto lines = reboot_log_lines(over);
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto bar = lines[i].find('|');
        std::string name = lines[i].substr(0, bar);
        const std::string args = bar == std::string::npos ? "" : lines[i].substr(bar + 1);
        if (name == "/sbin/reboot")
            name = "reboot";
        out.push_back(args.empty() ? name : name + " " + args);
    }
    return out;
}

std::string reboot_commands_json(std::size_t from) {
    std::string s = "[";
    for (const std::string &c : reboot_commands(from))
        s += (s.size() > 1 ? "," : "") + json_quote(c);
    return s + "]";
}

std::size_t reboot_count() {
    bool over = false;
    return reboot_log_lines(over).size();
}

void hold_locks(const std::vector<int> &keys) {
    for (int key : keys) {
        const int id = ::semget(key, 1, IPC_CREAT | 0666);
        if (id >= 0)
            ::semctl(id, 0, SETVAL, 0);
    }
}

bool produce(std::span<const std::uint8_t> pack, std::int32_t state, const std::vector<int> &keys,
             std::string &err) {
    for (int key : keys) {
        const int id = ::shmget(key, kSegmentSize, IPC_CREAT | 0666);
        if (id < 0) {
            err = "shmget " + std::to_string(key) + ": " + std::strerror(errno);
            return false;
        }
        void *p = ::shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void *>(-1)) {
            err = "shmat " + std::to_string(key) + ": " + std::strerror(errno);
            return false;
        }
        const std::span<std::uint8_t> seg(static_cast<std::uint8_t *>(p), kSegmentSize);
        le::put32(seg, 4, static_cast<std::uint32_t>(state));
        std::copy_n(pack.begin(), std::min(pack.size(), kSegmentSize - 8), seg.begin() + 8);
        ::shmdt(p);
    }
    return true;
}

pid_t start_program(const std::vector<std::string> &command, const std::string &program,
                    const std::string &mode, const std::string &pack_path, int out_fd, int err_fd,
                    const char *who) {
    std::vector<std::string> argv = command;
    std::string path;
    if (argv.empty()) {
        path = program;
        std::error_code ec;
        if (path != "/basic/bin/upgrader" && !fs::exists(path, ec)) {
            fs::create_directories(fs::path(path).parent_path(), ec);
            fs::copy_file("/basic/bin/upgrader", path, ec);
            ::chmod(path.c_str(), 0755);
        }
        argv = {program};
        if (mode == "file")
            argv.push_back(pack_path);
    } else {
        path = argv[0];
    }
    // Made before the fork: the child of a threaded process only execs.
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::signal(SIGUSR1, SIG_DFL);
        if (path.find('/') != std::string::npos) {
            ::execv(path.c_str(), args.data());
        } else {
            ::execvp(path.c_str(), args.data());
        }
        std::fprintf(stderr, "%s: cannot run %s: %s\n", who, path.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    return pid;
}

bool others_running() {
    const pid_t self = ::getpid();
    const pid_t parent = ::getppid();
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::atoi(name.c_str());
        if (pid == 1 || pid == self || pid == parent)
            continue;
        const std::string stat = slurp("/proc/" + name + "/stat");
        const auto close = stat.rfind(')');
        if (stat.empty() ||
            (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z'))
            continue;  // gone, or a zombie: it has ended
        if (slurp("/proc/" + name + "/cmdline").empty())
            continue;  // a kernel thread
        return true;
    }
    return false;
}

std::string ipc_record_json(int to, std::span<const std::uint8_t> b) {
    auto field = [&](std::size_t off) {
        return b.size() >= off + 4 ? std::to_string(le::get32s(b, off)) : std::string("null");
    };
    return "{\"to\":" + std::to_string(to) + ",\"bytes\":" + std::to_string(b.size()) +
           ",\"len\":" + field(0) + ",\"code\":" + field(4) + ",\"sender\":" + field(8) +
           ",\"p1\":" + field(12) + ",\"p2\":" + field(16) + ",\"payload\":\"" +
           (b.size() > 20 ? hex(b.data() + 20, std::min(b.size() - 20, kMaxIpcPayloadBytes)) : "") +
           "\"}";
}

std::string syslog_entry_json(std::string_view raw) {
    std::string_view text = raw;
    int pri = -1;
    if (text.starts_with("<")) {
        const auto close = text.find('>');
        if (close != std::string_view::npos) {
            pri = std::atoi(std::string(text.substr(1, close - 1)).c_str());
            text = text.substr(close + 1);
            // "Mmm dd hh:mm:ss " time stamp of the C library
            if (text.size() >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':')
                text = text.substr(16);
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
    const std::string p = pri < 0 ? "null" : std::to_string(pri & 7);
    const std::string f = pri < 0 ? "null" : std::to_string(pri >> 3);
    return "{\"priority\":" + p + ",\"facility\":" + f + ",\"text\":" + json_quote(text) + "}";
}

namespace {

// A socket bound at path (listening, for a stream); -1 with errno kept.
int bound_socket(const std::string &path, int type) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(addr.sun_path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

Recorders::Recorders(const std::vector<int> &ids, Sink sink) : sink_(std::move(sink)) {
    ::mkdir("/var/ipc", 0777);
    for (int id : ids) {
        const std::string path = "/var/ipc/" + std::to_string(id);
        const int fd = bound_socket(path, SOCK_STREAM);
        if (fd < 0) {
            sink_.error("cannot listen on " + path + ": " + std::strerror(errno));
            continue;
        }
        ::chmod(path.c_str(), 0777);
        listeners_.emplace_back(fd, id);
    }
    log_fd_ = bound_socket("/dev/log", SOCK_DGRAM);
    if (log_fd_ >= 0)
        ::chmod("/dev/log", 0666);
    thread_ = std::thread([this] { loop(); });
}

Recorders::~Recorders() {
    stop_ = true;
    thread_.join();
    for (auto [fd, id] : listeners_) ::close(fd);
    if (log_fd_ >= 0)
        ::close(log_fd_);
}

std::size_t Recorders::ipc_seen() {
    std::lock_guard lock(seen_mu_);
    return seen_.size();
}

std::optional<Clock::time_point> Recorders::first_ipc(std::size_t from, int code,
                                                      std::optional<int> p1) {
    std::lock_guard lock(seen_mu_);
    for (std::size_t i = from; i < seen_.size(); ++i) {
        if (seen_[i].code == code && (!p1 || seen_[i].p1 == *p1)) {
            return seen_[i].t;
        }
    }
    return std::nullopt;
}

// Decodes on its own rather than with the IPC module's decoder: the recorder
// is the witness of what the program under test sent, so it keeps what
// arrived as it arrived.
void Recorders::record_ipc(int conn, int to) {
    timeval tv{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf;
    (void)read_to_end(conn, buf, 65536);  // until the peer closes, or a second of silence
    sink_.ipc(ipc_record_json(to, buf));
    if (buf.size() >= 16) {
        const std::span<const std::uint8_t> b(buf);
        std::lock_guard lock(seen_mu_);
        seen_.push_back({Clock::now(), le::get32s(b, 4), le::get32s(b, 12)});
    }
}

void Recorders::record_syslog() {
    char buf[8192];
    const ssize_t n = ::recv(log_fd_, buf, sizeof buf, 0);
    if (n > 0)
        sink_.syslog(syslog_entry_json({buf, static_cast<std::size_t>(n)}));
}

void Recorders::loop() {
    while (!stop_) {
        std::vector<pollfd> fds;
        for (auto [fd, id] : listeners_) fds.push_back({fd, POLLIN, 0});
        if (log_fd_ >= 0)
            fds.push_back({log_fd_, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                const int conn = ::accept4(listeners_[i].first, nullptr, nullptr, SOCK_CLOEXEC);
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

}  // namespace testbed
