// The work whose ARM instructions bench/bench.sh counts under qemu-arm, built
// for the phone (armhf). Each mode takes a repeat count N; the bench counts a
// run with N = 1 and one with N = 0, and the difference is the work alone
// (reading the input and starting the program cancel out).
//
//   arm_count signature PACK KEYS N   the signature check of the signed PACK
//                                     against the key file KEYS, N times
//   arm_count sha256 FILE N           SHA-256 of FILE, N times (what a hash
//   arm_count sha512 FILE N           of 32-bit words would cost beside it)
//   arm_count burn BYTES N            N burns of a BYTES payload into
//                                     /dev/mtd2 (BYTES rounded to 4 KiB),
//                                     the progress drawn on the upgrading
//                                     screen as the upgrader draws it (its
//                                     fast path, the panel /dev/fb0)
//   arm_count burn-bare BYTES N       the same, the progress handed to a
//                                     function that does nothing
//   arm_count compare N               the read-back's comparison of one
//                                     4096-byte block, N times
//   arm_count log erase|dialog N      one of a block's log lines, N times:
//                                     the erase's "erase done" or the
//                                     screen's "Opened Dialog 0x0."
//   arm_count loop N                  a loop of exactly two instructions,
//                                     N times: the check of the counting
//
// For the burn, /dev/mtd2 and /dev/fb0 are plain files (qemu-arm -L maps the
// paths into a directory of the bench's): this program answers the geometry
// query and the erase request itself, as a driver would, without erasing
// (writes over the file need none); the writes and the read-back go to the
// file, the panel transfers to the other. The burn and the log lines run after
// the upgrader's own rl_log_init("upgrader", 7), so their lines carry its
// prefix and go to the system log as its lines do.
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "device/lcd.h"
#include "flash/burn.h"
#include "flash/mtd.h"
#include "rompack/env_table.h"
#include "rompack/signature.h"
#include "rompack/validation.h"
#include "support/bytes_equal.h"
#include "support/rl_log.h"
#include "ui/basicUI.h"

// The executable's own ioctl (a static link takes it before the C library's):
// the two MTD requests of the burn, everything else to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    std::va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == mtd_abi::kMemGetInfo) {
        auto *g = static_cast<std::uint8_t *>(arg);
        std::memset(g, 0, mtd_abi::kGeometrySize);
        g[mtd_abi::kGeometryEraseSize + 1] = 0x10;  // 4096, little-endian
        return 0;
    }
    if (request == mtd_abi::kMemErase) {
        return 0;
    }
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: arm_count signature PACK KEYS N | arm_count sha256|sha512 FILE N | "
                 "arm_count burn|burn-bare BYTES N | arm_count compare N | "
                 "arm_count log erase|dialog N | arm_count loop N\n");
    return 2;
}

int signature(const char *pack_path, const char *keys_path, long n) {
    std::ifstream in(pack_path, std::ios::binary);
    const std::vector<std::uint8_t> pack{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    const auto keys = signature_keys_load(keys_path);
    if (!keys || keys->keys.empty()) {
        std::fprintf(stderr, "arm_count: %s: no key\n", keys_path);
        return 2;
    }
    for (long i = 0; i < n; ++i) {
        Rom_Header header;
        if (rompack_check_header(pack, &header) != UPD_MSG_OK ||
            signature_verify(pack, header, keys->keys).status != SignatureStatus::valid) {
            std::fprintf(stderr, "arm_count: %s: the signature does not verify\n", pack_path);
            return 1;
        }
    }
    return 0;
}

// subs and bne: 2 N instructions whatever the compiler makes around them.
int loop(long n) {
    auto left = static_cast<unsigned long>(n);
    if (left != 0) {
        asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(left) : : "cc");
    }
    return 0;
}

int hash(const char *path, bool sha256, long n) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
    for (long i = 0; i < n; ++i) {
        if (sha256) {
            crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
        } else {
            crypto_hash_sha512(digest.data(), bytes.data(), bytes.size());
        }
    }
    std::printf("%02x\n", digest[0]);
    return 0;
}

void no_progress(void *, int) {}

void screen_progress(void *ui, int percent) {
    static_cast<CBasicUI *>(ui)->SetUpgradingProgressBar(percent);
}

int burn(long bytes, long n, bool screen) {
    const std::uint32_t size = static_cast<std::uint32_t>(bytes) / 4096 * 4096;
    std::vector<std::uint8_t> pack(size);
    std::uint32_t x = 1;
    for (std::uint8_t &b : pack) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    std::vector<env_info> table(30);
    std::snprintf(table[0].name, sizeof table[0].name, "mtd2");
    table[0].value.mtd = {0x90200000u, 0x90200000u + size};
    Partition_Header part{};
    part.partition_id = 2;
    part.partition_size = size;
    part.partition_offset = 0;
    const int flag = 1;
    (void)rl_log_init("upgrader", 7);
    // The upgrader's own screen set-up, in both runs (N = 0 as well).
    CBasicUI ui;
    if (screen) {
        g_lcd_fast_path = 1;
        (void)ui.Init();
    }
    for (long i = 0; i < n; ++i) {
        if (upgrader_burn_flash_progress(pack.data(), pack.size(), table.data(), 1, &part, &flag,
                                         screen ? screen_progress : no_progress, &ui) != 0) {
            std::fprintf(stderr, "arm_count: the burn failed\n");
            return 1;
        }
    }
    return 0;
}

// The read-back's comparison of a block: 4096 equal bytes, each side where
// the burn has it (a heap buffer for the payload, one on the stack for the
// bytes read back).
int compare(long n) {
    std::vector<std::uint8_t> payload(4096);
    std::uint32_t x = 1;
    for (std::uint8_t &b : payload) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    alignas(8) std::uint8_t read[4096];
    std::memcpy(read, payload.data(), sizeof read);
    int equal = 0;
    for (long i = 0; i < n; ++i) {
        // The compiler may not drop or merge the calls.
        asm volatile("" : : "r"(read), "r"(payload.data()) : "memory");
        equal += bytes_equal(read, payload.data(), sizeof read) ? 1 : 0;
    }
    std::printf("%d\n", equal);
    return 0;
}

// One of a block's three log lines, as the burn (flash/mtd.cpp) and the
// upgrading screen (ui/simpleui.cpp) write them.
int log_line(const char *which, long n) {
    const bool erase = std::strcmp(which, "erase") == 0;
    if (!erase && std::strcmp(which, "dialog") != 0) {
        return usage();
    }
    (void)rl_log_init("upgrader", 7);
    for (long i = 0; i < n; ++i) {
        if (erase) {
            rl_log_debug("erase done\n");
        } else {
            rl_log_debug("Opened Dialog 0x%X.", 0u);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "signature") == 0) {
        return signature(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
    }
    if (argc == 4 &&
        (std::strcmp(argv[1], "burn") == 0 || std::strcmp(argv[1], "burn-bare") == 0)) {
        return burn(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10),
                    argv[1][4] == '\0');
    }
    if (argc == 4 && (std::strcmp(argv[1], "sha256") == 0 || std::strcmp(argv[1], "sha512") == 0)) {
        return hash(argv[2], argv[1][3] == '2', std::strtol(argv[3], nullptr, 10));
    }
    if (argc == 3 && std::strcmp(argv[1], "compare") == 0) {
        return compare(std::strtol(argv[2], nullptr, 10));
    }
    if (argc == 4 && std::strcmp(argv[1], "log") == 0) {
        return log_line(argv[2], std::strtol(argv[3], nullptr, 10));
    }
    if (argc == 3 && std::strcmp(argv[1], "loop") == 0) {
        return loop(std::strtol(argv[2], nullptr, 10));
    }
    return usage();
}
