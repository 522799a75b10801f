// The logging module's syslog datagrams are the C library's, byte for byte:
// the same lines go through rl_log and through syslog(3) to a datagram socket
// at /dev/log inside the sandboxed phone, within one second, and the two
// datagrams are compared.
#include "support/rl_log.h"

#include "testbed/sandbox_gtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// A datagram socket bound at /dev/log; receive() takes the next datagram.
struct LogDaemon {
    int fd = -1;
    LogDaemon() {
        ::unlink("/dev/log");
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            fd = -1;
        }
        int big = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~LogDaemon() {
        ::close(fd);
        ::unlink("/dev/log");
    }
    std::string receive() const {
        std::vector<char> buf(1 << 16);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<std::size_t>(n));
    }
};

// The combined format rl_log builds for fmt at priority, which the C library
// is handed as its format.
std::string combined(int priority, const std::string &fmt) {
    return std::string(g_module_name) + " pid" + std::to_string(g_pid) + ",tid" +
           std::to_string(::syscall(SYS_gettid)) + ",l" + std::to_string(priority) + ": " + fmt;
}

std::time_t second_now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

// Whether the precise clock and time(), whose coarse clock may lag it by a
// tick at a second's end, both show second s.
bool both_clocks_show(std::time_t s) {
    return second_now() == s && std::time(nullptr) == s;
}

// One line through both paths; the two datagrams, taken within one second
// (tried again when a second boundary fell between them, on either clock:
// the C library may stamp by time(), and one datagram once read a second
// later than the other under the thread sanitizer).
struct Pair {
    std::string ours;
    std::string libc;
};
template <typename Ours, typename Libc>
Pair both(const LogDaemon &daemon, Ours ours, Libc libc) {
    Pair p;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::time_t before = second_now();
        if (!both_clocks_show(before)) {
            continue;
        }
        ours();
        p.ours = daemon.receive();
        libc();
        p.libc = daemon.receive();
        if (both_clocks_show(before)) {
            break;
        }
    }
    return p;
}

#define PAIR_CHECK_EQ(pair, what)                                                              \
    do {                                                                                       \
        if ((pair).ours != (pair).libc) {                                                      \
            std::fprintf(stderr, "%s:\n ours: [%s]\n libc: [%s]\n", what, (pair).ours.c_str(), \
                         (pair).libc.c_str());                                                 \
            return 1;                                                                          \
        }                                                                                      \
    } while (0)

TEST(RlLogSyslog, DatagramsAreTheCLibrarysForEveryPriorityAndLength) {
    EXPECT_SANDBOX_OK([] {
        LogDaemon daemon;
        SB_CHECK(daemon.fd >= 0);
        rl_log_deinit();
        rl_log_init("upgrader", 7);
        // The C library's connection, opened as rl_log_init used to open it.
        openlog("", LOG_NDELAY, LOG_USER);

        void (*const levels[])(const char *, ...) = {rl_log_emerg, rl_log_alert, rl_log_crit,
                                                     rl_log_err,   rl_log_warn,  rl_log_notice,
                                                     rl_log_info,  rl_log_debug};
        for (int priority = 0; priority < 8; ++priority) {
            const Pair p = both(
                daemon, [&] { levels[priority]("shellcmd:%s\n", "/tmp/bin/touch /tmp/x"); },
                [&] {
                    syslog(priority, combined(priority, "shellcmd:%s\n").c_str(),
                           "/tmp/bin/touch /tmp/x");
                });
            PAIR_CHECK_EQ(p, "priority");
        }
        // Lengths around the C library's 1024-byte buffer and the 4096-byte
        // line area, and far beyond it.
        for (const std::size_t n : {0ul, 990ul, 1000ul, 1010ul, 1024ul, 4050ul, 4060ul, 4070ul,
                                    4095ul, 4096ul, 5000ul, 20000ul}) {
            const std::string text(n, 'x');
            const Pair p = both(
                daemon, [&] { rl_log_info("%s|", text.c_str()); },
                [&] { syslog(LOG_INFO, combined(LOG_INFO, "%s|").c_str(), text.c_str()); });
            PAIR_CHECK_EQ(p, ("length " + std::to_string(n)).c_str());
        }
        // A format without a conversion, which the module does not format,
        // and one with a literal percent sign.
        {
            const Pair p = both(
                daemon, [] { rl_log_debug("erase done\n"); },
                [] { syslog(LOG_DEBUG, combined(LOG_DEBUG, "erase done\n").c_str(), 0); });
            PAIR_CHECK_EQ(p, "no conversion");
            const Pair q = both(
                daemon, [] { rl_log_info("100%% of %s\n", "mtd2"); },
                [] { syslog(LOG_INFO, combined(LOG_INFO, "100%% of %s\n").c_str(), "mtd2"); });
            PAIR_CHECK_EQ(q, "percent sign");
        }
        // A NUL produced by the arguments: the daemon gets what follows it too.
        {
            const Pair p = both(
                daemon, [] { rl_log_info("a%cb %d", 0, 7); },
                [] { syslog(LOG_INFO, combined(LOG_INFO, "a%cb %d").c_str(), 0, 7); });
            PAIR_CHECK_EQ(p, "NUL");
        }
        // Without rl_log_init the tag is the program's name, as the C library's.
        rl_log_deinit();
        closelog();
        {
            const Pair p = both(
                daemon, [] { rl_log_err("late %d\n", 1); },
                [] { syslog(LOG_ERR, combined(LOG_ERR, "late %d\n").c_str(), 1); });
            PAIR_CHECK_EQ(p, "no init");
        }
        closelog();
        return 0;
    });
}

TEST(RlLogSyslog, AFailedSendReconnectsAndADaemonThatComesLaterGetsTheNextLine) {
    EXPECT_SANDBOX_OK([] {
        rl_log_deinit();
        ::unlink("/dev/log");
        rl_log_init("upgrader", 7);  // no daemon yet: not connected
        rl_log_info("lost\n");
        {
            LogDaemon daemon;
            rl_log_info("first %d\n", 1);
            const std::string got = daemon.receive();
            SB_CHECK(got.find(": upgrader pid") != std::string::npos);
            SB_CHECK(got.find("first 1\n") != std::string::npos);
        }
        // The daemon went away and came back on a new socket: the send on the
        // old connection fails, the sender connects again and sends.
        LogDaemon again;
        rl_log_info("second %d\n", 2);
        const std::string got = again.receive();
        SB_CHECK(got.find("second 2\n") != std::string::npos);
        return 0;
    });
}

}  // namespace
