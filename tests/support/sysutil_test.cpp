// Shell and process utilities. Everything that runs a command, a fixed path
// or a signal runs inside the sandboxed phone root.
#include "support/sysutil.h"

#include "support/rl_log.h"
#include "testbed/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the shell runners, the reboot, kill-script and unmount helpers, and the crash signal
// handler by the traces they leave. Commands append lines to files under /tmp, which slurp and
// count_lines read back to tell how many runs took place, while log lines are searched for in the
// sandbox's output. Timing checks use wide bounds around whole seconds. The handler tests fork a
// child for each signal, because the handler ends the process it runs in, and collect that child's
// standard output, syslog datagram and exit status through run_handler.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts newline characters, so a last line without one is not counted. A missing file reads as
// empty text and gives 0, which lets a test show that a command never ran.
int count_lines(const std::string &path) {
    int n = 0;
    for (char c : slurp(path)) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Matches do not overlap, since the search goes on after the end of the last one. The part must
// not be empty: the position would then never advance and the loop would not end.
int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// --- wait status -------------------------------------------------------------

TEST(SystemReturnCheck, OnlyANormalExitWithZeroIsSuccess) {
    // In a wait status the exit code sits in bits 8 to 15 and the ending signal in the low seven
    // bits. Exit 3 is thus 3 * 256 = 768, and 0x80 | 11 = 139 is signal 11 with the core bit set.
    // The value -1 is what system and waitpid return when they fail.
    struct {
        const char *name;
        int status;
        int expected;
    } cases[] = {
        {"exit 0", 0, 0},
        {"no child", -1, -1},
        {"signal 9", 9, -1},
        {"exit 1", 1 << 8, -1},
        {"exit 3", 3 * 256, -1},
        {"exit 255", 255 << 8, -1},
        {"core dump bit", 0x80 | 11, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(system_return_check(c.status), c.expected) << c.name;
    }
}

// --- the shell runner and its retries ----------------------------------------

TEST(RunShell, LogsTheCommandWhereAskedAndRunsIt) {
    sandbox::Result r = sandbox::run([] {
        rl_log_reset_level(7);
        SB_CHECK_EQ(run_shell("exit 3"), 3 << 8);
        SB_CHECK_EQ(run_shell("true", ShellLog::before_newline), 0);
        SB_CHECK_EQ(run_shell("echo ran-first", ShellLog::after), 0);
        SB_CHECK_EQ(run_shell("echo quiet-step", ShellLog::none), 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find(",l6: shellcmd:exit 3\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(",l6: \nshellcmd:true\n"), std::string::npos) << r.output;
    const auto ran = r.output.find("ran-first\n");
    EXPECT_NE(ran, std::string::npos) << r.output;
    EXPECT_NE(r.output.find(",l6: shellcmd:echo ran-first\n", ran), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("quiet-step\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("shellcmd:echo quiet-step"), std::string::npos) << r.output;
}

TEST(RunShellRetry, EndsWhenTheStepIsDoneTheRunFailsOrTheAttemptsRunOut) {
    // Each run appends a line to /tmp/runs; the file /tmp/out gets data on
    // the third run; "fail" makes every run's status 1.
    struct Case {
        const char *name;
        const char *cmd;
        // The fields are, in order, the most runs allowed, the file whose data means done (null: a
        // successful run means done), whether a failed run ends the loop, and the pause in
        // seconds.
        ShellRetry retry;
        // 1 when the step got done, 0 when the attempts ran out, -1 when a failed run ended the
        // loop.
        int expected;
        int runs;
    } cases[] = {
        {"data on the third run",
         "echo r >> /tmp/runs; [ $(wc -l < /tmp/runs) -lt 3 ] || echo x > /tmp/out",
         {5, "/tmp/out", true, 0},
         1,
         3},
        {"never data", "echo r >> /tmp/runs", {4, "/tmp/out", true, 0}, 0, 4},
        {"a failed run stops", "echo r >> /tmp/runs; exit 1", {5, "/tmp/out", true, 0}, -1, 1},
        {"failed runs go on",
         "echo r >> /tmp/runs; echo x > /tmp/out; exit 1",
         {5, "/tmp/out", false, 0},
         1,
         1},
        {"until a run succeeds",
         "echo r >> /tmp/runs; [ $(wc -l < /tmp/runs) -ge 2 ]",
         {3, nullptr, false, 0},
         1,
         2},
        {"no success", "echo r >> /tmp/runs; false", {3, nullptr, false, 0}, 0, 3},
    };
    for (const auto &c : cases) {
        // Each case needs a sandbox of its own: the run counts hold only if /tmp/runs and /tmp/out
        // do not exist at the start.
        sandbox::Result r = sandbox::run([&c] {
            SB_CHECK_EQ(run_shell_retry(c.cmd, c.retry), c.expected);
            SB_CHECK_EQ(count_lines("/tmp/runs"), c.runs);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << "\n" << r.output;
    }
}

TEST(RunShellRetry, PausesAfterEveryRunThatDidNotFinish) {
    EXPECT_SANDBOX_OK([] {
        const auto start = std::chrono::steady_clock::now();
        SB_CHECK_EQ(run_shell_retry("false", {2, nullptr, false, 1}), 0);
        const double took = seconds_since(start);
        // Two failed runs with a one-second pause after each take about 2 seconds. A pause only
        // between the runs would take about 1 and miss the lower bound.
        SB_CHECK(took > 1.9 && took < 3.5);
        return 0;
    });
}

TEST(FileHasData, OnlyAnExistingFileWithBytes) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK(!file_has_data("/tmp/none"));
        SB_CHECK_EQ(std::system(": > /tmp/empty"), 0);
        SB_CHECK(!file_has_data("/tmp/empty"));
        SB_CHECK_EQ(std::system("echo x > /tmp/full"), 0);
        SB_CHECK(file_has_data("/tmp/full"));
        return 0;
    });
}

TEST(SystemEx, NullCommandLeavesSignalActionsAlone) {
    struct sigaction before {};
    struct sigaction after {};
    // With a null new action, sigaction just reads the current one, so these two calls change
    // nothing themselves.
    sigaction(SIGINT, nullptr, &before);
    EXPECT_EQ(system_ex(nullptr, 3, 3), -1);
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

// --- system_ex ---------------------------------------------------------------

TEST(SystemEx, ReturnsExitStatusAnd127ForAMissingCommand) {
    EXPECT_SANDBOX_OK([] {
        // Seen at the poll one second after the start.
        SB_CHECK_EQ(system_ex("exit 3", 3, 3), 3);
        // Without a limit the end is seen at once.
        SB_CHECK_EQ(system_ex("true", 0, 0), 0);
        SB_CHECK_EQ(system_ex("/no/such/command", 0, 3), 127);
        SB_CHECK_EQ(system_ex("no_such_command_here", 0, 3), 127);
        // The shell killed by a signal: no exit status.
        SB_CHECK_EQ(system_ex("kill -9 $$", 0, 0), -1);
        return 0;
    });
}

TEST(SystemEx, TimedOutAttemptsAreKilledAndRetried) {
    sandbox::Result r = sandbox::run([] {
        // Ends after half a second, between the last poll and the end of the
        // 1-second limit: still a time-out, so the command runs again.
        const auto start = std::chrono::steady_clock::now();
        SB_CHECK_EQ(system_ex("echo run >> /tmp/runs; sleep 0.5", 1, 1), -1);
        const double took = seconds_since(start);
        SB_CHECK_EQ(count_lines("/tmp/runs"), 2);
        // One retry makes two attempts, each held to its full 1-second limit, so about 2 seconds
        // in all. Accepting the end of the command at 0.5 seconds would give one attempt and a
        // shorter time.
        SB_CHECK(took > 1.8 && took < 3.5);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(count_of(r.output, "system_ex:echo run >> /tmp/runs; sleep 0.5 retry "), 2)
        << r.output;
    EXPECT_NE(r.output.find(",l4: system_ex:"), std::string::npos) << r.output;
}

TEST(SystemEx, NegativeRetriesMeanOneAttemptAndAKilledChildDoesNotLinger) {
    EXPECT_SANDBOX_OK([] {
        const auto start = std::chrono::steady_clock::now();
        // exec makes sleep replace the shell, so the process that system_ex started is itself the
        // one sleeping. The time bound alone would let two 1-second attempts pass; the line count
        // below tells one from two.
        SB_CHECK_EQ(system_ex("echo run >> /tmp/runs; exec sleep 30", 1, -4), -1);
        SB_CHECK(seconds_since(start) < 2.5);
        SB_CHECK_EQ(count_lines("/tmp/runs"), 1);
        // The killed child was waited for: no child of ours is left.
        SB_CHECK_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        SB_CHECK_EQ(errno, ECHILD);
        return 0;
    });
}

TEST(SystemEx, WaitZeroWaitsWithoutLimitAndRestoresSignals) {
    EXPECT_SANDBOX_OK([] {
        struct sigaction mine {};
        mine.sa_handler = [](int) {};
        sigaction(SIGQUIT, &mine, nullptr);
        // SIGINT must be at its default here. The last command sends SIGINT to its own shell and
        // expects to die of it; an ignored signal stays ignored across exec, and the shell would
        // then reach exit 0.
        signal(SIGINT, SIG_DFL);

        SB_CHECK_EQ(system_ex("echo run >> /tmp/runs; sleep 1.2; exit 4", 0, 3), 4);
        SB_CHECK_EQ(count_lines("/tmp/runs"), 1);

        struct sigaction now {};
        sigaction(SIGQUIT, nullptr, &now);
        SB_CHECK(now.sa_handler == mine.sa_handler);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        // A SIGCHLD left blocked by the call would show as 1 here.
        SB_CHECK_EQ(sigismember(&mask, SIGCHLD), 0);
        // The child gets the caller's SIGINT action back, not the ignore.
        SB_CHECK_EQ(system_ex("kill -INT $$; exit 0", 0, 0), -1);
        return 0;
    });
}

// Regression: a SIGINT held while flash was written was discarded by the next
// shell step (system() ignores SIGINT while it waits), and its line never
// logged. Under the hold the steps leave the actions alone, and the shell
// and what it runs get the caller's mask: the held signals stay blocked there.
TEST(RunShell, UnderTheHoldAPendingSignalStaysAndTheChildInheritsTheMask) {
    EXPECT_SANDBOX_OK([] {
        sigset_t held;
        termination_signals(&held);
        SB_CHECK_EQ(pthread_sigmask(SIG_BLOCK, &held, nullptr), 0);
        SB_CHECK_EQ(raise(SIGINT), 0);
        SB_CHECK_EQ(raise(SIGQUIT), 0);
        SB_CHECK_EQ(run_shell("true"), 0);
        SB_CHECK_EQ(system_ex("true", 0, 0), 0);
        SB_CHECK_EQ(system_ex("true", 3, 1), 0);
        sigset_t pending;
        sigpending(&pending);
        SB_CHECK_EQ(sigismember(&pending, SIGINT), 1);
        SB_CHECK_EQ(sigismember(&pending, SIGQUIT), 1);
        // SIGINT is bit 1 and SIGTERM bit 14 of the shell's blocked set.
        SB_CHECK_EQ(run_shell("b=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); "
                              "[ $(( 0x$b & 0x4002 )) -eq $(( 0x4002 )) ]"),
                    0);
        // A stop signal to the shell's own process group leaves it running.
        SB_CHECK_EQ(run_shell("kill -TERM $$; kill -INT $$; exit 5"), 5 << 8);
        return 0;
    });
}

// Outside the hold the steps are as system(): SIGINT and SIGQUIT ignored
// while the run waits, and the child at the defaults with the caller's mask.
TEST(RunShell, OutsideTheHoldTheChildGetsTheDefaultActions) {
    EXPECT_SANDBOX_OK([] {
        signal(SIGINT, SIG_IGN);
        SB_CHECK_EQ(run_shell("kill -INT $$; exit 0") & 0x7F, SIGINT);
        signal(SIGINT, SIG_DFL);
        SB_CHECK_EQ(run_shell("kill -INT $PPID; exit 3"), 3 << 8);
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        SB_CHECK(now.sa_handler == SIG_DFL);
        SB_CHECK_EQ(run_shell("/no/such/command"), 127 << 8);
        return 0;
    });
}

// Regression: two overlapping calls on two threads (the countdown's reboot and
// the key wait's) left SIGINT and SIGQUIT ignored: the later one saved the
// earlier one's ignore and put it back last.
TEST(SystemEx, OverlappingCallsOnTwoThreadsGiveTheActionsBack) {
    EXPECT_SANDBOX_OK([] {
        struct sigaction mine {};
        mine.sa_handler = [](int) {};
        sigaction(SIGINT, &mine, nullptr);
        sigaction(SIGQUIT, &mine, nullptr);
        auto action_of = [](int sig) {
            struct sigaction now {};
            sigaction(sig, nullptr, &now);
            return now.sa_handler;
        };

        // -2 is neither an exit status nor the -1 of a failure, so a result that was never stored
        // cannot pass for one.
        int first = -2;
        std::thread earlier([&first] { first = system_ex("sleep 0.5; exit 2", 0, 0); });
        // The later call starts at about 0.1 seconds, while the earlier one runs until 0.5, and
        // ends at about 1.1. That leaves roughly 0.6 seconds after the first join in which the
        // signals must still be ignored.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int second = -2;
        std::thread later([&second] { second = system_ex("sleep 1; exit 3", 0, 0); });
        earlier.join();
        // The later call's child still runs: the ignore stays.
        SB_CHECK(action_of(SIGINT) == SIG_IGN);
        later.join();
        SB_CHECK_EQ(first, 2);
        SB_CHECK_EQ(second, 3);
        SB_CHECK(action_of(SIGINT) == mine.sa_handler);
        SB_CHECK(action_of(SIGQUIT) == mine.sa_handler);
        return 0;
    });
}

// --- reboot, kill script, unmounting -------------------------------------------

TEST(DoReboot, SelectorPicksTheCommand) {
    EXPECT_SANDBOX_OK([] {
        // Selector 0 runs the program at /tmp/reboot and 1 the one in /sbin, so the copy has to
        // exist before the first call.
        SB_CHECK_EQ(std::system("cp /sbin/reboot /tmp/reboot"), 0);
        SB_CHECK_EQ(do_reboot(0), 0);
        SB_CHECK_EQ(do_reboot(1), 0);
        SB_CHECK_EQ(slurp(sandbox::kRebootLog), "/tmp/reboot \n/sbin/reboot \n");
        return 0;
    });
}

TEST(UpgraderKillapps, StateDecidesAndFailureIsReported) {
    sandbox::Options opts;
    opts.files = {
        {"/app/scripts/killapps.sh",
         "#!/bin/sh\necho ran >> /tmp/killapps.log\n[ -e /tmp/fail ] && exit 2\nexit 0\n"}};
    sandbox::Result r = sandbox::run(
        [] {
            // States 2 and -3 return 0 without running the script, while -2 and 0 run it. The log
            // file does not exist yet at the first count, which reads as 0 lines.
            SB_CHECK_EQ(upgrader_killapps(2), 0);
            SB_CHECK_EQ(upgrader_killapps(-3), 0);
            SB_CHECK_EQ(count_lines("/tmp/killapps.log"), 0);
            SB_CHECK_EQ(upgrader_killapps(-2), 0);
            SB_CHECK_EQ(upgrader_killapps(0), 0);
            SB_CHECK_EQ(count_lines("/tmp/killapps.log"), 2);
            SB_CHECK_EQ(std::system("touch /tmp/fail"), 0);
            SB_CHECK_EQ(upgrader_killapps(0), -1);
            return 0;
        },
        opts);
    EXPECT_TRUE(r.ok()) << r.output;
    // The message brings its own newline and the logger adds a space and another one.
    EXPECT_EQ(count_of(r.output, ",l3: killapps failed!\n \n"), 1) << r.output;
}

// Compares device numbers with the root folder's. A path that cannot be read gives false, and so
// would a mount from the same file system as the root.
bool is_mount_point(const char *path) {
    struct stat dir {};
    struct stat root {};
    return stat(path, &dir) == 0 && stat("/", &root) == 0 && dir.st_dev != root.st_dev;
}

TEST(UmountConfigMtd, OnlyTheConfigUnmountDecides) {
    sandbox::Result r = sandbox::run([] {
        // The command calls umount by its path under /tmp/bin, so the tools are copied there
        // first.
        SB_CHECK_EQ(std::system("cp -a /bin /tmp/"), 0);
        SB_CHECK(is_mount_point("/etc/") && is_mount_point("/config/"));
        // "/etc/" already gone, so its unmount fails; "/config/" succeeds.
        SB_CHECK_EQ(std::system("umount /etc/"), 0);
        // Both unmounts go to the shell as one line joined by a semicolon, whose status is that of
        // the last command. The failed one for /etc/ therefore does not count.
        SB_CHECK_EQ(umount_config_mtd(), 0);
        SB_CHECK(!is_mount_point("/config/"));
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(count_of(r.output, "shellcmd:/tmp/bin/umount /etc/; /tmp/bin/umount /config/\n \n"),
              1)
        << r.output;
}

TEST(UmountConfigMtd, RetriesUntilTheConfigUnmountWorks) {
    // An umount that refuses "/config/" twice, then succeeds.
    sandbox::Options opts;
    // The call for /etc/ leaves with 1 before anything is counted. Each call for /config/ adds a
    // line to /tmp/tries, and the third one finds 3 lines and succeeds.
    opts.files = {{"/tmp/bin/umount",
                   "#!/bin/sh\n[ \"$1\" = /config/ ] || exit 1\necho try >> /tmp/tries\n"
                   "[ $(cat /tmp/tries | wc -l) -ge 3 ]\n"}};
    sandbox::Result r = sandbox::run(
        [] {
            SB_CHECK_EQ(umount_config_mtd(), 0);
            SB_CHECK_EQ(count_lines("/tmp/tries"), 3);
            return 0;
        },
        opts);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(count_of(r.output, "shellcmd:/tmp/bin/umount"), 3) << r.output;
}

TEST(UmountConfigMtd, FailsAfterFiveAttempts) {
    sandbox::Options opts;
    opts.files = {{"/tmp/bin/umount", "#!/bin/sh\necho try >> /tmp/tries\nexit 1\n"}};
    EXPECT_SANDBOX_OK(
        [] {
            SB_CHECK_EQ(umount_config_mtd(), -1);
            // Five attempts with two calls each give 10 lines.
            SB_CHECK_EQ(count_lines("/tmp/tries"), 10);  // two unmounts per attempt
            return 0;
        },
        opts);
}

TEST(CloseWatchDog, DoesNothing) {
    EXPECT_EQ(CloseWatchDog(0), 0);
    EXPECT_EQ(CloseWatchDog(7), 0);
}

// --- signal handler ------------------------------------------------------------

struct HandlerOutcome {
    // Stays -1 when the setup fails before the fork. WIFEXITED is false for that value, so the
    // test fails instead of reading a false exit status.
    int wait_status = -1;
    std::string out;     // what the child wrote to standard output
    std::string syslog;  // the datagram that reached /dev/log
    int child_pid = 0;
};

// Forks a child that installs signal_handler for sig and then runs trigger;
// standard output goes into a pipe and syslog into a datagram socket at
// /dev/log. The child is killed by SIGALRM if the handler hangs.
template <typename Trigger>
HandlerOutcome run_handler(int sig, Trigger trigger) {
    HandlerOutcome o;
    ::unlink("/dev/log");
    const int log_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    // The socket is bound before the fork, so it is there when the child's handler writes to
    // syslog.
    if (::bind(log_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        return o;
    }
    int fds[2];
    if (pipe(fds) < 0) {
        return o;
    }
    // Text still in the stdio buffer would be copied into the child by fork and could come out a
    // second time there.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        alarm(5);
        // The child inherits the parent's log state, and an init on top of that would be ignored.
        rl_log_deinit();
        rl_log_init("upgrader", 7);
        struct sigaction sa {};
        sa.sa_handler = signal_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
        trigger();
        // Reached when the handler returns or the signal never comes. No case expects 99, so this
        // shows as a failure.
        _exit(99);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // The pipe is emptied before waitpid, so a child with much output cannot block on a full pipe
    // while the parent waits for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        o.out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &o.wait_status, 0);
    o.child_pid = pid;
    // The child has ended, so its datagram is already queued or was never sent. Without
    // MSG_DONTWAIT a handler that logs nothing would leave the parent waiting here.
    n = recv(log_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        o.syslog.assign(buf, static_cast<std::size_t>(n));
    }
    close(log_fd);
    ::unlink("/dev/log");
    return o;
}

TEST(SignalHandler, CrashesEndWith128PlusSignalOthersWithZero) {
    sandbox::Result r = sandbox::run([] {
        struct Case {
            int sig;
            // How the message names the signal. SIGHUP appears as its number, 1.
            const char *text;
            int status;
        } cases[] = {
            {SIGSEGV, "SIGSEGV", 128 + SIGSEGV},
            {SIGBUS, "SIGBUS", 128 + SIGBUS},
            {SIGILL, "SIGILL", 128 + SIGILL},
            {SIGABRT, "SIGABRT", 128 + SIGABRT},
            {SIGINT, "SIGINT", 0},
            {SIGQUIT, "SIGQUIT", 0},
            {SIGHUP, "1", 0},
        };
        for (const Case &c : cases) {
            const int sig = c.sig;
            HandlerOutcome o = run_handler(sig, [sig] {
                if (sig == SIGABRT) {
                    // abort raises SIGABRT itself and would kill the process if the handler
                    // returned, so status 134 shows that the handler exited first.
                    std::abort();
                }
                raise(sig);
            });
            const std::string pid = std::to_string(o.child_pid);
            // The child has a single thread, whose thread id on Linux equals the process id, so
            // pid fills all three places.
            const std::string message = "upgrader pid" + pid + ",tid" + pid +
                                        ",l3: Catch a signal " + c.text + ", thread id " + pid +
                                        ".";
            SB_CHECK(WIFEXITED(o.wait_status));
            SB_CHECK_EQ(WEXITSTATUS(o.wait_status), c.status);
            SB_CHECK_EQ(o.out, message + " \n");
            // syslog gets the same message: "<user.err>Mmm dd hh:mm:ss : message".
            SB_CHECK(o.syslog.starts_with("<11>"));
            SB_CHECK(o.syslog.ends_with(" : " + message));
            // 4 characters for the priority, 16 for the 15-character time and the space after it,
            // and 2 for the colon and space. The trailer seen on standard output is not part of
            // the syslog text.
            SB_CHECK_EQ(o.syslog.size(), 4 + 16 + 2 + message.size());
        }
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
}

// Regression: SIGSEGV, SIGBUS, SIGFPE and SIGABRT sent by another process
// mid-burn ended the run (the screen frozen, no reboot). Once sent faults are
// held, one sent by another process is kept for the log and the run goes on;
// a real fault, and the process's own abort, still end it.
TEST(SignalHandlerInfo, ASentFaultIsHeldARealOneEndsTheProcess) {
    EXPECT_SANDBOX_OK([] {
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL}) {
            int ready[2];
            int go[2];
            SB_CHECK_EQ(pipe(ready), 0);
            SB_CHECK_EQ(pipe(go), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                struct sigaction sa {};
                sa.sa_sigaction = signal_handler_info;
                sa.sa_flags = SA_SIGINFO;
                sigemptyset(&sa.sa_mask);
                sigaction(sig, &sa, nullptr);
                hold_sent_faults();
                char c = 'r';
                (void)!write(ready[1], &c, 1);
                while (read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
                _exit(take_held_fault() == sig && take_held_fault() == 0 ? 0 : 1);
            }
            char c = 0;
            SB_CHECK_EQ(read(ready[0], &c, 1), 1);
            SB_CHECK_EQ(kill(pid, sig), 0);
            usleep(50 * 1000);
            SB_CHECK_EQ(write(go[1], &c, 1), 1);
            int status = 0;
            SB_CHECK_EQ(waitpid(pid, &status, 0), pid);
            SB_CHECK(WIFEXITED(status));
            SB_CHECK_EQ(WEXITSTATUS(status), 0);
            for (int fd : {ready[0], ready[1], go[0], go[1]}) {
                close(fd);
            }
        }
        // A real fault under the hold, and the process's own abort.
        for (int which = 0; which < 2; ++which) {
            const pid_t pid = fork();
            if (pid == 0) {
                rl_log_reset_level(-1);
                struct sigaction sa {};
                sa.sa_sigaction = signal_handler_info;
                sa.sa_flags = SA_SIGINFO;
                sigemptyset(&sa.sa_mask);
                sigaction(SIGSEGV, &sa, nullptr);
                sigaction(SIGABRT, &sa, nullptr);
                hold_sent_faults();
                if (which == 0) {
                    // A write to a read-only page: a fault the kernel raises.
                    void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    *static_cast<volatile int *>(page) = 1;
                } else {
                    std::abort();
                }
                _exit(0);
            }
            int status = 0;
            SB_CHECK_EQ(waitpid(pid, &status, 0), pid);
            SB_CHECK(WIFEXITED(status));
            SB_CHECK_EQ(WEXITSTATUS(status), 128 + (which == 0 ? SIGSEGV : SIGABRT));
        }
        return 0;
    });
}

TEST(SignalHandler, ShowsTheCrashingThreadAndDoesNotHangOnLockedStdio) {
    EXPECT_SANDBOX_OK([] {
        // The crash happens on a second thread while standard output's stdio
        // lock is held: the handler must neither wait for it nor report the
        // main thread.
        HandlerOutcome o = run_handler(SIGSEGV, [] {
            flockfile(stdout);
            std::printf("buffered, never flushed");
            // pthread_kill on itself makes the new thread the one that takes the signal. The join
            // does not return, since the handler ends the whole process.
            std::thread t([] { pthread_kill(pthread_self(), SIGSEGV); });
            t.join();
        });
        SB_CHECK(WIFEXITED(o.wait_status));
        SB_CHECK_EQ(WEXITSTATUS(o.wait_status), 128 + SIGSEGV);
        const std::string pid = std::to_string(o.child_pid);
        SB_CHECK(o.out.starts_with("upgrader pid" + pid + ",tid"));
        // A second thread's id differs from the process id, so finding the process id here would
        // mean that the main thread was reported.
        SB_CHECK(o.out.find(",tid" + pid + ",") == std::string::npos);
        SB_CHECK(o.out.ends_with(". \n"));
        return 0;
    });
}

TEST(SignalHandler, NothingProducedBelowErrorLevel) {
    EXPECT_SANDBOX_OK([] {
        HandlerOutcome o = run_handler(SIGSEGV, [] {
            // The handler's message has level 3, so a limit of 2 silences both standard output and
            // syslog, while the exit status stays 128 + 11 = 139.
            rl_log_reset_level(2);
            raise(SIGSEGV);
        });
        SB_CHECK(WIFEXITED(o.wait_status));
        SB_CHECK_EQ(WEXITSTATUS(o.wait_status), 128 + SIGSEGV);
        SB_CHECK_EQ(o.out, "");
        SB_CHECK_EQ(o.syslog, "");
        return 0;
    });
}

}  // namespace
