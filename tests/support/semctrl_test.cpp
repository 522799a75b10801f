// Semaphore locks, on the phone's own keys inside the sandbox (its IPC
// namespace keeps every set away from the host).
#include "support/semctrl.h"

#include "testbed/sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kProcessLockKey = 49154;
constexpr int kCfgKey = 45074;

int value_of(int id) {
    return semctl(id, 0, GETVAL);
}

// Runs fn in a child process and returns its exit status (-1 when it did not
// exit normally).
template <typename Fn>
int in_child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(Semctrl, CreateByKeyMakesAFreeLockAndFindsATakenOneUnchanged) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(get_sem_by_key(kProcessLockKey), -1);
        const int id = binary_sem_create_key(kProcessLockKey);
        SB_CHECK(id >= 0);
        semid_ds ds{};
        SB_CHECK_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
        SB_CHECK_EQ(ds.sem_nsems, 1UL);
        SB_CHECK_EQ(ds.sem_perm.mode & 0777, 0666u);
        SB_CHECK_EQ(value_of(id), 1);

        SB_CHECK_EQ(try_lock_binary_sem(id), 0);
        SB_CHECK_EQ(binary_sem_create_key(kProcessLockKey), id);
        SB_CHECK_EQ(value_of(id), 0);  // still taken
        SB_CHECK_EQ(sem_create_key(1, kProcessLockKey), id);
        SB_CHECK_EQ(get_sem_by_key(kProcessLockKey), id);
        SB_CHECK_EQ(sem_free(id), 0);
        SB_CHECK_EQ(get_sem_by_key(kProcessLockKey), -1);
        return 0;
    });
}

TEST(Semctrl, TryLockFailsAtOnceAndLockWaits) {
    EXPECT_SANDBOX_OK([] {
        const int id = binary_sem_create_key(kCfgKey);
        SB_CHECK(id >= 0);
        SB_CHECK_EQ(try_lock_binary_sem(id), 0);
        SB_CHECK_EQ(try_lock_binary_sem(id), -1);
        SB_CHECK_EQ(errno, EAGAIN);

        const pid_t waiter = fork();
        if (waiter == 0) {
            _exit(lock_binary_sem(id) == 0 ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SB_CHECK_EQ(waitpid(waiter, nullptr, WNOHANG), 0);  // still waiting
        SB_CHECK_EQ(unlock_binary_sem(id), 0);
        int status = 0;
        SB_CHECK_EQ(waitpid(waiter, &status, 0), waiter);
        SB_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return 0;
    });
}

TEST(Semctrl, UndoDecidesWhatOutlivesTheProcess) {
    EXPECT_SANDBOX_OK([] {
        const int id = binary_sem_create_key(kProcessLockKey);
        SB_CHECK(id >= 0);

        // A take without waiting is not undone: it outlives the taker.
        SB_CHECK_EQ(in_child([id] { return try_lock_binary_sem(id) == 0 ? 0 : 1; }), 0);
        SB_CHECK_EQ(value_of(id), 0);
        SB_CHECK_EQ(binary_sem_set_value(id), 0);

        // A blocking take is undone when the taker ends.
        SB_CHECK_EQ(
            in_child([id] { return lock_binary_sem(id) == 0 && value_of(id) == 0 ? 0 : 1; }), 0);
        SB_CHECK_EQ(value_of(id), 1);

        // Taken without waiting, given back, then ended: the give-back is
        // undone, so the lock is taken again.
        SB_CHECK_EQ(in_child([id] {
                        return try_lock_binary_sem(id) == 0 && unlock_binary_sem(id) == 0 &&
                                       value_of(id) == 1
                                   ? 0
                                   : 1;
                    }),
                    0);
        SB_CHECK_EQ(value_of(id), 0);
        return 0;
    });
}

TEST(Semctrl, PrivateSetsAndValues) {
    EXPECT_SANDBOX_OK([] {
        // The first set of a fresh IPC namespace gets ID 0; it starts free too.
        const int bin = binary_sem_create_private();
        SB_CHECK_EQ(bin, 0);
        SB_CHECK_EQ(value_of(bin), 1);
        const int id = sem_create_private(3);
        SB_CHECK(id >= 0);
        unsigned short values[3] = {2, 0, 5};
        SB_CHECK_EQ(set_sem_values(id, values), 0);
        SB_CHECK_EQ(semctl(id, 2, GETVAL), 5);
        SB_CHECK_EQ(try_lock_sem(id, 1), -1);
        SB_CHECK_EQ(try_lock_sem(id, 0), 0);
        SB_CHECK_EQ(lock_sem(id, 2), 0);
        SB_CHECK_EQ(semctl(id, 2, GETVAL), 4);
        SB_CHECK_EQ(unlock_sem(id, 1), 0);
        SB_CHECK_EQ(sem_set_value(id, 0, 7), 0);
        SB_CHECK_EQ(semctl(id, 0, GETVAL), 7);
        SB_CHECK_EQ(sem_free(id), 0);
        SB_CHECK_EQ(sem_free(id), -1);
        return 0;
    });
}

TEST(Semctrl, NegativeIdsFail) {
    EXPECT_EQ(lock_binary_sem(-1), -1);
    EXPECT_EQ(unlock_binary_sem(-1), -1);
    EXPECT_EQ(try_lock_binary_sem(-1), -1);
    EXPECT_EQ(binary_sem_set_value(-1), -1);
    EXPECT_EQ(sem_free(-1), -1);
}

}  // namespace
