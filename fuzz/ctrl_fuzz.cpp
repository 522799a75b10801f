// Fuzz target: a text-input control driven by arbitrary key presses, cursor
// ticks, moves, deletions and redraws. Input: the control's kind, box and
// value width (6 bytes), an initial value up to the first NUL, then one
// operation per byte pair (operation, argument).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/lcd.h"
#include "fuzz_quiet.h"
#include "ui/ctrl.h"

namespace {

// What holds for a control after every operation.
void check(const ctrl_item &c) {
    if (std::memchr(c.value, '\0', sizeof c.value) == nullptr ||
        std::memchr(c.caption, '\0', sizeof c.caption) == nullptr) {
        __builtin_trap();
    }
    const std::size_t len = std::strlen(c.value);
    if (len > static_cast<std::size_t>(CTRL_TEXT_SIZE - 1) || c.cursor > len) {
        __builtin_trap();
    }
    if (c.input_mode >= CTRL_INPUT_MODES || c.tap_age > 2) {
        __builtin_trap();
    }
}

constexpr char kKeys[] = "0123456789*#";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_quiet();
    if (size < 6 || size > 8192) {
        return 0;
    }
    const std::uint8_t kind = data[0] % 3;
    const std::uint16_t x = data[1];
    const std::uint16_t y = data[2] % 80;
    const std::uint16_t w = data[3];
    const std::uint16_t h = data[4] % 80;
    const std::uint16_t vw = data[5];
    std::size_t pos = 6;
    std::string initial;
    while (pos < size && data[pos] != 0 && initial.size() < 100) {
        initial.push_back(static_cast<char>(data[pos++]));
    }
    ++pos;

    ctrl_item c;
    ctrl_init(&c, kind, x, y, w, h, vw, "Name:", initial.c_str());
    check(c);
    const bool input = kind == CTRL_KIND_TEXT || kind == CTRL_KIND_PASSWORD;
    for (; pos + 1 < size; pos += 2) {
        const std::uint8_t op = data[pos];
        const std::uint8_t arg = data[pos + 1];
        const std::size_t before = std::strlen(c.value);
        switch (op % 12) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const int rc = ctrl_add_char(&c, kKeys[arg % 12]);
                if (rc != (input ? 0 : -1)) {
                    __builtin_trap();
                }
                break;
            }
            case 4:
                if (ctrl_add_char(&c, static_cast<char>(arg)) == 0 &&
                    std::strchr(kKeys, arg) == nullptr) {
                    __builtin_trap();  // only the twelve keys are taken
                }
                break;
            case 5:
                (void)ctrl_del_char(&c);
                if (std::strlen(c.value) + 1 < before) {
                    __builtin_trap();
                }
                break;
            case 6:
                ctrl_move_left(&c);
                break;
            case 7:
                ctrl_move_right(&c);
                break;
            case 8:
                ctrl_show_cursor(&c, arg & 1);
                break;
            case 9:
                ctrl_switch_input(&c);
                break;
            case 10:
                c.focused = arg & 1;
                c.framed = (arg >> 1) & 1;
                ctrl_set_reverse(&c, (arg >> 2) & 1);
                ctrl_set_align(&c, (arg >> 3) % 4);
                ctrl_set_hide(&c, (arg >> 5) & 1);
                ctrl_show(&c, (arg >> 6) & 1);
                break;
            case 11:
                (void)add_raw_char(&c, static_cast<char>(arg == 0 ? 'x' : arg));
                break;
        }
        if (std::strlen(c.value) > before + 1) {
            __builtin_trap();  // one operation adds at most one character
        }
        check(c);
    }
    ctrl_show(&c, 1);
    return 0;
}
