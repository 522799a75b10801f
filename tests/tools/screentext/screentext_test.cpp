// The screens the upgrader draws, read back as text.
#include "screentext/screentext.h"
#include "screentext/screentext_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "device/lcd.h"
#include "ui/simpleui.h"

namespace {

// This is a view of the live LCD buffer and not a copy, so it has to be decoded before the next
// screen is drawn.
std::span<const std::uint8_t> canvas() {
    return {reinterpret_cast<const std::uint8_t *>(g_lcdbuffer), screentext::kFrameBytes};
}

// Slot 0 is the title, slots 1 to 4 are the text lines and slots 5 to 8 the buttons. Slots that
// are left out stay empty, because the request starts zeroed.
void show_update_info(const std::vector<std::string> &slots) {
    update_info_req req{};
    char *fields[9] = {req.title,      req.lines[0],   req.lines[1],   req.lines[2],  req.lines[3],
                       req.buttons[0], req.buttons[1], req.buttons[2], req.buttons[3]};
    for (std::size_t i = 0; i < slots.size() && i < 9; ++i) {
        // strncpy writes no terminator when the text fills the limit. Copying one character less
        // than UI_TEXT_SIZE leaves the last byte of the zeroed field as the end of the string.
        std::strncpy(fields[i], slots[i].c_str(), UI_TEXT_SIZE - 1);
    }
    basicui_open_update_info(&req);
}

TEST(ScreenText, FailureScreenReadsAsItsLines) {
    // The last of the nine slots is the fourth button, so the caption comes back both as
    // buttons[3] and as the fifth line, the bottom row.
    show_update_info({"Upgrade Status", "Rom check Failed!:-97", "", "", "", "", "", "", "Reboot"});
    const auto s = screentext::decode(canvas());
    EXPECT_EQ(s.kind, screentext::Kind::UpdateInfo);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"Upgrade Status", "Rom check Failed!:-97", "", "",
                                                 "Reboot"}));
    EXPECT_EQ(s.buttons[3], "Reboot");
    EXPECT_EQ(s.buttons[0], "");
}

// The seconds and the caption, two spaces apart, so that a reader tells them apart.
TEST(ScreenText, CountdownScreenKeepsTheSecondsBesideTheButton) {
    // "60" is the fourth text line. It shares the bottom row with the button, so the two come back
    // as one line, while buttons[3] still holds the caption alone.
    show_update_info({"Upgrade Status", "Upgrade failed:-199", "Autoprovision failed,",
                      "Please check errors on web.", "60", "", "", "", "Reboot"});
    const auto s = screentext::decode(canvas());
    EXPECT_EQ(s.lines, (std::vector<std::string>{"Upgrade Status", "Upgrade failed:-199",
                                                 "Autoprovision failed,",
                                                 "Please check errors on web.", "60  Reboot"}));
    EXPECT_EQ(s.buttons[3], "Reboot");
}

TEST(ScreenText, EveryPrintableCharacterReadsBack) {
    // Codes 33 to 126 are 94 characters, which make four lines of 20 and one of 14. The space is
    // left out because it draws nothing.
    std::string all;
    for (int c = 33; c < 127; ++c) {
        all.push_back(static_cast<char>(c));
    }
    // Lines of at most 20 characters fit the 132-pixel band.
    std::vector<std::string> slots = {"T"};
    for (std::size_t i = 0; i < all.size(); i += 20) {
        slots.push_back(all.substr(i, 20));
    }
    // A screen has room for three text lines above its bottom row, so the five lines need two
    // screens: slots 1 to 3, then 4 and 5.
    for (std::size_t first = 1; first < slots.size(); first += 3) {
        std::vector<std::string> screen = {"T"};
        for (std::size_t i = first; i < first + 3 && i < slots.size(); ++i) {
            screen.push_back(slots[i]);
        }
        show_update_info(screen);
        const auto s = screentext::decode(canvas());
        for (std::size_t i = 1; i < screen.size(); ++i) {
            EXPECT_EQ(s.lines[i], screen[i]);
        }
    }
}

TEST(ScreenText, NoticeLine) {
    basicui_display_updating_line("Rebooting...");
    const auto s = screentext::decode(canvas());
    EXPECT_EQ(s.kind, screentext::Kind::Notice);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"Rebooting..."}));
}

TEST(ScreenText, ProgressBarGivesThePercentageItWasDrawnWith) {
    // The bar's width is rounded down, as in 15 * 98 / 100 = 14 and 95 * 98 / 100 = 93, so the
    // decoder has to reverse that rounding to return the percentage that was drawn.
    for (int percent : {15, 25, 35, 45, 55, 65, 75, 85, 95, 100}) {
        basicui_open_upgrading(percent);
        const auto s = screentext::decode(canvas());
        EXPECT_EQ(s.kind, screentext::Kind::Upgrading);
        EXPECT_EQ(s.progress, percent);
        EXPECT_EQ(s.bar_width, percent * 98 / 100);
    }
    basicui_open_upgrading(1);
    // 1 * 98 / 100 rounds down to 0, so there is no bar to measure. Only the width is checked
    // here.
    EXPECT_EQ(screentext::decode(canvas()).bar_width, 0);
}

// The size is judged before the content: 100 zero bytes are Unknown and not Blank.
TEST(ScreenText, BlankAndWrongSizedFrames) {
    const std::vector<std::uint8_t> zero(screentext::kFrameBytes, 0);
    EXPECT_EQ(screentext::decode(zero).kind, screentext::Kind::Blank);
    const std::vector<std::uint8_t> short_frame(100, 0);
    EXPECT_EQ(screentext::decode(short_frame).kind, screentext::Kind::Unknown);
}

// The start value is fixed, so every run decodes the same noise and a failure can be repeated.
TEST(ScreenText, NoiseAndFullFramesDecodeWithoutHarm) {
    std::vector<std::uint8_t> frame(screentext::kFrameBytes);
    std::uint32_t x = 12345;
    for (int round = 0; round < 20; ++round) {
        for (auto &b : frame) {
            x = x * 1103515245u + 12345u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods.
            b = static_cast<std::uint8_t>(x >> 24);
        }
        const auto s = screentext::decode(frame);
        EXPECT_LE(s.lines.size(), 5u);
    }
    // With every pixel set there are no letters to read. The frame still counts as an update
    // screen, with an empty title.
    std::fill(frame.begin(), frame.end(), 0xFF);
    const auto full = screentext::decode(frame);
    EXPECT_EQ(full.kind, screentext::Kind::UpdateInfo);
    EXPECT_EQ(full.lines[0], "");
}

TEST(ScreenText, JsonNamesTheKindAndKeepsTheLines) {
    // 50 and 51 percent both draw a bar 49 pixels wide (49.98 rounds down), and the decoder has to
    // answer 50 here.
    basicui_open_upgrading(50);
    const auto j = screentext::to_json(screentext::decode(canvas()));
    EXPECT_EQ(j["kind"], "upgrading");
    EXPECT_EQ(j["progress"], 50);
    EXPECT_TRUE(j["lines"].empty());
    // Buttons belong to other kinds of screen, so for a progress bar the key is left out, while
    // lines stays as an empty list.
    EXPECT_FALSE(j.contains("buttons"));
}

}  // namespace
