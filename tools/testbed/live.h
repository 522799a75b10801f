// Testbed: the live view of `testbed run --live`, the phone's screen as the
// phone draws it. On a terminal each new picture is painted in place, as wide
// as the terminal allows: the full picture from 134 columns, half as wide from
// 68, the screen's text below that. Without a terminal (a pipe or a file) each
// screen change is one line, so that the output reads as a log.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace testbed {

// The width of the terminal on fd, or 0 when fd is no terminal (80 when a
// terminal does not tell).
int terminal_columns(int fd);

// One line for a screen: "  3.028 s  Upgrade Status | Rom check Failed!:-97 | Reboot".
std::string screen_line(double t, std::span<const std::uint8_t> frame);

class LiveView {
  public:
    // What to write for a frame drawn at t for an output of that many
    // columns (0: no terminal): empty when the frame is older than the last
    // one or shows the same picture.
    std::string frame(double t, std::span<const std::uint8_t> canvas, int columns);

  private:
    enum class Layout { None, Lines, Full, Narrow, Text };
    double last_t_ = -1;
    std::string last_;              // the last picture shown
    Layout layout_ = Layout::None;  // how the last one was shown
};

}  // namespace testbed
