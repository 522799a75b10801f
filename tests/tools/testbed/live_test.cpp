// The live view: one line per screen change without a terminal, and on a
// terminal a picture no wider than the terminal.
#include "testbed/live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Lines of text as a terminal shows them: escape sequences take no room and a
// UTF-8 character one column.
std::vector<std::size_t> line_widths(const std::string &text) {
    std::vector<std::size_t> widths(1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\x1b') {
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i + 1]))) ++i;
            ++i;
        } else if (c == '\n') {
            widths.push_back(0);
        } else if ((c & 0xC0) != 0x80) {
            ++widths.back();
        }
    }
    widths.pop_back();  // after the last '\n'
    return widths;
}

std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> c(1056);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 7);
    return c;
}

TEST(LiveView, WithoutATerminalOneLinePerScreenChange) {
    const std::vector<std::uint8_t> blank(1056, 0), other = pattern();
    testbed::LiveView view;
    EXPECT_EQ(view.frame(1.0, blank, 0), "   1.000 s  blank screen\n");
    EXPECT_EQ(view.frame(1.5, blank, 0), "");  // the same picture again
    const std::string line = view.frame(2.0, other, 0);
    EXPECT_TRUE(line.starts_with("   2.000 s  ")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(view.frame(1.8, blank, 0), "");  // older than the last one
    EXPECT_EQ(view.frame(3.0, std::vector<std::uint8_t>(10), 0), "");
    EXPECT_EQ(view.frame(3.5, blank, 0), "   3.500 s  blank screen\n");
}

TEST(LiveView, OnATerminalThePictureFitsItsWidth) {
    struct Case {
        const char *name;
        int columns;
        std::size_t lines;   // lines written for one frame
        std::size_t widest;  // the widest of them
    };
    const Case cases[] = {
        {"wide", 200, 35, 134},
        {"exactly the full picture", 134, 35, 134},
        {"80 columns", 80, 35, 68},
        {"exactly the narrow picture", 68, 35, 68},
        {"too narrow for a picture: the text, cut", 20, 1, 20},
    };
    for (const Case &c : cases) {
        testbed::LiveView view;
        const std::string first = view.frame(1.0, pattern(), c.columns);
        const auto widths = line_widths(first);
        EXPECT_EQ(widths.size(), c.lines) << c.name;
        EXPECT_EQ(*std::max_element(widths.begin(), widths.end()), c.widest) << c.name;
        if (c.lines > 1) {
            // Painted in place: the first picture clears the screen, the next
            // ones only go back to the top.
            EXPECT_TRUE(first.starts_with("\x1b[2J\x1b[H")) << c.name;
            const std::string next = view.frame(2.0, std::vector<std::uint8_t>(1056), c.columns);
            EXPECT_TRUE(next.starts_with("\x1b[H")) << c.name;
            EXPECT_NE(next.find(" phone screen at    2.00 s"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
