// Amiga keyboard receiver: snoops the keyboard line (clock PB4 on TIM3
// channel 1, data PB3), keeps the up/down state of every key and withholds
// key presses from the computer while the board uses the keyboard.
#pragma once
#include <cstdint>

#include "util.h"

// Raw key codes the board gives a meaning of its own.
enum amiga_key : uint8_t {
    AMIGA_KEY_W = 0x11,
    AMIGA_KEY_A = 0x20,
    AMIGA_KEY_S = 0x21,
    AMIGA_KEY_D = 0x22,
    AMIGA_KEY_RETURN = 0x44,
    AMIGA_KEY_DEL = 0x46,
    AMIGA_KEY_CURSOR_UP = 0x4C,
    AMIGA_KEY_CURSOR_RIGHT = 0x4E,
    AMIGA_KEY_CURSOR_LEFT = 0x4F,
    AMIGA_KEY_F1 = 0x50,  // F1 to F10 are 0x50 to 0x59
    AMIGA_KEY_HELP = 0x5F,
    AMIGA_KEY_CTRL = 0x63,
    AMIGA_KEY_LALT = 0x64,
};

// Key byte that starts the keyboard's power-up key stream.
constexpr uint8_t AMIGA_POWERUP_STREAM = 0xFD;

// Entries of `keymap`: one per raw key code 0x00-0x67.
constexpr unsigned AMIGA_NR_KEYS = 0x68;
constexpr uint8_t AMIGA_KEY_DOWN = 0x01;     // key is down now
constexpr uint8_t AMIGA_KEY_LATCHED = 0x02;  // pressed since last asked

extern volatile uint8_t keymap[AMIGA_NR_KEYS];
// Keyboard hold mode: keys count without the Ctrl + Left Alt chord and no
// key press reaches the computer.  Toggled by Ctrl + Left Alt + Return.
extern volatile bool_t keyboard_held;

// Sets up the pins, TIM3 channel 1 capture, EXTI line 3 and interrupts 29
// and 9.  Call after
// the software timers are running.
void amiga_init();

// True when the key is down or was pressed since last asked, and the chord
// is held or hold mode is on.  Consumes the latched press in any case.
// Codes outside the key map (0x68 and above) are never pressed.
bool_t amiga_key_pressed(uint8_t keycode);

// Interrupt 29: TIM3 keyboard clock capture and software-timer tick.
extern "C" void IRQ_TIM3_demux();
// Interrupt 9 (EXTI line 3): the keyboard data line, watched for the
// computer's handshake.
extern "C" void IRQ_kbdat();
