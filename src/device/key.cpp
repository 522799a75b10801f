// Device layer: the keypad reader. A background thread, started by the first
// poll, reads input events and keeps the code of the latest key press; a poll
// takes that code and clears it in one atomic step.
#include "device/key.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "support/le.h"
#include "support/rl_log.h"

std::atomic<int> g_last_key{0};
int g_key_thread_opened = 0;

namespace {
constexpr useconds_t kThreadStartPause = 500000;  // lets the thread open the device first
constexpr useconds_t kReadRetryPause = 100000;    // after a failed read
}  // namespace

input_event_rec input_event_decode(std::span<const std::uint8_t, INPUT_EVENT_SIZE> bytes) {
    input_event_rec ev;
    ev.sec = le::get32(bytes, 0);
    ev.usec = le::get32(bytes, 4);
    ev.type = le::get16(bytes, 8);
    ev.code = le::get16(bytes, 10);
    ev.value = le::get32s(bytes, 12);
    return ev;
}

std::array<std::uint8_t, INPUT_EVENT_SIZE> input_event_encode(const input_event_rec &ev) {
    std::array<std::uint8_t, INPUT_EVENT_SIZE> out{};
    le::put32(out, 0, ev.sec);
    le::put32(out, 4, ev.usec);
    le::put16(out, 8, ev.type);
    le::put16(out, 10, ev.code);
    le::put32(out, 12, static_cast<std::uint32_t>(ev.value));
    return out;
}

int dev_open_keypad() {
    int fd = ::open(KEYPAD_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        rl_log_crit("can't open %s.\n", KEYPAD_DEVICE_PATH);
    }
    return fd;
}

int dev_read_key(int fd, int *out) {
    if (out == nullptr || fd < 0) {
        return -1;
    }
    std::array<std::uint8_t, INPUT_EVENT_SIZE> buf{};
    ssize_t n;
    do {
        n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    // The device hands out whole events; anything shorter is not an event.
    if (n != static_cast<ssize_t>(INPUT_EVENT_SIZE)) {
        return -1;
    }
    input_event_rec ev = input_event_decode(buf);
    out[0] = ev.value;
    out[1] = ev.code;
    return 0;
}

int dev_close_keypad(int fd) {
    if (fd > 0) {
        return ::close(fd);
    }
    return 0;
}

void *kpad_thread(void * /*arg*/) {
    int fd = dev_open_keypad();
    if (fd < 0) {
        std::perror("failed to open ");
        pthread_detach(pthread_self());
        return nullptr;
    }
    for (;;) {
        int event[2] = {0, 0};
        if (dev_read_key(fd, event) != 0) {
            rl_log_info("%s no key read", "kpad_thread");
            // A device that keeps failing must not turn this into a busy loop
            // that floods the log.
            ::usleep(kReadRetryPause);
            continue;
        }
        if (event[0] == KEY_VALUE_PRESSED) {
            g_last_key.store(event[1]);
        }
    }
}

int key_get_keypressed() {
    // The test and the set are one step: two first polls on two threads
    // start one reader, not two.
    int unopened = 0;
    if (std::atomic_ref<int>(g_key_thread_opened).compare_exchange_strong(unopened, 1)) {
        pthread_t tid;
        // The thread lives as long as the process; its handle is not kept.
        (void)pthread_create(&tid, nullptr, kpad_thread, nullptr);
        ::usleep(kThreadStartPause);
    }
    return g_last_key.exchange(0);
}
