// Screen pictures: pixel order, the PNG drawn like the panel, terminal art
// and the screens command's exit codes.
#include "screens/screens.h"

#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Bits are numbered along each row from the top left, with the lowest bit of a byte first and no
// padding between rows. As 132 is not a multiple of 8, rows share bytes: pixel (0, 1) is bit 132,
// which is bit 4 of byte 16.
std::vector<std::uint8_t> canvas_with(std::initializer_list<std::pair<int, int>> pixels) {
    std::vector<std::uint8_t> c(screens::kCanvasBytes, 0);
    for (auto [x, y] : pixels) {
        int i = x + screens::kWidth * y;
        c[i / 8] = static_cast<std::uint8_t>(c[i / 8] | (1 << (i % 8)));
    }
    return c;
}

// Splits UTF-8 text into lines of code points.
std::vector<std::vector<std::string>> glyph_lines(const std::string &text) {
    std::vector<std::vector<std::string>> lines(1);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            lines.emplace_back();
            ++i;
            continue;
        }
        // The lead byte gives the length: one byte for ASCII, two for 110xxxxx and otherwise
        // three, which covers the block and frame characters used here. Four-byte characters would
        // be split wrongly.
        std::size_t len = (text[i] & 0x80) == 0 ? 1 : (text[i] & 0xE0) == 0xC0 ? 2 : 3;
        lines.back().push_back(text.substr(i, len));
        i += len;
    }
    // The text must end with a newline, otherwise this removes a real line. An empty text gives no
    // lines.
    lines.pop_back();  // after the last '\n'
    return lines;
}

TEST(Pixels, BitOrderAndBounds) {
    auto c = canvas_with({{0, 0}, {131, 63}, {0, 1}});
    EXPECT_TRUE(screens::pixel(c, 0, 0));
    EXPECT_TRUE(screens::pixel(c, 131, 63));
    EXPECT_TRUE(screens::pixel(c, 0, 1));
    EXPECT_EQ(c[16], 0x10);  // row 1 starts at bit 132
    // Without a check on x, (132, 0) would give bit 132, which is pixel (0, 1) and is set in this
    // canvas. The wrong answer would therefore be true.
    EXPECT_FALSE(screens::pixel(c, 132, 0));
    EXPECT_FALSE(screens::pixel(c, -1, 0));
    // A span of 10 bytes holds 80 bits, while pixel (131, 63) is bit 8447. A canvas that is too
    // short must read as clear, not past its end.
    EXPECT_FALSE(screens::pixel(std::span<const std::uint8_t>(c.data(), 10), 131, 63));
}

// The picture has a border of two LCD pixels on each side, so at scale 4 it measures 136 * 4 = 544
// by 68 * 4 = 272.
TEST(Png, ScaledPictureWithDarkPixelsOnGlass) {
    auto c = canvas_with({{0, 0}, {10, 5}});
    std::vector<std::uint8_t> image = screens::to_png(c, 4);
    ASSERT_GT(image.size(), 8u);
    png_image decoded{};
    // libpng's simplified interface refuses an image structure whose version isn't set before the
    // first call.
    decoded.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, image.data(), image.size()));
    EXPECT_EQ(decoded.width, (132u + 4) * 4);
    EXPECT_EQ(decoded.height, (64u + 4) * 4);
    // Reading as gray reduces each pixel to one brightness byte, so the tests below don't depend
    // on the colours of the glass. The format has to be set before the buffer size is computed
    // from it.
    decoded.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> gray(PNG_IMAGE_SIZE(decoded));
    ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, gray.data(), 0, nullptr));
    auto at = [&](int x, int y) { return gray[static_cast<std::size_t>(y) * decoded.width + x]; };
    // LCD pixel (x, y) covers picture pixels from ((x + 2) * 4, (y + 2) * 4).
    EXPECT_LT(at(8, 8), 80);                   // (0, 0) is set
    // Pixel (10, 5) starts at (48, 28) in the picture; adding 1 samples inside its 4 by 4 block
    // and not on its corner.
    EXPECT_LT(at(12 * 4 + 1, 7 * 4 + 1), 80);  // (10, 5)
    EXPECT_GT(at(12, 8), 150);                 // (1, 0) is clear glass
    EXPECT_GT(at(1, 1), 150);                  // the border
}

// The size and scale errors return an empty picture, and write_png returns false. In each case the
// message has to name the cause: the 1056 bytes expected, the scale or the path.
TEST(Png, RefusesWrongSizesAndScales) {
    std::string error;
    EXPECT_TRUE(screens::to_png(std::vector<std::uint8_t>(100), 4, &error).empty());
    EXPECT_NE(error.find("1056"), std::string::npos) << error;
    EXPECT_TRUE(screens::to_png(canvas_with({}), 0, &error).empty());
    EXPECT_NE(error.find("scale"), std::string::npos) << error;
    EXPECT_FALSE(screens::write_png("/nonexistent/dir/x.png", canvas_with({}), 2, &error));
    EXPECT_NE(error.find("/nonexistent/dir/x.png"), std::string::npos) << error;
}

// Each glyph shows an upper and a lower pixel, so 64 rows become 32 lines of 132 glyphs. Pixel
// (131, 63) is in an odd row and so fills the lower half of the last glyph.
TEST(Terminal, HalfBlocksTwoRowsPerLine) {
    auto c = canvas_with({{0, 0}, {1, 1}, {2, 0}, {2, 1}, {131, 63}});
    auto lines = glyph_lines(screens::to_terminal(c));
    ASSERT_EQ(lines.size(), 32u);
    for (const auto &line : lines) {
        EXPECT_EQ(line.size(), 132u);
    }
    EXPECT_EQ(lines[0][0], "\u2580");
    EXPECT_EQ(lines[0][1], "\u2584");
    EXPECT_EQ(lines[0][2], "\u2588");
    EXPECT_EQ(lines[0][3], " ");
    EXPECT_EQ(lines[31][131], "\u2584");

    // The frame adds one glyph on every side: 34 lines of 134.
    auto framed = glyph_lines(screens::to_terminal(c, true));
    ASSERT_EQ(framed.size(), 34u);
    EXPECT_EQ(framed[1].size(), 134u);
    EXPECT_EQ(framed[0][0], "\u250c");
}

TEST(Terminal, QuadrantsTwoPixelsEachWayForNarrowTerminals) {
    // Cell 0: upper left and lower right; cell 1: all four; cell 2: upper
    // right; the last cell: lower left.
    auto c = canvas_with({{0, 0}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {5, 0}, {130, 63}});
    auto lines = glyph_lines(screens::to_terminal_narrow(c));
    ASSERT_EQ(lines.size(), 32u);
    for (const auto &line : lines) {
        EXPECT_EQ(line.size(), 66u);
    }
    EXPECT_EQ(lines[0][0], "\u259a");
    EXPECT_EQ(lines[0][1], "\u2588");
    EXPECT_EQ(lines[0][2], "\u259d");
    EXPECT_EQ(lines[0][3], " ");
    EXPECT_EQ(lines[31][65], "\u2596");

    auto framed = glyph_lines(screens::to_terminal_narrow(c, true));
    ASSERT_EQ(framed.size(), 34u);
    EXPECT_EQ(framed[1].size(), 68u);
    EXPECT_EQ(framed[33][67], "\u2518");
}

class Command : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/upg-screens-XXXXXX";
        // mkdtemp replaces the X's in the array itself, so a string literal wouldn't do. If it
        // fails, the ASSERT in SetUp keeps the test body from running.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The ! uses up the result of system, because a cast to void alone doesn't silence GCC's
    // warning about an ignored return value.
    void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }
    int run(const std::string &args, std::string *out = nullptr) {
        // Standard error is joined to the output so that tests can search messages in out as well.
        std::string cmd = std::string(UPG_SCREENS_TOOL) + " " + args + " 2>&1";
        FILE *p = ::popen(cmd.c_str(), "r");
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            text.append(buf, n);
        }
        int status = ::pclose(p);
        if (out != nullptr) {
            *out = text;
        }
        // A process ended by a signal gives -1, which is none of the expected exit codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string write_canvas(const std::string &name, const std::vector<std::uint8_t> &data) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        return path;
    }
    std::string dir_;
};

// Bad input and wrong usage give 2: a canvas of the wrong size, a scale out of range or no
// arguments. A picture that can't be written gives 1, since the input was fine.
TEST_F(Command, WritesPngsPrintsArtAndReportsBadInput) {
    std::string canvas = write_canvas("canvas.bin", canvas_with({{5, 5}}));
    EXPECT_EQ(run("png " + canvas + " " + dir_ + "/out.png --scale 2"), 0);
    EXPECT_TRUE(std::ifstream(dir_ + "/out.png").good());
    std::string out;
    EXPECT_EQ(run("term " + canvas, &out), 0);
    // Exactly 32 lines also shows that the command prints no frame and no extra message here.
    EXPECT_EQ(glyph_lines(out).size(), 32u);

    std::string short_file = write_canvas("short.bin", std::vector<std::uint8_t>(12));
    EXPECT_EQ(run("term " + short_file, &out), 2);
    EXPECT_NE(out.find("1056"), std::string::npos) << out;
    EXPECT_EQ(run("png " + canvas + " " + dir_ + "/x.png --scale 99"), 2);
    EXPECT_EQ(run("", &out), 2);
    EXPECT_EQ(run("png " + canvas + " /nonexistent/dir/x.png", &out), 1);
    EXPECT_EQ(run("--help"), 0);
}

}  // namespace
