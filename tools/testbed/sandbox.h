// Testbed: a throw-away phone root for code that touches the phone's fixed
// paths, System V keys and shell commands. Nothing of it reaches the host.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

struct Options {
    bool host_usr =
        false;  // bind the host's /usr read-only into the phone (with /lib, /lib64 links)
    std::vector<std::pair<std::string, std::string>> files;   // extra files: phone path -> content
    std::vector<std::pair<std::string, std::string>> copies;  // host path -> phone path (copied)
    int time_limit_s = 120;                                   // the whole run is killed after this
    // host path -> phone path, bind-mounted read-write (the testbed's device nodes)
    std::vector<std::pair<std::string, std::string>> binds;
    // Descriptors of the caller that the phone inherits; every other one
    // above 2 is closed before the phone starts.
    std::vector<int> keep_fds;
    // A UNIX socket of the caller's: the phone's init installs the call
    // filter (kernel_calls.h) and sends its listener there; -1: no filter.
    int call_socket = -1;
};

struct Result {
    int wait_status = -1;    // as waitpid reports it for the body/command
    int exit_code = -1;      // WEXITSTATUS, or -1 when it did not exit normally
    std::string output;      // everything the body/command wrote to stdout and stderr
    bool timed_out = false;  // the time limit ended the run
    bool ok() const;         // exited normally with status 0
};

// Where the phone's /sbin/reboot appends one line per call: the name it was
// started under, then its arguments ("/tmp/reboot", "reboot -f").
inline constexpr const char *kRebootLog = "/var/log/reboot.log";

// Forks, enters fresh user, mount, IPC, PID, UTS and network namespaces,
// builds a phone root (busybox /bin, tmpfs /tmp, /config and /etc mounted,
// /app/scripts with a killapps.sh that succeeds, /app/bin, /basic/bin,
// /var/ipc, /dev with null/zero/urandom, /dev/shm, a recording /sbin/reboot),
// makes it the root (nothing of the host's tree stays reachable), confines
// the phone (confine.h) and runs body there; the body's return value is the
// exit status. Every process and mount of the run ends with it, also
// when the caller dies. Throws std::runtime_error (never falls back to the
// host) when the namespaces or the root cannot be made.
Result run(const std::function<int()> &body, const Options &opts = {});

// Same, but execs argv inside the phone (looked up on the phone's PATH).
Result run_command(const std::vector<std::string> &argv, const Options &opts = {});

// The phone's IDs. Every phone has a user namespace of its own. When the
// caller is root (and has these host IDs), the phone's IDs 0 .. kPhoneIds - 1
// are the host's unprivileged kPhoneIdBase .. kPhoneIdBase + kPhoneIds - 1;
// otherwise the phone has only its root, the caller's own ID.
inline constexpr unsigned kPhoneIdBase = 0x6fff0000;  // 1878982656
inline constexpr unsigned kPhoneIds = 65536;

// Whether the phone has the user uid and the group gid besides its root, so
// that a process in it can become them.
bool phone_has_id(unsigned uid, unsigned gid);

// The phone's root (user, group) as the caller's user namespace names them:
// the owner of what only the phone's root may open.
std::pair<unsigned, unsigned> phone_root_ids();

// The phone's user IDs as host IDs, in the form of a uid_map line:
// "0 1878982656 65536" for a root caller, "0 1000 1" for user 1000's.
std::string phone_uid_map();

// Text form of a wait status for messages ("exit 3", "signal 9").
std::string describe_status(int wait_status);

namespace detail {
template <typename T>
std::string show(const T &value) {
    if constexpr (requires(std::ostream & os) { os << value; }) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else {
        return "<value>";
    }
}
}  // namespace detail

}  // namespace sandbox

// Inside a sandbox body: report a failed condition on stderr and end the body
// with status 1.
#define SB_CHECK(cond)                                                                    \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

#define SB_CHECK_EQ(a, b)                                                                     \
    do {                                                                                      \
        const auto &sb_a_ = (a);                                                              \
        const auto &sb_b_ = (b);                                                              \
        if (!(sb_a_ == sb_b_)) {                                                              \
            std::fprintf(stderr, "%s:%d: check failed: %s == %s\n  left:  %s\n  right: %s\n", \
                         __FILE__, __LINE__, #a, #b, ::sandbox::detail::show(sb_a_).c_str(),  \
                         ::sandbox::detail::show(sb_b_).c_str());                             \
            return 1;                                                                         \
        }                                                                                     \
    } while (0)

// In a GoogleTest test: run the body (and optional Options) in a sandbox and
// fail with its output unless it returned 0.
#define EXPECT_SANDBOX_OK(...)                                                                  \
    do {                                                                                        \
        const ::sandbox::Result sb_result_ = ::sandbox::run(__VA_ARGS__);                       \
        EXPECT_TRUE(sb_result_.ok())                                                            \
            << "sandbox body ended with " << ::sandbox::describe_status(sb_result_.wait_status) \
            << (sb_result_.timed_out ? " (time limit)" : "") << ", output:\n"                   \
            << sb_result_.output;                                                               \
    } while (0)
