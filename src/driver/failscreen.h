// Driver layer: the failure screen and the reboot wait. After a failed run
// the upgrader shows what went wrong and reboots on the reboot key, or, for
// an auto-provisioning run, after a 60-second countdown drawn by a timer
// thread. Neither way returns: the process ends with the reboot.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <span>

class CBasicUI;

// Handle of the countdown thread, once started.
extern pthread_t tid_kpad;

inline constexpr int REBOOT_KEY_CODE = 35;
inline constexpr int COUNTDOWN_SECONDS = 60;
// Message code that tells the other processes a failure screen took the display.
inline constexpr int UPGRADER_MSG_FAILED_SCREEN = 3;

// The failure text for a run's result code ("Upgrade Failed!" for any code
// without a text of its own, also 0).
[[nodiscard]] const char *failed_info_text(int code);

// True for an input event record (16 bytes) with code 35 and value 1; the
// type and time stamp are not looked at.
[[nodiscard]] bool is_reboot_key_event(std::span<const std::uint8_t> event);

// Returns at once for code 0; otherwise shows the failure text with the
// failure ID and waits for the reboot key for ever. selector goes to do_reboot.
void disp_failed_info(CBasicUI *facade, int code, int selector, int failure_id);

// The auto-provisioning failure countdown: starts autop_reboot_timer and waits
// for the reboot key on the calling thread. Never returns.
[[noreturn]] void autop_failed_countdown(CBasicUI *facade, int failure_id, int selector);

// Body of the countdown thread: counts 60 down to 1 once a second, then
// reboots with "reboot"; counts on below zero while the process lives.
void *autop_reboot_timer(void *start_data);

// On a phone whose flash the run began to change, a termination signal
// (termination_signals, held by the caller in every thread) at the failure
// screen or in the countdown reboots the phone as the reboot key would,
// logged at error level, from a thread of its own started here.
void reboot_on_signals(CBasicUI *facade, int selector);

// Reads key events from the keypad device for ever and reboots with selector
// on every press of the reboot key. When the device cannot be opened the
// phone must still come back: the screen stays, and the countdown's timer
// reboots it, or without a countdown this thread reboots with selector after
// as many seconds as the countdown counts (and again after every failed try).
[[noreturn]] void wait_reboot_key(CBasicUI *facade, int selector);
