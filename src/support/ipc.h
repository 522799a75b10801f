// Support layer: local messages between the phone's processes. Each process
// has a fixed ID and, to receive, listens on the UNIX stream socket
// "/var/ipc/<ID>". One message is one record over one short-lived connection.
//
// Message record (32-bit little-endian words):
//   byte 0   msg_len   total length, header included: 20 + payload length
//   byte 4   code      message code
//   byte 8   from_id   the sender's registered ID
//   byte 12  param1
//   byte 16  param2
//   byte 20  payload   0 to 2048 bytes
// A receiver accepts msg_len from 8 to 2068.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum ipc_id_e {
    IPC_ID_NULL = 0,
    IPC_ID_VA = 1,
    IPC_ID_PHONE = 2,
    IPC_ID_AUTOP = 3,
    IPC_ID_LIGHTTPD = 4,
    IPC_ID_NETCONFIG = 5,
    IPC_ID_UPGRADER = 6,
    IPC_ID_SIMULATOR = 7,
    IPC_ID_TEST = 8,
    IPC_ID_MAX = 9,
};

// Names of the IDs, indexed by ID ("NULL" for 0).
extern const char *const ipc_id_str[IPC_ID_MAX];

constexpr int IPC_MSG_HEADER_LEN = 20;
constexpr int IPC_MSG_MAX_DATA = 2048;
constexpr int IPC_MSG_MAX_LEN = IPC_MSG_HEADER_LEN + IPC_MSG_MAX_DATA;  // 2068
constexpr int IPC_MSG_MIN_LEN = 8;
constexpr int IPC_BROADCAST_FIRST_ID = 1;
constexpr int IPC_BROADCAST_LAST_ID = 10;
#define IPC_SOCKET_DIR "/var/ipc/"

// Called on the reader thread with the received record (msg_len bytes, the
// length in its first word) and the user value; the record is freed when the
// callback returns.
typedef void (*ipc_callback_t)(unsigned char *msg, void *user_value);

int ipc_register(int id);
// Starts receiving for the registered ID: 0, or -1 on failure.
int ipc_run(ipc_callback_t callback, void *user_value);
// 0 when written, -1 on failure (also when not registered), 1 when len > 2048.
int ipc_send(int to_id, int code, int param1, int param2, const void *data, int len);
// ipc_send to IDs 1 .. 10 in that order, results ignored; returns 0.
int ipc_broadcast(int code, int param1, int param2, const void *data, int len);
// Stops receiving and forgets the ID; returns 0.
int ipc_unregister();
int get_quitflag();
void set_quitflag(int value);
// Log the module banner at info level.
void ipc_init();
void ipc_show_version();

// One decoded record; payload points into the decoded buffer.
struct ipc_msg {
    std::int32_t msg_len = 0;
    std::int32_t code = 0;
    std::int32_t from_id = 0;
    std::int32_t param1 = 0;
    std::int32_t param2 = 0;
    std::span<const std::uint8_t> payload;
};

// Encodes a record into out (at least 20 + data.size() bytes, data at most
// 2048 bytes). Returns msg_len, or -1 when it does not fit.
int ipc_encode_msg(std::span<std::uint8_t> out, int code, int from_id, int param1, int param2,
                   std::span<const std::uint8_t> data);
// The reader thread's handling of one accepted connection: reads the length
// word and the rest of one record from conn_fd, closes conn_fd and hands the
// record (msg_len bytes) to callback. Returns 0 when a whole record was handed
// over, -1 when the record was refused or incomplete. The reader thread passes
// a callback that forwards to the one ipc_run registered.
int ipc_receive_record(int conn_fd, ipc_callback_t callback, void *user_value);

// Decodes a received record of rec.size() bytes. The header fields beyond the
// record's end (a record of 8 bytes has only msg_len and code) read as 0; the
// payload is what lies between byte 20 and min(msg_len, rec.size()).
// Returns false when rec is shorter than 8 bytes.
bool ipc_decode_msg(std::span<const std::uint8_t> rec, ipc_msg *out);
