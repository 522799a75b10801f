// The run lock: one holder at a time, in a folder of the run's own; what
// others put at the folder's path is removed, a lock file others may open is
// refused.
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

constexpr const char *kDir = "/tmp/run.d";
constexpr const char *kPath = "/tmp/run.d/lock";

TEST(RunLock, OneHolderAtATimeAndTheFileIsTheUsersOwn) {
    EXPECT_SANDBOX_OK([] {
        RunLock first;
        SB_CHECK_EQ(first.take(kDir), RUN_LOCK_TAKEN);
        SB_CHECK(first.held());
        struct stat st {};
        SB_CHECK_EQ(::lstat(kDir, &st), 0);
        SB_CHECK(S_ISDIR(st.st_mode));
        SB_CHECK_EQ(st.st_mode & 07777, 0700u);
        SB_CHECK_EQ(::stat(kPath, &st), 0);
        SB_CHECK_EQ(st.st_mode & 0777, 0600u);
        SB_CHECK_EQ(st.st_uid, ::geteuid());

        // Another holder, in this process or in another one, is refused.
        RunLock second;
        SB_CHECK_EQ(second.take(kDir), RUN_LOCK_HELD);
        SB_CHECK(!second.held());
        const pid_t child = ::fork();
        if (child == 0) {
            RunLock other;
            _exit(other.take(kDir) == RUN_LOCK_HELD ? 0 : 1);
        }
        int status = 0;
        SB_CHECK_EQ(::waitpid(child, &status, 0), child);
        SB_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        first.release();
        SB_CHECK(!first.held());
        SB_CHECK_EQ(second.take(kDir), RUN_LOCK_TAKEN);
        return 0;
    });
}

// Regression: a file, pipe, folder or link that another user put at the
// lock's path kept every later run out (each ended with 0 at once, nothing
// shown, nothing installed). The lock's folder is claimed: what stands at its
// path and is not the run's own is removed, and the lock is taken.
TEST(RunLock, WhatOthersPutAtTheFoldersPathIsRemovedAndTheLockTaken) {
    struct Case {
        const char *name;
        const char *plant;  // shell command run before the attempt
    };
    const Case cases[] = {
        {"a file", "touch /tmp/run.d && chmod 600 /tmp/run.d"},
        {"a named pipe", "mkfifo -m 600 /tmp/run.d"},
        {"a link to a folder", "mkdir -m 700 /tmp/real && ln -s real /tmp/run.d"},
        {"a dangling link", "ln -s /tmp/nowhere /tmp/run.d"},
        {"a folder writable by others, with a pipe at the file's path",
         "mkdir -m 777 /tmp/run.d && mkfifo -m 600 /tmp/run.d/lock"},
        {"another user's folder with a lock file",
         "mkdir -m 700 /tmp/run.d && touch /tmp/run.d/lock && chmod 600 /tmp/run.d/lock && "
         "chown -R 1000 /tmp/run.d"},
    };
    for (const Case &c : cases) {
        const auto r = sandbox::run([&c] {
            if (std::system(c.plant) != 0) {
                std::printf("cannot plant here, left out\n");
                return 0;
            }
            RunLock lock;
            SB_CHECK_EQ(lock.take(kDir), RUN_LOCK_TAKEN);
            SB_CHECK(lock.held());
            struct stat st {};
            SB_CHECK_EQ(::lstat(kDir, &st), 0);
            SB_CHECK(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid());
            SB_CHECK_EQ(st.st_mode & 07777, 0700u);
            SB_CHECK_EQ(::lstat(kPath, &st), 0);
            SB_CHECK(S_ISREG(st.st_mode) && st.st_uid == ::geteuid());
            // A link is never followed.
            SB_CHECK(::access("/tmp/nowhere", F_OK) != 0);
            SB_CHECK(::access("/tmp/real/lock", F_OK) != 0);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

// Inside the run's own folder only its user can make anything; a lock file
// there that others may open is still refused rather than shared.
TEST(RunLock, ALockFileThatOthersMayOpenIsRefused) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(std::system("mkdir -m 700 /tmp/run.d && touch /tmp/run.d/lock && "
                                "chmod 644 /tmp/run.d/lock"),
                    0);
        RunLock lock;
        SB_CHECK_EQ(lock.take(kDir), RUN_LOCK_FOREIGN);
        SB_CHECK(!lock.held());
        return 0;
    });
}

}  // namespace
