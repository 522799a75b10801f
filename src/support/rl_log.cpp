// Support layer: logging to standard output and syslog.
#include "support/rl_log.h"

#include "support/fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

int g_nFlag = 0;
char g_module_name[15] = {};
int g_pid = 0;
int g_log_level = 7;

namespace {

constexpr std::size_t kAreaSize = 4096;

// Builds the combined format "%s pid%d,tid%d,l%d: %s" in an area of size
// bytes, cut as snprintf cuts it (at most size - 1 characters), without the
// cost of a format parse on every line. finish() ends it with a NUL.
class Prefix {
  public:
    Prefix(char *area, std::size_t size) : area_(area), room_(size - 1) {}
    void text(const char *s) {
        const std::size_t n = ::strnlen(s, room_ - len_);
        std::memcpy(area_ + len_, s, n);
        len_ += n;
    }
    void finish() { area_[len_] = '\0'; }
    void number(int v) {
        char digits[12];
        std::size_t n = 0;
        // Through unsigned, so that the most negative int has a magnitude too.
        unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (v < 0) {
            digits[n++] = '-';
        }
        while (n > 0 && len_ < room_) {
            area_[len_++] = digits[--n];
        }
    }

  private:
    char *area_;
    std::size_t room_;
    std::size_t len_ = 0;
};

// --- the syslog sender ---------------------------------------------------------
//
// Sends each line to the log daemon as the C library's vsyslog does, byte for
// byte: one datagram "<PRI>Mmm dd hh:mm:ss " + tag + ": " + message on a
// datagram socket connected to "/dev/log", where PRI is the priority with the
// facility LOG_USER and the time is local time. The tag is "" after
// rl_log_init (its openlog("")), else the program's name, as the C library
// takes it without openlog. A failed send reconnects and tries once more; a
// failed connection is tried again with the next line. The time text is
// formatted once per second. A log daemon on a stream socket is served by the
// C library itself.

constexpr const char *kLogPath = "/dev/log";
constexpr std::size_t kHeaderRoom = 128;  // "<191>Mmm dd hh:mm:ss " + tag + ": " fits

struct SyslogSender {
    std::mutex mu;
    int fd = -1;
    bool connected = false;
    bool tag_empty = false;         // openlog("") was given: the tag is ""
    bool use_libc = false;          // the daemon is not on a datagram socket
    std::time_t stamp_second = -1;  // the second stamp holds
    char stamp[32] = {};            // "Mmm dd hh:mm:ss "
    std::size_t stamp_len = 0;

    void close_socket() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
        connected = false;
    }

    void connect_socket() {
        if (fd < 0) {
            fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return;
            }
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, kLogPath, std::strlen(kLogPath) + 1);
        const int saved = errno;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            connected = true;
            return;
        }
        const int err = errno;
        close_socket();
        errno = saved;
        if (err == EPROTOTYPE) {
            use_libc = true;
            openlog(tag_empty ? "" : nullptr, LOG_NDELAY, LOG_USER);
        }
    }

    // The time text of now, formatted again only when the second changed.
    void refresh_stamp() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec == stamp_second) {
            return;
        }
        stamp_second = now.tv_sec;
        tm local{};
        stamp_len = 0;
        if (localtime_r(&now.tv_sec, &local) != nullptr) {
            stamp_len = std::strftime(stamp, sizeof stamp, "%b %e %T ", &local);
        }
    }

    // Sends message (len bytes, which need not end with a NUL); the bytes
    // from message - kHeaderRoom to message are free for the header.
    void send_line(int priority, char *message, std::size_t len) {
        std::lock_guard lock(mu);
        if (use_libc) {
            syslog(priority, "%.*s", static_cast<int>(len), message);
            return;
        }
        if (!connected) {
            connect_socket();
            if (use_libc) {
                syslog(priority, "%.*s", static_cast<int>(len), message);
                return;
            }
        }
        refresh_stamp();
        char header[kHeaderRoom];
        std::size_t h = 0;
        header[h++] = '<';
        char digits[12];
        std::size_t n = 0;
        for (unsigned v = static_cast<unsigned>(priority | LOG_USER); n == 0 || v != 0; v /= 10) {
            digits[n++] = static_cast<char>('0' + v % 10);
        }
        while (n > 0) {
            header[h++] = digits[--n];
        }
        header[h++] = '>';
        std::memcpy(header + h, stamp, stamp_len);
        h += stamp_len;
        if (!tag_empty) {
            const char *tag = program_invocation_short_name;
            const std::size_t t = ::strnlen(tag, kHeaderRoom - h - 2);
            std::memcpy(header + h, tag, t);
            h += t;
        }
        header[h++] = ':';
        header[h++] = ' ';
        char *start = message - h;
        std::memcpy(start, header, h);
        const int saved = errno;
        if (!connected || ::send(fd, start, h + len, MSG_NOSIGNAL) < 0) {
            if (connected) {
                close_socket();
                connect_socket();
            }
            if (!connected || ::send(fd, start, h + len, MSG_NOSIGNAL) < 0) {
                close_socket();
            }
        }
        errno = saved;
    }
};

SyslogSender g_syslog;

// --- async-signal-safe output ----------------------------------------------

// "Mmm dd hh:mm:ss " in UTC, the time stamp form of a syslog datagram,
// computed without the time zone machinery.
void add_syslog_time(SafeText &t) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long secs = static_cast<long>(now.tv_sec);
    long days = secs / 86400;
    long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    const long z = days + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.add(kMonths[month - 1]);
    t.add(" ");
    t.add_int2(day, ' ');
    t.add(" ");
    t.add_int2(static_cast<int>(rem / 3600), '0');
    t.add(":");
    t.add_int2(static_cast<int>(rem / 60 % 60), '0');
    t.add(":");
    t.add_int2(static_cast<int>(rem % 60), '0');
    t.add(" ");
}

// Hands one message to the system log over a socket of its own: the logging
// module's connection may be in use by the code that crashed.
void send_syslog_safe(int priority, const char *message, std::size_t len) {
    SafeText t;
    t.add("<");
    t.add_int(LOG_USER | priority);
    t.add(">");
    add_syslog_time(t);
    t.add(": ");
    for (std::size_t i = 0; i < len && t.len < sizeof t.buf; ++i) {
        t.buf[t.len++] = message[i];
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    (void)::sendto(fd, t.buf, t.len, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ::close(fd);
}

}  // namespace

int rl_log_init(const char *name, int level) {
    if (g_nFlag == 1) {
        return 0;
    }
    g_nFlag = 1;
    {
        std::lock_guard lock(g_syslog.mu);
        g_syslog.close_socket();
        g_syslog.tag_empty = true;
        if (g_syslog.use_libc) {
            closelog();
            g_syslog.use_libc = false;
        }
    }
    std::memset(g_module_name, 0, sizeof g_module_name);
    if (name != nullptr) {
        std::strncpy(g_module_name, name, sizeof g_module_name);
    }
    g_module_name[14] = '\0';
    g_pid = static_cast<int>(getpid());
    g_log_level = level;
    std::lock_guard lock(g_syslog.mu);
    g_syslog.connect_socket();
    return 0;
}

void rl_log_deinit() {
    if (g_nFlag != 0) {
        g_nFlag = 0;
        std::lock_guard lock(g_syslog.mu);
        g_syslog.close_socket();
        g_syslog.tag_empty = false;
        if (g_syslog.use_libc) {
            closelog();
            g_syslog.use_libc = false;
        }
    }
}

void rl_log_reset_level(int level) {
    g_log_level = level;
}

namespace {

// Writes the line of message (len bytes, the text up to its first NUL) to
// standard output and hands full bytes of it to the system log. The
// kHeaderRoom bytes before message and two after the line are free.
void emit_line(int priority, char *message, std::size_t len, std::size_t full) {
    if (full == len) {
        // The usual case: the two bytes after the text are not the daemon's.
        message[len] = ' ';
        message[len + 1] = '\n';
        // One write(2) per line: lines of different threads and processes
        // never mix inside a line, and nothing is left in a buffer when the
        // process dies.
        write_full(STDOUT_FILENO, message, len + 2);
        g_syslog.send_line(priority, message, full);
        return;
    }
    char line[kAreaSize + 1];
    std::memcpy(line, message, len);
    line[len] = ' ';
    line[len + 1] = '\n';
    write_full(STDOUT_FILENO, line, len + 2);
    g_syslog.send_line(priority, message, full);
}

// The line as the module is defined to make it, for every case: the combined
// format "%s pid%d,tid%d,l%d: %s" of the name, the IDs, the priority and fmt,
// cut at 4095 characters, and the caller's arguments applied to it.
void reference_line(int priority, const char *fmt, int tid, va_list args) {
    char combined[kAreaSize];
    // The syslog header goes in front of the message; the message area holds
    // the cut message plus " \n".
    char area[kHeaderRoom + kAreaSize + 2];
    char *const message = area + kHeaderRoom;
    Prefix prefix(combined, kAreaSize);
    prefix.text(g_module_name);
    prefix.text(" pid");
    prefix.number(g_pid);
    prefix.text(",tid");
    prefix.number(tid);
    prefix.text(",l");
    prefix.number(priority);
    prefix.text(": ");
    prefix.text(fmt);
    prefix.finish();

    va_list again;
    va_copy(again, args);
    message[0] = '\0';
    const int formatted = std::vsnprintf(message, kAreaSize, combined, args);
    // The line is the message as a C string: a NUL produced by the caller's
    // arguments ends it, as it would end a "%s".
    const std::size_t len = ::strnlen(message, kAreaSize - 1);
    // The log daemon gets every byte formatted, past such a NUL and past the
    // cut of the line too, as vsyslog sends it.
    const std::size_t full = formatted > 0 ? static_cast<std::size_t>(formatted) : 0;
    if (full < kAreaSize) {
        emit_line(priority, message, len, full);
    } else {
        std::vector<char> big(kHeaderRoom + full + 1);
        std::vsnprintf(big.data() + kHeaderRoom, full + 1, combined, again);
        char line[kAreaSize + 1];
        std::memcpy(line, message, len);
        line[len] = ' ';
        line[len + 1] = '\n';
        write_full(STDOUT_FILENO, line, len + 2);
        g_syslog.send_line(priority, big.data() + kHeaderRoom, full);
    }
    va_end(again);
}

// Writes v's decimal digits at out; returns their count. The count comes
// first, so that each digit is written once, in its place.
std::size_t put_decimal(char *out, int v) {
    // Through unsigned, so that the most negative int has a magnitude too.
    unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    std::size_t n = 1;
    for (unsigned rest = magnitude; rest >= 10; rest /= 10) {
        ++n;
    }
    if (v < 0) {
        *out++ = '-';
    }
    for (char *p = out + n; p != out;) {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    return v < 0 ? n + 1 : n;
}

// Room for the longest prefix: a 15-byte name, three numbers and the texts.
constexpr std::size_t kPrefixRoom = 15 + 3 * 11 + 12;
static_assert(kPrefixRoom < kAreaSize, "the longest prefix leaves room for the message");

// Writes the prefix "name pidP,tidT,lL: " at out (kPrefixRoom bytes) and
// returns its length; 0 when the name holds a '%', which makes the name part
// of the format (only the reference path gives that).
std::size_t put_prefix(char *out, int tid, int priority) {
    std::size_t n = 0;
    for (; n < sizeof g_module_name && g_module_name[n] != '\0'; ++n) {
        if (g_module_name[n] == '%') {
            return 0;
        }
        out[n] = g_module_name[n];
    }
    std::memcpy(out + n, " pid", 4);
    n += 4;
    n += put_decimal(out + n, g_pid);
    std::memcpy(out + n, ",tid", 4);
    n += 4;
    n += put_decimal(out + n, tid);
    std::memcpy(out + n, ",l", 2);
    n += 2;
    n += put_decimal(out + n, priority);
    std::memcpy(out + n, ": ", 2);
    return n + 2;
}

// A character between a '%' and its conversion: a flag, a field width or
// precision (digits, '.', '*', '$' of a position) or a length modifier.
bool is_modifier(char c) {
    switch (c) {
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
        case '-':
        case '+':
        case ' ':
        case '#':
        case '\'':
        case 'I':
        case '.':
        case '*':
        case '$':
        case 'h':
        case 'l':
        case 'L':
        case 'q':
        case 'j':
        case 'z':
        case 't':
            return true;
        default:
            return false;
    }
}

// Whether the format text [p, end) has a %n conversion: it counts the
// characters written before it, and those of the prefix with them only on
// the reference path.
bool has_count_conversion(const char *p, const char *end) {
    while ((p = static_cast<const char *>(
                std::memchr(p, '%', static_cast<std::size_t>(end - p)))) != nullptr) {
        ++p;
        while (p != end && is_modifier(*p)) {
            ++p;
        }
        if (p == end) {
            return false;
        }
        if (*p == 'n') {
            return true;
        }
        ++p;  // the conversion, or the second '%' of "%%"
    }
    return false;
}

}  // namespace

// The prefix holds no conversion when the name holds no '%': the line is then
// the prefix's text followed by fmt formatted on its own, and fmt without a
// '%' is its own text. So the usual line is built without formatting the
// prefix, and without a format pass at all when fmt has no conversion. The
// reference takes the rest: a name with a '%', a %n, a combined format or a
// message that reaches the 4095-character cut, a formatting error.
void rl_log_common(int priority, const char *fmt, va_list args) {
    const int saved_errno = errno;
    const int tid = static_cast<int>(::syscall(SYS_gettid));
    char area[kHeaderRoom + kAreaSize + 2];
    char *const message = area + kHeaderRoom;
    const std::size_t plen = put_prefix(message, tid, priority);
    const std::size_t flen = plen != 0 ? std::strlen(fmt) : 0;
    if (plen != 0 && plen + flen < kAreaSize) {
        const auto *pct = static_cast<const char *>(std::memchr(fmt, '%', flen));
        if (pct == nullptr) {
            std::memcpy(message + plen, fmt, flen);
            emit_line(priority, message, plen + flen, plen + flen);
            errno = saved_errno;
            return;
        }
        if (!has_count_conversion(pct, fmt + flen)) {
            va_list again;
            va_copy(again, args);
            const int formatted = std::vsnprintf(message + plen, kAreaSize - plen, fmt, args);
            if (formatted >= 0 && plen + static_cast<std::size_t>(formatted) < kAreaSize) {
                // A NUL produced by the caller's arguments ends the line, as
                // it would end a "%s"; the daemon gets what follows it too.
                emit_line(priority, message, plen + std::strlen(message + plen),
                          plen + static_cast<std::size_t>(formatted));
            } else {
                reference_line(priority, fmt, tid, again);
            }
            va_end(again);
            errno = saved_errno;
            return;
        }
    }
    reference_line(priority, fmt, tid, args);
    errno = saved_errno;
}

#define RL_LOG_LEVEL_FUNCTION(name, priority)   \
    void name(const char *fmt, ...) {           \
        if (fmt == nullptr || fmt[0] == '\0') { \
            return;                             \
        }                                       \
        if (g_log_level < (priority)) {         \
            return;                             \
        }                                       \
        va_list args;                           \
        va_start(args, fmt);                    \
        rl_log_common((priority), fmt, args);   \
        va_end(args);                           \
    }

RL_LOG_LEVEL_FUNCTION(rl_log_emerg, LOG_EMERG)
RL_LOG_LEVEL_FUNCTION(rl_log_alert, LOG_ALERT)
RL_LOG_LEVEL_FUNCTION(rl_log_crit, LOG_CRIT)
RL_LOG_LEVEL_FUNCTION(rl_log_err, LOG_ERR)
RL_LOG_LEVEL_FUNCTION(rl_log_warn, LOG_WARNING)
RL_LOG_LEVEL_FUNCTION(rl_log_notice, LOG_NOTICE)
RL_LOG_LEVEL_FUNCTION(rl_log_info, LOG_INFO)
RL_LOG_LEVEL_FUNCTION(rl_log_debug, LOG_DEBUG)

void SafeText::add(const char *s) {
    while (*s != '\0' && len < sizeof buf) {
        buf[len++] = *s++;
    }
}

void SafeText::add_int(long v) {
    char digits[24];
    std::size_t n = 0;
    const bool negative = v < 0;
    unsigned long u =
        negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative && len < sizeof buf) {
        buf[len++] = '-';
    }
    while (n > 0 && len < sizeof buf) {
        buf[len++] = digits[--n];
    }
}

void SafeText::add_int2(int v, char pad) {
    if (v < 10 && len < sizeof buf) {
        buf[len++] = pad;
    }
    add_int(v);
}

void rl_log_signal_safe(int priority, const SafeText &message) {
    if (g_log_level < priority) {
        return;
    }
    const long tid = ::syscall(SYS_gettid);
    SafeText line;
    line.add(g_module_name);
    line.add(" pid");
    line.add_int(g_pid);
    line.add(",tid");
    line.add_int(tid);
    line.add(",l");
    line.add_int(priority);
    line.add(": ");
    for (std::size_t i = 0; i < message.len && line.len < sizeof line.buf; ++i) {
        line.buf[line.len++] = message.buf[i];
    }
    const std::size_t message_end = line.len;
    line.add(" \n");
    write_full(STDOUT_FILENO, line.buf, line.len);
    send_syslog_safe(priority, line.buf, message_end);
}
