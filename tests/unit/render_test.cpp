// Line renderer and frame composition: layout of rows, double height,
// character ranges, column packing, record choice, notification expiry and
// the window size handed to the pipeline.
#include <gtest/gtest.h>

#include <cstring>

#include "host_chip.h"

#include "font.h"
#include "lcd.h"
#include "video.h"

// ---- Stand-ins ---------------------------------------------------------
static time_t now;
// Code that asks for the time gets the tick count a test has put in now, so the age of a
// notification can be set to the exact tick.
time_t time_now() { return now; }
#include "video_stand_ins.h"

namespace {

// The font starts at code 32 and holds eight bytes per character, top line first: line g of 'A'
// (65) is at (65 - 32) * 8 + g = 264 + g. Codes below 32 must not be passed, as the index would be
// negative.
uint8_t glyph(unsigned char c, int g) { return font[(c - 32) * 8 + g]; }

// Rows are copied without their terminating NUL. The rest of the record stays zero, and zero bytes
// draw as blank because they lie below the font. A string must fit its row and there must be no
// more strings than rows of text, since nothing here checks it.
display make(int rows, int cols, uint8_t heights, std::initializer_list<const char *> text, int on = 1) {
    display d{};
    d.rows = rows, d.cols = cols, d.on = on, d.heights = heights;
    int r = 0;
    for (const char *t : text) memcpy(d.text[r++], t, strlen(t));
    return d;
}

// Looks at the whole hardware line, not just the columns in use. As the fixture fills the buffer
// with 0xA5, true means the renderer really wrote zeros there.
bool line_blank(int y) {
    for (unsigned i = 0; i < DISPLAY_LINE_HW; i++)
        if (display_dat[y][i]) return false;
    return true;
}

class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        // A pattern that is neither blank nor a glyph line used here: a half-word still reading
        // 0xA5A5 shows that its line was not rendered.
        memset(display_dat, 0xA5, sizeof display_dat);
        config = {};
        i2c_display = config_display = notify = {};
        config_active = FALSE;
        osd_on = TRUE;
        display_height = 0;
        running_display_timing = DISP_15KHZ;
        startup_display_spi = 1;
        now = 0x12345678;
    }
};

}  // namespace

TEST_F(Render, FontKeepsTheLayoutItsUsersRelyOn) {
    const uint8_t a[8] = {0x18, 0x3C, 0x3C, 0x66, 0x7E, 0xC3, 0xC3, 0x00};
    for (int g = 0; g < 8; g++) {
        EXPECT_EQ(glyph('A', g), a[g]);
        EXPECT_EQ(glyph(127, g), g & 1 ? 0x33 : 0xCC);
        EXPECT_EQ(glyph(' ', g), 0);
    }
    // The eighth glyph line is empty except for characters with a descender. The loop starts at
    // 32, so strchr is never asked for code 0, which would match the terminator.
    for (unsigned c = 32; c < 127; c++)
        EXPECT_EQ(glyph(c, 7) != 0, std::strchr(",;_gjpqy", int(c)) != nullptr) << char(c);
}

TEST_F(Render, RowsSitBetweenPairsOfBlankLines) {
    display d = make(2, 2, 0, {"AB", "A"});
    for (int y = 0; y < 22; y++) render_line(y, &d);
    for (int y : {0, 1, 10, 11, 20, 21}) EXPECT_TRUE(line_blank(y)) << y;
    for (int g = 0; g < 8; g++) {
        // Two characters share a half-word, the left one in the high byte. Row 1 has a single
        // character, so its low byte stays zero.
        EXPECT_EQ(display_dat[2 + g][0], glyph('A', g) << 8 | glyph('B', g)) << g;
        EXPECT_EQ(display_dat[12 + g][0], glyph('A', g) << 8) << g;
        EXPECT_EQ(display_dat[2 + g][1], 0);
    }
}

TEST_F(Render, DoubleHeightRowRepeatsEachGlyphLine) {
    display d = make(2, 1, 0x01, {"A", "A"});
    for (int y = 0; y < 32; y++) render_line(y, &d);
    for (int i = 0; i < 16; i++) EXPECT_EQ(display_dat[2 + i][0], glyph('A', i / 2) << 8) << i;
    EXPECT_TRUE(line_blank(18));
    EXPECT_TRUE(line_blank(19));
    for (int g = 0; g < 8; g++) EXPECT_EQ(display_dat[20 + g][0], glyph('A', g) << 8) << g;
}

TEST_F(Render, CodesOutsideTheFontAreBlankAnd127IsTheCheckerboard) {
    // The codes are packed in pairs: 0x01 and 0x1F below the font, 0x80 and 0xFF above it, then
    // 127 with a space. The last two of the four invalid codes are negative where char is signed,
    // so this also covers an index that would fall before the font.
    display d = make(1, 6, 0, {"\x01\x1f\x80\xff\x7f "});
    for (int g = 0; g < 8; g++) {
        render_line(2 + g, &d);
        EXPECT_EQ(display_dat[2 + g][0], 0);
        EXPECT_EQ(display_dat[2 + g][1], 0);
        EXPECT_EQ(display_dat[2 + g][2], (g & 1 ? 0x33 : 0xCC) << 8);
    }
}

// An LCD screen draws codes 0-15 from its glyphs (8-15 repeat 0-7); codes
// 16-31 and 128-255 stay blank, and so do 0-15 on any other screen.
TEST_F(Render, LcdGlyphsForCodesZeroToFifteen) {
    lcd_screen lcd{};
    for (int g = 0; g < 8; g++)
        for (int k = 0; k < 8; k++) lcd.glyphs[g][k] = uint8_t((g * 8 + k) << 1 | 0x80);
    lcd.cursor_row = -1;
    display d = make(1, 8, 0, {"\x01\x01\x07\x0f\x08\x10\x1f\x80"});
    d.text[0][0] = 0;
    d.lcd = &lcd;
    for (int k = 0; k < 8; k++) {
        render_line(2 + k, &d);
        EXPECT_EQ(display_dat[2 + k][0], lcd.glyphs[0][k] << 8 | lcd.glyphs[1][k]) << k;
        EXPECT_EQ(display_dat[2 + k][1], lcd.glyphs[7][k] << 8 | lcd.glyphs[7][k]) << k;
        EXPECT_EQ(display_dat[2 + k][2], lcd.glyphs[0][k] << 8) << k;
        EXPECT_EQ(display_dat[2 + k][3], 0) << k;
    }
    d.lcd = nullptr;
    for (int k = 0; k < 8; k++) {
        render_line(2 + k, &d);
        for (int i = 0; i < 4; i++) EXPECT_EQ(display_dat[2 + k][i], 0) << k;
    }
}

// The cursor at its cell: the underline fills the bottom row over the
// character, the blinking block the whole cell in every other 409.6 ms,
// the character (with the underline, if on) in between, across the wrap of
// the tick count too.  Outside the width or on another row nothing shows.
TEST_F(Render, LcdCursorUnderlineAndBlinkingBlock) {
    lcd_screen lcd{};
    i2c_display = make(2, 3, 0, {"AB", "AB"});
    i2c_display.lcd = &lcd;
    auto cell = [](int row, int k, int col) {
        uint16_t hw = display_dat[2 + row * 10 + k][col / 2];
        return col & 1 ? hw & 0xFF : hw >> 8;
    };
    struct {
        uint8_t cursor;
        int row, col;
    } cases[] = {{LCD_CURSOR_UNDERLINE, 0, 1}, {LCD_CURSOR_BLINK, 1, 0},
                 {LCD_CURSOR_BLINK | LCD_CURSOR_UNDERLINE, 0, 0}, {LCD_CURSOR_BLINK, 0, 3}};
    for (auto &c : cases) {
        lcd.cursor = c.cursor, lcd.cursor_row = int8_t(c.row), lcd.cursor_col = int8_t(c.col);
        now = 0xFFFFFFFFu - 3 * LCD_BLINK_TICKS;
        video_compose_frame();
        bool block = cell(c.row, 0, c.col) == 0xFF && glyph("AB"[c.col % 2], 0) != 0xFF;
        for (int step = 0; step < 8; step++, now += LCD_BLINK_TICKS) {
            video_compose_frame();
            bool shown_block = (c.cursor & LCD_CURSOR_BLINK) && c.col < 3 && (block == (step % 2 == 0));
            for (int row = 0; row < 2; row++)
                for (int col = 0; col < 2; col++)
                    for (int k = 0; k < 8; k++) {
                        unsigned want = glyph("AB"[col], k);
                        if (row == c.row && col == c.col) {
                            if (shown_block) want = 0xFF;
                            else if ((c.cursor & LCD_CURSOR_UNDERLINE) && k == 7) want = 0xFF;
                        }
                        ASSERT_EQ(cell(row, k, col), want) << int(c.cursor) << " step " << step << " " << row << col << k;
                    }
        }
    }
}

TEST_F(Render, OddColumnCountLeavesTheLastLowByteBlank) {
    display d = make(1, 3, 0, {"@@@@"});  // text beyond cols is not drawn
    render_line(3, &d);
    EXPECT_EQ(display_dat[3][0], glyph('@', 1) << 8 | glyph('@', 1));
    EXPECT_EQ(display_dat[3][1], glyph('@', 1) << 8);
    for (unsigned i = 2; i < DISPLAY_LINE_HW; i++) EXPECT_EQ(display_dat[3][i], 0);
}

TEST_F(Render, FortyColumnsNeverReachTheLastHalfWord) {
    display d = make(1, 40, 0, {"@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"});
    render_line(2, &d);
    // Multiplying by 0x101 puts the same byte in both halves, as both columns hold the same
    // character. Forty columns fill half-words 0 to 19.
    for (unsigned i = 0; i < 20; i++) EXPECT_EQ(display_dat[2][i], glyph('@', 0) * 0x101) << i;
    EXPECT_EQ(display_dat[2][20], 0);
}

TEST_F(Render, OutOfRangeGeometryStaysInsideTheLine) {
    // A column count of 1000 is taken as 40, so the result must equal that of the forty column
    // test.
    display d = make(1, 1000, 0, {"@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"});
    render_line(2, &d);
    EXPECT_EQ(display_dat[2][19], glyph('@', 0) * 0x101);
    EXPECT_EQ(display_dat[2][20], 0);
    EXPECT_EQ(display_dat[3][0], 0xA5A5);  // the next line is untouched

    d = make(9, 1, 0, {});
    d.rows = 9;
    i2c_display = d;
    video_compose_frame();
    EXPECT_EQ(display_height, 42);  // taken as four rows
    EXPECT_EQ(display_dat[42][0], 0xA5A5);
}

TEST_F(Render, FourDoubleRowsAreCutAt52Lines) {
    // Uncut, the height would be 2 + 4 * 18 = 74. Row 2 starts at 2 + 2 * 18 = 38, which leaves 14
    // lines or seven doubled glyph lines; row 3 is not shown at all.
    i2c_display = make(4, 1, 0x0F, {"A", "B", "C", "D"});
    video_compose_frame();
    EXPECT_EQ(display_height, 52);
    // Row 2 starts at line 38: only its glyph lines 0..6 fit.
    for (int i = 0; i < 14; i++) EXPECT_EQ(display_dat[38 + i][0], glyph('C', i / 2) << 8) << i;
    EXPECT_TRUE(line_blank(36));
    EXPECT_TRUE(line_blank(37));
}

// The height is 2 lines, plus 10 per row and 8 more per double row, limited to 52 and only then
// doubled by display_2Y. Four rows with two double ones give 42 + 16 = 58, cut to 52; four double
// rows with display_2Y give 52 * 2 = 104, not 74 * 2.
TEST_F(Render, HeightFromRowsAndDoubleRows) {
    struct {
        int rows;
        uint8_t heights;
        uint16_t display_2Y;
        uint16_t height;
    } cases[] = {
        {0, 0, 0, 2},    {0, 0, 1, 4},     {1, 0, 0, 12},  {2, 0x02, 0, 30},
        {4, 0, 0, 42},   {4, 0, 1, 84},    {4, 0x01, 0, 50}, {4, 0x03, 0, 52},
        {4, 0x0F, 1, 104}, {2, 0x0C, 0, 22},  // height bits of absent rows do not count
    };
    for (auto &c : cases) {
        i2c_display = make(c.rows, 4, c.heights, {});
        config.display_2Y = c.display_2Y;
        video_compose_frame();
        EXPECT_EQ(display_height, c.height) << c.rows << " rows, heights " << int(c.heights);
    }
}

TEST_F(Render, EmptyRecordOpensABlankWindowOfTwoLines) {
    i2c_display = make(0, 10, 0, {"AAAA"});
    video_compose_frame();
    EXPECT_EQ(display_height, 2);
    EXPECT_TRUE(line_blank(0));
    EXPECT_TRUE(line_blank(1));
    EXPECT_EQ(display_dat[2][0], 0xA5A5);  // only the window's lines are rendered
}

// The order of precedence is notification, then menu, then host record if the OSD is on, then an
// empty record.
TEST_F(Render, RecordChoice) {
    config_display = make(2, 16, 0, {"menu"});
    i2c_display = make(1, 8, 0, {"host"});
    notify = make(1, 5, 0, {"note"}, 0);
    struct {
        bool_t active, on, notifying;
        const display *want;
    } cases[] = {
        {TRUE, TRUE, FALSE, &config_display},
        {TRUE, FALSE, FALSE, &config_display},
        {FALSE, TRUE, FALSE, &i2c_display},
        {FALSE, FALSE, FALSE, nullptr},  // the empty record
        {TRUE, TRUE, TRUE, &notify},     // a notification overrides even the menu
        {FALSE, FALSE, TRUE, &notify},
    };
    for (auto &c : cases) {
        config_active = c.active;
        osd_on = c.on;
        notify.on = c.notifying;
        // Keeps the age at zero, so that a notification switched on by the case cannot expire
        // before the choice is made.
        notify_time = now;
        video_compose_frame();
        if (c.want) {
            EXPECT_EQ(cur_display, c.want);
        } else {
            // Having nothing to show still yields a valid record with no rows, so users of
            // cur_display need no null test.
            ASSERT_NE(cur_display, nullptr);
            EXPECT_NE(cur_display, &config_display);
            EXPECT_NE(cur_display, &i2c_display);
            EXPECT_NE(cur_display, &notify);
            EXPECT_EQ(cur_display->rows, 0);
            EXPECT_EQ(cur_display->on, 0);
        }
    }
}

// The limit is 18000000 ticks, two seconds at 9000 ticks per millisecond, and that age itself is
// still shown. Ages from 0x80000000 up would be negative if signed, so they check that the
// comparison is unsigned.
TEST_F(Render, NotificationExpiresAfterTwoSeconds) {
    i2c_display = make(1, 4, 0, {"host"});
    notify = make(1, 4, 0, {"note"});
    struct {
        time_t age;
        bool shown;
    } cases[] = {{0, true},           {18000000, true}, {18000001, false},
                 {0x80000000u, false}, {0xFFFFFFFFu, false}};  // however old
    for (auto &c : cases) {
        // An expired case clears the flag, so each case has to set it again.
        notify.on = 1;
        // With an age of 18000000 the clock reads 0x0112A780, which is below notify_time. Only the
        // wrapped difference gives the right age; comparing the two times directly would not.
        notify_time = 0xFFFFFF00u;  // across the wrap of the tick count
        now = notify_time + c.age;
        video_compose_frame();
        EXPECT_EQ(cur_display, c.shown ? &notify : &i2c_display) << c.age;
        EXPECT_EQ(notify.on, c.shown ? 1 : 0) << c.age;
    }
}

// Without frames the notification still expires: its age is taken on every
// pass of the main loop, long before the tick count could wrap round to it.
TEST_F(Render, NotificationExpiresWithoutFrames) {
    notify = make(1, 4, 0, {"note"});
    notify_time = 0xFFFFFF00u;
    for (time_t age : {0u, 9000000u, 18000000u}) {
        now = notify_time + age;
        notify_expire();
        EXPECT_EQ(notify.on, 1) << age;
    }
    // One tick past the limit is enough to clear the flag.
    now = notify_time + 18000001u;
    notify_expire();
    EXPECT_EQ(notify.on, 0);
    now = notify_time + 0x100000000ull - 1;  // a full wrap later: still off
    notify_expire();
    video_compose_frame();
    EXPECT_EQ(notify.on, 0);
    EXPECT_NE(cur_display, &notify);
}

// The width is columns times a factor plus an offset, and ccr4 lies 72 below ccr3. For 16 columns
// on VGA with SPI 1 that is 16 * 16 + 36 = 292 and 220. The SPI choice changes the VGA figures,
// while 15 kHz uses 64 and 80 with either.
TEST_F(Render, WindowWidthFollowsTimingAndSpi) {
    struct {
        uint16_t timing, spi;
        int cols;
        uint32_t ccr3;
    } cases[] = {
        {DISP_VGA, 1, 16, 16 * 16 + 36}, {DISP_VGA, 0, 16, 16 * 32 + 54}, {DISP_15KHZ, 1, 16, 16 * 64 + 80},
        {DISP_15KHZ, 0, 40, 40 * 64 + 80}, {DISP_15KHZ, 0, 0, 80},       {DISP_VGA, 1, 0, 36},
    };
    for (auto &c : cases) {
        running_display_timing = c.timing;
        startup_display_spi = c.spi;
        i2c_display = make(1, c.cols, 0, {});
        video_compose_frame();
        EXPECT_EQ(TIM1.ccr3, c.ccr3);
        EXPECT_EQ(TIM1.ccr4, c.ccr3 - 72);
    }
}

TEST_F(Render, RecordSwitchedOffOpensNoWindow) {
    // A recognisable pair from an earlier frame, again 72 apart. A record that is off must close
    // the window by height alone and leave both compare values as they were.
    TIM1.ccr3 = 1234;
    TIM1.ccr4 = 1162;
    display_height = 12;
    i2c_display = make(1, 4, 0, {"AAAA"}, 0);
    video_compose_frame();
    EXPECT_EQ(display_height, 0);
    EXPECT_EQ(TIM1.ccr3, 1234u);
    EXPECT_EQ(TIM1.ccr4, 1162u);
    EXPECT_EQ(display_dat[2][0], glyph('A', 0) * 0x101);  // still rendered
}
