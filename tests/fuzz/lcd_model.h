// Reference model of a character LCD module (HD44780-style controller in
// 4-bit mode behind a PCF8574 port expander), written from the module's
// rules alone.  Fed the port bytes the host writes, one at a time; keeps the
// controller's memories and counters, and lays out on request the screen the
// board shows: the rows and the width it was set up with, a width that grows
// as text lands further right, the 4 x 40 text as the display shift shows
// the two lines, whether the picture is lit, the custom glyphs as the board
// draws them and the cell the cursor is at.
#pragma once
#include <cstdint>
#include <cstring>

struct LcdModel {
    // Port bits.
    static constexpr uint8_t RS = 0x01, RW = 0x02, E = 0x04, BACKLIGHT = 0x08;

    // What the board shows (text, glyphs and cursor cell after layout()).
    int rows = 2, cols = 16, on = 0;
    uint8_t heights = 0;
    uint8_t text[4][40] = {};
    uint8_t glyph_cells[8][8] = {};  // the five dots in bits 6..2 of the 8-dot cell
    int cursor_row = 0, cursor_col = 0;
    uint8_t cursor = 0;  // display control's C (0x02) and B (0x01)
    int max_cols = 40;   // the widest the screen may grow

    // Controller state.
    bool backlight = false;
    bool display_enabled = true;  // display on/off control
    bool to_cgram = false;        // the address counter is in the character generator
    uint8_t address = 0;          // the address counter
    bool increment = true;        // entry mode I/D
    bool shift_on_write = false;  // entry mode S
    int shift = 0;                // display shift, positions to the left, 0..39
    uint8_t ddram[2][40] = {};    // lines 1 and 2
    uint8_t cgram[64] = {};
    bool eight_bit = false;       // interface width: each E pulse a whole byte
    bool have_high = false;       // 4-bit: the first nibble of a byte is in
    uint8_t high = 0;
    bool byte_rs = false;         // RS of the byte being put together
    bool written = false;         // a command or data byte arrived: the text is the display RAM's

    void setup(int rows_, int min_cols, int max_cols_) {
        rows = rows_;
        max_cols = max_cols_ > 40 ? 40 : max_cols_;
        cols = min_cols > 40 ? 40 : min_cols;
    }

    void show() { on = backlight && display_enabled ? 1 : 0; }

    // ---- addresses ----
    // Line 1 is 0x00-0x27, line 2 0x40-0x67; other addresses count as the
    // start of the next line.  Past either end the counter moves on to the
    // other line, both ways.
    static uint8_t valid(uint8_t a) { return a > 0x67 ? 0x00 : (a >= 0x28 && a < 0x40) ? 0x40 : a; }
    static uint8_t next(uint8_t a) {
        a = valid(a);
        if (a == 0x27) return 0x40;
        if (a == 0x67) return 0x00;
        return uint8_t(a + 1);
    }
    static uint8_t prev(uint8_t a) {
        a = valid(a);
        if (a == 0x00) return 0x67;
        if (a == 0x40) return 0x27;
        return uint8_t(a - 1);
    }
    void move(bool forward) {
        if (to_cgram) address = uint8_t((address + (forward ? 1 : 63)) % 64);
        else address = forward ? next(address) : prev(address);
    }
    void shift_display(bool left) { shift = (shift + (left ? 1 : 39)) % 40; }

    // The cell a line position shows in: column (position - shift) mod 40;
    // with four rows, columns 20-39 go to rows 2 and 3.
    void cell_of(int line, int pos, int &r, int &c) const {
        c = ((pos - shift) % 40 + 40) % 40;
        r = line;
        if (rows == 4 && c >= 20) {
            c -= 20;
            r += 2;
        }
    }

    // ---- commands, each chosen by its highest set bit ----
    void clear_display() {
        memset(ddram, ' ', sizeof ddram);
        address = 0;
        to_cgram = false;
        shift = 0;
        increment = true;
    }
    void return_home() {
        address = 0;
        to_cgram = false;
        shift = 0;
    }
    void entry_mode(uint8_t c) {
        increment = (c & 0x02) != 0;
        shift_on_write = (c & 0x01) != 0;
    }
    void display_control(uint8_t c) {
        display_enabled = (c & 0x04) != 0;
        cursor = uint8_t(c & 0x03);
        show();
    }
    void cursor_or_display_shift(uint8_t c) {
        bool right = (c & 0x04) != 0;
        if (c & 0x08) shift_display(!right);
        else move(right);
    }
    // Only the interface width matters here; lines and font do not.
    void function_set(uint8_t c) { eight_bit = (c & 0x10) != 0; }
    void set_cgram_address(uint8_t c) {
        address = uint8_t(c & 0x3F);
        to_cgram = true;
    }
    void set_ddram_address(uint8_t c) {
        address = uint8_t(c & 0x7F);
        to_cgram = false;
    }

    void command(uint8_t c) {
        if (c & 0x80) set_ddram_address(c);
        else if (c & 0x40) set_cgram_address(c);
        else if (c & 0x20) function_set(c);
        else if (c & 0x10) cursor_or_display_shift(c);
        else if (c & 0x08) display_control(c);
        else if (c & 0x04) entry_mode(c);
        else if (c & 0x02) return_home();
        else if (c & 0x01) clear_display();
    }

    // ---- data ----
    void character(uint8_t ch) {
        if (to_cgram) {
            cgram[address] = ch;
            move(increment);  // the display never shifts for a glyph row
            return;
        }
        uint8_t a = valid(address);
        int line = a < 0x40 ? 0 : 1, pos = a & 0x3F;
        ddram[line][pos] = ch;
        address = increment ? next(a) : prev(a);
        if (shift_on_write) shift_display(increment);
        // The width grows to the column the character shows in.
        int r, c;
        cell_of(line, pos, r, c);
        int reach = c + 1 < max_cols ? c + 1 : max_cols;
        if (reach > cols) cols = reach;
    }

    // The board's picture of the controller state.
    // Until the host's first command or data byte the text is the board's
    // start-up text, code 0 everywhere (so is the display RAM).
    void layout() {
        if (written) memset(text, ' ', sizeof text);
        for (int line = 0; line < 2 && written; line++)
            for (int pos = 0; pos < 40; pos++) {
                int r, c;
                cell_of(line, pos, r, c);
                text[r][c] = ddram[line][pos];
            }
        for (int g = 0; g < 8; g++)
            for (int k = 0; k < 8; k++) glyph_cells[g][k] = uint8_t((cgram[g * 8 + k] & 0x1F) << 2);
        cursor_row = -1, cursor_col = 0;
        if (!to_cgram && valid(address) == address) cell_of(address >> 6, address & 0x3F, cursor_row, cursor_col);
    }

    // ---- the port ----
    // In 4-bit operation a byte is two nibbles, high first; with 8-bit
    // operation set, every nibble is a whole byte whose low four lines (not
    // wired to the expander) read 0.  The start-up nibbles 3, 3, 3, 2 thus
    // leave the controller in 4-bit operation taking a high nibble next,
    // whatever phase it was in.
    void execute(uint8_t b, bool rs) {
        written = true;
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
