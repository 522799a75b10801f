// The null client of the burn figures: makes the device requests of a burn
// and nothing else, so that a burn's time less this program's time is what
// the program under test adds. Two request patterns:
//
//   null_client blocks DEVICE BYTES   the upgrader's: per 4096-byte block of
//       the partition a geometry query and an erase of that block, then per
//       block of the payload a 4096-byte write, the three log lines of a block
//       (standard output and a datagram to /dev/log each), the upgrader's
//       panel transfers (a 1056-byte frame to /dev/fb0 at each of the bar's 42
//       steps of each phase: 84 a partition), and the read-back in 16 KiB reads;
//   null_client whole DEVICE BYTES    flashcp -A's: one geometry query, one
//       erase of the whole partition, writes of 10 KiB, and its verify reads
//       of 10 KiB.
//
// The bytes written are 0x5A. Exit status 0, or 1 when a request failed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/mtd.h"
#include "support/fdio.h"
#include "support/le.h"

namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kReadChunk = 4 * kBlock;  // the upgrader's read-back
constexpr std::size_t kFlashcpChunk = 10 * 1024;

int fail(const char *what) {
    std::perror(what);
    return 1;
}

// A log line as the upgrader writes it: to standard output and to syslog.
struct Log {
    int fd = -1;
    Log() {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    void line(const char *text) const {
        (void)write_full(STDOUT_FILENO, text, std::strlen(text));
        if (fd >= 0) {
            (void)::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
        }
    }
};

// The panel as the upgrader feeds it: one whole frame whenever the bar's
// value changes, which it does 42 times in each phase of a partition (its
// value is base + k * 42 / blocks for block k).
struct Panel {
    static constexpr std::size_t kFrame = 1056;
    static constexpr std::uint32_t kSteps = 42;
    int fd = ::open("/dev/fb0", O_WRONLY | O_CLOEXEC);
    std::uint8_t frame[kFrame] = {};
    ~Panel() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Panel() = default;
    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;
    void step(std::uint32_t k, std::uint32_t blocks) {
        const auto value = [blocks](std::uint32_t i) {
            return static_cast<std::uint64_t>(i) * kSteps / blocks;
        };
        if (fd >= 0 && (k == 0 || value(k) != value(k - 1))) {
            frame[k % kFrame] ^= 0xFF;
            (void)pwrite_full(fd, frame, kFrame, 0);
        }
    }
};

bool geometry(int fd) {
    mtd_abi::Geometry g{};
    return ::ioctl(fd, mtd_abi::kMemGetInfo, g.data()) == 0;
}

bool erase(int fd, std::uint32_t start, std::uint32_t len) {
    mtd_abi::EraseRecord r{};
    le::put32(r, 0, start);
    le::put32(r, 4, len);
    return ::ioctl(fd, mtd_abi::kMemErase, r.data()) == 0;
}

bool read_back(int fd, std::size_t bytes, std::size_t chunk) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    std::vector<std::uint8_t> buf(chunk);
    for (std::size_t done = 0; done < bytes; done += chunk) {
        const std::size_t want = std::min(chunk, bytes - done);
        if (read_full(fd, buf.data(), want) != static_cast<ssize_t>(want)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: null_client blocks|whole DEVICE BYTES\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::size_t bytes = std::strtoull(argv[3], nullptr, 0);
    const int fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return fail(argv[2]);
    }
    const std::vector<std::uint8_t> data(std::max(kBlock, kFlashcpChunk), 0x5A);
    if (mode == "blocks") {
        const Log log;
        Panel panel;
        const auto blocks = static_cast<std::uint32_t>(bytes / kBlock);
        for (std::uint32_t k = 0; k < blocks; ++k) {
            if (!geometry(fd) || !erase(fd, k * kBlock, kBlock)) {
                return fail("erase");
            }
            log.line("upgrader pid1,tid1,l6: erase done \n");
            log.line("upgrader pid1,tid1,l7: Opened Dialog 0x0. \n");
            panel.step(k, blocks);
        }
        for (std::uint32_t k = 0; k < blocks; ++k) {
            if (write_full(fd, data.data(), kBlock) != kBlock) {
                return fail("write");
            }
            log.line("upgrader pid1,tid1,l7: Opened Dialog 0x0. \n");
            panel.step(k, blocks);
        }
        if (!read_back(fd, bytes, kReadChunk)) {
            return fail("read-back");
        }
    } else if (mode == "whole") {
        if (!geometry(fd) || !erase(fd, 0, static_cast<std::uint32_t>(bytes))) {
            return fail("erase");
        }
        for (std::size_t done = 0; done < bytes; done += kFlashcpChunk) {
            const std::size_t n = std::min(kFlashcpChunk, bytes - done);
            if (write_full(fd, data.data(), n) != n) {
                return fail("write");
            }
        }
        if (!read_back(fd, bytes, kFlashcpChunk)) {
            return fail("verify");
        }
    } else {
        std::fprintf(stderr, "null_client: unknown mode '%s' (blocks or whole)\n", mode.c_str());
        return 2;
    }
    ::close(fd);
    return 0;
}
