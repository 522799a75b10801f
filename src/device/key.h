// Device layer: the keypad reader. A background thread reads input events
// from the keypad device and keeps the code of the latest key press.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

// Input event record as the device delivers it (16 bytes, little-endian):
//   0  u32 time stamp, seconds
//   4  u32 time stamp, microseconds
//   8  u16 event type
//  10  u16 code (the key code for key events)
//  12  s32 value (1 pressed, 0 released, 2 auto-repeat)
inline constexpr std::size_t INPUT_EVENT_SIZE = 16;

// The keypad device; every reader of key events opens it.
inline constexpr const char *KEYPAD_DEVICE_PATH = "/dev/input/event0";

struct input_event_rec {
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
};

inline constexpr std::int32_t KEY_VALUE_RELEASED = 0;
inline constexpr std::int32_t KEY_VALUE_PRESSED = 1;
inline constexpr std::int32_t KEY_VALUE_REPEAT = 2;

input_event_rec input_event_decode(std::span<const std::uint8_t, INPUT_EVENT_SIZE> bytes);
std::array<std::uint8_t, INPUT_EVENT_SIZE> input_event_encode(const input_event_rec &ev);

// Code of the last key press not yet polled, 0 when none.
extern std::atomic<int> g_last_key;
// 1 once the reader thread has been started; never reset.
extern int g_key_thread_opened;

// Opens "/dev/input/event0" read-write: the descriptor, or the negative result.
int dev_open_keypad();
// Reads one whole event from fd into out[0] (value) and out[1] (code): 0, or -1.
int dev_read_key(int fd, int *out);
// Closes fd when it is greater than 0.
int dev_close_keypad(int fd);
// Body of the reader thread; the argument is not read.
void *kpad_thread(void *arg);

// The last key code pressed since the previous call, or 0. The first call
// starts the reader thread.
int key_get_keypressed();
