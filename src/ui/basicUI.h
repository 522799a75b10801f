// Screens layer: the facade through which the upgrader draws every screen.
// All methods are serialised by one process-wide lock, so the countdown
// thread and the main thread never draw at the same time.
#pragma once

class CBasicUI {
  public:
    CBasicUI() = default;
    ~CBasicUI() = default;

    // The last key code pressed since the previous call, or 0.
    int GetKeyPressed();
    void DispNoticeInfo(const char *text);
    // 1 confirmed, 2 cancelled, -1 bad parameters.
    int OpenUserSetting(char *user, int user_size, char *password, int password_size);
    // Always 0.
    int SetUpgradingProgressBar(int percent);
    void ShowUpgradingAutop2FailedInfoWithID(int code, int seconds);
    void ShowUpgradedExtInfo(int count);
    void ShowUpgradingExtInfo(int count);
    void ShowUpgradingExtFailed();
    void ShowUpgradingFailedInfo(const char *text, int code);
    void ShowUpgradingFailedInfoWithID(const char *text, int code);
    void ShowInfo(const char *const *items, int count);
    void ShowVersion();
    void Deinit();
    // 0 on success, negative when the display cannot be initialised.
    int Init();
};
