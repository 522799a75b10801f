// Fuzz target: the IPC reader's handling of one connection. The input's
// first byte picks how the sender delivers the rest (all at once, or in small
// pieces from another thread so that reads come back short); the rest is what
// the peer writes before it closes. The real reader code takes it from the
// other end of a socket pair and hands a record to the callback.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz_quiet.h"
#include "support/ipc.h"
#include "support/le.h"

namespace {

struct Received {
    int calls = 0;
    std::vector<std::uint8_t> record;
};

void on_record(unsigned char *msg, void *user_value) {
    auto *got = static_cast<Received *>(user_value);
    ++got->calls;
    // Every byte of the record the callback is given is readable: the
    // length word says how many.
    const std::uint32_t len = le::get32(std::span<const std::uint8_t>(msg, 4), 0);
    got->record.assign(msg, msg + len);
}

bool send_all(int fd, const std::uint8_t *p, std::size_t n, std::size_t piece) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n < piece ? n : piece, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        if (piece < 64) {
            std::this_thread::yield();
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_quiet();
    if (size == 0 || size > 16384) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t *bytes = data + 1;
    const std::size_t n = size - 1;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    Received got;
    int rc;
    if ((mode & 1) == 0) {
        // The whole of it is queued before the reader starts.
        if (!send_all(fds[1], bytes, n, n == 0 ? 1 : n)) {
            __builtin_trap();
        }
        ::close(fds[1]);
        rc = ipc_receive_record(fds[0], on_record, &got);
    } else {
        const std::size_t piece = 1 + (mode >> 1) % 13;
        std::thread sender([&] {
            (void)send_all(fds[1], bytes, n, piece);
            ::close(fds[1]);
        });
        rc = ipc_receive_record(fds[0], on_record, &got);
        sender.join();
    }

    // A record is handed over exactly when the length word is in range and
    // that many bytes arrived; it is then the first msg_len bytes sent.
    std::int32_t msg_len = 0;
    if (n >= 4) {
        msg_len = le::get32s(std::span<const std::uint8_t>(bytes, n), 0);
    }
    const bool whole = n >= 4 && msg_len >= IPC_MSG_MIN_LEN && msg_len <= IPC_MSG_MAX_LEN &&
                       static_cast<std::size_t>(msg_len) <= n;
    if ((rc == 0) != whole || got.calls != (whole ? 1 : 0)) {
        __builtin_trap();
    }
    if (whole) {
        if (got.record.size() != static_cast<std::size_t>(msg_len) ||
            std::memcmp(got.record.data(), bytes, got.record.size()) != 0) {
            __builtin_trap();
        }
        ipc_msg msg;
        if (!ipc_decode_msg(got.record, &msg) || msg.msg_len != msg_len ||
            msg.payload.size() > static_cast<std::size_t>(IPC_MSG_MAX_DATA)) {
            __builtin_trap();
        }
    }

    // The decoder on the raw bytes, of any length.
    ipc_msg raw;
    const bool decoded = ipc_decode_msg(std::span<const std::uint8_t>(bytes, n), &raw);
    if (decoded != (n >= static_cast<std::size_t>(IPC_MSG_MIN_LEN))) {
        __builtin_trap();
    }
    if (decoded && !raw.payload.empty() &&
        (raw.payload.data() < bytes || raw.payload.data() + raw.payload.size() > bytes + n)) {
        __builtin_trap();
    }
    return 0;
}
