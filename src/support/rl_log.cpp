// Support layer: logging to standard output and syslog.
#include "support/rl_log.h"

#include "support/fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// Builds the combined format "%s pid%d,tid%d,l%d: %s" in a cleared area of
// size bytes, cut as snprintf cuts it (at most size - 1 characters), without
// the cost of a format parse on every line.
class Prefix {
  public:
    Prefix(char *area, std::size_t size) : area_(area), room_(size - 1) {}
    void text(const char *s) {
        while (*s != '\0' && len_ < room_) {
            area_[len_++] = *s++;
        }
    }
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
    closelog();
    std::memset(g_module_name, 0, sizeof g_module_name);
    if (name != nullptr) {
        std::strncpy(g_module_name, name, sizeof g_module_name);
    }
    g_module_name[14] = '\0';
    g_pid = static_cast<int>(getpid());
    g_log_level = level;
    openlog("", LOG_NDELAY, LOG_USER);
    return 0;
}

void rl_log_deinit() {
    if (g_nFlag != 0) {
        g_nFlag = 0;
        closelog();
    }
}

void rl_log_reset_level(int level) {
    g_log_level = level;
}

void rl_log_common(int priority, const char *fmt, va_list args) {
    char combined[kAreaSize];
    // The message area holds the cut message plus " \n".
    char message[kAreaSize + 2];
    std::memset(combined, 0, kAreaSize);
    const int tid = static_cast<int>(::syscall(SYS_gettid));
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

    va_list again;
    va_copy(again, args);
    message[0] = '\0';
    std::vsnprintf(message, kAreaSize, combined, args);
    // The line is the message as a C string: a NUL produced by the caller's
    // arguments ends it, as it would end a "%s".
    const std::size_t len = ::strnlen(message, kAreaSize - 1);
    message[len] = ' ';
    message[len + 1] = '\n';
    // One write(2) per line: lines of different threads and processes never mix
    // inside a line, and nothing is left in a buffer when the process dies.
    write_full(STDOUT_FILENO, message, len + 2);

    vsyslog(priority, combined, again);
    va_end(again);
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
