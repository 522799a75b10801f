// Display device layer: the panel connection (a temporary file stands in for
// the frame-buffer device), the refresh that sends only changed pictures, the
// raw flush and the misc-device requests inside the sandboxed phone.
#include "device/display.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/canvas_util.h"
#include "device/lcd.h"
#include "testbed/sandbox_gtest.h"

namespace {

// Reads the file as raw bytes; a file that cannot be opened gives an empty vector, so the caller's
// size or content check is what fails.
std::vector<char> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The device layer keeps its connection in globals that outlive a test, so each test gets a fresh
// file and TearDown has to leave the connection closed for the next one.
class Panel : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp writes the final name into this array, so it has to be writable and is copied to
        // path_ only after the call.
        char tmpl[] = "/tmp/upg-fb0-XXXXXX";
        int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
        // path_ is a member, so these characters stay valid through the test body and TearDown.
        g_fb_device_path = path_.c_str();
        clear_canvas();
    }
    void TearDown() override {
        // A non-null fb_buf marks an open connection; a test that has closed it already skips
        // this.
        if (fb_buf != nullptr) {
            devctrl_close_lcd();
        }
        // Cleared so that a non-null g_framebuffer in the next test can only come from that test's
        // own lcd_init.
        g_framebuffer = nullptr;
        ::unlink(path_.c_str());
    }
    std::string path_;
};

// A missing panel counts as success: open, init and refresh return 0, and the pointers show that
// nothing was connected.
TEST(PanelAbsent, OpenLeavesThePointerAndInitSucceeds) {
    g_fb_device_path = "/nonexistent/fb0";
    // A known non-null address shows up both kinds of change: a new pointer stored, or the old one
    // cleared.
    int marker = 0;
    void *given = &marker;
    EXPECT_EQ(devctrl_open_lcd(&given), 0);
    EXPECT_EQ(given, &marker);
    EXPECT_EQ(fb_buf, nullptr);
    EXPECT_EQ(fb_fd, -1);
    EXPECT_EQ(lcd_init(), 0);
    EXPECT_EQ(g_framebuffer, nullptr);
    EXPECT_EQ(devctrl_refresh_lcd(), 0);

    ::testing::internal::CaptureStdout();
    devctrl_close_lcd();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("devctrl_close_lcd is already closed."), std::string::npos) << out;
    EXPECT_EQ(fb_fd, -1);
}

TEST_F(Panel, RefreshWritesThePictureAtTheStartOnlyWhenItChanged) {
    ASSERT_EQ(lcd_init(), 0);
    ASSERT_NE(g_framebuffer, nullptr);
    EXPECT_GE(fb_fd, 0);

    lcd_draw_point(7, 3, 1);
    EXPECT_EQ(lcd_refresh(), 0);
    std::vector<char> sent = read_all(path_);
    // Stops here on a short file, because memcmp would read past the end of the vector.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(LCD_BUFFER_SIZE));
    EXPECT_EQ(std::memcmp(sent.data(), g_lcdbuffer, LCD_BUFFER_SIZE), 0);

    // The same picture again is not sent: scribble over the file and see that
    // a refresh leaves it alone.
    {
        // Truncating to one byte makes a refresh that does write visible by content as well as by
        // length.
        std::ofstream scribble(path_, std::ios::binary | std::ios::trunc);
        scribble << "x";
    }
    EXPECT_EQ(lcd_refresh(), 0);
    EXPECT_EQ(read_all(path_), std::vector<char>{'x'});

    // A changed picture is sent whole, at offset 0.
    lcd_draw_point(8, 3, 1);
    // The file is one byte long at this point, so full length and equal content show that more
    // than the changed byte went out. A write continuing from the earlier file position would
    // leave a longer file.
    EXPECT_EQ(lcd_refresh(), 0);
    sent = read_all(path_);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(LCD_BUFFER_SIZE));
    EXPECT_EQ(std::memcmp(sent.data(), g_lcdbuffer, LCD_BUFFER_SIZE), 0);
}

// A screen opened again over the canvas its drawing left: the first replay
// refreshes as ever; while the panel shows that canvas and is handed nothing
// else, the next replays neither copy nor send; once another picture went to
// the panel, a replay sends the drawing's again.
TEST_F(Panel, ReplayedRefreshSendsOnlyWhatThePanelDoesNotShow) {
    ASSERT_EQ(lcd_init(), 0);
    lcd_drawing_begin();
    lcd_draw_point(5, 5, 1);
    EXPECT_EQ(lcd_refresh(), 0);
    lcd_drawing_end();
    const std::vector<char> drawing(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE);
    EXPECT_EQ(lcd_refresh_replayed(), 0);
    EXPECT_EQ(read_all(path_), drawing);

    // Scribble over the file: the replays that follow leave it alone.
    {
        std::ofstream scribble(path_, std::ios::binary | std::ios::trunc);
        scribble << "x";
    }
    EXPECT_EQ(lcd_refresh_replayed(), 0);
    EXPECT_EQ(lcd_refresh_replayed(), 0);
    EXPECT_EQ(read_all(path_), std::vector<char>{'x'});

    // Another picture goes to the panel; the drawing's canvas put back and
    // replayed goes to it again.
    lcd_draw_point(9, 9, 1);
    EXPECT_EQ(lcd_refresh(), 0);
    EXPECT_NE(read_all(path_), drawing);
    ASSERT_TRUE(lcd_canvas_restore());
    EXPECT_EQ(std::vector<char>(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE), drawing);
    EXPECT_EQ(lcd_refresh_replayed(), 0);
    EXPECT_EQ(read_all(path_), drawing);

    // A panel connected anew is sent the picture again.
    devctrl_close_lcd();
    ASSERT_EQ(lcd_init(), 0);
    {
        std::ofstream scribble(path_, std::ios::binary | std::ios::trunc);
        scribble << "y";
    }
    EXPECT_EQ(lcd_refresh_replayed(), 0);
    EXPECT_EQ(read_all(path_), drawing);
}

TEST_F(Panel, SecondOpenReportsItAndCloseDisconnects) {
    ASSERT_EQ(lcd_init(), 0);
    void *first = g_framebuffer;
    ::testing::internal::CaptureStdout();
    // A second init keeps the existing connection: it returns 0, prints a notice and leaves
    // g_framebuffer as it was.
    EXPECT_EQ(lcd_init(), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("devctrl_open_lcd is already open."), std::string::npos) << out;
    EXPECT_EQ(g_framebuffer, first);
    // The frame-buffer length is recorded as the device reports it.
    EXPECT_EQ(fix_info[FB_FIX_SMEM_LEN_OFFSET] | (fix_info[FB_FIX_SMEM_LEN_OFFSET + 1] << 8),
              LCD_BUFFER_SIZE);

    // After this fb_buf is null, so TearDown does not close again, and a refresh behaves as it
    // does with no panel.
    devctrl_close_lcd();
    EXPECT_EQ(fb_fd, -1);
    EXPECT_EQ(fb_buf, nullptr);
    EXPECT_EQ(devctrl_refresh_lcd(), 0);
}

TEST_F(Panel, RefreshOfAVanishedPanelStillSucceeds) {
    ASSERT_EQ(lcd_init(), 0);
    ::close(fb_fd);  // every write now fails
    // Changes the picture, since an unchanged one would not be sent and the failing write would
    // not be reached.
    lcd_draw_point(1, 1, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(lcd_refresh(), 0);
    EXPECT_EQ(lcd_refresh(), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("write " + path_ + " failed"), std::string::npos) << out;
    // The descriptor is already closed; -1 keeps the close in TearDown, which still runs because
    // fb_buf is set, from acting on a number that may have been reused.
    fb_fd = -1;
}

// No lcd_init comes first: the flush reaches the device through g_fb_device_path without an open
// panel connection.
TEST_F(Panel, FlushWritesTheDataAtTheStart) {
    const char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(devctrl_flush_fbdata(data, 4), 0);
    EXPECT_EQ(read_all(path_), (std::vector<char>{1, 2, 3, 4}));
    EXPECT_EQ(devctrl_flush_fbdata(nullptr, 4), -1);

    g_fb_device_path = "/nonexistent/fb0";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(devctrl_flush_fbdata(data, 4), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open glcd refresh procfs device failed."), std::string::npos) << out;
}

// Without the device the getters fall back to 0 and the setters give -1, except
// devctrl_set_led_ex, which returns 0 even here.
TEST(MiscDevice, RequestsFailCleanlyWithoutTheDevice) {
    sandbox::Result r = sandbox::run([] {
        SB_CHECK_EQ(devctrl_get_bklight(), 0);
        SB_CHECK_EQ(devctrl_get_led(), 0);
        SB_CHECK_EQ(devctrl_set_led(1), -1);
        SB_CHECK_EQ(devctrl_set_bklight(1), -1);
        SB_CHECK_EQ(devctrl_set_ext_led(1), -1);
        SB_CHECK_EQ(devctrl_set_led_ex(1), 0);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("open misc ioctl device failed."), std::string::npos) << r.output;
}

// The plain file lets the open succeed and the ioctl fail, which reaches the error branch behind
// the one tested above.
TEST(MiscDevice, RefusedRequestsAreReportedByName) {
    sandbox::Options opts;
    opts.files.push_back({"/dev/misc0", ""});  // a plain file refuses every request
    sandbox::Result r = sandbox::run(
        [] {
            // A getter's 0 is also its failure value, so only the logged line tells a refused
            // request from a real zero.
            SB_CHECK_EQ(devctrl_get_led(), 0);
            SB_CHECK_EQ(devctrl_set_led(1), -1);
            SB_CHECK_EQ(devctrl_get_bklight(), 0);
            SB_CHECK_EQ(devctrl_set_bklight(1), -1);
            SB_CHECK_EQ(devctrl_set_ext_led(1), -1);
            return 0;
        },
        opts);
    ASSERT_TRUE(r.ok()) << r.output;
    for (const char *line : {"IOCTL MISC_IOCG_LED failed.", "IOCTL MISC_IOCS_LED failed.",
                             "IOCTL MISC_IOCG_BKLIGHT failed.", "IOCTL MISC_IOCS_BKLIGHT failed.",
                             "IOCTL MISC_IOCS_EXT_LED failed."}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
}

}  // namespace
