// Screens layer: the dialog engine. A dialog is a full-screen record with
// five callbacks, a background and twelve controls.
#pragma once

#include <cstdint>

#include "ui/ctrl.h"

inline constexpr int DLG_CONTROLS = 12;
inline constexpr std::uint8_t DLG_NO_FOCUS = 255;

struct dlg_item;
using dlg_init_fn = void (*)(dlg_item *dlg, void *param);
using dlg_show_fn = void (*)(dlg_item *dlg, std::uint8_t force);
// Result: 0 handled, 1 confirmed, 2 cancelled, -1 no focused control.
using dlg_keydown_fn = int (*)(dlg_item *dlg, std::uint8_t key);
using dlg_keyup_fn = void (*)(dlg_item *dlg, std::uint8_t key);
using dlg_process_1s_fn = void (*)(dlg_item *dlg);

// Background word: 0 or 1 is a fill colour, anything else the address of a
// width x height picture in the canvas layout.
inline constexpr std::uintptr_t DLG_BACKGROUND_CLEAR = 0;
inline constexpr std::uintptr_t DLG_BACKGROUND_SET = 1;

struct dlg_item {
    dlg_init_fn init;               // fills the dialog from the open parameter
    dlg_show_fn show;               // draws the dialog
    dlg_keydown_fn keydown;         // handles a key press
    dlg_keyup_fn keyup;             // handles a key release
    dlg_process_1s_fn process_1s;   // the cursor tick
    std::uint16_t x, y;             // top-left corner
    std::uint16_t width, height;    // size
    std::uint8_t id;                // shown in the open log line
    std::uint8_t redraw;            // the next show redraws everything
    std::uint8_t count;             // controls drawn by dlg_show
    std::uint8_t focus;             // focused control; above 11 means none
    std::uint8_t first_focus;       // lowest index the focus visits
    std::uint8_t last_focus;        // highest index the focus visits
    std::uintptr_t background;      // DLG_BACKGROUND_* or a picture's address
    ctrl_item ctrls[DLG_CONTROLS];  // the controls, drawn in index order
    void *source;                   // record the dialog was opened with
};

void open_dlg(dlg_item *dlg, void *param);
void dlg_show(dlg_item *dlg, std::uint8_t force);
void dlg_next_item(dlg_item *dlg);
void dlg_prev_item(dlg_item *dlg);
