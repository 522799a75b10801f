// Host tool library: pictures of the upgrader's screens for people. A canvas
// is the 1056-byte picture of the 132 x 64 LCD (pixel (x, y) is bit
// x + 132 * y, least significant bit first); it becomes a scaled PNG drawn as
// the panel shows it, or terminal art in Unicode half or quadrant blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace screens {

inline constexpr int kWidth = 132;
inline constexpr int kHeight = 64;
inline constexpr std::size_t kCanvasBytes = 1056;
inline constexpr int kDefaultScale = 4;
inline constexpr int kMaxScale = 32;

// Pixel (x, y) of a canvas: true when set; false outside the screen or the
// span.
bool pixel(std::span<const std::uint8_t> canvas, int x, int y);

// The canvas as a PNG file image: every LCD pixel becomes a scale x scale
// dot (with a thin gap between dots from scale 3 up) on the panel's pale
// glass, set pixels dark, inside a small border. Empty on a canvas of another
// size or a scale outside 1..kMaxScale; *error then says why.
std::vector<std::uint8_t> to_png(std::span<const std::uint8_t> canvas, int scale = kDefaultScale,
                                 std::string *error = nullptr);

// Writes to_png's image to path; false (with *error) when it cannot.
bool write_png(const std::string &path, std::span<const std::uint8_t> canvas,
               int scale = kDefaultScale, std::string *error = nullptr);

// 32 lines of 132 columns: each character shows two pixel rows with the
// upper half block, the lower half block, the full block or a blank. Each
// line ends with '\n'. With frame = true a box of line-drawing characters
// surrounds the picture.
std::string to_terminal(std::span<const std::uint8_t> canvas, bool frame = false);

// The same picture half as wide, for terminals narrower than 134 columns: 32
// lines of 66 columns (68 with the frame), each character one of the quadrant
// blocks for two pixels across and two down. Every pixel is kept; the picture
// looks squeezed sideways.
inline constexpr int kNarrowColumns = kWidth / 2;
std::string to_terminal_narrow(std::span<const std::uint8_t> canvas, bool frame = false);

// Reads a canvas file (exactly 1056 bytes); nullopt with *error otherwise.
std::optional<std::vector<std::uint8_t>> read_canvas(const std::string &path,
                                                     std::string *error = nullptr);

}  // namespace screens
