// LCD controller emulation: expander port bytes written through the I2C1
// slave transport, decoded by i2c_process into the emulated module's screen.
#include <gtest/gtest.h>

#include <string>

#include "host_bus.h"

#include "host_link.h"
#include "lcd.h"

namespace {

class Lcd : public Link {
protected:
    void SetUp() override { lcd_boot(2, 16, 40); }
    void lcd_boot(int rows, int min_cols, int max_cols) {
        boot(false);
        config.rows = uint16_t(rows);
        config.min_cols = uint16_t(min_cols);
        config.max_cols = uint16_t(max_cols);
        i2c_display.rows = rows;
        i2c_display.cols = min_cols;
    }
    // The common Arduino driver: each nibble as three one-byte writes
    // (E low, E high, E low), backlight on every byte.
    void nibble(uint8_t n, bool data, bool backlight = true) {
        uint8_t x = uint8_t((n << 4) | (backlight ? 0x08 : 0) | (data ? 0x01 : 0));
        write({x});
        write({uint8_t(x | 0x04)});
        write({x});
    }
    void send(uint8_t b, bool data, bool backlight = true) {
        nibble(b >> 4, data, backlight);
        nibble(b & 0xF, data, backlight);
    }
    void cmd(uint8_t c) { send(c, false); }
    void text(const std::string &s) {
        for (char c : s) send(uint8_t(c), true);
    }
    void init() {
        for (uint8_t n : {3, 3, 3, 2}) nibble(n, false);
        for (uint8_t c : {0x28, 0x08, 0x01, 0x06, 0x0C}) cmd(c);
    }
};

TEST_F(Lcd, ClearFromRawPortBytes) {
    write({0x0C, 0x08, 0x1C, 0x18});
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    for (auto &r : i2c_display.text)
        for (char ch : r) ASSERT_EQ(ch, ' ');
    send('Q', true);
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 'Q');  // the address went to 0
}

TEST_F(Lcd, DriverInitialisationAndTwoRows) {
    init();
    text("Hello");
    cmd(0xC0);
    text("World");
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    EXPECT_EQ(row(0, 6), "Hello ");
    EXPECT_EQ(row(1, 6), "World ");
    EXPECT_EQ(i2c_display.rows, 2);
    EXPECT_EQ(i2c_display.cols, 16);
    EXPECT_EQ(i2c_display.heights, 0);
}

TEST_F(Lcd, RowStartsOfTwoAndFourRowLayouts) {
    for (int rows : {2, 4}) {
        lcd_boot(rows, 20, 40);
        init();
        const struct {
            uint8_t set;
            char c;
        } starts[] = {{0x80, 'a'}, {0xC0, 'b'}, {0x94, 'c'}, {0xD4, 'd'}};
        for (const auto &s : starts) {
            cmd(s.set);
            text(std::string(1, s.c));
        }
        i2c_process();
        SCOPED_TRACE(rows);
        EXPECT_EQ(i2c_display.text[0][0], 'a');
        EXPECT_EQ(i2c_display.text[1][0], 'b');
        if (rows == 4) {
            EXPECT_EQ(i2c_display.text[2][0], 'c');
            EXPECT_EQ(i2c_display.text[3][0], 'd');
            EXPECT_EQ(i2c_display.cols, 20);
        } else {
            EXPECT_EQ(i2c_display.text[0][20], 'c');
            EXPECT_EQ(i2c_display.text[1][20], 'd');
            EXPECT_EQ(i2c_display.cols, 21);
        }
    }
}

TEST_F(Lcd, AddressWrap) {
    struct {
        uint8_t set;  // set-address command
        int row, col;  // where the second character lands
        int row1, col1;  // where the first one lands
    } const cases[] = {
        {0x80 | 0x27, 1, 0, 0, 39},   // end of line 1 -> line 2
        {0x80 | 0x67, 0, 0, 1, 39},   // end of line 2 -> line 1
        {0x80 | 0x30, 1, 1, 1, 0},    // the gap goes to 0x40
        {0x80 | 0x7F, 0, 1, 0, 0},    // past 0x67 -> 0
    };
    for (const auto &c : cases) {
        lcd_boot(2, 16, 40);
        init();
        cmd(c.set);
        text("#@");
        i2c_process();
        SCOPED_TRACE(int(c.set));
        EXPECT_EQ(i2c_display.text[c.row1][c.col1], '#');
        EXPECT_EQ(i2c_display.text[c.row][c.col], '@');
    }
}

TEST_F(Lcd, WidthGrowsUpToMaxCols) {
    struct {
        int max_cols, col, cols;
    } const cases[] = {{40, 19, 20}, {18, 19, 18}, {40, 10, 16}, {40, 39, 40}, {99, 39, 40}};
    for (const auto &c : cases) {
        lcd_boot(2, 16, c.max_cols);
        init();
        cmd(uint8_t(0x80 | c.col));
        text("*");
        i2c_process();
        SCOPED_TRACE(c.max_cols * 100 + c.col);
        EXPECT_EQ(i2c_display.cols, c.cols);
        EXPECT_EQ(i2c_display.text[0][c.col], '*');
    }
    cmd(0x01);  // clear never shrinks the width
    i2c_process();
    EXPECT_EQ(i2c_display.cols, 40);
}

TEST_F(Lcd, BacklightBitSwitchesTheScreen) {
    init();
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    send('a', true, false);
    i2c_process();
    EXPECT_EQ(i2c_display.on, 0);
    EXPECT_EQ(i2c_display.text[0][0], 'a');
    write({0x0C});  // half a command nibble, backlight on
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
}

// The expander's backlight pin follows every byte written, whatever E and
// R/W are; only E high with R/W low carries a nibble.
TEST_F(Lcd, BacklightFollowsEveryByteNibblesOnlyWithEHigh) {
    init();
    text("a");
    const struct {
        uint8_t port;
        int on;
    } cases[] = {
        {0x00, 0},  // E low, backlight off: the common driver's noBacklight()
        {0x08, 1},  // E low, backlight on
        {0xF6, 0},  // a read with E high: no nibble, backlight off
        {0xFE, 1},
        {0xF0, 0},
    };
    for (const auto &c : cases) {
        write({c.port});
        i2c_process();
        EXPECT_EQ(i2c_display.on, c.on) << int(c.port);
    }
    send('k', true);  // nibble pairing undisturbed
    i2c_process();
    EXPECT_EQ(row(0, 3), "ak ");
    EXPECT_EQ(i2c_display.on, 1);
}

// After a set-CGRAM-address command the data bytes are glyph rows for the
// character generator: they change neither the text nor the width until a
// set-DDRAM-address, clear or home command.
TEST_F(Lcd, CustomGlyphRowsNeverLandInTheText) {
    const struct {
        uint8_t back;  // the command that returns to the display RAM
        int col;       // where the next character lands
        char before;   // what is then left of the text written before
    } cases[] = {{0x80 | 17, 17, 'H'}, {0x02, 0, 'H'}, {0x01, 0, ' '}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.back));
        lcd_boot(2, 16, 40);
        init();
        cmd(0x80 | 14);
        text("Hi");
        cmd(0x40 | 8);  // glyph 1
        for (uint8_t r : {0x00, 0x0A, 0x1F, 0x1F, 0x0E, 0x04, 0x00, 0x00}) send(r, true);
        i2c_process();
        EXPECT_EQ(row(0, 18), std::string(14, ' ') + "Hi  ");
        EXPECT_EQ(row(1, 16), std::string(16, ' '));
        EXPECT_EQ(i2c_display.cols, 16);
        cmd(c.back);
        text("!");
        i2c_process();
        EXPECT_EQ(i2c_display.text[0][c.col], '!');
        EXPECT_EQ(i2c_display.text[0][14], c.before);
    }
}

// Display on/off control with D clear hides the text but keeps it; D set
// shows it again.  The backlight still has to be on as well.
TEST_F(Lcd, DisplayOffHidesTheTextAndKeepsIt) {
    init();
    text("Hi");
    const struct {
        uint8_t control;
        bool backlight;
        int on;
    } cases[] = {{0x08, true, 0}, {0x0C, true, 1}, {0x0B, true, 0}, {0x0F, true, 1}, {0x0C, false, 0}, {0x08, false, 0}};
    for (const auto &c : cases) {
        send(c.control, false, c.backlight);
        i2c_process();
        EXPECT_EQ(i2c_display.on, c.on) << int(c.control) << c.backlight;
        EXPECT_EQ(row(0, 2), "Hi");
    }
}

// The power-on nibbles 3, 3, 3, 2 are function sets that pass through the
// 8-bit interface, as on the controller, so they bring the nibble pairing
// back in step from any phase: the clear and the first row that follow
// arrive.
TEST_F(Lcd, PowerOnNibblesBringThePairingBackInStep) {
    const struct {
        const char *name;
        int pending;  // -1: none; else the high nibble of a command half sent
        int skip;     // start nibbles the board did not see
    } cases[] = {
        {"in step", -1, 0},
        {"host restarted mid-byte", 0x8, 0},
        {"host restarted mid-byte, data", -2, 0},
        {"board started after the first nibble", -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lcd_boot(2, 16, 40);
        init();
        text("stale stale stale");
        if (c.pending >= 0) nibble(uint8_t(c.pending), false);
        if (c.pending == -2) nibble(0x4, true);
        const uint8_t start[] = {3, 3, 3, 2};
        for (int i = c.skip; i < 4; i++) nibble(start[i], false);
        for (uint8_t k : {0x28, 0x08, 0x01, 0x06, 0x0C}) cmd(k);
        text("Hello");
        i2c_process();
        EXPECT_EQ(row(0, 20), "Hello" + std::string(15, ' '));
        EXPECT_EQ(i2c_display.on, 1);
    }
}

// A read of the busy flag (R/W high with E) and E-low bytes carry no nibble.
TEST_F(Lcd, BusyReadAndELowCarryNoNibble) {
    init();
    i2c_process();
    write({0x0E, 0xFE, 0xF8, 0x08, 0xFA});  // R/W high with E, then E low bytes
    i2c_process();
    EXPECT_EQ(i2c_display.on, 1);
    send('k', true);
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 'k');  // nibble pairing unchanged
}

TEST_F(Lcd, RsChangeDiscardsAHalfByte) {
    init();
    nibble(0x4, true);  // half of a data byte
    cmd(0x80 | 5);       // RS back to 0: a fresh command byte
    text("m");
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][5], 'm');
    EXPECT_EQ(i2c_display.text[0][0], ' ');
}

TEST_F(Lcd, NibblesJoinAcrossPasses) {
    init();
    nibble('r' >> 4, true);
    i2c_process();
    nibble('r' & 0xF, true);
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 'r');
}

TEST_F(Lcd, TransactionStartsAreIgnored) {
    init();
    write_start();
    write_byte(uint8_t(('s' & 0xF0) | 0x0D));
    stop();
    write({uint8_t((('s' & 0x0F) << 4) | 0x0D)});
    i2c_process();
    EXPECT_EQ(i2c_display.text[0][0], 's');
    EXPECT_EQ(t_cons, t_prod);
}

// The cell the cursor is drawn at follows the address counter through
// cursor shifts, display shifts, entry-mode steps and the 20x4 fold; in the
// character generator it is at no cell.
TEST_F(Lcd, CursorCellFollowsTheAddressWhereItShows) {
    const struct {
        int rows;
        std::vector<uint8_t> cmds;
        int row, col;
    } cases[] = {
        {2, {0x80, 0x10}, 1, 39},              // left from 0x00: 0x67
        {2, {0xA7, 0x14}, 1, 0},               // right from 0x27: 0x40
        {2, {0xC0, 0x10}, 0, 39},              // left from 0x40: 0x27
        {2, {0x85, 0x18, 0x18}, 0, 3},         // the display two to the left
        {2, {0x81, 0x1C, 0x1C}, 0, 3},         // two to the right
        {2, {0x80, 0x1C}, 0, 1},
        {2, {0x80, 0x18}, 0, 39},              // column 0 scrolled out to the left
        {4, {0x94}, 2, 0},                     // 0x14: row 2 of a 20x4
        {4, {0x94, 0x18}, 0, 19},              // shifted into row 0's last column
        {4, {0xD3, 0x14}, 3, 0},               // 0x53 + 1: row 3
        {2, {0x85, 0x48}, -1, 0},              // character generator
        {2, {0x85, 0x48, 0x02}, 0, 0},         // home: back in the display RAM, unshifted
    };
    for (const auto &c : cases) {
        lcd_boot(c.rows, 16, 40);
        init();
        for (uint8_t k : c.cmds) cmd(k);
        i2c_process();
        SCOPED_TRACE(::testing::PrintToString(c.cmds));
        EXPECT_EQ(lcd_shown.cursor_row, c.row);
        if (c.row >= 0) EXPECT_EQ(lcd_shown.cursor_col, c.col);
    }
}

// Rows changed in the menu: the text stays as it was until the host's next
// byte, which lays both lines out on the new rows (the 20x4 fold).
TEST_F(Lcd, NewRowsFoldTheLinesAtTheNextByte) {
    init();
    text("abcdefghijklmnopqrstuvwxyz");
    i2c_process();
    i2c_display.rows = 4;  // as the menu's Use sets it
    i2c_process();
    EXPECT_EQ(row(0, 26), "abcdefghijklmnopqrstuvwxyz");
    cmd(0x0C);
    i2c_process();
    EXPECT_EQ(row(0, 26), "abcdefghijklmnopqrst      ");
    EXPECT_EQ(row(2, 7), "uvwxyz ");
}

// Glyph rows go to the character generator as the cell draws them (bits
// 4..0 into bits 6..2), the address stepping by the entry mode and wrapping
// within its 64 rows; display control's C and B reach the cursor.
TEST_F(Lcd, GlyphRowsAndCursorBits) {
    init();
    cmd(0x40 | 62);                                      // glyph 7, row 6
    for (uint8_t r : {0xFF, 0x01, 0x10}) send(r, true);  // rows 6, 7, then glyph 0 row 0
    cmd(0x04);                                          // decrementing
    cmd(0x40 | 9);                                      // glyph 1, row 1
    for (uint8_t r : {0x0A, 0x15, 0x03}) send(r, true);  // rows 1, 0, then glyph 0 row 7
    cmd(0x0F);
    i2c_process();
    EXPECT_EQ(lcd_shown.glyphs[7][6], 0x7C);  // bits 5-7 are no dots
    EXPECT_EQ(lcd_shown.glyphs[7][7], 0x04);
    EXPECT_EQ(lcd_shown.glyphs[0][0], 0x40);
    EXPECT_EQ(lcd_shown.glyphs[1][1], 0x28);
    EXPECT_EQ(lcd_shown.glyphs[1][0], 0x54);
    EXPECT_EQ(lcd_shown.glyphs[0][7], 0x0C);
    EXPECT_EQ(lcd_shown.cursor, LCD_CURSOR_UNDERLINE | LCD_CURSOR_BLINK);
    EXPECT_EQ(row(0, 16), std::string(16, ' '));  // no text, no width
    EXPECT_EQ(i2c_display.cols, 16);
    EXPECT_EQ(i2c_display.lcd, &lcd_shown);
}

// Backlog of I2C_MAX_BACKLOG bytes or more: only the newest
// I2C_MAX_BACKLOG - 1 bytes are decoded.
TEST_F(Lcd, LongBacklogKeepsOnlyTheNewestBytes) {
    for (unsigned extra : {1u, 189u, 5000u}) {
        lcd_boot(2, 16, 40);
        write_start();
        write_byte(0x0C), write_byte(0x1C);  // clear display, oldest
        for (unsigned i = 2; i < extra + 1; i++) write_byte(0x08);
        for (unsigned i = 0; i < 511 - 4; i++) write_byte(0x08);  // E low: ignored
        write_byte(0x8C), write_byte(0x0C);  // set address 0x00
        write_byte(0x5D), write_byte(0xAD);  // 'Z'
        stop();
        i2c_process();
        SCOPED_TRACE(extra);
        EXPECT_EQ(d_cons, d_prod);
        EXPECT_EQ(i2c_display.text[0][0], 'Z');
        EXPECT_EQ(i2c_display.text[0][1], '\0');  // the clear was dropped
    }
}

}  // namespace
