// Canvas primitives: pixel addressing and its wrap rule, fills, lines,
// frames, icons, the dirty rectangle and the hand-over to the device.
#include "device/lcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "device/canvas_util.h"
#include "device/display.h"

namespace {

// Small draws go into the global canvas g_lcdbuffer, and each test counts or reads back the bits
// they leave. The buffer, the refresh rectangle, the framebuffer pointer and the fast-path flag
// are globals, so the fixture clears the canvas before each test, and a test that changes the
// pointer or the flag puts it back. FastPath builds on the same fixture and runs one drawing twice
// from the same starting bits, once with each setting of g_lcd_fast_path, to compare the results.
class Canvas : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_canvas();
        g_fb_device_path = "/nonexistent/fb0";
    }
};

TEST_F(Canvas, PointAddressingFollowsTheBitOrderAndWrapsRows) {
    struct Case {
        const char *name;
        int x, y;
        int byte;  // -1: nothing changes
        int bit;
    };
    // The bit index is x + 132 * y, the byte is index / 8 and the bit is index % 8. For (0, 1)
    // that is 132, so byte 16, bit 4; for (131, 63) it is 8447, so byte 1055, bit 7. (0, 64) gives
    // 8448, which is byte 1056 and one past the end.
    const Case cases[] = {
        {"origin", 0, 0, 0, 0},
        {"last pixel", 131, 63, 1055, 7},
        {"row one starts mid-byte", 0, 1, 16, 4},
        {"x 132 is the first pixel of row 1", 132, 0, 16, 4},
        {"below the screen", 0, 64, -1, 0},
        {"far past the end", 65535, 65535, -1, 0},
    };
    for (const Case &c : cases) {
        clear_canvas();
        lcd_draw_point(static_cast<std::uint16_t>(c.x), static_cast<std::uint16_t>(c.y), 1);
        // The -1 marks a point outside the canvas and must not reach the index into g_lcdbuffer
        // below.
        if (c.byte < 0) {
            EXPECT_EQ(canvas_count(), 0) << c.name;
            continue;
        }
        // A count of one together with the byte's exact value proves that the right bit is set and
        // no other.
        EXPECT_EQ(canvas_count(), 1) << c.name;
        EXPECT_EQ(static_cast<unsigned char>(g_lcdbuffer[c.byte]), 1u << c.bit) << c.name;
    }
}

TEST_F(Canvas, ADrawingIsRememberedWithItsRectangleAndTheCanvasItLeft) {
    auto set_rect = [](std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
        g_refresh_x1 = x1;
        g_refresh_y1 = y1;
        g_refresh_x2 = x2;
        g_refresh_y2 = y2;
    };
    auto rect = [] {
        return std::array<std::uint16_t, 4>{g_refresh_x1, g_refresh_y1, g_refresh_x2, g_refresh_y2};
    };
    set_rect(50, 50, 60, 60);  // what stood before the drawing
    lcd_drawing_begin();
    // Left above right means empty, so the first request made during the drawing sets the bounds
    // by itself.
    EXPECT_GT(g_refresh_x1, g_refresh_x2) << "the drawing collects from an empty rectangle";
    // The fill changes pixels but requests no refresh: the rectangle checked below starts at 10,
    // 11 and not at 2, 3.
    lcd_fill_color(2, 3, 4, 5, 1);
    lcd_set_redraw(10, 11, 20, 21);  // the drawing's own request
    lcd_drawing_end();
    // The end joins the drawing's rectangle with the one saved at the start: the smaller of 50 and
    // 10, of 50 and 11, then the larger of 60 and 20, of 60 and 21.
    EXPECT_EQ(rect(), (std::array<std::uint16_t, 4>{10, 11, 60, 60}));
    EXPECT_TRUE(lcd_canvas_unchanged());
    // Drawing the same bits again asks for the drawing's rectangle once more.
    set_rect(70, 70, 80, 80);
    lcd_drawing_replay();
    // The right and bottom edges are 80 and the left and top come from 10, 11. What is remembered
    // is the drawing's own request, not the joined rectangle of the first check.
    EXPECT_EQ(rect(), (std::array<std::uint16_t, 4>{10, 11, 80, 80}));
    // Any pixel changed since, by whatever path, is a changed canvas.
    g_lcdbuffer[500] ^= 1;
    EXPECT_FALSE(lcd_canvas_unchanged());
    g_lcdbuffer[500] ^= 1;
    // Flipping the bit back makes the canvas count as unchanged again, so the answer depends on
    // the contents and not on whether a write took place.
    EXPECT_TRUE(lcd_canvas_unchanged());
}

TEST_F(Canvas, ColourUsesOnlyItsLow16Bits) {
    lcd_draw_point(5, 5, 1);
    ASSERT_TRUE(canvas_pixel(5, 5));
    lcd_draw_point(5, 5, static_cast<std::uint16_t>(65536));  // low 16 bits are 0: clears
    EXPECT_FALSE(canvas_pixel(5, 5));
    lcd_draw_point(5, 5, 2);
    EXPECT_TRUE(canvas_pixel(5, 5));
    // Setting and clearing leave the other bits of the byte alone.
    g_lcdbuffer[0] = static_cast<char>(0xFF);
    lcd_draw_point(3, 0, 0);
    // Pixel (3, 0) is bit 3 of byte 0, and 0xFF without that bit is 0xF7.
    EXPECT_EQ(static_cast<unsigned char>(g_lcdbuffer[0]), 0xF7u);
}

TEST_F(Canvas, ReadOutsideTheBufferLogsAndReadsZero) {
    ::testing::internal::CaptureStdout();
    // Row 64 begins at bit 8448, which is byte 1056, the first one past the buffer.
    EXPECT_EQ(lcd_get_point_color(0, 64), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GetBitHByte failed: byte_offset = 1056, size = 1056"), std::string::npos)
        << out;
    EXPECT_EQ(GetBitHByte(0, 0, nullptr, 1056), 0);
}

// Regression: a negative index went into a shift by a negative amount and an
// index before the buffer; it is outside like one past the end.
TEST_F(Canvas, NegativePixelIndexIsOutsideTheBuffer) {
    // Index -1 is the telling case: -1 / 8 truncates to 0 in C++, so a check of the byte offset
    // alone would take it for byte 0.
    std::array<char, 4> buf{};
    SetBitHByte(-1, 0, buf.data(), 4);
    SetBitHByte(0, -1, buf.data(), 4);
    EXPECT_EQ(buf, (std::array<char, 4>{}));
    buf.fill(static_cast<char>(0xFF));
    // The buffer is all ones here, so a clear that wrongly landed in byte 0 would show, and so
    // would a read that returned a bit from it.
    ClearBitHByte(-3, 0, buf.data(), 4);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xFFu);
    EXPECT_EQ(test_bit(-1, buf.data(), 4), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GetBitHByte(-9, 0, buf.data(), 4), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The offset in the message is truncated towards zero: -9 / 8 is -1.
    EXPECT_NE(out.find("GetBitHByte failed: byte_offset = -1, size = 4"), std::string::npos) << out;
}

TEST_F(Canvas, TestBitBoundsByLengthAndNull) {
    const char data[2] = {0x01, static_cast<char>(0x80)};
    EXPECT_EQ(test_bit(0, data, 2), 1);
    EXPECT_EQ(test_bit(1, data, 2), 0);
    EXPECT_EQ(test_bit(15, data, 2), 1);
    // The length counts bytes. Bit 15 lies in byte 1, so with a length of 1 it is outside and
    // reads as 0, although the bit is set.
    EXPECT_EQ(test_bit(15, data, 1), 0);
    EXPECT_EQ(test_bit(0, nullptr, 2), 0);
}

TEST_F(Canvas, LineFillsTheWholeBoxBetweenItsCorners) {
    // The corners may come in either order and both belong to the box: columns 3 to 10 and rows 2
    // to 5 make 8 * 4 = 32 pixels.
    lcd_draw_line(10, 5, 3, 2, 1);
    EXPECT_EQ(canvas_count(), 32);
    EXPECT_EQ(canvas_count_in(3, 2, 10, 5), 32);
}

TEST_F(Canvas, FillCoversItsColumnsAndRowsAndNothingForZeroSizes) {
    lcd_fill_color(0, 0, 0, 8, 1);
    lcd_fill_color(5, 5, 3, 0, 1);
    EXPECT_EQ(canvas_count(), 0);
    // The last arguments before the colour are a width and a height, not a second corner: 3
    // columns from 4 and 2 rows from 6.
    lcd_fill_color(4, 6, 3, 2, 1);
    EXPECT_EQ(canvas_count(), 6);
    EXPECT_EQ(canvas_count_in(4, 6, 6, 7), 6);
    lcd_fill_color(0, 0, 132, 64, 1);
    EXPECT_EQ(canvas_count(), LCD_WIDTH * LCD_HEIGHT);
    lcd_fill_color(0, 0, 132, 64, 0);
    EXPECT_EQ(canvas_count(), 0);
}

// Regression: with 16-bit loop counters a bound of 65535 was never passed
// and these calls never returned.
TEST_F(Canvas, CoordinatesOf65535EndTheLoops) {
    lcd_fill_color(65535, 0, 2, 1, 1);  // columns 65535 and 65536 (drawn as 0)
    EXPECT_EQ(canvas_count(), 1);
    EXPECT_TRUE(canvas_pixel(0, 0));
    clear_canvas();
    lcd_draw_line(5, 65535, 5, 65535, 1);
    EXPECT_EQ(canvas_count(), 0);
    // A row from x 0 to 65535 wraps through every row of the screen.
    lcd_draw_line(0, 0, 65535, 0, 1);
    // Indexes 0 to 8447 cover the whole canvas; the rest of the row, up to 65535, falls outside
    // and is dropped.
    EXPECT_EQ(canvas_count(), LCD_WIDTH * LCD_HEIGHT);
    clear_canvas();
    // The top edge alone fills the screen here, by the same wrap as the line above.
    lcd_draw_rect(0, 0, 65535, 65535, 1);
    EXPECT_EQ(canvas_count(), LCD_WIDTH * LCD_HEIGHT);
}

TEST_F(Canvas, RectDrawsOnlyTheOutline) {
    lcd_draw_rect(2, 2, 6, 5, 1);
    // The box is 5 by 4, 20 pixels, less the 3 by 2 inside: 14.
    EXPECT_EQ(canvas_count(), 14);
    EXPECT_EQ(canvas_count_in(3, 3, 5, 4), 0);
    EXPECT_TRUE(canvas_pixel(2, 2));
    EXPECT_TRUE(canvas_pixel(6, 5));
}

TEST_F(Canvas, IconIsOpaqueAndMissingBytesReadAsClear) {
    // A 4 x 4 icon: rows 0 and 2 set, rows 1 and 3 clear (bit j + 4 i).
    const char icon[2] = {0x0F, 0x0F};
    // The set background makes the icon's clear bits visible: they must erase pixels, not leave
    // them as they were.
    lcd_fill_color(0, 0, 20, 10, 1);
    lcd_draw_icon(10, 3, 4, 4, icon, 2);
    EXPECT_EQ(canvas_count_in(10, 3, 13, 3), 4);
    EXPECT_EQ(canvas_count_in(10, 4, 13, 4), 0);
    EXPECT_EQ(canvas_count_in(10, 5, 13, 5), 4);
    EXPECT_EQ(canvas_count_in(10, 6, 13, 6), 0);
    EXPECT_TRUE(canvas_pixel(9, 3));  // outside the icon untouched
    // With only one byte given, rows 2 and 3 are clear.
    lcd_draw_icon(10, 3, 4, 4, icon, 1);
    EXPECT_EQ(canvas_count_in(10, 3, 13, 6), 4);
}

TEST_F(Canvas, DirtyRectangleWidensResetsToZero) {
    std::uint16_t x1, y1, x2, y2;
    lcd_set_redraw(5, 5, 4, 9);  // ignored
    lcd_get_redraw(&x1, &y1, &x2, &y2);
    // The inverted request (x1 5, x2 4) has not altered the rectangle, which still spans the whole
    // screen. Reading it also resets it, as the second read shows.
    EXPECT_EQ((std::array<int, 4>{x1, y1, x2, y2}), (std::array<int, 4>{0, 0, 131, 63}));
    lcd_get_redraw(&x1, &y1, &x2, &y2);
    EXPECT_EQ((std::array<int, 4>{x1, y1, x2, y2}), (std::array<int, 4>{0, 0, 0, 0}));
    lcd_set_redraw(10, 10, 20, 20);
    lcd_get_redraw(&x1, &y1, &x2, &y2);
    // After a read the rectangle is the point 0, 0 and not an empty one, so a later request
    // stretches from the top left corner: 10..20 becomes 0..20.
    EXPECT_EQ((std::array<int, 4>{x1, y1, x2, y2}), (std::array<int, 4>{0, 0, 20, 20}));
}

TEST_F(Canvas, InitWithoutPanelSucceedsAndRefreshCopiesOnlyWhenConnected) {
    // SetUp points the device path at a file that does not exist, so the pointer stays null; both
    // init and refresh still return 0.
    EXPECT_EQ(lcd_init(), 0);
    EXPECT_EQ(g_framebuffer, nullptr);
    lcd_draw_point(1, 1, 1);
    EXPECT_EQ(lcd_refresh(), 0);

    std::array<char, LCD_BUFFER_SIZE> target{};
    g_framebuffer = target.data();
    EXPECT_EQ(lcd_refresh(), 0);
    EXPECT_EQ(std::memcmp(target.data(), g_lcdbuffer, LCD_BUFFER_SIZE), 0);
    // The target array dies with this test, so the global pointer must not outlive it. The checks
    // above are EXPECT, which lets a failure still reach this line.
    g_framebuffer = nullptr;
}

// The byte-wise path is proven against the single-pixel reference: the same
// calls on the same starting canvas give the same bits, wraps included.
class FastPath : public Canvas {
  protected:
    // The drawing runs twice, so it must do the same both times: callers choose random values
    // before the call, not inside it. The flag is back at 0 before the comparison, because a
    // failed ASSERT returns at once. Only canvas bits are compared, not the refresh rectangle.
    template <typename Draw>
    void expect_same(const Draw &draw, const std::string &what) {
        std::vector<char> start(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE);
        g_lcd_fast_path = 0;
        draw();
        std::vector<char> reference(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE);
        std::memcpy(g_lcdbuffer, start.data(), LCD_BUFFER_SIZE);
        g_lcd_fast_path = 1;
        draw();
        g_lcd_fast_path = 0;
        ASSERT_EQ(std::vector<char>(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE), reference) << what;
    }
};

TEST_F(FastPath, FillsMatchTheReference) {
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(1234);
    // The values sit on both sides of the edges where a byte-wise fill can go wrong: bytes (7, 8,
    // 9), rows (131, 132, 133), the canvas end (8447, 8448) and the 16-bit limit.
    const std::uint16_t coords[] = {0,   1,   7,   8,   9,   15,  16,   17,   63,   64,    65,
                                    100, 127, 131, 132, 133, 200, 1000, 8447, 8448, 65534, 65535};
    std::uniform_int_distribution<int> any(0, sizeof coords / sizeof coords[0] - 1);
    std::uniform_int_distribution<int> small(0, 140);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
        // Random bits rather than a blank canvas, so that damage to a neighbouring pixel shows
        // whatever the colour.
        for (char &b : g_lcdbuffer) {
            b = static_cast<char>(byte(rng));
        }
        auto pick = [&] {
            return static_cast<std::uint16_t>(round % 2 == 0 ? small(rng) : coords[any(rng)]);
        };
        std::uint16_t x = pick(), y = pick(), w = pick(), h = pick();
        std::uint16_t colour = static_cast<std::uint16_t>(round % 3 == 0 ? 0 : round % 3);
        // The product is taken in 32 bits, where 65535 * 65535 still fits; in int it would
        // overflow.
        if (std::uint32_t{w} * h > 200000u) {
            h = 1;  // keep the reference quick; the wide-row case stays covered
        }
        expect_same([&] { lcd_fill_color(x, y, w, h, colour); },
                    "fill " + std::to_string(x) + "," + std::to_string(y) + " " +
                        std::to_string(w) + "x" + std::to_string(h));
    }
}

TEST_F(FastPath, PicturesMatchTheReference) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    // The 8 extra bytes cover the longest length below, 1064, so no case claims more bytes than
    // the picture has.
    std::vector<char> picture(LCD_BUFFER_SIZE + 8);
    for (char &b : picture) {
        b = static_cast<char>(byte(rng));
    }
    struct Case {
        std::uint16_t x, y, w, h;
        int len;
    };
    // Full-width pictures at 0, 0 alternate with near misses in x, y and width. Odd heights end
    // mid-byte: 132 * 63 = 8316 bits is 1039 and a half bytes, so the other half must keep its old
    // pixels. Lengths that are short, zero or negative test the missing bytes.
    const Case cases[] = {
        {0, 0, 132, 64, 1056}, {0, 0, 132, 64, 1000}, {0, 0, 132, 63, 1056}, {0, 0, 132, 1, 1056},
        {0, 0, 132, 3, 40},    {0, 0, 132, 64, 0},    {0, 0, 132, 64, -5},   {0, 0, 131, 64, 1056},
        {1, 0, 132, 64, 1056}, {0, 2, 132, 62, 1056}, {0, 0, 132, 65, 1064}, {5, 7, 20, 9, 30},
    };
    for (const Case &c : cases) {
        for (char &b : g_lcdbuffer) {
            b = static_cast<char>(byte(rng));
        }
        expect_same([&] { lcd_draw_icon(c.x, c.y, c.w, c.h, picture.data(), c.len); },
                    "icon " + std::to_string(c.w) + "x" + std::to_string(c.h) + " len " +
                        std::to_string(c.len));
    }
    expect_same([] { lcd_draw_icon(0, 0, 132, 64, nullptr, 1056); }, "null picture");
}

}  // namespace
