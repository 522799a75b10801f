// Testbed: the answers a phone's kernel gives about its flash devices that a
// FUSE file cannot give. The phone's /dev/mtdN are FUSE files (a user
// namespace cannot have character devices), so the kernel itself would
// answer stat with a regular file, let lseek go past the end and map the
// file privately. A system-call filter hands those calls of every phone
// process to a supervisor thread in the testbed, which answers them for the
// flash devices as the MTD drivers do and lets every other call go on to the
// kernel unchanged:
//   stat, lstat, fstat, newfstatat, statx: a character device 90:2N (mtdN) or
//     a block device 31:N (mtdblock/N), mode 0600, the phone's root's, size 0;
//   lseek: EINVAL for a position before the start or past the end (SEEK_SET,
//     SEEK_CUR and SEEK_END, the end being the partition's size; mtdN also
//     refuses SEEK_DATA and SEEK_HOLE);
//   mmap of mtdN: ENODEV (the kernel's MTD character device maps nothing);
//   open of /proc/mtd for reading (a file procfs cannot be given): a
//   read-only file that holds the kernel's list of the partitions; and its
//   stat: a regular file of root's, mode 0444, size 0, as procfs shows it;
//   the MTDFILEMODE and OTPSELECT requests on mtdN, which put the file
//   position back at 0 (and OTPSELECT's area, which the kernel reads from
//   the caller: a FUSE server is not given it).
// 64-bit x86 programs get all of them; 32-bit x86 programs get lseek,
// _llseek, mmap2, the opens, statx (which their C library asks for every
// stat) and the two requests; their older stat64 calls see the FUSE file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sandbox {

// A flash device node as the supervisor answers for it.
struct FlashNode {
    bool block = false;      // mtdblock/N rather than mtdN
    int mtd = 0;             // N
    std::uint64_t size = 0;  // the partition's size now
};

// The flash device behind a file (its st_dev and st_ino), or nullopt.
using FlashLookup = std::function<std::optional<FlashNode>(dev_t dev, ino_t ino)>;

// The text of /proc/mtd now.
using ProcMtd = std::function<std::string()>;

// Installs the filter in the calling process (after no_new_privs) and
// returns its listener. Throws std::runtime_error when the kernel refuses it.
int install_call_filter();

// Answers the listener's calls until every process under the filter is gone,
// the listener fails or stop_fd becomes readable. Takes ownership of listener.
void serve_calls(int listener, const FlashLookup &lookup, const ProcMtd &proc_mtd, int stop_fd);

// Sends a descriptor over a UNIX socket / receives one (-1 when the other
// end closed or stop_fd became readable first).
bool send_descriptor(int socket, int fd);
int receive_descriptor(int socket, int stop_fd);

}  // namespace sandbox
