// Testbed: the live view.
#include "testbed/live.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "screens/screens.h"
#include "screentext/screentext.h"

namespace testbed {
namespace {

constexpr int kFullColumns = screens::kWidth + 2;  // the picture in its box
constexpr int kNarrowColumns = screens::kNarrowColumns + 2;
constexpr int kUnknownWidth = 80;

std::string screen_text(std::span<const std::uint8_t> frame) {
    const screentext::Screen s = screentext::decode(frame);
    switch (s.kind) {
        case screentext::Kind::Blank:
            return "blank screen";
        case screentext::Kind::Upgrading:
            return "upgrading, progress " + std::to_string(s.progress) + "%";
        default:
            break;
    }
    std::string out;
    for (const auto &line : s.lines) {
        if (!line.empty())
            out += (out.empty() ? "" : " | ") + line;
    }
    return out.empty() ? "a screen without text" : out;
}

}  // namespace

int terminal_columns(int fd) {
    if (::isatty(fd) == 0)
        return 0;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return kUnknownWidth;
    return ws.ws_col;
}

std::string screen_line(double t, std::span<const std::uint8_t> frame) {
    char time[32];
    std::snprintf(time, sizeof time, "%8.3f s  ", t);
    return time + screen_text(frame);
}

std::string LiveView::frame(double t, std::span<const std::uint8_t> canvas, int columns) {
    const std::string picture(canvas.begin(), canvas.end());
    if (t < last_t_ || canvas.size() != screens::kCanvasBytes || picture == last_)
        return "";
    last_t_ = t;
    last_ = picture;
    const Layout layout = columns <= 0                ? Layout::Lines
                          : columns >= kFullColumns   ? Layout::Full
                          : columns >= kNarrowColumns ? Layout::Narrow
                                                      : Layout::Text;
    if (layout == Layout::Lines || layout == Layout::Text) {
        std::string line = screen_line(t, canvas);
        if (layout == Layout::Text && line.size() > static_cast<std::size_t>(columns))
            line.resize(static_cast<std::size_t>(columns));
        layout_ = layout;
        return line + "\n";
    }
    // Painted in place from the top left; a change of width starts on a clear screen.
    std::string out = layout == layout_ ? "\x1b[H" : "\x1b[2J\x1b[H";
    layout_ = layout;
    out += layout == Layout::Full ? screens::to_terminal(canvas, true)
                                  : screens::to_terminal_narrow(canvas, true);
    char caption[64];
    std::snprintf(caption, sizeof caption, " phone screen at %7.2f s\x1b[K\n", t);
    return out + caption;
}

}  // namespace testbed
