// Support layer: shell and process utilities. None of them keeps state between calls.
#pragma once

#include <csignal>

// A wait status as system() or waitpid() delivers it: 0 when the child exited
// with status 0, -1 for anything else (negative, a signal, a non-zero status).
[[nodiscard]] int system_return_check(int status);

// Where run_shell logs a command, at info level as "shellcmd:<cmd>\n": before
// it runs, the same after a line break, after it ran, or not at all (the
// steps whose command the log has never shown).
enum class ShellLog { before, before_newline, after, none };

// Runs cmd through "/bin/sh -c" as system() would (posix_spawn, the caller's
// signal mask given to the shell explicitly, SIGINT and SIGQUIT at their
// defaults there), logged as `log` says. Outside the hold SIGINT and SIGQUIT
// are ignored while it waits; while the caller blocks them (the hold) they
// are left alone, so that one that arrives stays pending. Returns the wait
// status (127 << 8 when the shell cannot be started). Every shell step of
// the run goes through here.
int run_shell(const char *cmd, ShellLog log = ShellLog::before);

// When a repeated shell step is finished, and what happens between runs.
struct ShellRetry {
    int attempts;            // runs at most
    const char *data_path;   // done when this file exists and is not empty;
                             // null: done when a run's status checks as 0
    bool stop_on_failure;    // a run whose status does not check ends the step (-1)
    unsigned pause_seconds;  // sleep after every run that did not finish the step
};

// Runs cmd with run_shell until retry says it is finished. Returns 1 when it
// is, 0 when the attempts ran out first, -1 when a run failed and
// stop_on_failure is set.
[[nodiscard]] int run_shell_retry(const char *cmd, const ShellRetry &retry);

// True when path exists and is not empty.
[[nodiscard]] bool file_has_data(const char *path);

// Runs cmd through "/bin/sh -c", waits about wait_seconds seconds for it (0 or
// less: without limit), and kills and restarts it up to retry_times times
// (negative: 0) when it takes longer. Returns its exit status (0..255) when it
// exited normally, else -1 (also for a null cmd). SIGINT and SIGQUIT as for
// run_shell: ignored while it waits, but left alone under the hold.
int system_ex(const char *cmd, int wait_seconds, int retry_times);

// Runs "reboot" (selector non-zero) or "/tmp/reboot" (selector 0) through
// system_ex(command, 10, 3) and returns its result.
int do_reboot(int selector);

// Runs "/app/scripts/killapps.sh" unless state is 2 or -3. Returns 0 or -1.
int upgrader_killapps(int state);

// Unmounts "/etc/" and "/config/", up to 5 attempts. Returns 0 or -1.
int umount_config_mtd();

// Crash and stop handler for SIGINT, SIGSEGV, SIGILL, SIGHUP, SIGQUIT, SIGABRT
// and SIGBUS: logs which signal arrived on which thread and ends the process,
// with status 128 + the signal for SIGSEGV, SIGBUS, SIGILL and SIGABRT and 0
// otherwise. Async-signal-safe: it formats and writes the line itself.
[[noreturn]] void signal_handler(int sig);

// The handler the run installs (SA_SIGINFO) for SIGINT, SIGHUP, SIGQUIT and
// the faults SIGSEGV, SIGBUS, SIGILL, SIGABRT and SIGFPE. After
// hold_sent_faults, a fault signal that another process sent (si_code
// SI_USER, SI_QUEUE or SI_TKILL, from another process) is held: noted for
// take_held_fault, and the run goes on. Everything else is signal_handler's,
// but SIGFPE, which ends the process at its default action as it would
// without a handler. Async-signal-safe.
void signal_handler_info(int sig, siginfo_t *info, void *context);

// From the first change of flash on: sent fault signals are held (see
// signal_handler_info). Stays so to the end of the process.
void hold_sent_faults();

// A fault signal held since hold_sent_faults and not yet taken (it is taken
// now), or 0 when there is none.
[[nodiscard]] int take_held_fault();

// Fills set with every signal whose default action ends the process and
// that another process sends (stop requests, user and timer signals, the
// real-time signals), but not the faults of the process itself (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), which cannot wait, nor
// SIGPIPE, whose handler lets the failing write report EPIPE.
void termination_signals(sigset_t *set);

// The watchdog hook: does nothing here and returns 0 (non-zero: the watchdog
// could not be closed). Defined weak, so that a device with a watchdog links
// its own.
int CloseWatchDog(unsigned int);
