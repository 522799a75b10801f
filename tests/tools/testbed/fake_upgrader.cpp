// A stand-in for the upgrader in the testbed's own tests: touches every
// recorder of the phone once (stdout, syslog, shared memory, a lock, a frame,
// IPC to every listener, the watched files, a key, the flash, the reboot).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void put32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void send_ipc(int to, int code, int p1) {
    unsigned char rec[22] = {};
    put32(rec, sizeof rec);
    put32(rec + 4, static_cast<std::uint32_t>(code));
    put32(rec + 8, 6);
    put32(rec + 12, static_cast<std::uint32_t>(p1));
    std::memcpy(rec + 20, "hi", 2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", to);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        (void)!::write(fd, rec, sizeof rec);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("fake: started as %s with %d argument(s)\n", argv[0], argc - 1);
    ::openlog("fake", LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "fake syslog %d", 7);

    int shm = ::shmget(41264, 0, 0);
    if (shm >= 0) {
        auto *seg = static_cast<unsigned char *>(::shmat(shm, nullptr, 0));
        std::printf("fake: state=%d pack=%02x%02x\n", seg[4] | (seg[5] << 8), seg[8], seg[9]);
        ::shmdt(seg);
    }
    int sem = ::semget(49154, 1, IPC_CREAT | 0666);
    ::semctl(sem, 0, SETVAL, 0);

    unsigned char frame[1056];
    for (int i = 0; i < 1056; ++i) frame[i] = static_cast<unsigned char>(i);
    int fb = ::open("/dev/fb0", O_RDWR);
    (void)!::write(fb, frame, sizeof frame);
    ::close(fb);

    for (int id = 1; id <= 10; ++id) send_ipc(id, 4, 2);
    std::system("echo layout > /tmp/mtd.conf; echo patch > /config/config_modify");
    std::system("cp /sbin/reboot /tmp/");

    int mtd = ::open("/dev/mtd5", O_RDWR);
    unsigned char erase[8];
    put32(erase, 0);
    put32(erase + 4, 4096);
    int er = ::ioctl(mtd, 0x40084d02, erase);
    int wr = static_cast<int>(::write(mtd, frame, 1024));
    int probe = ::ioctl(mtd, 0x80044d12, nullptr);
    ::close(mtd);
    std::printf("fake: erase=%d write=%d probe=%d\n", er, wr, probe);

    int kp = ::open("/dev/input/event0", O_RDWR);
    for (int id = 1; id <= 10; ++id) send_ipc(id, 3, 0);  // the failure screen has the display
    unsigned char ev[16];
    if (::read(kp, ev, sizeof ev) == 16) {
        std::printf("fake: key code=%d value=%d\n", ev[10] | (ev[11] << 8), ev[12]);
    }
    ::close(kp);
    std::system(argc > 1 ? argv[1] : "/tmp/reboot");
    ::sleep(5);
    std::printf("fake: still running after the reboot\n");
    return 3;
}
