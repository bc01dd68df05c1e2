// The on-screen configuration menu: a table of pages that edit the settings
// record, drawn into the overlay and echoed on the console.
#pragma once
#include <cstdint>

#include "config.h"
#include "time.h"
#include "util.h"

// TRUE while the menu is open; the frame composer then shows config_display.
extern bool_t config_active;
extern struct display config_display;

// One menu step, about every 5 ms: b holds B_LEFT / B_RIGHT / B_SELECT;
// autosync_changed: the automatic selection produced a result since the
// previous call.  Also takes one console key (O, P or space) per call.
// Discard, and 30 s without a key (which closes the menu the same way),
// put the restored polarity and timing into force.
void config_process(uint8_t b, bool_t autosync_changed);

// Prints line on the console as a line of its own; while the menu is open,
// the menu's line (title and value) is drawn again below it.
void config_print_line(const char *line);

// Press and auto-repeat state of one direction button.
struct repeat {
    int repeat;   // repeats fired in the current hold; 0: not held
    time_t prev;  // time of the last action
};
// Keeps bit m of b at a new press, again 500 ms after it and then every
// 100 ms while held (each counted from the previous action); pb is the
// previous call's bits.
uint8_t button_repeat(uint8_t pb, uint8_t b, uint8_t m, struct repeat *r);
