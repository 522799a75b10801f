// Testbed: the phone's process cap, capability bounding set and system-call
// filter.
#include "testbed/confine.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sandbox {
namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Capabilities that no phone program needs; the phone's root keeps the rest,
// and every one of them counts only inside the phone's own namespaces.
constexpr int kDroppedCapabilities[] = {
    CAP_SYS_MODULE,         CAP_SYS_RAWIO,      CAP_SYS_PACCT,   CAP_SYS_BOOT,
    CAP_SYS_TIME,           CAP_SYS_TTY_CONFIG, CAP_MKNOD,       CAP_LINUX_IMMUTABLE,
    CAP_NET_ADMIN,          CAP_NET_RAW,        CAP_AUDIT_WRITE, CAP_AUDIT_CONTROL,
    CAP_AUDIT_READ,         CAP_MAC_OVERRIDE,   CAP_MAC_ADMIN,   CAP_SYSLOG,
    CAP_WAKE_ALARM,         CAP_BLOCK_SUSPEND,  CAP_PERFMON,     CAP_BPF,
    CAP_CHECKPOINT_RESTORE,
};

// The refused system calls of one architecture, and the two that make nodes
// (refused for character and block devices only) with the index of their
// mode argument.
struct SyscallTable {
    std::uint32_t arch;
    std::vector<std::uint32_t> refused;
    std::uint32_t mknod;
    std::uint32_t mknodat;
    bool x32_bit;  // numbers with the x32 bit set are refused too
};

#if defined(__x86_64__)
#define UPG_CONFINE_SECCOMP 1
const SyscallTable kTables[] = {
    {AUDIT_ARCH_X86_64,
     {SYS_init_module,
      SYS_finit_module,
      SYS_delete_module,
      SYS_kexec_load,
      SYS_kexec_file_load,
      SYS_reboot,
      SYS_swapon,
      SYS_swapoff,
      SYS_iopl,
      SYS_ioperm,
      SYS_open_by_handle_at,
      SYS_bpf,
      SYS_perf_event_open,
      SYS_userfaultfd,
      SYS_add_key,
      SYS_request_key,
      SYS_keyctl,
      SYS_acct,
      SYS_io_uring_setup,
      SYS_io_uring_enter,
      SYS_io_uring_register},
     SYS_mknod,
     SYS_mknodat,
     true},
    // 32-bit programs (the i386 builds) on the same kernel: the numbers of the
    // 32-bit x86 system-call table.
    {AUDIT_ARCH_I386,
     {128 /* init_module */,
      350 /* finit_module */,
      129 /* delete_module */,
      283 /* kexec_load */,
      88 /* reboot */,
      87 /* swapon */,
      115 /* swapoff */,
      110 /* iopl */,
      101 /* ioperm */,
      342 /* open_by_handle_at */,
      357 /* bpf */,
      336 /* perf_event_open */,
      374 /* userfaultfd */,
      286 /* add_key */,
      287 /* request_key */,
      288 /* keyctl */,
      51 /* acct */,
      425 /* io_uring_setup */,
      426 /* io_uring_enter */,
      427 /* io_uring_register */},
     14 /* mknod */,
     297 /* mknodat */,
     false},
};
#endif

constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t kX32Bit = 0x40000000;

sock_filter stmt(std::uint16_t code, std::uint32_t k) {
    return BPF_STMT(code, k);
}
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return BPF_JUMP(code, k, jt, jf);
}

// A node-making call: refused when the mode (the low word of argument
// mode_arg) names a character or block device.
void add_node_check(std::vector<sock_filter> &p, std::uint32_t nr, unsigned mode_arg) {
    const auto mode_offset =
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * mode_arg);
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 6));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, mode_offset));
    p.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, S_IFMT));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFCHR, 2, 0));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFBLK, 1, 0));
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(stmt(BPF_RET | BPF_K, kRefuse));
}

[[maybe_unused]] std::vector<sock_filter> arch_block(const SyscallTable &t) {
    std::vector<sock_filter> p;
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (t.x32_bit) {
        p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
        p.push_back(stmt(BPF_RET | BPF_K, kRefuse));
    }
    for (std::uint32_t nr : t.refused) {
        p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        p.push_back(stmt(BPF_RET | BPF_K, kRefuse));
    }
    add_node_check(p, t.mknod, 1);
    add_node_check(p, t.mknodat, 2);
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
}

// The filter: by architecture to its block; an architecture without a table
// is refused altogether.
void install_filter() {
#if UPG_CONFINE_SECCOMP
    std::vector<std::vector<sock_filter>> blocks;
    for (const SyscallTable &t : kTables) blocks.push_back(arch_block(t));
    std::vector<sock_filter> p;
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Each architecture test jumps over the remaining tests, the refusal and
    // the blocks before its own.
    std::size_t skip = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t jt = (blocks.size() - 1 - i) + 1 + skip;
        if (jt > 255) {
            throw std::runtime_error("the system-call filter does not fit its jumps");
        }
        p.push_back(
            jump(BPF_JMP | BPF_JEQ | BPF_K, kTables[i].arch, static_cast<std::uint8_t>(jt), 0));
        skip += blocks[i].size();
    }
    p.push_back(stmt(BPF_RET | BPF_K, kRefuse));
    for (const auto &b : blocks) p.insert(p.end(), b.begin(), b.end());
    sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        fail("cannot install the phone's system-call filter");
    }
#endif
}

}  // namespace

void confine_phone() {
    const rlimit procs{kPhoneProcesses, kPhoneProcesses};
    if (::setrlimit(RLIMIT_NPROC, &procs) != 0) {
        fail("cannot cap the phone's processes");
    }
    for (int cap : kDroppedCapabilities) {
        // EINVAL: a capability this kernel does not know.
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            fail("cannot drop capability " + std::to_string(cap) + " from the phone");
        }
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fail("cannot set no_new_privs for the phone");
    }
    install_filter();
}

std::string confinement_summary() {
    std::string s = "processes per phone user: " + std::to_string(kPhoneProcesses) +
                    "; no_new_privs; capabilities dropped: module, rawio, pacct, boot, time, "
                    "tty_config, mknod, linux_immutable, net_admin, net_raw, audit, mac, "
                    "syslog, wake_alarm, block_suspend, perfmon, bpf, checkpoint_restore";
#if UPG_CONFINE_SECCOMP
    s += "; system-call filter: init_module, finit_module, delete_module, kexec_load, "
         "kexec_file_load, reboot, swapon, swapoff, iopl, ioperm, open_by_handle_at, bpf, "
         "perf_event_open, userfaultfd, add_key, request_key, keyctl, acct, io_uring_setup, "
         "io_uring_enter, io_uring_register and device mknod/mknodat fail with EPERM";
#else
    s += "; no system-call filter on this architecture";
#endif
    return s;
}

}  // namespace sandbox
