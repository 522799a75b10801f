// Driver layer: the failure screen, the reboot-key wait and the
// auto-provisioning failure countdown.
#include "driver/failscreen.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/key.h"
#include "driver/upgrader.h"
#include "support/ipc.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "ui/basicUI.h"

pthread_t tid_kpad;

namespace {

constexpr unsigned kRebootPauseSeconds = 10;
// A failed or empty read is retried after this pause, so that a device that
// keeps failing does not spin the processor.
constexpr useconds_t kReadRetryMicros = 100 * 1000;

const char *const kRebootingText = "Rebooting...";

// Start data of the countdown thread; it lives as long as the process.
struct countdown_start {
    int failure_id;
    CBasicUI *facade;
};
countdown_start g_countdown_start;

void notify_failure_screen() {
    ipc_broadcast(UPGRADER_MSG_FAILED_SCREEN, 0, 0, nullptr, 0);
}

// Set once the countdown thread runs: it reboots by itself.
std::atomic<bool> g_timer_running{false};

// The keypad cannot be opened: the screen stays and the phone reboots after
// the countdown's time, by the timer thread when it runs, else from here.
[[noreturn]] void reboot_without_keypad(CBasicUI *facade, int selector) {
    for (;;) {
        if (g_timer_running.load()) {
            ::pause();
            continue;
        }
        for (unsigned left = COUNTDOWN_SECONDS; left > 0;) {
            left = ::sleep(left);
        }
        facade->DispNoticeInfo(kRebootingText);
        do_reboot(selector);
        ::sleep(kRebootPauseSeconds);
    }
}

// Start data of the signal thread; it lives as long as the process.
struct signal_reboot_start {
    CBasicUI *facade;
    int selector;
};
signal_reboot_start g_signal_reboot_start;

void *signal_reboot_thread(void *start_data) {
    const auto *start = static_cast<const signal_reboot_start *>(start_data);
    sigset_t set;
    termination_signals(&set);
    for (;;) {
        const int sig = ::sigwaitinfo(&set, nullptr);
        if (sig <= 0) {
            continue;
        }
        rl_log_err("signal %d at the failure screen: the phone reboots as on the reboot key\n",
                   sig);
        start->facade->DispNoticeInfo(kRebootingText);
        do_reboot(start->selector);
        ::sleep(kRebootPauseSeconds);
    }
    return nullptr;
}

}  // namespace

const char *failed_info_text(int code) {
    switch (code) {
        case UPGRADER_LOAD_ROM_FAILED:
            return "Load Rom Failed!";
        case UPGRADER_NO_SHM:
            return "Get shm Failed!";
        case UPGRADER_ROM_CHECK_FAILED:
            return "Rom check Failed!";
        case UPGRADER_KILLAPPS_FAILED:
            return "Killapps Failed!";
        case UPGRADER_BURN_FAILED:
            return "Burn Flash Failed!";
        default:
            return "Upgrade Failed!";
    }
}

bool is_reboot_key_event(std::span<const std::uint8_t> event) {
    if (event.size() < INPUT_EVENT_SIZE) {
        return false;
    }
    const input_event_rec ev = input_event_decode(event.first<INPUT_EVENT_SIZE>());
    return ev.code == REBOOT_KEY_CODE && ev.value == KEY_VALUE_PRESSED;
}

void wait_reboot_key(CBasicUI *facade, int selector) {
    const int fd = ::open(KEYPAD_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        const int saved = errno;
        std::perror("failed to open ");
        rl_log_err("%s open failed: %s; the phone reboots after %d seconds\n", KEYPAD_DEVICE_PATH,
                   std::strerror(saved), COUNTDOWN_SECONDS);
        reboot_without_keypad(facade, selector);
    }
    // The descriptor stays open until the process ends with the reboot.
    for (;;) {
        std::uint8_t event[INPUT_EVENT_SIZE];
        const ssize_t n = ::read(fd, event, sizeof event);
        if (n != static_cast<ssize_t>(sizeof event)) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ::usleep(kReadRetryMicros);
            continue;
        }
        if (is_reboot_key_event(event)) {
            facade->DispNoticeInfo(kRebootingText);
            do_reboot(selector);
            ::sleep(kRebootPauseSeconds);
        }
    }
}

void disp_failed_info(CBasicUI *facade, int code, int selector, int failure_id) {
    if (code == 0) {
        return;
    }
    notify_failure_screen();
    const char *text = failed_info_text(code);
    rl_log_err("%s", text);
    facade->ShowUpgradingFailedInfoWithID(text, failure_id);
    wait_reboot_key(facade, selector);
}

void reboot_on_signals(CBasicUI *facade, int selector) {
    g_signal_reboot_start = signal_reboot_start{facade, selector};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, signal_reboot_thread, &g_signal_reboot_start) != 0) {
        rl_log_err("no thread for the termination signals at the failure screen: %s\n",
                   std::strerror(errno));
        return;
    }
    pthread_detach(thread);
}

void *autop_reboot_timer(void *start_data) {
    const auto *start = static_cast<const countdown_start *>(start_data);
    int seconds = COUNTDOWN_SECONDS;
    for (; seconds >= 1; --seconds) {
        start->facade->ShowUpgradingAutop2FailedInfoWithID(start->failure_id, seconds);
        ::sleep(1);
    }
    // The reboot did not take the device down: go on counting below zero and
    // try again about every 11 seconds.
    for (;;) {
        start->facade->DispNoticeInfo(kRebootingText);
        do_reboot(1);
        ::sleep(kRebootPauseSeconds);
        start->facade->ShowUpgradingAutop2FailedInfoWithID(start->failure_id, seconds);
        ::sleep(1);
        --seconds;
    }
    return nullptr;
}

void autop_failed_countdown(CBasicUI *facade, int failure_id, int selector) {
    notify_failure_screen();
    g_countdown_start = countdown_start{failure_id, facade};
    g_timer_running.store(
        pthread_create(&tid_kpad, nullptr, autop_reboot_timer, &g_countdown_start) == 0);
    wait_reboot_key(facade, selector);
}
