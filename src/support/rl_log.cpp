// Support layer: logging to standard output and syslog.
#include "support/rl_log.h"

#include "support/fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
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

void rl_log_reset_level(int level) { g_log_level = level; }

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

#define RL_LOG_LEVEL_FUNCTION(name, priority)          \
    void name(const char *fmt, ...) {                  \
        if (fmt == nullptr || fmt[0] == '\0') {        \
            return;                                    \
        }                                              \
        if (g_log_level < (priority)) {                \
            return;                                    \
        }                                              \
        va_list args;                                  \
        va_start(args, fmt);                           \
        rl_log_common((priority), fmt, args);          \
        va_end(args);                                  \
    }

RL_LOG_LEVEL_FUNCTION(rl_log_emerg, LOG_EMERG)
RL_LOG_LEVEL_FUNCTION(rl_log_alert, LOG_ALERT)
RL_LOG_LEVEL_FUNCTION(rl_log_crit, LOG_CRIT)
RL_LOG_LEVEL_FUNCTION(rl_log_err, LOG_ERR)
RL_LOG_LEVEL_FUNCTION(rl_log_warn, LOG_WARNING)
RL_LOG_LEVEL_FUNCTION(rl_log_notice, LOG_NOTICE)
RL_LOG_LEVEL_FUNCTION(rl_log_info, LOG_INFO)
RL_LOG_LEVEL_FUNCTION(rl_log_debug, LOG_DEBUG)
