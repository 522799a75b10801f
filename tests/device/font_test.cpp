// Font table contract and text drawing: measuring, alignment, clipping,
// cursor, highlight and keeping the cursor in view.
#include "device/font.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device/canvas_util.h"

namespace {

using Snapshot = std::vector<char>;
// Returns a copy, so a picture can be kept while the canvas is cleared and drawn again.
Snapshot snapshot() {
    return Snapshot(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE);
}

// The width is the first byte of a record. It is read straight from the table, without the range
// handling of font_get_data, so code must lie in 0 to 128.
int record_width(int code) {
    return ascii_12_Arial[FONT_HEADER_SIZE + code * FONT_RECORD_SIZE];
}

// Bits follow the width and height bytes row by row, lowest bit first, with no padding between
// rows. In the 6-wide A, column 2 of row 2 is bit 2 * 6 + 2 = 14: bit 6 of glyph[3], which is
// 0x40, so it is set.
bool glyph_bit(const unsigned char *glyph, int c, int r) {
    int n = r * glyph[0] + c;
    return ((glyph[2 + n / 8] >> (n % 8)) & 1) != 0;
}

// Draws text in a fresh canvas and returns it.
Snapshot draw(const char *text, std::uint8_t align, std::uint16_t x, std::uint16_t width,
              std::uint8_t cursor = TEXT_NO_CURSOR, std::uint8_t visible = 0,
              std::uint8_t highlight = 0, std::uint16_t height = 12) {
    // The canvas keeps the drawing after the return, so the ink helpers can measure it. Row 0,
    // size 12 and colour 1 are fixed, and the state is local, so a caller never sees a change to
    // it.
    clear_canvas();
    text_state st{align, cursor, visible, highlight};
    lcd_draw_text(&st, x, 0, width, height, text, 12, 1);
    return snapshot();
}

// Looks only at rows 0 to 11, the height of one text line drawn at row 0; -1 means no ink.
int leftmost_ink() {
    for (int x = 0; x < LCD_WIDTH; ++x) {
        if (canvas_count_in(x, 0, x, 11) > 0) {
            return x;
        }
    }
    return -1;
}

int rightmost_ink() {
    for (int x = LCD_WIDTH - 1; x >= 0; --x) {
        if (canvas_count_in(x, 0, x, 11) > 0) {
            return x;
        }
    }
    return -1;
}

TEST(FontTable, HeaderAndTheThreeFixedRecords) {
    const unsigned char header[14] = {0xE0, 0xE1, 0x1C, 0x0E, 0xA2, 0x20, 0x00,
                                      0x00, 0x00, 0xFF, 0x00, 0x1C, 0x00, 0x0E};
    EXPECT_EQ(std::memcmp(ascii_12_Arial, header, sizeof header), 0);
    // start lists only the leading bytes of a record; the test requires the remaining ones to be
    // zero.
    struct Fixed {
        int code;
        std::vector<unsigned char> start;
    };
    const Fixed fixed[] = {
        {0, {0x07, 0x0C, 0x00, 0x00, 0xC0, 0x27, 0x12, 0x89, 0x44, 0x3E}},
        {65, {0x06, 0x0C, 0x00, 0x40, 0x28, 0x4A, 0xF4, 0x45, 0x11}},
        {32, {0x03, 0x0C}},
    };
    for (const Fixed &f : fixed) {
        // Value-initialised to zero, so comparing the full record also checks the bytes that start
        // leaves out. For the space, everything after 3 and 12 must be blank.
        std::array<unsigned char, FONT_RECORD_SIZE> want{};
        std::copy(f.start.begin(), f.start.end(), want.begin());
        EXPECT_EQ(std::memcmp(font_get_data(f.code, 12), want.data(), want.size()), 0)
            << "record " << f.code;
    }
}

TEST(FontTable, WidthsOfEveryReachableGlyph) {
    // One entry for each code from 0 to 128; an entry no range sets would stay 0 and fail the
    // comparison.
    std::array<int, 129> want{};
    // Both ends of a range are included, and a later call overwrites an earlier one.
    auto set = [&](int from, int to, int w) {
        for (int c = from; c <= to; ++c) {
            want[c] = w;
        }
    };
    set(0, 31, 7);
    set(32, 34, 3);
    set(35, 36, 5);
    set(37, 37, 8);
    set(38, 38, 6);
    set(39, 39, 2);
    set(40, 41, 3);
    set(42, 42, 4);
    set(43, 43, 5);
    set(44, 44, 3);
    set(45, 45, 5);
    set(46, 47, 3);
    set(48, 57, 5);
    set(58, 59, 3);
    set(60, 63, 5);
    set(64, 64, 9);
    set('A', 'Z', 6);
    // Exceptions have to come after the A to Z range, which would otherwise set them back to 6.
    for (char c : std::string("EFJL")) {
        want[c] = 5;
    }
    want['I'] = 4;
    set(91, 94, 3);
    set(95, 95, 5);
    set(96, 96, 3);
    set('a', 'z', 5);
    const std::pair<char, int> lower[] = {{'f', 4}, {'i', 2}, {'j', 3}, {'l', 2},
                                          {'m', 8}, {'r', 3}, {'t', 4}, {'v', 6},
                                          {'w', 6}, {'x', 6}, {'y', 6}, {'z', 6}};
    // The same order holds here: these narrower and wider letters replace the 5 given to a to z.
    for (auto [c, w] : lower) {
        want[c] = w;
    }
    set(123, 125, 3);
    set(126, 127, 5);
    set(128, 128, 7);
    for (int code = 0; code <= 128; ++code) {
        EXPECT_EQ(record_width(code), want[code]) << "code " << code;
    }
}

TEST(FontTable, GlyphsStayWithinTheirCellAndVerticalExtent) {
    for (int code = 0; code <= 128; ++code) {
        const unsigned char *g = font_get_data(code, 12);
        int w = g[0];
        ASSERT_EQ(g[1], FONT_HEIGHT) << code;
        // No bits past width x height; no glyph uses more than 14 bitmap bytes.
        for (int n = w * FONT_HEIGHT; n < 26 * 8; ++n) {
            // Padding must be zero. For a glyph 6 wide the bitmap ends after 6 * 12 = 72 bits, so
            // checking starts at bit 0 of g[11].
            EXPECT_EQ((g[2 + n / 8] >> (n % 8)) & 1, 0) << "code " << code << " bit " << n;
        }
        // Start values form an empty extent: the first ink pixel replaces both, and a bottom still
        // at -1 means a blank glyph.
        int top = FONT_HEIGHT, bottom = -1;
        for (int r = 0; r < FONT_HEIGHT; ++r) {
            for (int c = 0; c < w; ++c) {
                if (glyph_bit(g, c, r)) {
                    top = std::min(top, r);
                    bottom = std::max(bottom, r);
                }
            }
        }
        // A blank glyph has no extent, and its start values would pass or fail the limits without
        // meaning.
        if (bottom < 0) {
            continue;
        }
        // Rows 0 and 11 stay free in every glyph with ink, while capitals and digits fill exactly
        // rows 2 to 8, seven rows high.
        EXPECT_GE(top, 1) << "code " << code;
        EXPECT_LE(bottom, 10) << "code " << code;
        if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) {
            EXPECT_EQ(top, 2) << "code " << code;
            EXPECT_EQ(bottom, 8) << "code " << code;
        }
    }
}

TEST(FontTable, PrintableGlyphsHaveInkBlanksHaveNone) {
    for (int code = 33; code <= 126; ++code) {
        const unsigned char *g = font_get_data(code, 12);
        int ink = 0;
        for (int r = 0; r < FONT_HEIGHT; ++r) {
            for (int c = 0; c < g[0]; ++c) {
                ink += glyph_bit(g, c, r) ? 1 : 0;
            }
        }
        EXPECT_GT(ink, 0) << "code " << code;
    }
    // These codes have a width but no ink, so they move the text on without drawing. The other
    // control codes show the box instead.
    for (int code : {9, 10, 13, 28, 29, 30, 31, 32, 127}) {
        const unsigned char *g = font_get_data(code, 12);
        // Starts at 2 because the width and height bytes are not zero even in a blank record.
        for (int i = 2; i < FONT_RECORD_SIZE; ++i) {
            EXPECT_EQ(g[i], 0) << "code " << code;
        }
    }
}

TEST(FontLookup, CodesOutsideTheTableGiveTheSpaceAndControlsTheBox) {
    // Addresses are compared below: codes outside the table must return the space's own record,
    // not merely an equal one.
    const unsigned char *space = font_get_data(' ', 12);
    EXPECT_EQ(font_get_data(-1, 12), space);
    EXPECT_EQ(font_get_data(129, 12), space);
    EXPECT_EQ(font_get_data(200, 12), space);
    EXPECT_EQ(font_get_data(128, 12), font_get_data(128, 0));  // size is ignored
    const unsigned char *box = font_get_data(0, 12);
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 27, 128}) {
        // Each of these codes has its own record in the table, so contents are compared here
        // rather than addresses.
        EXPECT_EQ(std::memcmp(font_get_data(code, 12), box, FONT_RECORD_SIZE), 0) << code;
    }
    EXPECT_EQ(NTOHS(0x1C0E), 0x0E1C);
}

TEST(TextDrawing, LeftAlignedCellStartsAtColumnTwo) {
    // Left alignment gives d = 1, and glyph column c lands on x + d + 1 + c. The A's apex is in
    // glyph column 2, so it shows at column 4.
    draw("A", TEXT_ALIGN_LEFT, 0, 132);
    EXPECT_TRUE(canvas_pixel(4, 2));  // apex of the A
    EXPECT_EQ(leftmost_ink(), 2);
    // Bytes above 128 are blank spaces; the controls draw the box.
    Snapshot spaced = draw(" A", TEXT_ALIGN_LEFT, 0, 132);
    // The literal is split because the A would otherwise be read as a further hex digit of the
    // escape. 0xC8 is 200, beyond the last code 128, so it takes the space's record.
    EXPECT_EQ(draw("\xC8"
                   "A",
                   TEXT_ALIGN_LEFT, 0, 132),
              spaced);
    // Where char is signed, 0x80 is negative; drawing the box for it requires the byte to be
    // looked up as 128, as a negative code would give the space.
    EXPECT_EQ(draw("\x01", TEXT_ALIGN_LEFT, 0, 132), draw("\x80", TEXT_ALIGN_LEFT, 0, 132));
    EXPECT_EQ(draw("\t", TEXT_ALIGN_LEFT, 0, 132), Snapshot(LCD_BUFFER_SIZE, 0));
}

TEST(TextDrawing, CentreAndRightAlignment) {
    draw("OK", TEXT_ALIGN_CENTER, 0, 132);  // d = (132 - 12) / 2 = 60
    // The first glyph column is x + d + 1 = 0 + 60 + 1.
    EXPECT_EQ(leftmost_ink(), 61);
    draw("A", TEXT_ALIGN_RIGHT, 10, 40);  // d = 34: the cell ends at column 50 = x + width
    EXPECT_EQ(rightmost_ink(), 49);       // the A's last column is its blank spacing
    draw("A", 7, 0, 132);                 // unknown alignment draws as left
    EXPECT_EQ(leftmost_ink(), 2);
}

TEST(TextDrawing, TextAsWideAsTheBoxIsDrawnFromTheLeftAndClipped) {
    // "AAAAA" is 30 pixels wide: in a box of 30 every alignment gives d = 1.
    Snapshot left = draw("AAAAA", TEXT_ALIGN_LEFT, 0, 30);
    EXPECT_EQ(draw("AAAAA", TEXT_ALIGN_CENTER, 0, 30), left);
    EXPECT_EQ(draw("AAAAA", TEXT_ALIGN_RIGHT, 0, 30), left);
    EXPECT_EQ(draw("AAAAA", TEXT_ALIGN_RIGHT, 0, 20), draw("AAAAA", TEXT_ALIGN_LEFT, 0, 20));
    // Column x + width is still drawn, the next one is not.
    draw("A", TEXT_ALIGN_LEFT, 0, 3);
    // The A's cell covers columns 2 to 7; a box of width 3 keeps only columns 2 and 3.
    EXPECT_GT(canvas_count_in(3, 0, 3, 11), 0);
    EXPECT_EQ(canvas_count_in(4, 0, 131, 11), 0);
}

TEST(TextDrawing, ShortBoxStopsAfterTheFirstRowBeyondItsHeight) {
    // The trailing 5 is the box height, otherwise 12; the zeros before it keep cursor line and
    // highlight off.
    draw("|", TEXT_ALIGN_LEFT, 0, 132, TEXT_NO_CURSOR, 0, 0, 5);
    EXPECT_GT(canvas_count_in(0, 6, 131, 6), 0);   // glyph row 6 drawn
    EXPECT_EQ(canvas_count_in(0, 7, 131, 11), 0);  // rows 7 on are not
}

TEST(TextDrawing, CursorLineStandsInTheFirstColumnAfterTheCursor) {
    struct Case {
        const char *name;
        std::uint8_t cursor;
        int column;
    };
    // A cursor index counts the letters before it. An index beyond the text matches no letter, so
    // the line stands at the start, as for index 0.
    const Case cases[] = {
        {"after one letter", 1, 7},  // x + d + 5 + 1
        {"at the start", 0, 2},
        {"past the text", 9, 2},
    };
    for (const Case &c : cases) {
        draw("ab", TEXT_ALIGN_LEFT, 0, 90, c.cursor, 1);
        Snapshot with = snapshot();
        // All 12 rows of the column must be set; letter ink alone could fill some, so the drawing
        // without the line is compared as well.
        EXPECT_EQ(canvas_count_in(c.column, 0, c.column, 11), 12) << c.name;
        draw("ab", TEXT_ALIGN_LEFT, 0, 90, c.cursor, 0);
        EXPECT_NE(with, snapshot()) << c.name;
    }
    // No cursor: neither line nor highlight.
    EXPECT_EQ(draw("ab", TEXT_ALIGN_LEFT, 0, 90, TEXT_NO_CURSOR, 1, 1),
              draw("ab", TEXT_ALIGN_LEFT, 0, 90));
}

TEST(TextDrawing, HighlightInvertsTheCellBeforeTheCursor) {
    Snapshot plain = draw("ab", TEXT_ALIGN_LEFT, 0, 90, 2, 0, 0);
    Snapshot lit = draw("ab", TEXT_ALIGN_LEFT, 0, 90, 2, 0, 1);
    // The b's cell: columns 1 + 10 - 5 + 1 = 7 to 11, rows 1 to 10.
    for (int y = 0; y < LCD_HEIGHT; ++y) {
        for (int x = 0; x < LCD_WIDTH; ++x) {
            int i = x + LCD_WIDTH * y;
            bool a = (plain[i / 8] >> (i % 8)) & 1;
            bool b = (lit[i / 8] >> (i % 8)) & 1;
            // Pixels inside this box must all flip and those outside must all stay, so rows 0 and
            // 11 of the line are untouched.
            bool inside = x >= 7 && x <= 11 && y >= 1 && y <= 10;
            EXPECT_EQ(a != b, inside) << x << "," << y;
        }
    }
    // At index 0 no letter stands before the cursor, so there is nothing to invert.
    EXPECT_EQ(draw("ab", TEXT_ALIGN_LEFT, 0, 90, 0, 0, 1), draw("ab", TEXT_ALIGN_LEFT, 0, 90, 0));
}

// Twenty letters of width 5 need 100 pixels, more than the box of 90. Four are dropped from the
// front, leaving 16 letters or 80 pixels.
TEST(TextScrolling, CursorAtTheEndOfTwentyLettersDropsFour) {
    std::string text(20, 'a');
    clear_canvas();
    text_state st{TEXT_ALIGN_LEFT, 20, 1, 0};
    lcd_show_text(&st, 0, 0, 90, 12, text.c_str(), 12, 1);
    // lcd_show_text writes the new index back into the state: 20 - 4 = 16, counted from the first
    // letter still shown.
    EXPECT_EQ(st.cursor, 16);
    // Taken before the reference is drawn, because draw clears the canvas.
    Snapshot shown = snapshot();
    EXPECT_EQ(draw(text.c_str() + 4, TEXT_ALIGN_LEFT, 0, 90, 16, 1), shown);
}

// Thirty letters need 150 pixels and overflow the box, yet without a cursor to keep in view
// nothing is dropped and the marker value stays.
TEST(TextScrolling, NoCursorDrawsFromTheStart) {
    std::string text(30, 'a');
    clear_canvas();
    text_state st{TEXT_ALIGN_LEFT, TEXT_NO_CURSOR, 0, 0};
    lcd_show_text(&st, 0, 0, 90, 12, text.c_str(), 12, 1);
    EXPECT_EQ(st.cursor, TEXT_NO_CURSOR);
    EXPECT_EQ(snapshot(), draw(text.c_str(), TEXT_ALIGN_LEFT, 0, 90));
}

// Regression: in a box no wider than the cursor's cell the walk advanced the
// text past its NUL (and read beyond it) and the cursor index wrapped to 255.
TEST(TextScrolling, NarrowBoxNeverAdvancesPastTheText) {
    // want_text is the tail left after scrolling, and want_cursor is the index within that tail.
    struct Case {
        const char *name;
        const char *text;
        std::uint8_t cursor;
        std::uint16_t width;
        std::uint8_t want_cursor;
        const char *want_text;
    };
    // Each dropped letter lowers the cursor by one, and dropping ends at cursor 0. With "abc" and
    // cursor 1 only the a goes, leaving "bc"; with cursor 3 all three go, leaving the empty text.
    const Case cases[] = {
        {"cursor at the end", "abc", 3, 7, 0, ""},
        {"cursor cell wider than the box", "abc", 1, 5, 0, "bc"},
        {"box of width 0", "ab", 2, 0, 0, ""},
    };
    for (const Case &c : cases) {
        // Exactly sized, so that the sanitizer sees any read past the NUL.
        std::size_t n = std::strlen(c.text) + 1;
        auto heap = std::make_unique<char[]>(n);
        std::memcpy(heap.get(), c.text, n);
        clear_canvas();
        text_state st{TEXT_ALIGN_LEFT, c.cursor, 1, 1};
        lcd_show_text(&st, 0, 0, c.width, 12, heap.get(), 12, 1);
        EXPECT_EQ(st.cursor, c.want_cursor) << c.name;
        Snapshot shown = snapshot();
        EXPECT_EQ(draw(c.want_text, TEXT_ALIGN_LEFT, 0, c.width, c.want_cursor, 1, 1), shown)
            << c.name;
    }
}

// The glyph-row fast path against the single-pixel reference: random texts,
// boxes, colours and positions on random canvases, the edges and the 16-bit
// wraps of the coordinates included, give the same bits.
TEST(TextDrawing, FastPathMatchesTheReference) {
    // The fixed seed repeats the same sequence on each run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(4711);
    // Column 131 is the last on the canvas and 132 the first outside; values near 65535 wrap in 16
    // bits once a width or offset is added.
    const std::uint16_t coords[] = {0, 1, 5, 60, 120, 125, 131, 132, 200, 8400, 65500, 65535};
    // The upper bound is included in the distribution, hence the count less one.
    std::uniform_int_distribution<int> any(0, sizeof coords / sizeof coords[0] - 1);
    std::uniform_int_distribution<int> small(0, 140);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> letter(0, 255);
    for (int round = 0; round < 2000; ++round) {
        Snapshot start(LCD_BUFFER_SIZE);
        for (char &b : start) {
            b = static_cast<char>(byte(rng));
        }
        char text[12] = {};
        for (int i = 0; i < 11; ++i) {
            // Keeps every byte in 1 to 255, since a zero would end the text early: 254 gives 255,
            // and 255 gives 1. The twelfth byte stays 0 as the terminator.
            text[i] = static_cast<char>(1 + letter(rng) % 255);
        }
        auto pick = [&] {
            // Even rounds stay on or near the canvas, odd rounds take the edge and wrap values.
            return static_cast<std::uint16_t>(round % 2 == 0 ? small(rng) : coords[any(rng)]);
        };
        const std::uint16_t x = pick(), y = pick(), width = pick(), height = pick();
        const auto align = static_cast<std::uint8_t>(round % 3);
        // The periods 2, 3, 5 and 7 share no factor, so the settings meet in every combination.
        // Round 35, for one, has cursor 3, a visible line and the highlight together.
        text_state st{align, static_cast<std::uint8_t>(round % 7 == 0 ? 3 : TEXT_NO_CURSOR),
                      static_cast<std::uint8_t>(round % 2),
                      static_cast<std::uint8_t>(round % 5 == 0)};
        const auto colour = static_cast<std::uint16_t>(round % 4);
        Snapshot result[2];
        for (int fast = 0; fast < 2; ++fast) {
            // Both passes start from the same random canvas, so pixels wrongly cleared or left
            // alone show up as well as wrongly set ones.
            std::memcpy(g_lcdbuffer, start.data(), LCD_BUFFER_SIZE);
            g_lcd_fast_path = fast;
            lcd_draw_text(&st, x, y, width, height, text, 12, colour);
            result[fast] = snapshot();
        }
        // Reset before the assertion, which leaves the test on failure and would otherwise keep
        // the fast path on for later tests.
        g_lcd_fast_path = 0;
        ASSERT_EQ(result[1], result[0]) << "text at " << x << "," << y << " box " << width << "x"
                                        << height << " align " << int(align);
    }
}

}  // namespace
