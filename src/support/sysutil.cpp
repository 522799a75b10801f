// Support layer: shell and process utilities (wait status, timed command
// runner, reboot, stopping the applications, unmounting the configuration
// file systems, the crash-signal handler, the watchdog hook).
#include "support/sysutil.h"

#include "support/libupgrader.h"
#include "support/rl_log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char *kKillAppsCommand = "/app/scripts/killapps.sh";
constexpr const char *kUmountCommand = "/tmp/bin/umount /etc/; /tmp/bin/umount /config/";
constexpr int kUmountAttempts = 5;
constexpr int kRebootWaitSeconds = 10;
constexpr int kRebootRetries = 3;

// Sleeps one whole second, also when a signal cuts the sleep short.
void sleep_one_second() {
    timespec left{1, 0};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

pid_t wait_blocking(pid_t pid, int *status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// What system_ex changes for the length of a call, to be put back after it.
struct SavedSignals {
    struct sigaction intr {};
    struct sigaction quit {};
    sigset_t mask{};
};

// The ignore of SIGINT and SIGQUIT is process-wide, and system_ex may run on
// two threads at once (the countdown's reboot and the key wait's): the first
// call saves the actions and sets the ignore, the last one puts the saved
// actions back, so that no call restores another one's ignore.
struct SharedIgnore {
    std::mutex lock;
    int users = 0;             // system_ex calls between their ignore and their restore
    struct sigaction intr {};  // the actions before the first of them
    struct sigaction quit {};
};
SharedIgnore g_ignore;

// Sets the ignore (or joins it) and gives saved the actions from before it,
// for the children. False when an action could not be changed.
bool ignore_interrupts(SavedSignals &saved) {
    const std::lock_guard<std::mutex> guard(g_ignore.lock);
    if (g_ignore.users == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ignore.sa_flags = 0;
        if (sigaction(SIGINT, &ignore, &g_ignore.intr) < 0) {
            return false;
        }
        if (sigaction(SIGQUIT, &ignore, &g_ignore.quit) < 0) {
            sigaction(SIGINT, &g_ignore.intr, nullptr);
            return false;
        }
    }
    ++g_ignore.users;
    saved.intr = g_ignore.intr;
    saved.quit = g_ignore.quit;
    return true;
}

// Leaves the ignore; the last call out restores the saved actions. False when
// that failed.
bool restore_interrupts() {
    const std::lock_guard<std::mutex> guard(g_ignore.lock);
    if (--g_ignore.users > 0) {
        return true;
    }
    const bool intr = sigaction(SIGINT, &g_ignore.intr, nullptr) == 0;
    const bool quit = sigaction(SIGQUIT, &g_ignore.quit, nullptr) == 0;
    return intr && quit;
}

// Runs one attempt; returns true when it ended (status holds the wait status
// or -1), false when it timed out and was killed.
bool run_attempt(const char *cmd, int wait_seconds, const SavedSignals &saved, int *status) {
    const pid_t pid = fork();
    if (pid < 0) {
        *status = -1;
        return true;
    }
    if (pid == 0) {
        sigaction(SIGINT, &saved.intr, nullptr);
        sigaction(SIGQUIT, &saved.quit, nullptr);
        sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }

    if (wait_seconds <= 0) {
        // No limit: wait for the end in the kernel instead of polling.
        int st = 0;
        *status = wait_blocking(pid, &st) == pid ? st : -1;
        return true;
    }
    int remaining = wait_seconds;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            *status = st;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        --remaining;
        sleep_one_second();
        if (remaining <= 0) {
            break;
        }
    }
    // Timed out: no last poll, the attempt counts as timed out.
    if (kill(pid, SIGKILL) == 0) {
        wait_blocking(pid, nullptr);
    }
    *status = -1;
    return false;
}

const char *signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGSEGV:
            return "SIGSEGV";
        default:
            return nullptr;
    }
}

bool is_crash(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGABRT;
}

}  // namespace

int system_return_check(int status) {
    if (status < 0) {
        return -1;
    }
    if ((status & 0x7F) != 0) {
        return -1;
    }
    if (((status & 0xFF00) >> 8) != 0) {
        return -1;
    }
    return 0;
}

int run_shell(const char *cmd, ShellLog log) {
    if (log == ShellLog::before) {
        rl_log_info("shellcmd:%s\n", cmd);
    } else if (log == ShellLog::before_newline) {
        rl_log_info("\nshellcmd:%s\n", cmd);
    }
    const int status = std::system(cmd);
    if (log == ShellLog::after) {
        rl_log_info("shellcmd:%s\n", cmd);
    }
    return status;
}

int run_shell_retry(const char *cmd, const ShellRetry &retry) {
    for (int attempt = 0; attempt < retry.attempts; ++attempt) {
        const bool ok = system_return_check(run_shell(cmd)) == 0;
        if (!ok && retry.stop_on_failure) {
            return -1;
        }
        if (retry.data_path != nullptr ? file_has_data(retry.data_path) : ok) {
            return 1;
        }
        if (retry.pause_seconds > 0) {
            ::sleep(retry.pause_seconds);
        }
    }
    return 0;
}

bool file_has_data(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_size > 0;
}

int system_ex(const char *cmd, int wait_seconds, int retry_times) {
    if (cmd == nullptr) {
        return -1;
    }
    SavedSignals saved;
    if (!ignore_interrupts(saved)) {
        return -1;
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &chld, &saved.mask) != 0) {
        (void)restore_interrupts();
        return -1;
    }

    const int retries = retry_times < 0 ? 0 : retry_times;
    int status = -1;
    int timed_out = 0;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (run_attempt(cmd, wait_seconds, saved, &status)) {
            break;
        }
        ++timed_out;
        rl_log_warn("%s:%s retry %d times...", "system_ex", cmd, timed_out);
    }

    bool restored = restore_interrupts();
    restored = pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr) == 0 && restored;
    if (!restored) {
        return -1;
    }
    if ((status & 0x7F) == 0) {
        return (status & 0xFF00) >> 8;
    }
    return -1;
}

int do_reboot(int selector) {
    const char *cmd = selector != 0 ? "reboot" : "/tmp/reboot";
    return system_ex(cmd, kRebootWaitSeconds, kRebootRetries);
}

int upgrader_killapps(int state) {
    if (state == LIBUPD_STATE_KEEP_APPS || state == LIBUPD_STATE_KEEP_APPS_2) {
        return 0;
    }
    const int status = run_shell(kKillAppsCommand, ShellLog::none);
    if (system_return_check(status) >= 0) {
        return 0;
    }
    rl_log_err("killapps failed!\n");
    return -1;
}

int umount_config_mtd() {
    // The shell reports the status of the last command of the list, so only
    // the unmounting of "/config/" decides.
    for (int attempt = 0; attempt < kUmountAttempts; ++attempt) {
        const int status = run_shell(kUmountCommand, ShellLog::after);
        if (system_return_check(status) == 0) {
            return 0;
        }
        sleep_one_second();
    }
    return -1;
}

void signal_handler(int sig) {
    const int saved_errno = errno;
    const long tid = ::syscall(SYS_gettid);
    // Built without stdio, the heap or locks: the crash may have happened
    // inside any of them.
    SafeText message;
    message.add("Catch a signal ");
    const char *name = signal_name(sig);
    if (name != nullptr) {
        message.add(name);
    } else {
        message.add_int(sig);
    }
    message.add(", thread id ");
    message.add_int(tid);
    message.add(".");
    rl_log_signal_safe(LOG_ERR, message);
    errno = saved_errno;
    // A crash must not look like success to whoever started the process.
    _exit(is_crash(sig) ? 128 + sig : 0);
}

void termination_signals(sigset_t *set) {
    sigemptyset(set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                    SIGIO, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR}) {
        sigaddset(set, sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigaddset(set, sig);
    }
}

__attribute__((weak)) int CloseWatchDog(unsigned int) {
    return 0;
}
