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

#include <pthread.h>
#include <spawn.h>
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
    bool joined = false;  // the call set or joined the ignore (restore_interrupts undoes it)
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

// True when the calling thread holds (blocks) SIGINT and SIGQUIT: the run
// changes flash. The ignore would then discard one that is pending, whose
// line the run owes (log_held_signals), so a call made under the hold leaves
// the actions alone; the hold already keeps the caller alive.
bool interrupts_held() {
    sigset_t mask;
    return pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGINT) == 1 &&
           sigismember(&mask, SIGQUIT) == 1;
}

// Sets the ignore (or joins it) and gives saved the actions from before it,
// for the children. False when an action could not be changed. Under the
// hold (interrupts_held) it only reads the actions; saved.joined says which.
bool ignore_interrupts(SavedSignals &saved) {
    if (interrupts_held()) {
        saved.joined = false;
        return sigaction(SIGINT, nullptr, &saved.intr) == 0 &&
               sigaction(SIGQUIT, nullptr, &saved.quit) == 0;
    }
    saved.joined = true;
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
// that failed. Nothing for a call that did not join it.
bool restore_interrupts(const SavedSignals &saved) {
    if (!saved.joined) {
        return true;
    }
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

// Starts "/bin/sh -c cmd" as system() does, but with the signal mask given
// explicitly: the child gets the caller's mask (under the hold, the held
// signals stay blocked in the shell and what it runs) and SIGINT and SIGQUIT
// at their defaults. Outside the hold the caller ignores both while it waits,
// as system() does; under it the actions are left alone, so that a signal
// held meanwhile stays pending and is reported. Returns the wait status
// (127 << 8 when the shell could not be started, as system() says), or -1 when
// the actions or the attributes could not be set or the wait failed.
int spawn_shell(const char *cmd) {
    SavedSignals saved;
    if (!ignore_interrupts(saved)) {
        return -1;
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attr;
    int status = -1;
    if (posix_spawnattr_init(&attr) == 0) {
        posix_spawnattr_setsigmask(&attr, &mask);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char sh[] = "sh";
        char dash_c[] = "-c";
        char *const argv[] = {sh, dash_c, const_cast<char *>(cmd), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) == 0) {
            int st = 0;
            status = wait_blocking(pid, &st) == pid ? st : -1;
        } else {
            // What system() reports for a shell that cannot be executed.
            status = 127 << 8;
        }
        posix_spawnattr_destroy(&attr);
    }
    (void)restore_interrupts(saved);
    return status;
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
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGABRT || sig == SIGFPE;
}

// Set by hold_sent_faults: from then on a fault signal that another process
// sends is held like the termination signals.
volatile sig_atomic_t g_faults_held = 0;
// The fault signals held so far, one bit per signal number (all below 32),
// until take_held_fault reports them.
volatile sig_atomic_t g_held_faults = 0;

// A signal that a process sent with kill, sigqueue or tgkill, not one that the
// kernel raised for a fault of this process. The process's own abort() (a
// tgkill) counts as a fault.
bool sent_by_another(const siginfo_t *info) {
    if (info == nullptr) {
        return false;
    }
    const bool sent =
        info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
    return sent && info->si_pid != ::getpid();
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
    const int status = spawn_shell(cmd);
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
        (void)restore_interrupts(saved);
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

    bool restored = restore_interrupts(saved);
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

void signal_handler_info(int sig, siginfo_t *info, void * /*context*/) {
    const bool fault =
        sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGABRT || sig == SIGFPE;
    if (fault && g_faults_held != 0 && sent_by_another(info)) {
        g_held_faults = g_held_faults | static_cast<sig_atomic_t>(1u << sig);
        return;
    }
    if (sig == SIGFPE) {
        // Ends the process as it did without a handler: a fault returns to
        // the faulting instruction, a sent one is raised again, at the default.
        signal(SIGFPE, SIG_DFL);
        if (sent_by_another(info)) {
            raise(SIGFPE);
        }
        return;
    }
    signal_handler(sig);
}

void hold_sent_faults() {
    g_faults_held = 1;
}

int take_held_fault() {
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE}) {
        const auto bit = static_cast<sig_atomic_t>(1u << sig);
        if ((g_held_faults & bit) != 0) {
            g_held_faults = g_held_faults & ~bit;
            return sig;
        }
    }
    return 0;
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
