// Host tool library: reads the upgrader's screens back as text. A frame is the
// 1056-byte canvas (pixel (x, y) = bit x + 132 * y, least significant bit
// first); its text lines are found by matching the glyphs of the program's own
// font in the boxes where the screen builders put them, in either polarity
// (dark text on a clear band, or clear text on a reversed band).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace screentext {

inline constexpr int kWidth = 132;
inline constexpr int kHeight = 64;
inline constexpr std::size_t kFrameBytes = 1056;

enum class Kind {
    Blank,       // nothing set
    UpdateInfo,  // title bar, four text lines, button labels (status and failure screens)
    Notice,      // one centred line on a clear screen ("Rebooting...")
    Upgrading,   // the upgrading picture with the progress bar
    Unknown,     // anything else: the five text bands are read as they are
};

const char *kind_name(Kind kind);

struct Screen {
    Kind kind = Kind::Unknown;
    // UpdateInfo: title, lines 1 to 3, and the bottom band (line 4 and the
    // button labels, joined with single blanks). Notice: the one line.
    // Unknown: the text of the five 12-row bands. Upgrading, Blank: none.
    std::vector<std::string> lines;
    // UpdateInfo: the four button labels, empty where there is no button.
    std::array<std::string, 4> buttons;
    // Upgrading: width of the bar's fill in pixels (0 to 98) and the smallest
    // percentage that draws it; -1 elsewhere.
    int bar_width = -1;
    int progress = -1;
};

// Decodes a whole frame. A frame of another size gives Kind::Unknown with no lines.
Screen decode(std::span<const std::uint8_t> frame);

// The text in one box (x, y, width, 12 rows) of a frame: the box's majority
// colour is the background, the other the ink. Characters that match no glyph
// end the text there; an empty box gives "".
std::string read_box(std::span<const std::uint8_t> frame, int x, int y, int width);

// Pixel (x, y) of a frame, 0 outside it.
int pixel(std::span<const std::uint8_t> frame, int x, int y);

}  // namespace screentext
