// Support layer: the upgrade shared-memory segment (state word at offset 4,
// ROM pack from offset 8).
#include "support/libupgrader.h"

#include "support/le.h"
#include "support/rl_log.h"

#include <cstdint>
#include <mutex>
#include <span>

#include <sys/ipc.h>
#include <sys/shm.h>

// Finds the upgrade segment by its System V key, maps it into the process and reaches the state
// word and ROM pack at fixed offsets from the mapped address. The two attach functions differ only
// in how they obtain the segment ID; both then go through attach(), which records address and size
// in a small table under a mutex. The size lookup answers from that table until the delete
// function has detached the segment and dropped its entry. The mutex covers the table only, not
// the segment's contents.
static_assert(LIBUPD_SHM_CREATE_FLAGS == (IPC_CREAT | 0666));

namespace {

// Segments attached through this module with the size their status gave, so
// that readers of the pack can stay inside the segment.
struct Attachment {
    const void *address;  // as shmat returned it; null = free slot
    std::size_t size;     // shm_segsz, 0 when the status could not be read
};
constexpr int kMaxAttachments = 4;
Attachment g_attachments[kMaxAttachments] = {};
std::mutex g_attachments_lock;

// Takes the first slot that is free or already holds this address. When other addresses fill all
// four slots nothing is stored, and the size lookup then gives 0 for this segment.
void remember(const void *address, std::size_t size) {
    std::lock_guard<std::mutex> lock(g_attachments_lock);
    for (Attachment &a : g_attachments) {
        if (a.address == nullptr || a.address == address) {
            a = {address, size};
            return;
        }
    }
}

void forget(const void *address) {
    std::lock_guard<std::mutex> lock(g_attachments_lock);
    for (Attachment &a : g_attachments) {
        if (a.address == address) {
            a = {nullptr, 0};
        }
    }
}

// Reports the segment's status and attaches it for reading and writing.
void *attach(int shmid) {
    struct shmid_ds ds {};
    std::size_t size = 0;
    // A failed status query does not stop the attach; the segment is then recorded with size 0,
    // meaning unknown.
    if (shmctl(shmid, IPC_STAT, &ds) < 0) {
        rl_log_info("shmctl() call failed\n");
    } else {
        size = ds.shm_segsz;
        rl_log_info("Size of memory segment is %d\n", static_cast<int>(ds.shm_segsz));
        rl_log_info("Numbre of attaches %d\n", static_cast<int>(ds.shm_nattch));
    }
    void *address = shmat(shmid, nullptr, 0);
    // shmat signals failure with the address -1, not null, so it is turned into null for the
    // callers.
    if (address == reinterpret_cast<void *>(-1)) {
        rl_log_info("shmat failed\n");
        return nullptr;
    }
    rl_log_info("Memory attached at %X\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address)));
    remember(address, size);
    return address;
}

std::span<std::uint8_t, 4> state_word(void *segment) {
    return std::span<std::uint8_t, 4>(static_cast<std::uint8_t *>(segment) + LIBUPD_STATE_OFFSET,
                                      4);
}

}  // namespace

void *get_share_memory() {
    // Size 0 without IPC_CREAT matches an existing segment of any size and never creates one.
    int shmid = shmget(LIBUPD_SHM_KEY_SECOND, 0, 0);
    if (shmid < 0) {
        shmid = shmget(LIBUPD_SHM_KEY, 0, 0);
    }
    if (shmid < 0) {
        return nullptr;
    }
    return attach(shmid);
}

void *libupd_get_share_memory() {
    int shmid = shmget(LIBUPD_SHM_KEY, 0, 0);
    if (shmid < 0) {
        shmid = shmget(LIBUPD_SHM_KEY, LIBUPD_SHM_SIZE, LIBUPD_SHM_CREATE_FLAGS);
    }
    if (shmid < 0) {
        return nullptr;
    }
    return attach(shmid);
}

std::size_t libupd_get_share_memory_size(const void *segment) {
    if (segment == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_attachments_lock);
    for (const Attachment &a : g_attachments) {
        // Only the exact attach address matches; the ROM pointer, 8 bytes further on, gives 0.
        if (a.address == segment) {
            return a.size;
        }
    }
    return 0;
}

void libupd_set_state(void *segment, std::int32_t state) {
    if (segment == nullptr) {
        return;
    }
    le::put32(state_word(segment), 0, static_cast<std::uint32_t>(state));
}

std::int32_t libupd_get_state(const void *segment) {
    if (segment == nullptr) {
        // Null reads the same as a stored LIBUPD_STATE_ORDINARY.
        return 0;
    }
    return le::get32s(state_word(const_cast<void *>(segment)), 0);
}

void *libupd_get_rom_start_addr(void *segment) {
    if (segment == nullptr) {
        return nullptr;
    }
    return static_cast<std::uint8_t *>(segment) + LIBUPD_ROM_OFFSET;
}

void libupd_delete_share_memory(void *segment) {
    if (segment == nullptr) {
        return;
    }
    const int shmid = shmget(LIBUPD_SHM_KEY, 0, 0);
    if (shmid < 0) {
        return;
    }
    if (shmdt(segment) < 0) {
        rl_log_err("detach the shared memory failed");
        return;
    }
    // Dropped only after a successful detach, since a later attach may get the same address.
    forget(segment);
    rl_log_info("detach the shared memory");
    // The system frees the memory only once the last process has detached.
    if (shmctl(shmid, IPC_RMID, nullptr) < 0) {
        rl_log_err("Failed to delete shared memory");
    }
}

void show_libupgrader_version() {
    rl_log_info("\nInit %s, Version %s, Build at %s %s\n", "kernel", "1.0.0.4", "Jun  4 2015",
                "17:48:55");
}
