// Support layer: System V semaphore sets used as two-state locks.
#include "support/semctrl.h"

#include "support/rl_log.h"

#include <cerrno>

#include <sys/ipc.h>
#include <sys/sem.h>

static_assert(SEMCTRL_SEM_UNDO == SEM_UNDO && SEMCTRL_IPC_NOWAIT == IPC_NOWAIT);
static_assert(SEMCTRL_CREATE_FLAGS == (IPC_CREAT | IPC_EXCL | 0666));

namespace {

// The caller defines this union for semctl (the system leaves it to programs).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int sem_op(int id, int num, short op, short flags) {
    struct sembuf sb {};
    sb.sem_num = static_cast<unsigned short>(num);
    sb.sem_op = op;
    sb.sem_flg = flags;
    return semop(id, &sb, 1);
}

}  // namespace

int get_sem_by_key(int key) {
    return semget(static_cast<key_t>(key), 0, SEMCTRL_LOOKUP_FLAGS);
}

int binary_sem_create_key(int key) {
    const int found = get_sem_by_key(key);
    if (found >= 0) {
        return found;
    }
    const int id = semget(static_cast<key_t>(key), 1, SEMCTRL_CREATE_FLAGS);
    if (id < 0) {
        return -1;
    }
    if (binary_sem_set_value(id) < 0) {
        return -1;
    }
    return id;
}

int sem_create_key(int nsems, int key) {
    const int id = semget(static_cast<key_t>(key), nsems, SEMCTRL_CREATE_FLAGS);
    if (id < 0 && errno == EEXIST) {
        return get_sem_by_key(key);
    }
    return id;
}

int sem_create_private(int nsems) {
    return semget(IPC_PRIVATE, nsems, SEMCTRL_CREATE_FLAGS);
}

int binary_sem_create_private() {
    const int id = sem_create_private(1);
    // ID 0 is a valid set too (the first one of an IPC namespace) and must
    // start free like any other.
    if (id >= 0 && binary_sem_set_value(id) < 0) {
        return -1;
    }
    return id;
}

int lock_sem(int id, int num) {
    return sem_op(id, num, -1, SEMCTRL_SEM_UNDO);
}
int lock_binary_sem(int id) {
    return lock_sem(id, 0);
}
int unlock_sem(int id, int num) {
    return sem_op(id, num, 1, SEMCTRL_SEM_UNDO);
}
int unlock_binary_sem(int id) {
    return unlock_sem(id, 0);
}
int try_lock_sem(int id, int num) {
    return sem_op(id, num, -1, SEMCTRL_IPC_NOWAIT);
}
int try_lock_binary_sem(int id) {
    return sem_op(id, 0, -1, SEMCTRL_IPC_NOWAIT);
}

int sem_set_value(int id, int num, int value) {
    semun arg{};
    arg.val = value;
    return semctl(id, num, SETVAL, arg);
}

int binary_sem_set_value(int id) {
    return sem_set_value(id, 0, 1);
}

int set_sem_values(int id, unsigned short *values) {
    semun arg{};
    arg.array = values;
    return semctl(id, 0, SETALL, arg);
}

int sem_free(int id) {
    return semctl(id, 0, IPC_RMID);
}

void show_semctrl_version() {
    rl_log_info("\nInit %s, Version %s, Build at %s %s\n", "semctrl", "1.0.0.2", "Jun  4 2015",
                "17:48:54");
}
