// Upgrade shared memory on the phone's keys, inside the sandbox's own IPC
// namespace.
#include "support/libupgrader.h"

#include "testbed/sandbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// Makes a segment as the producer would and marks its first byte.
int make_segment(int key, std::size_t size, std::uint8_t mark) {
    const int id = shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) {
        return -1;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        return -1;
    }
    static_cast<std::uint8_t *>(p)[0] = mark;
    shmdt(p);
    return id;
}

bool exists(int key) {
    return shmget(key, 0, 0) >= 0;
}

int attaches(int key) {
    shmid_ds ds{};
    const int id = shmget(key, 0, 0);
    return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_nattch) : -1;
}

TEST(LibUpgrader, NeitherKeyGivesNull) {
    sandbox::Result r = sandbox::run([] {
        SB_CHECK(get_share_memory() == nullptr);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, "");  // no log line
}

TEST(LibUpgrader, SecondKeyAloneIsAttachedButNeverDeleted) {
    sandbox::Result r = sandbox::run([] {
        SB_CHECK(make_segment(LIBUPD_SHM_KEY_SECOND, 4096, 0x67) >= 0);
        void *seg = get_share_memory();
        SB_CHECK(seg != nullptr);
        SB_CHECK_EQ(static_cast<std::uint8_t *>(seg)[0], 0x67);
        SB_CHECK_EQ(libupd_get_share_memory_size(seg), 4096u);
        SB_CHECK_EQ(attaches(LIBUPD_SHM_KEY_SECOND), 1);
        // Deletion looks for key 41264 only: nothing happens.
        libupd_delete_share_memory(seg);
        SB_CHECK(exists(LIBUPD_SHM_KEY_SECOND));
        SB_CHECK_EQ(attaches(LIBUPD_SHM_KEY_SECOND), 1);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find(",l6: Size of memory segment is 4096\n \n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(",l6: Numbre of attaches 0\n \n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(",l6: Memory attached at "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("detach"), std::string::npos) << r.output;
}

TEST(LibUpgrader, SecondKeyIsLookedUpFirstAndThePrimaryIsRemoved) {
    sandbox::Result r = sandbox::run([] {
        SB_CHECK(make_segment(LIBUPD_SHM_KEY, 8192, 0x41) >= 0);
        SB_CHECK(make_segment(LIBUPD_SHM_KEY_SECOND, 4096, 0x67) >= 0);
        void *seg = get_share_memory();
        SB_CHECK(seg != nullptr);
        SB_CHECK_EQ(static_cast<std::uint8_t *>(seg)[0], 0x67);
        libupd_delete_share_memory(seg);
        // That address is detached and the segment with key 41264 removed.
        SB_CHECK_EQ(attaches(LIBUPD_SHM_KEY_SECOND), 0);
        SB_CHECK(!exists(LIBUPD_SHM_KEY));
        SB_CHECK(exists(LIBUPD_SHM_KEY_SECOND));
        SB_CHECK_EQ(libupd_get_share_memory_size(seg), 0u);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find(",l6: detach the shared memory \n"), std::string::npos) << r.output;
}

TEST(LibUpgrader, PrimaryKeyAloneIsAttached) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK(make_segment(LIBUPD_SHM_KEY, 8192, 0x41) >= 0);
        void *seg = get_share_memory();
        SB_CHECK(seg != nullptr);
        SB_CHECK_EQ(static_cast<std::uint8_t *>(seg)[0], 0x41);
        libupd_delete_share_memory(seg);
        SB_CHECK(!exists(LIBUPD_SHM_KEY));
        return 0;
    });
}

TEST(LibUpgrader, DeleteWithAnUnattachedAddressKeepsTheSegment) {
    sandbox::Result r = sandbox::run([] {
        SB_CHECK(make_segment(LIBUPD_SHM_KEY, 8192, 0x41) >= 0);
        static std::uint8_t not_attached[16];
        libupd_delete_share_memory(not_attached);
        SB_CHECK(exists(LIBUPD_SHM_KEY));
        libupd_delete_share_memory(nullptr);
        SB_CHECK(exists(LIBUPD_SHM_KEY));
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find(",l3: detach the shared memory failed \n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("l6: detach"), std::string::npos) << r.output;
}

TEST(LibUpgrader, ProducerSideCreatesAndLaysOutTheSegment) {
    EXPECT_SANDBOX_OK([] {
        void *seg = libupd_get_share_memory();
        SB_CHECK(seg != nullptr);
        const int id = shmget(LIBUPD_SHM_KEY, 0, 0);
        shmid_ds ds{};
        SB_CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
        SB_CHECK_EQ(ds.shm_segsz, LIBUPD_SHM_SIZE);
        SB_CHECK_EQ(ds.shm_perm.mode & 0777, 0666u);
        SB_CHECK_EQ(libupd_get_share_memory_size(seg), LIBUPD_SHM_SIZE);

        // The state word is little-endian at offset 4; the pack starts at 8.
        auto *bytes = static_cast<std::uint8_t *>(seg);
        bytes[0] = 0xAA;
        libupd_set_state(seg, -2);
        SB_CHECK_EQ(bytes[0], 0xAA);
        SB_CHECK_EQ(bytes[4], 0xFE);
        SB_CHECK_EQ(bytes[5], 0xFF);
        SB_CHECK_EQ(bytes[7], 0xFF);
        SB_CHECK_EQ(libupd_get_state(seg), -2);
        const std::uint8_t one[4] = {0x01, 0x02, 0x00, 0x00};
        std::memcpy(bytes + 4, one, 4);
        SB_CHECK_EQ(libupd_get_state(seg), 0x201);
        SB_CHECK(libupd_get_rom_start_addr(seg) == bytes + 8);

        // A second producer attach finds the same segment.
        void *again = libupd_get_share_memory();
        SB_CHECK(again != nullptr);
        SB_CHECK_EQ(libupd_get_state(again), 0x201);
        libupd_delete_share_memory(again);
        SB_CHECK(!exists(LIBUPD_SHM_KEY));
        return 0;
    });
}

}  // namespace
