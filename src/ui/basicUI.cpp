// Screens layer: the facade. Each method fills a request for one screen
// builder. One process-wide lock is held for the whole of every method, so
// the countdown thread and the main thread never draw into the shared dialog
// and canvas at the same time.
#include "ui/basicUI.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "support/rl_log.h"
#include "ui/simpleui.h"

namespace {

constexpr const char *kModuleName = "basicUI";
constexpr const char *kModuleVersion = "2.0.0.4";
constexpr int kShowInfoMaxItems = 5;

std::mutex g_ui_lock;

// Copies text into a 64-character slot, cut to 63 characters.
void put(char (&slot)[UI_TEXT_SIZE], const char *text) {
    std::memset(slot, 0, sizeof slot);
    if (text != nullptr) {
        std::strncpy(slot, text, UI_TEXT_SIZE - 1);
    }
}

template <typename... Args>
void putf(char (&slot)[UI_TEXT_SIZE], const char *fmt, Args... args) {
    std::memset(slot, 0, sizeof slot);
    std::snprintf(slot, sizeof slot, fmt, args...);
}

void show_failed_info(const char *text, int code) {
    rl_log_debug("Do %s", "ShowUpgradingFailedInfo");
    update_info_req req{};
    put(req.title, "Upgrade Status");
    if (code != 0) {
        putf(req.lines[0], "%s:%d", text != nullptr ? text : "", code);
    } else {
        put(req.lines[0], text);
    }
    put(req.buttons[3], "Reboot");
    basicui_open_update_info(&req);
}

void show_ext_info(const char *method, int count, bool upgrading) {
    rl_log_debug("Do %s", method);
    update_info_req req{};
    put(req.title, "Upgrading Expansion Status");
    put(req.lines[1], "Please connect Expansion to upgrade...");
    putf(req.lines[2], "Upgraded count:%d", count);
    if (upgrading) {
        put(req.lines[3], "Upgrading, Please don't press any key...");
    }
    put(req.buttons[0], "Start");
    put(req.buttons[3], "Reboot");
    basicui_open_update_info(&req);
}

}  // namespace

int CBasicUI::GetKeyPressed() {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    return basicui_get_keypressed();
}

void CBasicUI::DispNoticeInfo(const char *text) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    basicui_display_updating_line(text);
}

int CBasicUI::OpenUserSetting(char *user, int user_size, char *password, int password_size) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    if (user == nullptr || password == nullptr) {
        rl_log_err("%s:invalid params.", "OpenUserSetting");
        return -1;
    }
    user_setting_req req{};
    put(req.title, "User Settings");
    put(req.user_caption, "User:");
    put(req.passwd_caption, "Passwd:");
    basicui_open_user_setting(&req);
    // Each output is cut to its buffer with the terminating NUL.
    if (user_size > 0) {
        std::snprintf(user, static_cast<std::size_t>(user_size), "%s", req.user);
    }
    if (password_size > 0) {
        std::snprintf(password, static_cast<std::size_t>(password_size), "%s", req.passwd);
    }
    return req.result;
}

int CBasicUI::SetUpgradingProgressBar(int percent) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    basicui_open_upgrading(percent);
    return 0;
}

void CBasicUI::ShowUpgradingAutop2FailedInfoWithID(int code, int seconds) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    rl_log_debug("Do %s", "ShowUpgradingAutop2FailedInfoWithID");
    update_info_req req{};
    put(req.title, "Upgrade Status");
    putf(req.lines[0], "Upgrade failed:%d", code);
    put(req.lines[1], "Autoprovision failed,");
    put(req.lines[2], "Please check errors on web.");
    putf(req.lines[3], "%d", seconds);
    put(req.buttons[3], "Reboot");
    basicui_open_update_info(&req);
}

void CBasicUI::ShowUpgradedExtInfo(int count) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    show_ext_info("ShowUpgradedExtInfo", count, false);
}

void CBasicUI::ShowUpgradingExtInfo(int count) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    show_ext_info("ShowUpgradingExtInfo", count, true);
}

void CBasicUI::ShowUpgradingExtFailed() {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    rl_log_debug("Do %s", "ShowUpgradingExtFailed");
    update_info_req req{};
    put(req.title, "Upgrading Expansion Status");
    put(req.lines[0], "Upgrade Expansion failed,");
    put(req.lines[1], "Please check the ROM file!");
    put(req.buttons[3], "Reboot");
    basicui_open_update_info(&req);
}

void CBasicUI::ShowUpgradingFailedInfo(const char *text, int code) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    show_failed_info(text, code);
}

void CBasicUI::ShowUpgradingFailedInfoWithID(const char *text, int code) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    show_failed_info(text, code);
}

void CBasicUI::ShowInfo(const char *const *items, int count) {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    if (items == nullptr || count <= 0) {
        rl_log_err("%s: invalid params.", "ShowInfo");
        return;
    }
    int n = count < kShowInfoMaxItems ? count : kShowInfoMaxItems;
    update_info_req req{};
    put(req.title, items[0]);
    for (int i = 1; i < n; ++i) {
        put(req.lines[i - 1], items[i]);
    }
    basicui_open_update_info(&req);
}

void CBasicUI::ShowVersion() {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    rl_log_info("\n\nInit %s, Version %s, Build at %s %s\n", kModuleName, kModuleVersion, __DATE__,
                __TIME__);
}

void CBasicUI::Deinit() {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    basicui_deinit();
}

int CBasicUI::Init() {
    std::lock_guard<std::mutex> hold(g_ui_lock);
    return basicui_init();
}
