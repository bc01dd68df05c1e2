// Reference model of a character LCD module (HD44780-style controller in
// 4-bit mode behind a PCF8574 port expander), written from the module's
// rules alone.  Fed the port bytes the host writes, one at a time; keeps the
// screen the board shows: the rows and the width it was set up with, a width
// that grows as text lands further right, the 4 x 40 text, and whether the
// picture is lit.
#pragma once
#include <cstdint>
#include <cstring>

struct LcdModel {
    // Port bits.
    static constexpr uint8_t RS = 0x01, RW = 0x02, E = 0x04, BACKLIGHT = 0x08;

    // What the board shows.
    int rows = 2, cols = 16, on = 0;
    uint8_t heights = 0;
    uint8_t text[4][40] = {};
    int max_cols = 40;  // the widest the screen may grow

    // Controller state.
    bool backlight = false;
    bool display_enabled = true;  // display on/off control
    bool to_cgram = false;        // data goes to the character generator
    uint8_t address = 0;          // display-data address
    bool eight_bit = false;       // interface width: each E pulse a whole byte
    bool have_high = false;       // 4-bit: the first nibble of a byte is in
    uint8_t high = 0;
    bool byte_rs = false;         // RS of the byte being put together

    void setup(int rows_, int min_cols, int max_cols_) {
        rows = rows_;
        max_cols = max_cols_ > 40 ? 40 : max_cols_;
        cols = min_cols > 40 ? 40 : min_cols;
    }

    void show() { on = backlight && display_enabled ? 1 : 0; }

    // ---- commands, each chosen by its highest set bit ----
    void clear_display() {
        memset(text, ' ', sizeof text);
        address = 0;
        to_cgram = false;
    }
    void return_home() {
        address = 0;
        to_cgram = false;
    }
    void display_control(uint8_t c) {
        display_enabled = (c & 0x04) != 0;
        show();
    }
    void set_cgram_address() { to_cgram = true; }
    // Only the interface width matters here; lines and font do not.
    void function_set(uint8_t c) { eight_bit = (c & 0x10) != 0; }
    void set_ddram_address(uint8_t c) {
        address = uint8_t(c & 0x7F);
        to_cgram = false;
    }

    void command(uint8_t c) {
        if (c & 0x80) set_ddram_address(c);
        else if (c & 0x40) set_cgram_address();
        else if (c & 0x20) function_set(c);
        else if (c & 0x10) {}  // cursor or display shift
        else if (c & 0x08) display_control(c);
        else if (c & 0x04) {}  // entry mode: the address always increments
        else if (c & 0x02) return_home();
        else if (c & 0x01) clear_display();
    }

    // ---- data ----
    // Display-data addresses 0x00-0x27 are line 1 and 0x40-0x67 line 2;
    // past either end the address moves on to the start of the other line.
    // A 4-line screen shows the second half of each line as lines 3 and 4.
    void character(uint8_t ch) {
        if (to_cgram) return;  // a glyph pattern, not text
        if (address > 0x67) address = 0x00;
        if (address >= 0x28 && address < 0x40) address = 0x40;
        int line = address < 0x40 ? 0 : 1;
        int pos = line == 0 ? address : address - 0x40;
        int r = line, c = pos;
        if (rows == 4 && pos >= 20) {
            r = line + 2;
            c = pos - 20;
        }
        text[r][c] = ch;
        address = uint8_t(address + 1);
        int reach = c + 1 < max_cols ? c + 1 : max_cols;
        if (reach > cols) cols = reach;
    }

    // ---- the port ----
    // In 4-bit operation a byte is two nibbles, high first; with 8-bit
    // operation set, every nibble is a whole byte whose low four lines (not
    // wired to the expander) read 0.  The start-up nibbles 3, 3, 3, 2 thus
    // leave the controller in 4-bit operation taking a high nibble next,
    // whatever phase it was in.
    void execute(uint8_t b, bool rs) {
        if (rs) character(b);
        else command(b);
    }

    void nibble(uint8_t n, bool rs) {
        if (eight_bit) {
            execute(uint8_t(n << 4), rs);
            return;
        }
        if (have_high && rs != byte_rs) have_high = false;  // RS changed half way: start again
        if (!have_high) {
            have_high = true;
            high = n;
            byte_rs = rs;
            return;
        }
        have_high = false;
        execute(uint8_t(high << 4 | n), rs);
    }

    // Every write sets all eight expander pins, the backlight among them;
    // the controller takes a nibble only on E high with R/W low (R/W high
    // reads its busy flag).
    void port(uint8_t x) {
        backlight = (x & BACKLIGHT) != 0;
        show();
        if ((x & E) && !(x & RW)) nibble(uint8_t(x >> 4), (x & RS) != 0);
    }
};
