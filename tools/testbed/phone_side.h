// Testbed: what every emulated phone's own side does alike, the testbed's
// sandbox body (phone.cpp) and the board's guest agent: the recorders (IPC
// listeners and the /dev/log receiver), the locks held by others, the
// shared-memory producer, the snapshot of files, locks and segments, the
// reboot log, the check for processes a run left behind, and the event lines
// they report. No JSON library: the agent is a static armhf program, so the
// event lines are written here as text.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testbed/events.h"

namespace testbed {

using Clock = std::chrono::steady_clock;

// The caps. A real install draws under a hundred screens and writes a few
// thousand lines of output and syslog and a few dozen IPC records.
inline constexpr std::size_t kMaxFrames = 2000;            // pictures from fb0
inline constexpr std::size_t kMaxFrameBytes = 8u << 20;    // their bytes, all together
inline constexpr std::size_t kMaxLogLines = 100000;        // lines of standard output
inline constexpr std::size_t kMaxLogBytes = 16u << 20;     // their bytes, all together
inline constexpr std::size_t kMaxLineBytes = 16u << 10;    // one line; the rest is dropped
inline constexpr std::size_t kMaxSyslogEntries = 50000;    // /dev/log entries
inline constexpr std::size_t kMaxSyslogBytes = 16u << 20;  // their text, all together
inline constexpr std::size_t kMaxIpcRecords = 10000;       // IPC records
inline constexpr std::size_t kMaxIpcPayloadBytes = 1024;   // one record's payload kept
inline constexpr std::size_t kMaxIpcBytes = 4u << 20;      // the payloads kept, all together
inline constexpr std::size_t kMaxMiscRequests = 10000;     // LED and backlight requests

// The reboot log, which any phone program may write: its first lines, from
// the first MiB.
inline constexpr std::size_t kMaxRebootCommands = 1000;
inline constexpr std::size_t kMaxRebootLogBytes = 1u << 20;

// Text from the phone as valid UTF-8: well-formed sequences are kept, every
// other byte becomes the four characters "\xNN" (its value in hex).
std::string phone_text(std::string_view bytes);

std::string hex(const std::uint8_t *p, std::size_t n);
// The whole file, or "" when it cannot be read.
std::string slurp(const std::string &path);
// s as a JSON string, its bytes first made valid UTF-8 (phone_text): quotes,
// backslashes and control bytes escaped.
std::string json_quote(std::string_view s);

// One event line (without its newline): {"ev":NAME,"t":T, and the members of
// fields, a JSON object's text ("{}" or "{...}")}.
std::string event_line(EventKind kind, double t, std::string_view fields);

// The files, locks and segments a snapshot watches (phone_files.h) and the
// runs of killapps, as a JSON object's text:
// {"files":{path:{size,sha256}|null},"semaphores":{key:value|null},
//  "shm":{key:bool},"killapps_runs":N}.
std::string snapshot_json();

// Reboot records from the log, from line `from` on: the name the script was
// started under and its arguments. A plain "reboot" finds /sbin/reboot on
// PATH and is reported as "reboot"; the copy runs as "/tmp/reboot".
std::vector<std::string> reboot_commands(std::size_t from);
std::string reboot_commands_json(std::size_t from);
std::size_t reboot_count();
// The reboot log is read as far as its caps (kMaxRebootCommands lines in the
// first kMaxRebootLogBytes): "" while it is within them, else the error text
// that says what the report leaves out.
std::string reboot_log_overflow();

// Semaphore sets with value 0: locks that another process holds.
void hold_locks(const std::vector<int> &keys);

// The producer: each segment of keys made (8 MiB, mode 0666), the state word
// at offset 4 and the pack at offset 8. False with the reason when a segment
// cannot be made.
bool produce(std::span<const std::uint8_t> pack, std::int32_t state, const std::vector<int> &keys,
             std::string &err);

// Starts a run's program with its output on out_fd and err_fd: the run's
// command (found on PATH when its first word has no '/'), or the upgrader
// under the run's program name (a copy of /basic/bin/upgrader made under
// that name when it is another), given pack_path in file mode. who names the
// target in the message of a program that cannot be started (status 127).
pid_t start_program(const std::vector<std::string> &command, const std::string &program,
                    const std::string &mode, const std::string &pack_path, int out_fd, int err_fd,
                    const char *who);

// Other processes than init, this one and its parent (what a run left
// behind); kernel threads and zombies do not count.
bool others_running();

// The fields of an IPC record as it arrived at listener `to`, as a JSON
// object's text: to, bytes, and len, code, sender, p1, p2 (null when the
// record is too short for them), payload (hex of every byte after the header).
std::string ipc_record_json(int to, std::span<const std::uint8_t> bytes);
// A /dev/log datagram as a JSON object's text: priority and facility (null
// without a "<N>" head), text without the C library's time stamp.
std::string syslog_entry_json(std::string_view raw);

// The IPC listeners on /var/ipc/ID and the /dev/log receiver, on a thread of
// their own. Each record is handed on as its event's fields.
class Recorders {
  public:
    struct Sink {
        std::function<void(const std::string &fields)> ipc;
        std::function<void(const std::string &fields)> syslog;
        std::function<void(const std::string &text)> error;  // a listener that could not be made
    };
    Recorders(const std::vector<int> &ids, Sink sink);
    ~Recorders();
    Recorders(const Recorders &) = delete;
    Recorders &operator=(const Recorders &) = delete;

    // How many IPC records have arrived so far.
    std::size_t ipc_seen();
    // When the first record from the from-th on with this code (and first
    // parameter) arrived.
    std::optional<Clock::time_point> first_ipc(std::size_t from, int code, std::optional<int> p1);

  private:
    void record_ipc(int conn, int to);
    void record_syslog();
    void loop();

    struct Seen {
        Clock::time_point t;
        int code;
        int p1;
    };
    Sink sink_;
    std::mutex seen_mu_;
    std::vector<Seen> seen_;
    std::vector<std::pair<int, int>> listeners_;  // fd, id
    int log_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testbed
