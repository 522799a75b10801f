// Support layer: local messages over UNIX stream sockets under "/var/ipc/".
// One record per connection: connect, one write and close on the sender's
// side; accept, read the length, read the rest and close on the receiver's.
#include "support/ipc.h"

#include "support/fdio.h"

#include "support/le.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/unique_fd.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

const char *const ipc_id_str[IPC_ID_MAX] = {
    "NULL",
    "IPC_ID_VA",
    "IPC_ID_PHONE",
    "IPC_ID_AUTOP",
    "IPC_ID_LIGHTTPD",
    "IPC_ID_NETCONFIG",
    "IPC_ID_UPGRADER",
    "IPC_ID_SIMULATOR",
    "IPC_ID_TEST",
};

namespace {

// The process's IPC state. The ID is read by senders on any thread and the
// callback by the reader thread, so they are atomic or under the lock.
struct IpcData {
    std::atomic<int> id{0};             // own ID; 0 = not registered
    int listen_fd = 0;                  // own listening socket, 0 when none
    pthread_t reader{};                 // the receiving thread
    bool reader_started = false;        // reader holds a running thread
    std::mutex lock;                    // guards callback and user_value
    ipc_callback_t callback = nullptr;  // receives each message
    void *user_value = nullptr;         // passed unchanged to the callback
};
IpcData g_ipc_data;
std::atomic<int> g_quitflag{0};

// "/var/ipc/<id>" in a socket address; the length given to the system is the
// whole record.
sockaddr_un address_of(int id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%d", IPC_SOCKET_DIR, id);
    return addr;
}

// Forwards a received record to the callback that ipc_run registered, read
// under the lock at the moment the record is complete.
void dispatch_registered(unsigned char *msg, void * /*unused*/) {
    ipc_callback_t callback;
    void *user_value;
    {
        std::lock_guard<std::mutex> guard(g_ipc_data.lock);
        callback = g_ipc_data.callback;
        user_value = g_ipc_data.user_value;
    }
    if (callback != nullptr) {
        callback(msg, user_value);
    }
}

void *read_thread(void *arg) {
    const int listen_fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    rl_log_debug("This is thread, thread id is %u, gettid()=%d\n",
                 static_cast<unsigned>(pthread_self()), static_cast<int>(::syscall(SYS_gettid)));
    while (g_quitflag.load() == 0) {
        const int conn = ::accept(listen_fd, nullptr, nullptr);
        if (conn < 0) {
            const int err = errno;
            rl_log_err("accept failed: %s", std::strerror(err));
            continue;
        }
        (void)ipc_receive_record(conn, dispatch_registered, nullptr);
    }
    return nullptr;
}

}  // namespace

int ipc_receive_record(int conn_fd, ipc_callback_t callback, void *user_value) {
    UniqueFd conn(conn_fd);
    std::array<std::uint8_t, 4> len_bytes{};
    const ssize_t read_len = read_full(conn.get(), len_bytes.data(), len_bytes.size());
    if (read_len >= 0 && read_len < 4) {
        rl_log_err("read len failed: read_len = %d", static_cast<int>(read_len));
        return -1;
    }
    // A failed read leaves the length 0, which the range check rejects.
    const std::int32_t msg_len = le::get32s(len_bytes, 0);
    if (msg_len < IPC_MSG_MIN_LEN || msg_len > IPC_MSG_MAX_LEN) {
        rl_log_err("msg len failed: msg_len = %d", static_cast<int>(msg_len));
        return -1;
    }
    const std::size_t total = static_cast<std::size_t>(msg_len);
    std::unique_ptr<std::uint8_t[]> msg(new (std::nothrow) std::uint8_t[total]);
    if (!msg) {
        rl_log_err("malloc msg buffer failed.");
        return -1;
    }
    le::put32(std::span<std::uint8_t>(msg.get(), total), 0, static_cast<std::uint32_t>(msg_len));
    const ssize_t got = read_full(conn.get(), msg.get() + 4, total - 4);
    conn.reset();
    if (got != static_cast<ssize_t>(total - 4)) {
        msg.reset();
        rl_log_err("msg_len != read_len: msg_len = %d, read_len = %d", static_cast<int>(total - 4),
                   static_cast<int>(got));
        return -1;
    }
    if (callback != nullptr) {
        callback(msg.get(), user_value);
    }
    return 0;
}

int ipc_encode_msg(std::span<std::uint8_t> out, int code, int from_id, int param1, int param2,
                   std::span<const std::uint8_t> data) {
    if (data.size() > static_cast<std::size_t>(IPC_MSG_MAX_DATA) ||
        out.size() < IPC_MSG_HEADER_LEN + data.size()) {
        return -1;
    }
    const int msg_len = IPC_MSG_HEADER_LEN + static_cast<int>(data.size());
    le::put32(out, 0, static_cast<std::uint32_t>(msg_len));
    le::put32(out, 4, static_cast<std::uint32_t>(code));
    le::put32(out, 8, static_cast<std::uint32_t>(from_id));
    le::put32(out, 12, static_cast<std::uint32_t>(param1));
    le::put32(out, 16, static_cast<std::uint32_t>(param2));
    if (!data.empty()) {
        std::memcpy(out.data() + IPC_MSG_HEADER_LEN, data.data(), data.size());
    }
    return msg_len;
}

bool ipc_decode_msg(std::span<const std::uint8_t> rec, ipc_msg *out) {
    if (out == nullptr || rec.size() < static_cast<std::size_t>(IPC_MSG_MIN_LEN)) {
        return false;
    }
    auto word = [&](std::size_t off) -> std::int32_t {
        return off + 4 <= rec.size() ? le::get32s(rec, off) : 0;
    };
    *out = ipc_msg{};
    out->msg_len = word(0);
    out->code = word(4);
    out->from_id = word(8);
    out->param1 = word(12);
    out->param2 = word(16);
    std::size_t end = rec.size();
    if (out->msg_len >= 0 && static_cast<std::size_t>(out->msg_len) < end) {
        end = static_cast<std::size_t>(out->msg_len);
    }
    if (end > static_cast<std::size_t>(IPC_MSG_HEADER_LEN)) {
        out->payload = rec.subspan(IPC_MSG_HEADER_LEN, end - IPC_MSG_HEADER_LEN);
    }
    return true;
}

int ipc_register(int id) {
    g_ipc_data.id.store(id);
    return 0;
}

int ipc_send(int to_id, int code, int param1, int param2, const void *data, int len) {
    std::array<std::uint8_t, IPC_MSG_MAX_LEN> record{};
    const int own_id = g_ipc_data.id.load();
    if (len > IPC_MSG_MAX_DATA) {
        rl_log_err("data len %d is larger than %d\n", len, IPC_MSG_MAX_DATA);
        return 1;
    }
    std::span<const std::uint8_t> payload;
    if (data != nullptr && len > 0) {
        payload = std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(data),
                                                static_cast<std::size_t>(len));
    }
    const int msg_len = ipc_encode_msg(record, code, own_id, param1, param2, payload);
    // An unregistered process sends nothing.
    if (own_id <= 0) {
        return -1;
    }

    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        const int err = errno;
        rl_log_err("socket failed: %s", std::strerror(err));
        return -1;
    }
    // Non-blocking: a peer that is not listening or whose queue is full fails
    // at once instead of holding up the sender.
    int on = 1;
    if (::ioctl(sock.get(), FIONBIO, &on) < 0) {
        const int err = errno;
        rl_log_err("ioctl failed: %s", std::strerror(err));
        return -1;
    }
    const sockaddr_un addr = address_of(to_id);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        const int err = errno;
        sock.reset();
        rl_log_err("connect %d failed: %s", to_id, std::strerror(err));
        return -1;
    }
    // A peer that has already closed its end makes this fail with EPIPE: a
    // failed write to report, never a signal that ends the sender.
    ssize_t w;
    do {
        w = ::send(sock.get(), record.data(), static_cast<std::size_t>(msg_len), MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        const int err = errno;
        rl_log_err("write failed: %s\n", std::strerror(err));
        return -1;
    }
    return 0;
}

int ipc_broadcast(int code, int param1, int param2, const void *data, int len) {
    for (int id = IPC_BROADCAST_FIRST_ID; id <= IPC_BROADCAST_LAST_ID; ++id) {
        (void)ipc_send(id, code, param1, param2, data, len);
    }
    return 0;
}

int ipc_run(ipc_callback_t callback, void *user_value) {
    const int own_id = g_ipc_data.id.load();
    if (own_id <= 0) {
        rl_log_err("registe ipc failed");
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_ipc_data.lock);
        g_ipc_data.callback = callback;
        g_ipc_data.user_value = user_value;
    }
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        const int err = errno;
        rl_log_err("create socket failed: %s", std::strerror(err));
        return -1;
    }
    const sockaddr_un addr = address_of(own_id);
    ::unlink(addr.sun_path);
    auto bind_own = [&] {
        return ::bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    };
    if (bind_own() < 0) {
        (void)run_shell("mkdir -p " IPC_SOCKET_DIR, ShellLog::none);
        if (bind_own() < 0) {
            const int err = errno;
            sock.reset();
            ::unlink(addr.sun_path);
            rl_log_err("bind failed: %s", std::strerror(err));
            return -1;
        }
    }
    if (::listen(sock.get(), 64) < 0) {
        const int err = errno;
        sock.reset();
        ::unlink(addr.sun_path);
        rl_log_err("listen failed: %s", std::strerror(err));
        return -1;
    }
    // Every local user may connect.
    (void)::chmod(addr.sun_path, 0777);
    const int listen_fd = sock.release();
    g_ipc_data.listen_fd = listen_fd;

    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, read_thread,
                                  reinterpret_cast<void *>(static_cast<std::intptr_t>(listen_fd)));
    if (rc != 0) {
        rl_log_err("pthread_create failed: %s", std::strerror(rc));
    } else {
        rl_log_debug("create thread sucess\n");
        g_ipc_data.reader = thread;
        g_ipc_data.reader_started = true;
    }
    return 0;
}

int ipc_unregister() {
    if (g_ipc_data.reader_started) {
        // Wait for the thread to end so that it never sees the descriptor
        // closed (or reused) under it.
        pthread_cancel(g_ipc_data.reader);
        pthread_join(g_ipc_data.reader, nullptr);
        g_ipc_data.reader_started = false;
    }
    rl_log_debug("leave thread\n");
    {
        std::lock_guard<std::mutex> guard(g_ipc_data.lock);
        g_ipc_data.callback = nullptr;
        g_ipc_data.user_value = nullptr;
    }
    g_ipc_data.id.store(0);
    if (g_ipc_data.listen_fd > 0) {
        ::close(g_ipc_data.listen_fd);
    }
    g_ipc_data.listen_fd = 0;
    return 0;
}

int get_quitflag() {
    return g_quitflag.load();
}
void set_quitflag(int value) {
    g_quitflag.store(value);
}

void ipc_init() {
    rl_log_info("Init %s, Version %s, Build at %s %s", "libipc", "1.0.0.17", __DATE__, __TIME__);
}

void ipc_show_version() {
    rl_log_info("Init %s, Version %s, Build at %s %s", "libipc", "1.0.0.17", __DATE__, __TIME__);
}
