// Screen facade: the texts each method puts on the screen, parameter checks,
// and the serialisation of calls from two threads.
#include "ui/basicUI.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/canvas_util.h"
#include "device/display.h"
#include "device/key.h"
#include "testbed/sandbox_gtest.h"
#include "ui/dlg_displayinfo.h"

namespace {

// Calls the screen methods of CBasicUI and reads the outcome from two globals: the controls of
// g_dlgdisplay for texts and sizes, and g_lcdbuffer for pixels. Copies of the buffer taken before
// and after a call show whether it drew anything. The fixture points the display at a path with no
// device, clears the buffer and calls Init before each of its tests, because both globals outlive
// a single test. The locking test does without the fixture: it runs in a sandbox, where a FIFO
// plays the key device and three threads meet on one CBasicUI.
std::vector<char> canvas() {
    return {g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE};
}
// Returns a copy taken from the shared dialog, so it shows the latest call's text and EXPECT_EQ
// compares characters, not pointers.
std::string caption(int i) {
    return g_dlgdisplay.ctrls[i].caption;
}

class Facade : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path has to be in place before Init; with no device there, Init must still return 0.
        g_fb_device_path = "/nonexistent/fb0";
        clear_canvas();
        ASSERT_EQ(ui_.Init(), 0);
    }
    CBasicUI ui_;
};

TEST_F(Facade, StatusScreensCarryTheirTexts) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture; their arguments
        // are written into the call.
        void (*show)(CBasicUI &);
        std::vector<std::string> captions;  // lines 0-4, then buttons 8-11
    };
    // All cases run on one CBasicUI and one dialog, so an empty string also checks that an earlier
    // text is gone: control 4 holds "60" after the countdown and must be empty on the next screen.
    // Code 0 adds no suffix, while -199 appears as ":-199".
    const Case cases[] = {
        {"failed without code",
         [](CBasicUI &u) { u.ShowUpgradingFailedInfo("Load Rom Failed!", 0); },
         {"Upgrade Status", "Load Rom Failed!", "", "", "", "", "", "", "Reboot"}},
        {"failed with code",
         [](CBasicUI &u) { u.ShowUpgradingFailedInfo("Load Rom Failed!", -199); },
         {"Upgrade Status", "Load Rom Failed!:-199", "", "", "", "", "", "", "Reboot"}},
        {"failed with ID",
         [](CBasicUI &u) { u.ShowUpgradingFailedInfoWithID("Rom check Failed!", -80); },
         {"Upgrade Status", "Rom check Failed!:-80", "", "", "", "", "", "", "Reboot"}},
        {"countdown",
         [](CBasicUI &u) { u.ShowUpgradingAutop2FailedInfoWithID(-101, 60); },
         {"Upgrade Status", "Upgrade failed:-101", "Autoprovision failed,",
          "Please check errors on web.", "60", "", "", "", "Reboot"}},
        {"expansion upgraded",
         [](CBasicUI &u) { u.ShowUpgradedExtInfo(3); },
         {"Upgrading Expansion Status", "", "Please connect Expansion to upgrade...",
          "Upgraded count:3", "", "Start", "", "", "Reboot"}},
        {"expansion upgrading",
         [](CBasicUI &u) { u.ShowUpgradingExtInfo(4); },
         {"Upgrading Expansion Status", "", "Please connect Expansion to upgrade...",
          "Upgraded count:4", "Upgrading, Please don't press any key...", "Start", "", "",
          "Reboot"}},
        {"expansion failed",
         [](CBasicUI &u) { u.ShowUpgradingExtFailed(); },
         {"Upgrading Expansion Status", "Upgrade Expansion failed,", "Please check the ROM file!",
          "", "", "", "", "", "Reboot"}},
    };
    for (const Case &c : cases) {
        c.show(ui_);
        // Maps the position in captions to a control number: captions[5] belongs to control 8 and
        // captions[8] to control 11. Each case must therefore list nine texts, or the loop would
        // read past the end of its vector.
        const int slots[] = {0, 1, 2, 3, 4, 8, 9, 10, 11};
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(caption(slots[i]), c.captions[i]) << c.name << ", control " << slots[i];
        }
    }
}

TEST_F(Facade, CountdownRedrawsTheWholeScreenWithTheNewNumber) {
    ui_.ShowUpgradingAutop2FailedInfoWithID(-101, 60);
    std::vector<char> sixty = canvas();
    ui_.ShowUpgradingAutop2FailedInfoWithID(-101, 59);
    EXPECT_EQ(caption(4), "59");
    std::vector<char> fifty_nine = canvas();
    // Without a difference somewhere, the comparison outside the band would also pass for a screen
    // that was not redrawn.
    EXPECT_NE(sixty, fifty_nine);
    // Only the number's band differs.
    for (int i = 0; i < LCD_BUFFER_SIZE; ++i) {
        // Eight pixels share a byte and rows are not padded, so a byte can span two rows: with 132
        // columns, byte 16 holds pixels 128 to 135, the end of row 0 and the start of row 1.
        int first_row = (i * 8) / LCD_WIDTH;
        int last_row = (i * 8 + 7) / LCD_WIDTH;
        // Rows 48 to 59 are left out of the comparison. At 132 columns they fill bytes 792 to 989
        // exactly, so no neighbouring row is skipped with them.
        if (last_row < 48 || first_row > 59) {
            EXPECT_EQ(sixty[i], fifty_nine[i]) << "byte " << i;
        }
    }
}

TEST_F(Facade, ShowInfoTakesAtMostFiveAndRefusesEmptyLists) {
    const char *items[] = {"T", "1", "2", "3", "4", "5", "6"};
    ui_.ShowInfo(items, 7);
    EXPECT_EQ(caption(0), "T");
    EXPECT_EQ(caption(4), "4");
    // A control of width 0 is not drawn, so this list screen has no button in slot 11.
    EXPECT_EQ(g_dlgdisplay.ctrls[11].width, 0);

    // Taken after a valid list was drawn, so a refused call that cleared the screen would be
    // noticed as well.
    std::vector<char> before = canvas();
    ::testing::internal::CaptureStdout();
    ui_.ShowInfo(items, 0);
    ui_.ShowInfo(nullptr, 3);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ShowInfo: invalid params."), std::string::npos) << out;
    EXPECT_EQ(canvas(), before);

    // The shorter list must also empty the controls it does not use: control 2 still held "2" from
    // the first call.
    ui_.ShowInfo(items, 2);
    EXPECT_EQ(caption(1), "1");
    EXPECT_EQ(caption(2), "");
}

TEST_F(Facade, ProgressBarAndNotice) {
    // A value above 100 is accepted with 0, and the bar stops at a width of 98.
    EXPECT_EQ(ui_.SetUpgradingProgressBar(150), 0);
    EXPECT_EQ(g_dlgdisplay.ctrls[3].width, 98);
    ui_.DispNoticeInfo("Rebooting...");
    EXPECT_EQ(caption(0), "Rebooting...");
    EXPECT_EQ(g_dlgdisplay.ctrls[0].y, 26);
}

TEST_F(Facade, OpenUserSettingRefusesNullBuffersWithoutDrawing) {
    // Puts something on the screen first, so that clearing it would count as a change too.
    ui_.SetUpgradingProgressBar(40);
    std::vector<char> before = canvas();
    char user[8] = {};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ui_.OpenUserSetting(user, 8, nullptr, 8), -1);
    EXPECT_EQ(ui_.OpenUserSetting(nullptr, 8, user, 8), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("OpenUserSetting:invalid params."), std::string::npos) << out;
    EXPECT_EQ(canvas(), before);
}

TEST_F(Facade, LongTextsAreCutTo63AndTheBannerIsLogged) {
    // The 70 characters already pass the limit of 63, so the ":-1" suffix falls away with the
    // rest.
    std::string longer(70, 'x');
    ui_.ShowUpgradingFailedInfo(longer.c_str(), -1);
    EXPECT_EQ(caption(1), std::string(63, 'x'));
    ::testing::internal::CaptureStdout();
    ui_.ShowVersion();
    ui_.ShowUpgradingFailedInfoWithID("x", 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Init basicUI, Version 2.0.0.4, Build at "), std::string::npos) << out;
    EXPECT_NE(out.find("Do ShowUpgradingFailedInfo"), std::string::npos) << out;
    ui_.Deinit();
}

// While one method runs (here the user-setting screen waiting for its keys),
// a call from another thread waits for it to finish: one lock is held for the
// whole of each method.
TEST(FacadeLock, ASecondThreadWaitsForTheRunningMethod) {
    sandbox::Options opts;
    opts.time_limit_s = 30;  // without the lock the screen would never be confirmed
    EXPECT_SANDBOX_OK(
        [] {
            // Set again here because this test has no fixture whose SetUp would do it.
            g_fb_device_path = "/nonexistent/fb0";
            ::mkdir("/dev/input", 0755);
            SB_CHECK_EQ(::mkfifo("/dev/input/event0", 0600), 0);
            // On Linux, opening a FIFO for both reading and writing does not wait for a peer, and
            // the open write end keeps the reader from seeing end of file.
            int feed = ::open("/dev/input/event0", O_RDWR);
            SB_CHECK(feed >= 0);
            CBasicUI ui;
            // Set before the key that lets the setting screen return is sent:
            // a notice that had to wait for that screen sees it set.
            std::atomic<bool> key_sent{false};
            // Starts false, so a notice that gets through before the key fails the check below.
            std::atomic<bool> notice_after_key{false};
            std::thread other([&] {
                // Wait until the setting screen has started its keypad reader, so
                // that it holds the lock.
                while (std::atomic_ref<int>(g_key_thread_opened).load() == 0) {
                    ::usleep(10000);
                }
                ::usleep(100000);
                ui.DispNoticeInfo("Rebooting...");
                notice_after_key = key_sent.load();
            });
            // The 1.2 seconds leave the other thread time to see the reader start, pause for 0.1
            // seconds and issue its notice before the key arrives.
            std::thread typist([&] {
                ::usleep(1200000);
                auto ev = input_event_encode({0, 0, 1, 17, 1});
                key_sent = true;
                (void)!::write(feed, ev.data(), ev.size());
            });
            char user[16], passwd[16];
            int result = ui.OpenUserSetting(user, sizeof user, passwd, sizeof passwd);
            typist.join();
            other.join();
            SB_CHECK_EQ(result, 1);
            SB_CHECK(notice_after_key.load());
            // Read after both joins, so no thread is still writing; the notice had to wait, which
            // makes its text the last one on the screen.
            SB_CHECK_EQ(std::string(g_dlgdisplay.ctrls[0].caption), std::string("Rebooting..."));
            return 0;
        },
        opts);
}

}  // namespace
