// Support layer: System V semaphore sets used as locks between the device's
// processes. A binary set holds one semaphore (number 0): 1 = free, 0 = taken.
//
// Undo behaviour: a take with lock_sem/lock_binary_sem (SEM_UNDO) is reverted
// by the system when the taker ends; a take with try_lock_sem/
// try_lock_binary_sem (no SEM_UNDO) outlives the taker; every give-back
// (unlock_sem, SEM_UNDO) takes 1 off again when the giver ends.
//
// All functions return the system call's result: 0 or an ID on success, -1 on
// failure. None of them logs. A negative ID is passed on and fails with -1.
#pragma once

// Flags of one semaphore operation (the system's values).
constexpr short SEMCTRL_SEM_UNDO = 0x1000;
constexpr short SEMCTRL_IPC_NOWAIT = 0x800;
// Mode of lookups (0666) and of creations (IPC_CREAT | IPC_EXCL | 0666).
constexpr int SEMCTRL_LOOKUP_FLAGS = 0666;                  // 438
constexpr int SEMCTRL_CREATE_FLAGS = 01000 | 02000 | 0666;  // 1974

// Finds the set with this key (value unchanged) or creates a one-semaphore set
// with value 1. -1 when the creation (for example a racing creator) or the
// setting of the value fails.
int binary_sem_create_key(int key);
// Looks the set up: key, 0 semaphores, mode 0666.
int get_sem_by_key(int key);
// Creates a set of nsems semaphores; when the key exists, looks it up instead.
// Values are not set.
int sem_create_key(int nsems, int key);
// Creates a private set (IPC_PRIVATE) of nsems semaphores.
int sem_create_private(int nsems);
// sem_create_private(1) with the value 1: the ID, or -1 when the creation or
// the setting fails.
int binary_sem_create_private();

// {num, -1, SEM_UNDO}: waits until semaphore num can be decremented.
int lock_sem(int id, int num);
int lock_binary_sem(int id);
// {num, +1, SEM_UNDO}.
int unlock_sem(int id, int num);
int unlock_binary_sem(int id);
// {num, -1, IPC_NOWAIT}: 0 when taken, -1 at once when the semaphore is 0.
int try_lock_sem(int id, int num);
int try_lock_binary_sem(int id);

// SETVAL of semaphore num.
int sem_set_value(int id, int num, int value);
// sem_set_value(id, 0, 1): marks the lock free.
int binary_sem_set_value(int id);
// SETALL from values (one per semaphore of the set).
int set_sem_values(int id, unsigned short *values);
// IPC_RMID.
int sem_free(int id);

// Logs the module banner at info level.
void show_semctrl_version();
