// What the Amiga keyboard does on the board: navigation keys, the overlay
// on/off key, hotkeys on the user pins, and the host's emulated drive
// buttons.  Run once per main-loop pass.
#pragma once
#include <cstdint>

#include "time.h"
#include "util.h"

// Navigation keys seen in the current pass (rebuilt every pass):
// bit 0 cursor left, bit 1 cursor right, bit 2 cursor up (the menu's and
// the drive's left, right and select), bit 3 Help (opens the menu).
extern uint8_t keys;
constexpr uint8_t KEYS_HELP = 0x08;

// One emulated drive button; a press lasts at least 200 ms from its start.
struct drive_button {
    bool_t pressed;
    time_t t;  // when the current press began
};

// Navigation keys, Del (overlay on/off with a notification) and hotkeys.
void update_amiga_keys();
// The three drive buttons, into the buttons byte of i2c_osd_info.  Inert
// while the menu is open and, after it closes, until no navigation key is held.
void emulate_drive_buttons();
// One drive button step; keycode is its one-bit mask of keys.
void emulate_drive_button(uint8_t keycode, drive_button *button);
