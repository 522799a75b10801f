// Host tool library: PNG and terminal pictures of a canvas.
#include "screens/screens.h"

#include <png.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace screens {
namespace {

// Panel colours: pale grey-green glass, dark pixels, the gap between dots a
// shade darker than the glass.
constexpr std::uint8_t kGlass[3] = {0xC4, 0xD2, 0xB4};
constexpr std::uint8_t kGap[3] = {0xB6, 0xC4, 0xA6};
constexpr std::uint8_t kInk[3] = {0x1C, 0x26, 0x1E};
constexpr int kBorderDots = 2;  // glass around the picture, in LCD pixels

void set_error(std::string *error, const std::string &text) {
    if (error != nullptr) {
        *error = text;
    }
}

void append_png(png_structp png, png_bytep data, png_size_t len) {
    auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

void flush_png(png_structp) {}

}  // namespace

bool pixel(std::span<const std::uint8_t> canvas, int x, int y) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) {
        return false;
    }
    std::size_t i = static_cast<std::size_t>(x + kWidth * y);
    if (i / 8 >= canvas.size()) {
        return false;
    }
    return ((canvas[i / 8] >> (i % 8)) & 1) != 0;
}

std::vector<std::uint8_t> to_png(std::span<const std::uint8_t> canvas, int scale,
                                 std::string *error) {
    if (canvas.size() != kCanvasBytes) {
        set_error(error, "a canvas is " + std::to_string(kCanvasBytes) + " bytes, not " +
                             std::to_string(canvas.size()));
        return {};
    }
    if (scale < 1 || scale > kMaxScale) {
        set_error(error,
                  "scale " + std::to_string(scale) + " is outside 1.." + std::to_string(kMaxScale));
        return {};
    }
    const int width = (kWidth + 2 * kBorderDots) * scale;
    const int height = (kHeight + 2 * kBorderDots) * scale;
    const bool gaps = scale >= 3;

    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            int x = px / scale - kBorderDots;
            int y = py / scale - kBorderDots;
            bool on_screen = x >= 0 && y >= 0 && x < kWidth && y < kHeight;
            bool in_gap = gaps && on_screen && (px % scale == scale - 1 || py % scale == scale - 1);
            const std::uint8_t *colour = kGlass;
            if (on_screen && pixel(canvas, x, y) && !in_gap) {
                colour = kInk;
            } else if (in_gap) {
                colour = kGap;
            }
            std::memcpy(&rgb[(static_cast<std::size_t>(py) * width + px) * 3], colour, 3);
        }
    }

    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        set_error(error, "libpng could not start a PNG");
        return {};
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        set_error(error, "libpng failed while encoding the PNG");
        return {};
    }
    png_set_write_fn(png, &out, append_png, flush_png);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int py = 0; py < height; ++py) {
        png_write_row(png, &rgb[static_cast<std::size_t>(py) * width * 3]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

bool write_png(const std::string &path, std::span<const std::uint8_t> canvas, int scale,
               std::string *error) {
    std::vector<std::uint8_t> image = to_png(canvas, scale, error);
    if (image.empty()) {
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        set_error(error, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    file.write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    if (!file.flush()) {
        set_error(error, "cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Terminal art: 32 lines of columns cells, cell (column, row) drawn by
// cell_of; with frame, a box of line-drawing characters around it.
template <typename CellOf>
std::string terminal_art(int columns, bool frame, CellOf cell_of) {
    std::string out;
    auto rule = [&](const char *left, const char *right) {
        out += left;
        for (int x = 0; x < columns; ++x) {
            out += "\u2500";
        }
        out += right;
        out += '\n';
    };
    if (frame) {
        rule("\u250c", "\u2510");
    }
    for (int row = 0; row < kHeight / 2; ++row) {
        if (frame) {
            out += "\u2502";
        }
        for (int column = 0; column < columns; ++column) {
            out += cell_of(column, row);
        }
        if (frame) {
            out += "\u2502";
        }
        out += '\n';
    }
    if (frame) {
        rule("\u2514", "\u2518");
    }
    return out;
}

std::string to_terminal(std::span<const std::uint8_t> canvas, bool frame) {
    static const char *const kCells[4] = {" ", "\u2584", "\u2580", "\u2588"};  // by upper, lower
    return terminal_art(kWidth, frame, [&](int x, int row) {
        int upper = pixel(canvas, x, 2 * row) ? 1 : 0;
        int lower = pixel(canvas, x, 2 * row + 1) ? 1 : 0;
        return kCells[upper * 2 + lower];
    });
}

std::string to_terminal_narrow(std::span<const std::uint8_t> canvas, bool frame) {
    // By the set pixels: 1 upper left, 2 upper right, 4 lower left, 8 lower right.
    static const char *const kCells[16] = {
        " ",      "\u2598", "\u259d", "\u2580", "\u2596", "\u258c", "\u259e", "\u259b",
        "\u2597", "\u259a", "\u2590", "\u259c", "\u2584", "\u2599", "\u259f", "\u2588"};
    return terminal_art(kNarrowColumns, frame, [&](int column, int row) {
        const int x = 2 * column;
        const int y = 2 * row;
        const int cell = (pixel(canvas, x, y) ? 1 : 0) | (pixel(canvas, x + 1, y) ? 2 : 0) |
                         (pixel(canvas, x, y + 1) ? 4 : 0) | (pixel(canvas, x + 1, y + 1) ? 8 : 0);
        return kCells[cell];
    });
}

std::optional<std::vector<std::uint8_t>> read_canvas(const std::string &path, std::string *error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        set_error(error, "cannot open " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
    if (data.size() != kCanvasBytes) {
        set_error(error, path + " holds " + std::to_string(data.size()) +
                             " bytes; a canvas is exactly " + std::to_string(kCanvasBytes));
        return std::nullopt;
    }
    return data;
}

}  // namespace screens
