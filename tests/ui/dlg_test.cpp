// Dialog engine and the display-info dialog: opening, focus movement and
// wrap, key handling, confirm and cancel, the cursor tick and backgrounds.
#include "ui/dlg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/canvas_util.h"
#include "device/display.h"
#include "ui/dlg_displayinfo.h"
#include "ui/simpleui.h"

namespace {

// Runs the dialog engine through the global g_dlgdisplay, using the keydown and process_1s
// function pointers it carries. A display_line_info record goes in through open_dlg, which fills
// the controls and draws them; key codes then edit the focused control, and a confirming key
// copies the values back into the same record. Dialog, canvas and record keep their state between
// steps, so tests reopen the dialog or repeat SetUp when they need a fresh start. Return values
// tell the outcome of a key: 0 to carry on, 1 for confirm, 2 for cancel and -1 when nothing has
// the focus.
std::vector<char> canvas() {
    return {g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE};
}

class Dialog : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fb_device_path = "/nonexistent/fb0";
        clear_canvas();
        user_setting_req req{};
        std::strcpy(req.title, "User Settings");
        std::strcpy(req.user_caption, "User:");
        std::strcpy(req.passwd_caption, "Passwd:");
        basicui_user_setting_record(&req, &record_);
    }
    // The dialog writes to record_ on confirm, so the record has to live as long as the dialog is
    // in use.
    void open() { open_dlg(&g_dlgdisplay, &record_); }
    int key(std::uint8_t k) { return g_dlgdisplay.keydown(&g_dlgdisplay, k); }
    ctrl_item &ctrl(int i) { return g_dlgdisplay.ctrls[i]; }
    display_line_info record_;
};

TEST_F(Dialog, OpenFillsTheControlsFromTheRecord) {
    std::strcpy(record_.lines[1].value, "abc");
    open();
    // The title in control 0 takes no focus, so the first input is control 1.
    EXPECT_EQ(g_dlgdisplay.focus, 1);
    EXPECT_EQ(g_dlgdisplay.count, 12);
    EXPECT_EQ(ctrl(1).focused, 1);
    EXPECT_EQ(ctrl(2).focused, 0);
    EXPECT_EQ(ctrl(1).kind, CTRL_KIND_TEXT);
    EXPECT_EQ(ctrl(2).kind, CTRL_KIND_PASSWORD);
    // The kind is set after the initialisation: the cursor starts at 0, hidden.
    EXPECT_EQ(ctrl(1).cursor, 0);
    EXPECT_EQ(ctrl(1).cursor_visible, 0);
    EXPECT_STREQ(ctrl(1).value, "abc");
    EXPECT_EQ(ctrl(0).reverse, 1);
    EXPECT_EQ(ctrl(0).align, CTRL_ALIGN_CENTER);
    EXPECT_EQ(ctrl(3).width, 0);
    // Opening has already drawn the dialog, so no redraw is pending.
    EXPECT_EQ(g_dlgdisplay.redraw, 0);
}

TEST_F(Dialog, FocusWrapsBothWaysAndCarriesTheInputMode) {
    open();
    EXPECT_EQ(key(KEY_MODE), 0);  // abc -> 123 on control 1
    EXPECT_EQ(ctrl(1).input_mode, 2);
    EXPECT_EQ(key(KEY_NEXT), 0);
    EXPECT_EQ(g_dlgdisplay.focus, 2);
    // The mode chosen on control 1 moves along with the focus.
    EXPECT_EQ(ctrl(2).input_mode, 2);
    EXPECT_EQ(ctrl(1).focused, 0);
    // Leaving a control closes its cycling window, so a later press there adds a character.
    EXPECT_EQ(ctrl(1).tap_age, 2);
    EXPECT_EQ(key(KEY_NEXT), 0);  // from the last focusable back to the first
    EXPECT_EQ(g_dlgdisplay.focus, 1);
    EXPECT_EQ(ctrl(1).cursor_visible, 0);  // moving on leaves the cursor hidden
    EXPECT_EQ(key(KEY_PREV), 0);           // from the first to the last
    EXPECT_EQ(g_dlgdisplay.focus, 2);
    EXPECT_EQ(ctrl(2).cursor_visible, 1);  // moving back shows it at once
    EXPECT_EQ(ctrl(2).input_mode, 2);
}

TEST_F(Dialog, ModeKeyNamesTheModeOnControlNine) {
    open();
    // A new input starts in abc, so the first press names 123 and the fourth is back at abc.
    const char *names[] = {"123", "1Ab", "ABC", "abc"};
    for (const char *name : names) {
        EXPECT_EQ(key(KEY_MODE), 0);
        EXPECT_STREQ(ctrl(9).caption, name);
    }
    EXPECT_EQ(ctrl(1).input_mode, 1);
}

TEST_F(Dialog, ConfirmWritesTheValuesBackCancelDoesNot) {
    open();
    // No tick comes between the presses, so they cycle a, b, c in one place.
    for (std::uint8_t k : {2, 2, 2}) {  // c
        key(k);
    }
    key(KEY_NEXT);
    key(KEY_STAR);  // *
    EXPECT_EQ(key(KEY_OK), 1);
    EXPECT_STREQ(record_.lines[1].value, "c");
    EXPECT_STREQ(record_.lines[2].value, "*");
    EXPECT_STREQ(record_.lines[0].value, "");

    // Called by hand to rebuild the record, so the confirmed "c" and "*" cannot pass for results
    // of the next part.
    SetUp();
    open();
    key(5);
    EXPECT_EQ(key(KEY_OK2), 1);
    EXPECT_STREQ(record_.lines[1].value, "j");

    SetUp();
    open();
    key(5);
    EXPECT_EQ(key(KEY_CANCEL), 2);
    // The typed j stays in the control and never reaches the record.
    EXPECT_STREQ(record_.lines[1].value, "");
}

TEST_F(Dialog, EditingKeysReachTheFocusedControl) {
    open();
    // The space and the hash give " #" with the cursor at 2. Moving left puts it at 1, so the
    // deletion takes the space and leaves the cursor at 0.
    key(KEY_DIGIT_0);  // space
    key(KEY_HASH);
    key(KEY_LEFT);
    key(KEY_DELETE);  // removes the space
    EXPECT_STREQ(ctrl(1).value, "#");
    key(KEY_RIGHT);
    key(1);
    key(KEY_DELETE2);
    EXPECT_STREQ(ctrl(1).value, "#");
    EXPECT_EQ(ctrl(1).cursor, 1);
}

TEST_F(Dialog, OtherKeysOnlyRedraw) {
    open();
    // Leaves a fresh tap with age 0, so a key that disturbed the cycling window would show in
    // tap_age.
    key(2);
    ctrl_item before = ctrl(1);
    std::vector<char> screen = canvas();
    std::vector<int> keys = {0};
    for (int k = 19; k <= 31; ++k) keys.push_back(k);
    // An int counter is needed: a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int k = 36; k <= 255; ++k) keys.push_back(k);
    for (int k : keys) {
        EXPECT_EQ(key(static_cast<std::uint8_t>(k)), 0) << k;
    }
    EXPECT_STREQ(ctrl(1).value, before.value);
    EXPECT_EQ(ctrl(1).tap_age, before.tap_age);
    EXPECT_EQ(canvas(), screen);
}

TEST_F(Dialog, WithoutFocusKeysAreRefusedAndTheTickDrawsNothing) {
    record_.focus = DLG_NO_FOCUS;
    open();
    std::vector<char> screen = canvas();
    // The casts to int give the braced list a single element type. Even the confirm and cancel
    // keys are refused here.
    for (int k : {2, int{KEY_OK}, int{KEY_CANCEL}, int{KEY_NEXT}, 0}) {
        EXPECT_EQ(key(static_cast<std::uint8_t>(k)), -1) << k;
    }
    g_dlgdisplay.process_1s(&g_dlgdisplay);
    EXPECT_EQ(canvas(), screen);
    // Without a focus there is no place to move on from, so the first input is not picked instead.
    dlg_next_item(&g_dlgdisplay);
    EXPECT_EQ(g_dlgdisplay.focus, DLG_NO_FOCUS);
}

TEST_F(Dialog, TickBlinksTheCursorOfTheFocusedInput) {
    open();
    // The cursor starts hidden, so two ticks must bring back exactly this picture.
    std::vector<char> hidden = canvas();
    g_dlgdisplay.process_1s(&g_dlgdisplay);
    EXPECT_EQ(ctrl(1).cursor_visible, 1);
    EXPECT_NE(canvas(), hidden);
    g_dlgdisplay.process_1s(&g_dlgdisplay);
    EXPECT_EQ(ctrl(1).cursor_visible, 0);
    EXPECT_EQ(canvas(), hidden);
}

TEST_F(Dialog, PictureBackgroundCoversTheScreenBeforeTheControls) {
    std::vector<unsigned char> picture(LCD_BUFFER_SIZE, 0xFF);
    display_line_info rec;
    basicui_displayline_init(&rec);
    // The field carries the picture's address as an integer, so the vector must stay alive while
    // the dialog is opened. The same field also takes the clear and set constants used below.
    rec.background = reinterpret_cast<std::uintptr_t>(picture.data());
    open_dlg(&g_dlgdisplay, &rec);
    EXPECT_EQ(canvas_count(), LCD_WIDTH * LCD_HEIGHT);

    rec.background = DLG_BACKGROUND_CLEAR;
    rec.lines[0] = {0, 0, 10, 12, 0, 0, 12, 0, 1, 0, "", ""};
    rec.lines[1] = {50, 20, 0, 12, 0, 0, 12, 0, 1, 0, "", ""};  // width 0: never drawn
    open_dlg(&g_dlgdisplay, &rec);
    // Control 0 fills 10 by 12 pixels; the cleared background and the control of width 0 add none.
    EXPECT_EQ(canvas_count(), 120);
    EXPECT_EQ(canvas_count_in(0, 0, 9, 11), 120);
    // The control of width 0 still receives its fields from the record; it is the drawing that is
    // skipped.
    EXPECT_EQ(g_dlgdisplay.ctrls[1].x, 50);

    // With no control left to draw, the count below comes from the background alone.
    rec.lines[0].width = 0;
    rec.background = DLG_BACKGROUND_SET;
    open_dlg(&g_dlgdisplay, &rec);
    EXPECT_EQ(canvas_count(), LCD_WIDTH * LCD_HEIGHT);
}

}  // namespace
