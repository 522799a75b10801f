// Screen builders: the progress bar, the update-information and notice
// screens, and the user-setting screen driven by keypad events in the
// sandboxed phone.
#include "ui/simpleui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/canvas_util.h"
#include "device/display.h"
#include "device/key.h"
#include "testbed/sandbox_gtest.h"

namespace {

class Builders : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fb_device_path = "/nonexistent/fb0";
        clear_canvas();
    }
};

TEST_F(Builders, ProgressFillWidth) {
    struct Case {
        int percent;
        int fill;
    };
    const Case cases[] = {{0, 0},    {1, 0},    {2, 1},    {15, 14}, {50, 49},
                          {100, 98}, {150, 98}, {250, 98}, {-5, 0}};
    for (const Case &c : cases) {
        basicui_open_upgrading(c.percent);
        const ctrl_item &fill = g_dlgdisplay.ctrls[3];
        EXPECT_EQ(fill.width, c.fill) << c.percent << "%";
        EXPECT_EQ(fill.x, 17);
        // Row 54 inside the field: set over the fill, clear after it.
        EXPECT_EQ(canvas_count_in(16, 54, 115, 54), c.fill) << c.percent << "%";
        if (c.fill > 0) {
            EXPECT_TRUE(canvas_pixel(17, 54));
            EXPECT_TRUE(canvas_pixel(16 + c.fill, 54));
        }
        EXPECT_EQ(g_dlgdisplay.focus, DLG_NO_FOCUS);
    }
    // A full bar leaves one clear column each side inside the field.
    basicui_open_upgrading(100);
    for (int y = 50; y <= 57; ++y) {
        EXPECT_FALSE(canvas_pixel(16, y));
        EXPECT_FALSE(canvas_pixel(115, y));
        EXPECT_TRUE(canvas_pixel(15, y));
        EXPECT_TRUE(canvas_pixel(116, y));
    }
}

// On the fast path a progress step opens the last screen again when the bar
// stays as it was, or redraws only the field and the bar when it moved: at
// every step, rising, falling or repeated, and over a canvas that another path
// changed since, the canvas holds the bits of the screen drawn whole on the
// reference path, and the dialog the bar's length.
TEST_F(Builders, FastProgressStepsGiveTheWholeScreensBits) {
    auto canvas = [] { return std::vector<char>(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE); };
    std::vector<int> steps;
    for (int p = 0; p <= 100; ++p) {
        steps.push_back(p);
        steps.push_back(p);
    }
    for (int p = 100; p >= -5; p -= 7) {
        steps.push_back(p);
    }
    steps.insert(steps.end(), {50, 50, 51, 150, 2, 1});
    std::vector<std::vector<char>> reference;
    for (int p : steps) {
        clear_canvas();
        basicui_open_upgrading(p);  // the reference path draws it whole
        reference.push_back(canvas());
    }
    g_lcd_fast_path = 1;
    clear_canvas();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        basicui_open_upgrading(steps[i]);
        ASSERT_EQ(canvas(), reference[i]) << "step " << i << ": " << steps[i] << " %";
        const int p = std::clamp(steps[i], 0, 100);
        EXPECT_EQ(g_dlgdisplay.ctrls[3].width, p * 98 / 100) << steps[i] << " %";
        if (i % 5 == 0) {
            g_lcdbuffer[500] ^= 0x5A;  // another path draws
            g_lcdbuffer[3 + i % 700] ^= 0x01;
        }
    }
    g_lcd_fast_path = 0;
}

TEST_F(Builders, UpdateInfoWithTitleAndOneButton) {
    std::memset(g_lcdbuffer, 0xFF, sizeof g_lcdbuffer);
    update_info_req req{};
    std::strcpy(req.title, "Title");
    std::strcpy(req.buttons[3], "Reboot");
    basicui_open_update_info(&req);
    for (int i = 8; i <= 10; ++i) {
        EXPECT_EQ(g_dlgdisplay.ctrls[i].width, 0) << i;
    }
    const ctrl_item &button = g_dlgdisplay.ctrls[11];
    EXPECT_EQ(button.x, 99);
    EXPECT_EQ(button.y, 52);
    EXPECT_EQ(button.reverse, 1);
    EXPECT_STREQ(button.caption, "Reboot");
    // Cleared text bands; the reversed title bar and button are mostly set.
    EXPECT_EQ(canvas_count_in(0, 12, 131, 51), 0);
    EXPECT_EQ(canvas_count_in(0, 52, 98, 63), 0);
    EXPECT_GT(canvas_count_in(0, 0, 131, 11), 132 * 12 / 2);
    EXPECT_GT(canvas_count_in(99, 52, 130, 63), 32 * 12 / 2);
}

TEST_F(Builders, NoticeClearsTheWholeScreen) {
    basicui_open_upgrading(80);
    basicui_display_updating_line("Rebooting...");
    EXPECT_EQ(canvas_count_in(0, 0, 131, 25), 0);
    EXPECT_EQ(canvas_count_in(0, 38, 131, 63), 0);
    EXPECT_GT(canvas_count_in(0, 26, 131, 37), 0);
    std::vector<char> before(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE);
    basicui_display_updating_line(nullptr);
    EXPECT_EQ(std::vector<char>(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE), before);
}

TEST_F(Builders, DisplayLineInitAndLongTexts) {
    display_line_info rec;
    std::memset(&rec, 0x5A, sizeof rec);
    basicui_displayline_init(&rec);
    EXPECT_EQ(rec.focus, DLG_NO_FOCUS);
    EXPECT_EQ(rec.background, 0u);
    for (const display_line &l : rec.lines) {
        EXPECT_EQ(l.font_size, 12);
        EXPECT_EQ(l.width, 0u);
        EXPECT_EQ(l.caption[0], '\0');
    }
    basicui_displayline_init(nullptr);

    std::string longer(100, 'W');
    basicui_display_updating_line(longer.c_str());
    EXPECT_EQ(std::strlen(g_dlgdisplay.ctrls[0].caption), 63u);
}

// The phone's keypad is a FIFO fed from a second thread while the screen
// waits; each press is left long enough for one poll to see it.
int type_keys_into_user_setting(const std::vector<int> &keys, user_setting_req &req) {
    ::mkdir("/dev/input", 0755);
    if (::mkfifo("/dev/input/event0", 0600) != 0) {
        return -1;
    }
    int feed = ::open("/dev/input/event0", O_RDWR);
    if (feed < 0) {
        return -1;
    }
    std::thread typist([&] {
        ::usleep(700000);  // the reader starts with the first poll
        for (int k : keys) {
            auto ev = input_event_encode({0, 0, 1, static_cast<std::uint16_t>(k), 1});
            (void)!::write(feed, ev.data(), ev.size());
            auto up = input_event_encode({0, 0, 1, static_cast<std::uint16_t>(k), 0});
            (void)!::write(feed, up.data(), up.size());
            ::usleep(250000);  // several polls see each press, even on a busy machine
        }
    });
    std::strcpy(req.title, "User Settings");
    std::strcpy(req.user_caption, "User:");
    std::strcpy(req.passwd_caption, "Passwd:");
    basicui_open_user_setting(&req);
    typist.join();
    return 0;
}

TEST(UserSettingScreen, TypedValuesComeBackOnConfirm) {
    EXPECT_SANDBOX_OK([] {
        g_fb_device_path = "/nonexistent/fb0";
        user_setting_req req{};
        // "ad" in abc, next field, mode 123, "58", left, delete -> "8"; keys that
        // do not end the screen come first; 17 confirms.
        std::vector<int> keys = {2, 3, 20, 14, 33, 5, 8, 15, 18, 36, 17};
        SB_CHECK_EQ(type_keys_into_user_setting(keys, req), 0);
        SB_CHECK_EQ(req.result, 1);
        SB_CHECK_EQ(std::string(req.user), std::string("ad"));
        SB_CHECK_EQ(std::string(req.passwd), std::string("8"));
        return 0;
    });
}

TEST(UserSettingScreen, OtherConfirmKeyAndCancel) {
    EXPECT_SANDBOX_OK([] {
        g_fb_device_path = "/nonexistent/fb0";
        user_setting_req req{};
        SB_CHECK_EQ(type_keys_into_user_setting({4, 35}, req), 0);
        SB_CHECK_EQ(req.result, 1);
        SB_CHECK_EQ(std::string(req.user), std::string("g"));
        return 0;
    });
    EXPECT_SANDBOX_OK([] {
        g_fb_device_path = "/nonexistent/fb0";
        user_setting_req req{};
        SB_CHECK_EQ(type_keys_into_user_setting({4, 6, 32}, req), 0);
        SB_CHECK_EQ(req.result, 2);
        SB_CHECK_EQ(std::string(req.user), std::string(""));
        SB_CHECK_EQ(std::string(req.passwd), std::string(""));
        return 0;
    });
}

}  // namespace
