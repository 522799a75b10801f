// Support layer: the one logging facility. Every message goes to standard
// output and to syslog with the prefix "name pidP,tidT,lL: ".
#pragma once

#include <cstdarg>
#include <cstddef>

// Process-wide state (one instance per process).
extern int g_nFlag;             // 1 between rl_log_init and rl_log_deinit
extern char g_module_name[15];  // prefix name, at most 14 characters
extern int g_pid;               // process ID taken at rl_log_init
extern int g_log_level;         // highest priority number still produced (7)

int rl_log_init(const char *name, int level);
void rl_log_deinit();
void rl_log_reset_level(int level);

#define RL_LOG_PRINTF(a, b) __attribute__((format(printf, a, b)))
void rl_log_debug(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_info(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_notice(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_warn(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_err(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_crit(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_alert(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
void rl_log_emerg(const char *fmt, ...) RL_LOG_PRINTF(1, 2);
#undef RL_LOG_PRINTF

// Shared worker of the level functions; args is an already started list.
void rl_log_common(int priority, const char *fmt, va_list args);

// A fixed text buffer filled without stdio, the heap or locks, for text built
// inside a signal handler. Text beyond its 512 bytes is cut.
struct SafeText {
    char buf[512];
    std::size_t len = 0;

    void add(const char *s);
    void add_int(long v);
    // Two digits at least: a value below 10 gets pad in front.
    void add_int2(int v, char pad);
};

// Async-signal-safe logging: the line rl_log_common produces for priority and
// message, built in a SafeText, written to standard output with one write and
// sent to syslog over a socket of its own (the module's connection may be in
// use by the code that was interrupted), with the time stamp in UTC. Does
// nothing when priority is above g_log_level.
void rl_log_signal_safe(int priority, const SafeText &message);
