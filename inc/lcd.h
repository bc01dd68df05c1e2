// Emulated character LCD: an HD44780 controller behind a PCF8574 port
// expander (P0 RS, P1 R/W, P2 E, P3 backlight, P4-P7 D4-D7), fed the port
// bytes the host writes to address 0x27.
//
// The controller's display RAM (two lines of 40 characters), character
// generator, address counter, entry mode, display shift and cursor are kept
// as on the module; i2c_display shows what a module of i2c_display.cols
// columns shows: row r, column x is line r at (x + shift) mod 40.  With four
// rows, rows 2 and 3 show columns 20-39 of lines 0 and 1 (the 20x4 wiring).
#pragma once
#include <cstdint>

#include "config.h"
#include "time.h"

constexpr unsigned LCD_LINE_CHARS = 40;
constexpr unsigned LCD_GLYPHS = 8;  // codes 0-7; 8-15 show the same glyphs
// Display control bits C and B as the composition draws them.
constexpr uint8_t LCD_CURSOR_UNDERLINE = 0x02;
constexpr uint8_t LCD_CURSOR_BLINK = 0x01;
// The blinking block and the character take turns every 409.6 ms (the
// controller's 250 kHz clock divided by 102400).
constexpr time_t LCD_BLINK_TICKS = time_us(409600);

// What the composition draws of the LCD beyond its text.
struct lcd_screen {
    // Glyph rows of codes 0-7, top first, placed in the 8x8 cell as the
    // font places its glyphs: the module's five dots (bit 4 leftmost) in
    // bits 6..2, its eighth row (the cursor row) the cell's bottom row.
    uint8_t glyphs[LCD_GLYPHS][8];
    // The cell of i2c_display.text the address counter is at; row -1 when
    // it is at no cell (the character generator, or a column scrolled out).
    int8_t cursor_row, cursor_col;
    uint8_t cursor;  // LCD_CURSOR_UNDERLINE | LCD_CURSOR_BLINK
};
static_assert(sizeof(lcd_screen) == 67);
extern struct lcd_screen lcd_shown;

// Start state: nibble assembly empty, 4-bit interface, display on, address
// 0 incrementing, no shift, no cursor, blank glyphs and text of code 0.
// Points i2c_display at lcd_shown.
void lcd_init();
// Decodes the bytes queued in the transport's ring (main loop, LCD mode).
// Overrun (a backlog of I2C_MAX_BACKLOG or more): only the newest
// I2C_MAX_BACKLOG - 1 bytes are decoded, nibble assembly restarts.
void lcd_process();
