// LCD controller emulation: HD44780 commands and data from the expander's
// port bytes, the module's display RAM, character generator, address
// counter, entry mode, display shift and cursor, and the screen a module as
// wide as i2c_display.cols shows.
#include "lcd.h"

#include "host_link.h"

struct lcd_screen lcd_shown;

namespace {

constexpr uint16_t D_MASK = I2C_D_RING_SIZE - 1;
constexpr int MAX_ROWS = 4, MAX_COLS = 40;
constexpr unsigned FOLD_COLS = 20;  // four rows: the 20x4 module's second half of each line
constexpr uint8_t LINE2 = 0x40;     // display-data address of line 2
constexpr uint8_t CGRAM_MASK = 0x3F;   // character-generator addresses
constexpr uint8_t POS_MASK = 0x3F;     // a display-data address's position in its line
static_assert(LCD_LINE_CHARS == MAX_COLS && 2 * FOLD_COLS == LCD_LINE_CHARS);

// Port bits.
constexpr uint8_t PORT_RS = 0x01, PORT_BACKLIGHT = 0x08;
constexpr uint8_t PORT_E_RW = 0x06, PORT_E = 0x04;

// Nibble assembly: RS of the byte being put together and a marker bit above
// the nibbles so far (bit 8 set = byte complete).  The interface width: a
// module starts in 8-bit mode, but the board may come up while the host
// runs in 4-bit mode, so 4 bits is assumed until a function set says
// otherwise.
bool_t rs;
uint16_t dat = 1;
bool_t lcd_8bit;

// Controller state.  lcd_addr is the address counter: a display-data
// address (0x00-0x27 line 1, 0x40-0x67 line 2), or a character-generator
// address while lcd_cgram is set.  lcd_shift: column x shows line address
// (x + lcd_shift) mod 40.
uint8_t lcd_ddram[2][LCD_LINE_CHARS];
uint8_t lcd_addr;
bool_t lcd_cgram;
bool_t lcd_decrement;  // entry mode I/D clear
bool_t lcd_autoshift;  // entry mode S
uint8_t lcd_shift;
bool_t lcd_display_on;
bool_t lcd_backlight;
// What no longer matches the controller state: the whole text (after a
// shift, a clear, or before the first layout), the cursor cell.  Only the
// host's commands and data make them stale: text put into i2c_display
// otherwise stays until the host writes.
bool_t lcd_text_stale;
bool_t lcd_cursor_stale;
bool_t lcd_laid_out;
int lcd_layout_rows;  // the rows the text was laid out for

void lcd_show() { i2c_display.on = lcd_backlight && lcd_display_on; }

// An address outside both lines is taken as the start of the next one.
inline uint8_t ddram_valid(uint8_t a) {
    if (a > 0x67) return 0;
    if (a >= 0x28 && a < LINE2) return LINE2;
    return a;
}

// One step of the address counter, from line end to the other line's start.
inline uint8_t ddram_step(uint8_t a, bool_t back) {
    a = ddram_valid(a);
    if (back) return a == 0 ? 0x67 : a == LINE2 ? 0x27 : uint8_t(a - 1);
    return a == 0x27 ? LINE2 : a == 0x67 ? 0 : uint8_t(a + 1);
}

void address_step(bool_t back) {
    if (lcd_cgram)
        lcd_addr = uint8_t((back ? lcd_addr - 1 : lcd_addr + 1) & CGRAM_MASK);
    else
        lcd_addr = ddram_step(lcd_addr, back);
}

// Display shift by one position; left moves the text left.
void display_shift(bool_t right) {
    lcd_shift = uint8_t(right ? (lcd_shift + LCD_LINE_CHARS - 1) % LCD_LINE_CHARS : (lcd_shift + 1) % LCD_LINE_CHARS);
    lcd_text_stale = TRUE;
}

// Where line position `pos` (0-39) of line `line` shows: its cell in
// i2c_display.text.
inline void shown_at(unsigned line, unsigned pos, int *row, int *col) {
    unsigned x = pos >= lcd_shift ? pos - lcd_shift : pos + LCD_LINE_CHARS - lcd_shift;
    *row = int(line);
    if (i2c_display.rows == MAX_ROWS && x >= FOLD_COLS) {
        x -= FOLD_COLS;
        *row += 2;
    }
    *col = int(x);
}

// Lays the display RAM out on the board's rows, as shifted; cells no line
// position maps to are blank.
void lcd_layout_text() {
    bool_t fold = i2c_display.rows == MAX_ROWS;
    for (unsigned r = 0; r < MAX_ROWS; r++) {
        char *text = i2c_display.text[r];
        unsigned line = r & 1, first = fold ? (r >> 1) * FOLD_COLS : 0;
        unsigned width = fold ? FOLD_COLS : r < 2 ? LCD_LINE_CHARS : 0;
        unsigned x = 0;
        for (unsigned pos = first + lcd_shift; x < width; x++, pos++) {
            if (pos >= LCD_LINE_CHARS) pos -= LCD_LINE_CHARS;
            text[x] = char(lcd_ddram[line][pos]);
        }
        for (; x < LCD_LINE_CHARS; x++) text[x] = ' ';
    }
    lcd_text_stale = FALSE;
    lcd_laid_out = TRUE;
    lcd_layout_rows = i2c_display.rows;
}

void lcd_place_cursor() {
    lcd_shown.cursor_row = -1;
    lcd_shown.cursor_col = 0;
    if (!lcd_cgram && ddram_valid(lcd_addr) == lcd_addr) {
        int row, col;
        shown_at(lcd_addr >> 6, lcd_addr & POS_MASK, &row, &col);
        lcd_shown.cursor_row = int8_t(row);
        lcd_shown.cursor_col = int8_t(col);
    }
    lcd_cursor_stale = FALSE;
}

// Commands by their highest set bit, as on the HD44780.
void lcd_process_cmd(uint8_t c) {
    lcd_cursor_stale = TRUE;
    if (c & 0x80) {
        lcd_addr = uint8_t(c & 0x7F);  // set display-data address
        lcd_cgram = FALSE;
    } else if (c & 0x40) {
        lcd_addr = uint8_t(c & CGRAM_MASK);  // set character-generator address
        lcd_cgram = TRUE;
    } else if (c & 0x20) {
        // Function set: DL (bit 4) chooses the interface width.  This is how
        // the power-on nibbles 3, 3, 3, 2 bring any nibble phase back in step.
        lcd_8bit = (c & 0x10) != 0;
        dat = 1;
    } else if (c & 0x10) {
        if (c & 0x08)
            display_shift((c & 0x04) != 0);  // S/C: the display, R/L: to the right
        else
            address_step((c & 0x04) == 0);  // the cursor: the address counter
    } else if (c & 0x08) {
        lcd_display_on = (c & 0x04) != 0;  // display on/off control: D, C, B
        lcd_shown.cursor = uint8_t(c & (LCD_CURSOR_UNDERLINE | LCD_CURSOR_BLINK));
        lcd_show();
    } else if (c & 0x04) {
        lcd_decrement = (c & 0x02) == 0;  // entry mode: I/D, S
        lcd_autoshift = (c & 0x01) != 0;
    } else if (c & 0x02) {
        lcd_addr = 0;  // return home, which also undoes the shift
        lcd_cgram = FALSE;
        lcd_shift = 0;
        lcd_text_stale = TRUE;
    } else if (c == 0x01) {
        // Clear display: spaces, address 0, no shift, and entry mode I/D
        // back to increment (S stays).
        for (auto &line : lcd_ddram)
            for (uint8_t &ch : line) ch = ' ';
        lcd_addr = 0;
        lcd_cgram = FALSE;
        lcd_shift = 0;
        lcd_decrement = FALSE;
        lcd_text_stale = TRUE;
    }
}

void lcd_process_dat(uint8_t c) {
    if (lcd_cgram) {
        // A glyph row: the five dots in bits 4..0, placed in bits 6..2.
        lcd_shown.glyphs[(lcd_addr >> 3) & (LCD_GLYPHS - 1)][lcd_addr & 7] = uint8_t((c & 0x1F) << 2);
        address_step(lcd_decrement);
        return;
    }
    uint8_t a = ddram_valid(lcd_addr);
    unsigned line = a >> 6, pos = a & POS_MASK;
    lcd_ddram[line][pos] = c;
    lcd_addr = ddram_step(a, lcd_decrement);
    lcd_cursor_stale = TRUE;
    int row, col;
    if (!lcd_autoshift) {
        shown_at(line, pos, &row, &col);
        i2c_display.text[row][col] = char(c);
    } else {
        display_shift(lcd_decrement);  // the cursor seems to stand still
        shown_at(line, pos, &row, &col);
    }
    // The width follows the columns the host writes to, where they show.
    if (col >= i2c_display.cols) {
        int max = config.max_cols > MAX_COLS ? MAX_COLS : config.max_cols;
        int grow = col + 1 < max ? col + 1 : max;
        if (grow > i2c_display.cols) i2c_display.cols = grow;
    }
}

// One expander port state.  The backlight pin follows every write; the LCD
// takes D4-D7 only while E is high and R/W low.
void lcd_process_byte(uint8_t x) {
    lcd_backlight = (x & PORT_BACKLIGHT) != 0;
    lcd_show();
    if ((x & PORT_E_RW) != PORT_E) return;  // E low or a read
    if ((x & PORT_RS) != rs) {
        rs = x & PORT_RS;
        dat = 1;
    }
    uint8_t c;
    if (lcd_8bit) {
        c = uint8_t(x & 0xF0);  // D0-D3 are not wired on the backpack: low
    } else {
        dat = uint16_t((dat << 4) | (x >> 4));
        if (!(dat & 0x100)) return;
        c = uint8_t(dat);
        dat = 1;
    }
    // The first byte lays out the blanks too; rows changed in the menu fold
    // the lines anew.
    if (!lcd_laid_out || lcd_layout_rows != i2c_display.rows) lcd_text_stale = TRUE;
    if (rs)
        lcd_process_dat(c);
    else
        lcd_process_cmd(c);
}

}  // namespace

void lcd_init() {
    rs = FALSE;
    dat = 1;
    lcd_8bit = FALSE;
    for (auto &line : lcd_ddram)
        for (uint8_t &ch : line) ch = 0;
    for (auto &g : lcd_shown.glyphs)
        for (uint8_t &row : g) row = 0;
    lcd_shown.cursor = 0;
    lcd_shown.cursor_row = 0;  // at address 0
    lcd_shown.cursor_col = 0;
    lcd_addr = 0;
    lcd_cgram = FALSE;
    lcd_decrement = FALSE;
    lcd_autoshift = FALSE;
    lcd_shift = 0;
    lcd_display_on = TRUE;
    lcd_backlight = FALSE;
    lcd_text_stale = FALSE;  // the text starts as code 0, as the display RAM
    lcd_cursor_stale = FALSE;
    lcd_laid_out = FALSE;
    i2c_display.lcd = &lcd_shown;
}

// A backlog of I2C_MAX_BACKLOG or more means the ring is about to be (or
// has been) overrun: only the newest I2C_MAX_BACKLOG - 1 bytes are decoded
// and nibble assembly starts afresh.  The text is laid out again after
// bytes that changed what the module shows, on the rows then configured.
void lcd_process() {
    uint16_t d_p = d_prod, d_c = d_cons;
    if (uint16_t(d_p - d_c) >= I2C_MAX_BACKLOG) {
        d_c = uint16_t(d_p - (I2C_MAX_BACKLOG - 1));
        dat = 1;
    }
    for (; d_c != d_p; d_c++) lcd_process_byte(d_ring[d_c & D_MASK]);
    d_cons = d_p;
    t_cons = t_prod;  // transaction starts mean nothing to an LCD
    if (lcd_text_stale) lcd_layout_text();
    if (lcd_cursor_stale) lcd_place_cursor();
}
