// Controls: multi-tap entry as key-and-tick scripts, editing, password
// masking and drawing.
#include "ui/ctrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/canvas_util.h"
#include "device/font.h"

namespace {

// Exercises the functions that work on a single ctrl_item, without a dialog around it. Key presses
// change the value, cursor, last key and tap age; cursor ticks raise the age, which decides
// whether the next press of the same key replaces the last character or adds one. Table cases
// replay such sequences as short scripts. The drawing tests render controls into the global
// g_lcdbuffer and compare it with pixel counts or with a second rendering that must look the same.
ctrl_item make_input(std::uint8_t kind = CTRL_KIND_TEXT, const char *value = "") {
    ctrl_item c;
    ctrl_init(&c, kind, 0, 13, 132, 12, 90, "User:", value);
    return c;
}

// Runs a script on the control: digits, '*' and '#' are key presses, 't' a
// cursor tick, 'L'/'R' cursor moves, 'D' a deletion, 'M' the mode switch.
void run_script(ctrl_item &c, const std::string &script) {
    for (char s : script) {
        switch (s) {
            case 't':
                // A tick passes the opposite of the current visibility, so the cursor blinks while
                // the tap ages.
                ctrl_show_cursor(&c, c.cursor_visible ? 0 : 1);
                break;
            case 'L':
                ctrl_move_left(&c);
                break;
            case 'R':
                ctrl_move_right(&c);
                break;
            case 'D':
                (void)ctrl_del_char(&c);
                break;
            case 'M':
                ctrl_switch_input(&c);
                break;
            default:
                // Each remaining script character must be accepted as a key, so a typing error in
                // a script is reported here.
                EXPECT_EQ(ctrl_add_char(&c, s), 0) << "key " << s;
        }
    }
}

TEST(MultiTap, ScriptsGiveValueCursorAndHighlight) {
    struct Case {
        const char *name;
        // 0 is ABC, 1 is abc, 2 is 123 and 3 is 1Ab.
        std::uint8_t mode;
        const char *start;
        int start_cursor;  // -1: at the end
        const char *script;
        const char *value;
        int cursor;
        // Set when the key offers more than one character, and it outlasts the cycling window by a
        // tick: after "2tt" a new press adds a letter, yet the highlight stays until the third
        // tick.
        int highlight;
    };
    // Presses of one key walk through its list and wrap at the end. In 1Ab, key 2 runs 2, a, b, c,
    // A, B, C, so seven presses give "C". The star list of 123 has six entries, so the sixth press
    // gives "/" and the seventh is back at "*".
    const Case cases[] = {
        {"three quick presses cycle to c", 1, "", -1, "222", "c", 1, 1},
        {"a fourth press wraps to a", 1, "", -1, "2222", "a", 1, 1},
        {"one tick keeps the window open", 1, "", -1, "2t2", "b", 1, 1},
        {"two ticks start a new letter", 1, "", -1, "2tt2", "aa", 2, 1},
        {"another key starts a new letter", 1, "", -1, "23", "ad", 2, 1},
        {"key 1 never cycles", 1, "", -1, "11", "11", 2, 0},
        {"hash never cycles", 2, "", -1, "##", "##", 2, 0},
        {"key 0 gives space first in abc", 1, "", -1, "0", " ", 1, 1},
        {"key 0 then its digit", 0, "", -1, "00", "0", 1, 1},
        {"key 0 in 123 is the digit only", 2, "", -1, "00", "00", 2, 0},
        {"key 0 in 1Ab ends with space", 3, "", -1, "00", " ", 1, 1},
        {"digits in 123", 2, "", -1, "2345", "2345", 4, 0},
        {"star list of 123", 2, "", -1, "******", "/", 1, 1},
        {"star list of 123 wraps", 2, "", -1, "*******", "*", 1, 1},
        {"1Ab cycles digit, small, capital", 3, "", -1, "2222222", "C", 1, 1},
        {"capitals", 0, "", -1, "7777", "S", 1, 1},
        {"insert in the middle", 1, "ac", 1, "2", "aac", 2, 1},
        {"a cursor move ends the cycling", 1, "", -1, "2R2", "aa", 2, 1},
        {"moving left then typing", 1, "xy", -1, "L3", "xdy", 2, 1},
        {"delete clears the highlight", 1, "", -1, "23D", "a", 1, 0},
        {"third tick clears the highlight", 1, "", -1, "2ttt", "a", 1, 0},
        {"second tick keeps the highlight", 1, "", -1, "2tt", "a", 1, 1},
        {"mode switch between presses", 1, "", -1, "2M2", "a2", 2, 0},
    };
    for (const Case &c : cases) {
        ctrl_item ctrl = make_input(CTRL_KIND_TEXT, c.start);
        // Assigned after the initialisation, which sets the mode to 1 and puts the cursor behind
        // the start value.
        ctrl.input_mode = c.mode;
        if (c.start_cursor >= 0) {
            ctrl.cursor = static_cast<std::uint8_t>(c.start_cursor);
        }
        run_script(ctrl, c.script);
        EXPECT_STREQ(ctrl.value, c.value) << c.name;
        EXPECT_EQ(ctrl.cursor, c.cursor) << c.name;
        EXPECT_EQ(ctrl.highlight_last, c.highlight) << c.name;
    }
}

TEST(MultiTap, FullValueTakesNothingButASecondPressReplacesTheLast) {
    // 63 characters are the most a value holds.
    std::string full(63, 'x');
    ctrl_item c = make_input(CTRL_KIND_TEXT, full.c_str());
    ASSERT_EQ(c.cursor, 63);
    // The press reports success and opens the cycling window although nothing could be inserted.
    EXPECT_EQ(ctrl_add_char(&c, '2'), 0);
    EXPECT_EQ(std::string(c.value), full);
    EXPECT_EQ(c.highlight_last, 1);
    EXPECT_EQ(c.last_key, '2');
    EXPECT_EQ(c.tap_age, 0);
    // Replacing needs no room: the second press falls into the open window and turns the last x
    // into b, the second letter of key 2.
    EXPECT_EQ(ctrl_add_char(&c, '2'), 0);
    EXPECT_EQ(std::string(c.value), std::string(62, 'x') + "b");
    // The raw insertion reports the full value with -1, where ctrl_add_char returned 0.
    EXPECT_EQ(add_raw_char(&c, 'z'), -1);
}

TEST(MultiTap, RefusalsChangeNothing) {
    ctrl_item label;
    ctrl_init(&label, CTRL_KIND_LABEL, 0, 0, 10, 10, 0, "x", "");
    EXPECT_EQ(ctrl_add_char(&label, '2'), -1);
    ctrl_item c = make_input();
    EXPECT_EQ(ctrl_add_char(&c, 'x'), -1);
    EXPECT_EQ(ctrl_add_char(&c, '\0'), -1);
    EXPECT_EQ(ctrl_add_char(nullptr, '2'), -1);
    // With the cursor at 0 there is no character before it to delete.
    EXPECT_EQ(ctrl_del_char(&c), -1);
    EXPECT_EQ(del_raw_char(&c), -1);
    EXPECT_STREQ(c.value, "");
}

TEST(TapAge, TicksAgeTheTapAndToggleTheCursor) {
    ctrl_item c = make_input();
    ASSERT_EQ(ctrl_add_char(&c, '2'), 0);
    // The age stops at 2; the third tick no longer raises it but takes the highlight away.
    const std::uint8_t ages[] = {1, 2, 2};
    for (std::uint8_t want : ages) {
        ctrl_show_cursor(&c, c.cursor_visible ? 0 : 1);
        EXPECT_EQ(c.tap_age, want);
    }
    EXPECT_EQ(c.highlight_last, 0);
    // The age is already 2 here and the move leaves it there. That a move also ends a fresh window
    // is shown by the script "2R2", which gives "aa".
    ctrl_move_left(&c);
    EXPECT_EQ(c.tap_age, 2);
    EXPECT_EQ(c.cursor, 0);
    ctrl_move_left(&c);  // stays at 0
    EXPECT_EQ(c.cursor, 0);
}

TEST(InitAndModes, InitPutsTheCursorAfterTheValueAndCutsTexts) {
    std::string longer(80, 'q');
    ctrl_item c;
    ctrl_init(&c, CTRL_KIND_PASSWORD, 1, 2, 3, 4, 2, longer.c_str(), "abc");
    EXPECT_EQ(std::strlen(c.caption), 63u);
    EXPECT_EQ(c.cursor, 3);
    EXPECT_EQ(c.cursor_visible, 1);
    EXPECT_EQ(c.input_mode, 1);
    EXPECT_EQ(c.fgcolor, 1);
    EXPECT_EQ(c.font_size, 12);
    // Initialising the same item again as a label must reset the cursor fields left at 3 and 1,
    // even though a value is passed. A null caption becomes an empty one.
    ctrl_init(&c, CTRL_KIND_LABEL, 1, 2, 3, 4, 0, nullptr, "abc");
    EXPECT_EQ(c.cursor, 0);
    EXPECT_EQ(c.cursor_visible, 0);
    EXPECT_STREQ(c.caption, "");

    // A mode outside 0 to 3 is named like mode 1.
    EXPECT_STREQ(ctrl_get_input_text(7), "abc");
    const char *cycle[] = {"123", "1Ab", "ABC", "abc"};
    for (const char *name : cycle) {
        // Cleared before each switch to show that changing the mode does not mark the control for
        // drawing.
        c.redraw = 0;
        ctrl_switch_input(&c);
        EXPECT_STREQ(ctrl_get_input_text(c.input_mode), name);
        EXPECT_EQ(c.redraw, 0);
    }
}

// Draws the control into a clear canvas and returns the canvas.
std::vector<char> shown(ctrl_item c) {
    // The control was passed by value, so changes made while drawing do not reach the caller's
    // item.
    clear_canvas();
    ctrl_show(&c, 1);
    return {g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE};
}

TEST(Password, ShowsTheFreshCharacterUntilTheSecondTick) {
    ctrl_item pw = make_input(CTRL_KIND_PASSWORD);
    // Each "tt" closes the window, so the five keys add a, d, g, j and m. No tick follows the 7,
    // which keeps the p fresh.
    run_script(pw, "2tt3tt4tt5tt6tt");
    ASSERT_EQ(ctrl_add_char(&pw, '7'), 0);  // p
    ASSERT_STREQ(pw.value, "adgjmp");

    // A text control holding the masked string gives the expected picture, so no pixels need to be
    // written down here.
    ctrl_item same = pw;
    same.kind = CTRL_KIND_TEXT;
    std::strcpy(same.value, "*****p");
    EXPECT_EQ(shown(pw), shown(same));

    ctrl_show_cursor(&pw, 0);
    ctrl_show_cursor(&pw, 1);  // second tick
    std::strcpy(same.value, "******");
    // Cursor and highlight are copied so that the masking is all that could make the pictures
    // differ.
    same.cursor_visible = pw.cursor_visible;
    same.highlight_last = pw.highlight_last;
    EXPECT_EQ(shown(pw), shown(same));

    // Even at age 0 nothing is revealed when no character stands before the cursor.
    pw.cursor = 0;
    pw.tap_age = 0;
    same.cursor = 0;
    EXPECT_EQ(shown(pw), shown(same));
}

TEST(Drawing, EmptyBoxesAreNeverDrawnAndRedrawIsHonoured) {
    ctrl_item c;
    ctrl_init(&c, CTRL_KIND_LABEL, 0, 0, 0, 12, 0, "x", "");
    // A reversed box is filled, so a box drawn by mistake would leave pixels behind.
    c.reverse = 1;
    EXPECT_EQ(shown(c), std::vector<char>(LCD_BUFFER_SIZE, 0));
    ctrl_init(&c, CTRL_KIND_LABEL, 0, 0, 12, 0, 0, "x", "");
    c.reverse = 1;
    EXPECT_EQ(shown(c), std::vector<char>(LCD_BUFFER_SIZE, 0));

    ctrl_init(&c, CTRL_KIND_LABEL, 0, 0, 20, 12, 0, "", "");
    c.reverse = 1;
    c.redraw = 0;
    clear_canvas();
    ctrl_show(&c, 0);
    EXPECT_EQ(canvas_count(), 0);
    // The control is already reversed; the setter marks it even when the value stays the same.
    ctrl_set_reverse(&c, 1);  // setters mark the control
    ctrl_show(&c, 0);
    // The fill of 20 by 12 pixels, as both texts are empty.
    EXPECT_EQ(canvas_count(), 240);
    EXPECT_EQ(c.redraw, 0);
}

TEST(Drawing, FrameStaysOnScreenWhileTheFillWraps) {
    ctrl_item c;
    // The box covers columns 100 to 139 on a screen that ends at column 131.
    ctrl_init(&c, CTRL_KIND_LABEL, 100, 10, 40, 12, 0, "", "");
    c.framed = 1;
    // Starts from a fully set canvas, so the cleared inside of the box shows up as zeros.
    std::memset(g_lcdbuffer, 0xFF, sizeof g_lcdbuffer);
    ctrl_show(&c, 1);
    for (int y = 10; y <= 21; ++y) {
        EXPECT_TRUE(canvas_pixel(131, y)) << y;  // right frame edge
        EXPECT_TRUE(canvas_pixel(100, y)) << y;  // left frame edge
    }
    // Columns 132..139 of the fill land on columns 0..7 of the next row.
    EXPECT_EQ(canvas_count_in(0, 11, 7, 22), 0);
    // Column 139 wraps to column 7, so column 8 is the first that keeps its old pixel.
    EXPECT_TRUE(canvas_pixel(8, 11));
}

TEST(Drawing, CaptionAndValueShareTheBox) {
    ctrl_item c = make_input(CTRL_KIND_TEXT, "ab");
    c.cursor_visible = 0;
    std::vector<char> both = shown(c);
    clear_canvas();
    // The value takes the right 90 columns given to ctrl_init, which leaves 132 - 90 = 42 for the
    // caption.
    text_state caption{0, TEXT_NO_CURSOR, 0, 0};
    lcd_draw_text(&caption, 0, 13, 42, 12, "User:", 12, 1);
    text_state value{0, 2, 0, 0};
    lcd_draw_text(&value, 42, 13, 90, 12, "ab", 12, 1);
    EXPECT_EQ(both, std::vector<char>(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE));
}

}  // namespace
