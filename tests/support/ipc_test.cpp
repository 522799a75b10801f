// IPC messaging: the record codec directly, the sockets under "/var/ipc/"
// inside the sandbox against raw listening and sending peers.
#include "support/ipc.h"

#include "support/capture_stdout.h"
#include "support/rl_log.h"
#include "testbed/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

sockaddr_un address_of(int id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", id);
    return addr;
}

// A peer listening on "/var/ipc/<id>".
int listen_as(int id) {
    const sockaddr_un addr = address_of(id);
    ::unlink(addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 ||
        ::listen(fd, 16) < 0) {
        return -1;
    }
    return fd;
}

// Accepts one connection and reads it to its end.
Bytes accept_record(int listen_fd) {
    Bytes rec;
    const int conn = ::accept(listen_fd, nullptr, nullptr);
    if (conn < 0) {
        return rec;
    }
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) {
        rec.insert(rec.end(), buf, buf + n);
    }
    ::close(conn);
    return rec;
}

// A raw sender: connects to id and writes the given pieces, pausing between.
bool send_raw(int id, const std::vector<Bytes> &pieces) {
    const sockaddr_un addr = address_of(id);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        return false;
    }
    bool first = true;
    for (const Bytes &p : pieces) {
        if (!first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        first = false;
        if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// --- the record ------------------------------------------------------------

TEST(IpcRecord, EncodesLittleEndianByteForByte) {
    Bytes payload(2048);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    Bytes out(IPC_MSG_MAX_LEN, 0xEE);
    ASSERT_EQ(ipc_encode_msg(out, 4, 6, 2, -7, payload), 2068);
    const Bytes header = {0x14, 0x08, 0, 0, 4, 0, 0,    0,    6,    0,
                          0,    0,    2, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), header);
    EXPECT_EQ(Bytes(out.begin() + 20, out.end()), payload);

    Bytes too_long(2049);
    EXPECT_EQ(ipc_encode_msg(out, 4, 6, 2, -7, too_long), -1);
    Bytes small(19);
    EXPECT_EQ(ipc_encode_msg(small, 4, 6, 2, -7, {}), -1);
}

TEST(IpcRecord, DecodesShortAndFullRecords) {
    ipc_msg m;
    const Bytes eight = concat({le32(8), le32(5)});
    ASSERT_TRUE(ipc_decode_msg(eight, &m));
    EXPECT_EQ(m.msg_len, 8);
    EXPECT_EQ(m.code, 5);
    EXPECT_EQ(m.from_id, 0);
    EXPECT_TRUE(m.payload.empty());

    const Bytes full = concat(
        {le32(23), le32(4), le32(6), le32(0x01020304), le32(0xFFFFFFFE), Bytes{'a', 'b', 'c'}});
    ASSERT_TRUE(ipc_decode_msg(full, &m));
    EXPECT_EQ(m.from_id, 6);
    EXPECT_EQ(m.param1, 0x01020304);
    EXPECT_EQ(m.param2, -2);
    EXPECT_EQ(Bytes(m.payload.begin(), m.payload.end()), (Bytes{'a', 'b', 'c'}));

    EXPECT_FALSE(ipc_decode_msg(Bytes(7), &m));
}

TEST(IpcSend, UnregisteredSendsNothingAndLogsNothing) {
    ipc_register(0);
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = ipc_send(3, 1, 2, 3, "x", 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "");
}

TEST(IpcSend, DataOver2048IsRefusedWithOne) {
    ipc_register(6);
    static const std::uint8_t big[2049] = {};
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = ipc_send(3, 1, 2, 3, big, 2049); });
    ipc_register(0);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find(",l3: data len 2049 is larger than 2048\n \n"), std::string::npos) << out;
}

TEST(IpcIds, NamesByIndex) {
    EXPECT_STREQ(ipc_id_str[IPC_ID_NULL], "NULL");
    EXPECT_STREQ(ipc_id_str[IPC_ID_UPGRADER], "IPC_ID_UPGRADER");
    EXPECT_STREQ(ipc_id_str[IPC_ID_TEST], "IPC_ID_TEST");
}

// --- sending to a listening peer ----------------------------------------------

TEST(IpcSend, RecordsReachAListeningPeer) {
    EXPECT_SANDBOX_OK([] {
        const int peer = listen_as(3);
        SB_CHECK(peer >= 0);
        ipc_register(6);

        Bytes payload(2048);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(255 - i % 251);
        }
        SB_CHECK_EQ(ipc_send(3, 4, 2, -7, payload.data(), 2048), 0);
        Bytes rec = accept_record(peer);
        SB_CHECK_EQ(rec.size(), 2068u);
        const Bytes header = {0x14, 0x08, 0, 0, 4, 0, 0,    0,    6,    0,
                              0,    0,    2, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF};
        SB_CHECK(Bytes(rec.begin(), rec.begin() + 20) == header);
        SB_CHECK(Bytes(rec.begin() + 20, rec.end()) == payload);

        // No data, whatever len says: a bare 20-byte header.
        SB_CHECK_EQ(ipc_send(3, 1, 0, 0, nullptr, 100), 0);
        rec = accept_record(peer);
        SB_CHECK_EQ(rec.size(), 20u);
        SB_CHECK(Bytes(rec.begin(), rec.begin() + 4) == le32(20));
        SB_CHECK_EQ(ipc_send(3, 1, 0, 0, "abc", 0), 0);
        SB_CHECK_EQ(accept_record(peer).size(), 20u);
        return 0;
    });
}

// Regression: a peer that accepted and closed before the record was written
// ended the sender with SIGPIPE.
TEST(IpcSend, APeerThatClosesAtOnceIsAFailedWriteNotTheEnd) {
    EXPECT_SANDBOX_OK([] {
        const int peer = listen_as(3);
        SB_CHECK(peer >= 0);
        std::thread([peer] {
            for (;;) {
                const int conn = ::accept(peer, nullptr, nullptr);
                if (conn < 0) {
                    return;
                }
                ::close(conn);
            }
        }).detach();
        ipc_register(6);
        // The close must come between the connect and the write: send in
        // bursts (a full queue refuses some connects on the way) until a
        // write has failed.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string log;
        while (log.find("write failed: ") == std::string::npos) {
            SB_CHECK(std::chrono::steady_clock::now() < until);
            log = capture_stdout([] {
                for (int i = 0; i < 200; ++i) {
                    (void)ipc_send(3, 4, 2, 0, nullptr, 0);
                }
            });
        }
        return 0;
    });
}

TEST(IpcBroadcast, TriesIdsOneToTenInOrderIncludingItself) {
    sandbox::Result r = sandbox::run([] {
        const int two = listen_as(2);
        const int nine = listen_as(9);
        SB_CHECK(two >= 0 && nine >= 0);
        ipc_register(6);
        SB_CHECK_EQ(ipc_broadcast(4, 2, 0, "up", 2), 0);
        for (int fd : {two, nine}) {
            Bytes rec = accept_record(fd);
            SB_CHECK_EQ(rec.size(), 22u);
            SB_CHECK(Bytes(rec.begin() + 4, rec.begin() + 12) == concat({le32(4), le32(6)}));
        }
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.output;
    std::size_t at = 0;
    for (int id : {1, 3, 4, 5, 6, 7, 8, 10}) {
        const std::string line = ",l3: connect " + std::to_string(id) + " failed: ";
        const std::size_t found = r.output.find(line, at);
        ASSERT_NE(found, std::string::npos) << "ID " << id << " not after the previous in:\n"
                                            << r.output;
        at = found;
    }
    EXPECT_EQ(r.output.find("connect 2 failed"), std::string::npos);
    EXPECT_EQ(r.output.find("connect 9 failed"), std::string::npos);
}

// --- receiving -----------------------------------------------------------------

// What the callback saw, one copy per record.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Bytes> records;

    static void callback(unsigned char *msg, void *user) {
        auto *self = static_cast<Inbox *>(user);
        const std::uint32_t len = static_cast<std::uint32_t>(msg[0]) | (msg[1] << 8) |
                                  (msg[2] << 16) | (static_cast<std::uint32_t>(msg[3]) << 24);
        std::lock_guard<std::mutex> guard(self->lock);
        self->records.emplace_back(msg, msg + len);
        self->arrived.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(5),
                                [&] { return records.size() >= n; });
    }
};

Bytes marker(std::uint32_t code) {
    return concat({le32(8), le32(code)});
}

TEST(IpcRun, ReceiverChecksLengthsAndDropsBrokenRecords) {
    sandbox::Result r = sandbox::run([] {
        static Inbox inbox;
        SB_CHECK_EQ(ipc_run(Inbox::callback, &inbox), -1);  // not registered
        ipc_register(3);
        SB_CHECK_EQ(ipc_run(Inbox::callback, &inbox), 0);
        struct stat st {};
        SB_CHECK_EQ(stat("/var/ipc/3", &st), 0);
        SB_CHECK(S_ISSOCK(st.st_mode));
        SB_CHECK_EQ(st.st_mode & 0777, 0777u);

        // Length and code only.
        SB_CHECK(send_raw(3, {marker(1)}));
        SB_CHECK(inbox.wait_for(1));
        // Each broken record is followed by a good one; the reader takes them
        // in order, so when the good one arrives the broken one was dropped.
        const std::vector<std::vector<Bytes>> broken = {
            {concat({le32(2069), Bytes(2065)})},       // too long
            {concat({le32(7), Bytes(3)})},             // too short
            {concat({le32(40), le32(9), Bytes(16)})},  // half written
            {Bytes{0x08, 0x00}},                       // half a length
        };
        std::uint32_t code = 2;
        for (const auto &pieces : broken) {
            SB_CHECK(send_raw(3, pieces));
            SB_CHECK(send_raw(3, {marker(code)}));
            SB_CHECK(inbox.wait_for(code));
            ++code;
        }
        // A record written in two pieces is still one record.
        SB_CHECK(send_raw(3, {le32(24), concat({le32(77), le32(0), le32(0), le32(0), le32(5)})}));
        SB_CHECK(inbox.wait_for(code));
        // ipc_send to ourselves: the full record with our own ID as sender.
        Bytes payload(2048, 0x5A);
        SB_CHECK_EQ(ipc_send(3, 9, 11, 12, payload.data(), 2048), 0);
        SB_CHECK(inbox.wait_for(code + 1));

        std::lock_guard<std::mutex> guard(inbox.lock);
        SB_CHECK_EQ(inbox.records.size(), 7u);
        for (std::uint32_t i = 0; i < 5; ++i) {
            SB_CHECK(inbox.records[i] == marker(i + 1));
        }
        SB_CHECK_EQ(inbox.records[5].size(), 24u);
        const Bytes &full = inbox.records[6];
        ipc_msg m;
        SB_CHECK(ipc_decode_msg(full, &m));
        SB_CHECK_EQ(m.msg_len, 2068);
        SB_CHECK_EQ(m.code, 9);
        SB_CHECK_EQ(m.from_id, 3);
        SB_CHECK_EQ(m.param1, 11);
        SB_CHECK_EQ(m.param2, 12);
        SB_CHECK(Bytes(m.payload.begin(), m.payload.end()) == payload);

        SB_CHECK_EQ(ipc_unregister(), 0);
        SB_CHECK_EQ(ipc_send(3, 1, 0, 0, nullptr, 0), -1);  // ID forgotten
        SB_CHECK_EQ(access("/var/ipc/3", F_OK), 0);         // the socket file stays
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.output;
    for (const char *line : {",l3: registe ipc failed \n", ",l3: msg len failed: msg_len = 2069 \n",
                             ",l3: msg len failed: msg_len = 7 \n",
                             ",l3: msg_len != read_len: msg_len = 36, read_len = 20 \n",
                             ",l3: read len failed: read_len = 2 \n",
                             ",l7: create thread sucess\n \n", ",l7: leave thread\n \n"}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << line << " missing in:\n" << r.output;
    }
}

TEST(IpcRun, CreatesTheSocketFolderWhenMissing) {
    EXPECT_SANDBOX_OK([] {
        SB_CHECK_EQ(rmdir("/var/ipc"), 0);
        static Inbox inbox;
        ipc_register(5);
        SB_CHECK_EQ(ipc_run(Inbox::callback, &inbox), 0);
        SB_CHECK(send_raw(5, {marker(1)}));
        SB_CHECK(inbox.wait_for(1));
        SB_CHECK_EQ(ipc_unregister(), 0);
        return 0;
    });
}

TEST(IpcQuitFlag, ReadsWhatWasWritten) {
    EXPECT_EQ(get_quitflag(), 0);
    set_quitflag(1);
    EXPECT_EQ(get_quitflag(), 1);
    set_quitflag(0);
}

TEST(IpcReceive, OneConnectionThroughASocketPair) {
    struct Case {
        const char *name;
        Bytes sent;
        int rc;
    };
    const Case cases[] = {
        {"length and code", marker(1), 0},
        {"record with trailing bytes", concat({marker(2), Bytes(5, 1)}), 0},
        {"too long", concat({le32(2069), Bytes(2065)}), -1},
        {"half written", concat({le32(40), le32(9)}), -1},
        {"nothing", Bytes{}, -1},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()),
                      static_cast<ssize_t>(c.sent.size()));
        }
        close(fds[1]);
        Bytes got;
        auto keep = [](unsigned char *msg, void *user) {
            static_cast<Bytes *>(user)->assign(msg, msg + msg[0]);
        };
        EXPECT_EQ(ipc_receive_record(fds[0], keep, &got), c.rc) << c.name;
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << c.name << ": the connection is closed";
        EXPECT_EQ(got, c.rc == 0 ? Bytes(c.sent.begin(), c.sent.begin() + 8) : Bytes{}) << c.name;
    }
}

}  // namespace
