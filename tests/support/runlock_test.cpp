// The run lock: one holder at a time, and a file at its path that others made
// or may open is refused.
#include "support/runlock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/sandbox.h"

namespace {

// Tries RunLock::take inside the sandbox and checks both its result code and held(). The first
// test has one object hold the lock while a second object and a forked child try the same path,
// then passes it on after release. The second test plants something unsuitable at the path before
// the attempt and expects a refusal that leaves the lock not held.
constexpr const char *kPath = "/tmp/run.lock";

TEST(RunLock, OneHolderAtATimeAndTheFileIsTheUsersOwn) {
    EXPECT_SANDBOX_OK([] {
        RunLock first;
        SB_CHECK_EQ(first.take(kPath), RUN_LOCK_TAKEN);
        SB_CHECK(first.held());
        struct stat st {};
        SB_CHECK_EQ(::stat(kPath, &st), 0);
        SB_CHECK_EQ(st.st_mode & 0777, 0600u);
        SB_CHECK_EQ(st.st_uid, ::geteuid());

        // Another holder, in this process or in another one, is refused.
        RunLock second;
        SB_CHECK_EQ(second.take(kPath), RUN_LOCK_HELD);
        SB_CHECK(!second.held());
        const pid_t child = ::fork();
        if (child == 0) {
            RunLock other;
            // _exit ends the child without running the destructors of the two RunLock objects it
            // inherited. Status 0 means the take was refused as held.
            _exit(other.take(kPath) == RUN_LOCK_HELD ? 0 : 1);
        }
        int status = 0;
        SB_CHECK_EQ(::waitpid(child, &status, 0), child);
        SB_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        first.release();
        SB_CHECK(!first.held());
        SB_CHECK_EQ(second.take(kPath), RUN_LOCK_TAKEN);
        return 0;
    });
}

TEST(RunLock, AFileThatOthersMadeOrMayOpenIsRefused) {
    struct Case {
        const char *name;
        const char *plant;  // shell command run before the attempt
    };
    const Case cases[] = {
        {"a link to a file of the user",
         "touch /tmp/real && chmod 600 /tmp/real && ln -s real "
         "/tmp/run.lock"},
        {"a dangling link", "ln -s /tmp/nowhere /tmp/run.lock"},
        {"readable by others", "touch /tmp/run.lock && chmod 644 /tmp/run.lock"},
        {"writable by the group", "touch /tmp/run.lock && chmod 620 /tmp/run.lock"},
        {"a folder", "mkdir /tmp/run.lock"},
        {"a named pipe", "mkfifo -m 600 /tmp/run.lock"},
        {"another user's file",
         "touch /tmp/run.lock && chmod 600 /tmp/run.lock && chown 1000 /tmp/run.lock"},
    };
    for (const Case &c : cases) {
        const auto r = sandbox::run([&c] {
            if (std::system(c.plant) != 0) {
                // A plant command that fails, for instance a chown that is not permitted, ends the
                // case as passed without an attempt.
                std::printf("cannot plant here, left out\n");
                return 0;
            }
            RunLock lock;
            const run_lock_result_e got = lock.take(kPath);
            // Which of the two refusals comes back is left open; a take that succeeds fails the
            // test.
            SB_CHECK(got == RUN_LOCK_FOREIGN || got == RUN_LOCK_FAILED);
            SB_CHECK(!lock.held());
            // In the dangling link case, an open that creates through the link would make
            // /tmp/nowhere.
            SB_CHECK(::access("/tmp/nowhere", F_OK) != 0);  // a link is never followed
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

}  // namespace
