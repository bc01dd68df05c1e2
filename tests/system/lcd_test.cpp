// The LCD emulation as a host's driver sees it: cursor and display shift,
// entry mode, custom characters, the cursor and the blinking block, each
// frame's pixels checked against a small model of the module fed the same
// commands.
#include <cstring>
#include <string>
#include <vector>

#include "backpack.h"
#include "board/board.h"
#include "emu_run.h"
#include "world/grabber.h"

namespace {

// An HD44780 as the data sheet describes it, two-line mode: what its
// commands and data writes leave in the display RAM, the character
// generator, the address counter, the entry mode, the display shift and the
// display control bits.
struct Module {
    uint8_t ddram[2][40];
    uint8_t cgram[64] = {};
    uint8_t ac = 0;
    bool in_cgram = false, increment = true, autoshift = false;
    int shift = 0;  // positions the display moved left
    bool display = true, cursor = false, blink = false;

    Module() { memset(ddram, ' ', sizeof ddram); }

    static uint8_t step(uint8_t a, bool up) {
        if (up) return a == 0x27 ? 0x40 : a == 0x67 ? 0x00 : uint8_t(a + 1);
        return a == 0x00 ? 0x67 : a == 0x40 ? 0x27 : uint8_t(a - 1);
    }
    void move(bool up) { ac = in_cgram ? uint8_t((ac + (up ? 1 : 63)) & 63) : step(ac, up); }
    void shift_display(bool left) { shift = (shift + (left ? 1 : 39)) % 40; }

    void command(uint8_t c) {
        if (c & 0x80) {
            ac = c & 0x7F, in_cgram = false;
        } else if (c & 0x40) {
            ac = c & 0x3F, in_cgram = true;
        } else if (c & 0x20) {
            // function set: two lines, 5x8 dots
        } else if (c & 0x10) {
            if (c & 0x08) shift_display(!(c & 0x04));
            else move(c & 0x04);
        } else if (c & 0x08) {
            display = c & 0x04, cursor = c & 0x02, blink = c & 0x01;
        } else if (c & 0x04) {
            increment = c & 0x02, autoshift = c & 0x01;
        } else if (c & 0x02) {
            ac = 0, in_cgram = false, shift = 0;
        } else if (c & 0x01) {
            memset(ddram, ' ', sizeof ddram);
            ac = 0, in_cgram = false, shift = 0, increment = true;
        }
    }
    void data(uint8_t d) {
        if (in_cgram) {
            cgram[ac] = d;
            move(increment);
            return;
        }
        ddram[ac >> 6][ac & 63] = d;
        move(increment);
        if (autoshift) shift_display(increment);
    }

    // Row r, column x of a module `rows` high (4: the 20x4 wiring, rows 2
    // and 3 the second half of lines 1 and 2).
    int position(int rows, int r, int x) const { return ((rows == 4 ? (r >> 1) * 20 : 0) + x + shift) % 40; }
    uint8_t code(int rows, int r, int x) const { return ddram[r & 1][position(rows, r, x)]; }
    bool cursor_here(int rows, int r, int x) const {
        return !in_cgram && (ac >> 6) == (r & 1) && (ac & 63) == position(rows, r, x) && (rows == 4 || r < 2);
    }
};

// The board's 8x8 cell of a code: the font for 32-127, the module's 5x8
// pattern in columns 1-5 for 0-15 (8-15 the same as 0-7), else blank.
uint8_t cell_row(const Module &m, const std::vector<uint8_t> &font, uint8_t c, int k) {
    if (c >= 32 && c < 128) return font[(c - 32) * 8 + k];
    if (c < 16) return uint8_t((m.cgram[(c & 7) * 8 + k] & 0x1F) << 2);
    return 0;
}

// The window's lines a module of rows x width shows on the board: two blank
// lines, then per row its 8 lines and two blank ones; the cursor's underline
// on the cell's bottom row, the blinking block (when `block`) the whole cell.
std::vector<std::string> picture(const Module &m, const std::vector<uint8_t> &font, int rows, int width, bool block) {
    std::vector<std::string> lines(2, std::string(size_t(width) * 8, '.'));
    for (int r = 0; r < rows; r++) {
        for (int k = 0; k < 8; k++) {
            std::string l;
            for (int x = 0; x < width; x++) {
                uint8_t bits = cell_row(m, font, m.code(rows, r, x), k);
                if (m.cursor_here(rows, r, x) && ((m.blink && block) || (m.cursor && k == 7))) bits = 0xFF;
                for (int b = 7; b >= 0; b--) l += (bits >> b) & 1 ? '#' : '.';
            }
            lines.push_back(l);
        }
        lines.resize(lines.size() + 2, std::string(size_t(width) * 8, '.'));
    }
    return lines;
}

// The frame-pixels reports: each frame's window lines, without the bars.
std::vector<std::vector<std::string>> pixel_frames(const std::string &out) {
    std::vector<std::vector<std::string>> all;
    size_t p = 0;
    const std::string tag = " frame-pixels: ";
    while ((p = out.find(tag, p)) != std::string::npos) {
        p += tag.size();
        size_t e = out.find('\n', p);
        std::string l = out.substr(p, e - p);
        if (l.rfind("window", 0) == 0 || l == "none") all.emplace_back();
        else if (!all.empty() && l.size() >= 2) all.back().push_back(l.substr(1, l.size() - 2));
        p = e;
    }
    return all;
}

// Where a grabbed frame differs from the picture ("" when it does not):
// each line's first width x 8 pixels, and nothing lit after them.
std::string differs(const std::vector<std::string> &got, const std::vector<std::string> &want) {
    std::string why;
    if (got.size() != want.size()) why = "lines " + std::to_string(got.size()) + " want " + std::to_string(want.size()) + "\n";
    for (size_t y = 0; y < got.size() && y < want.size(); y++) {
        std::string head = got[y].substr(0, want[y].size());
        bool rest_dark = got[y].find('#', want[y].size()) == std::string::npos;
        if (head != want[y] || !rest_dark) why += "line " + std::to_string(y) + "\n got  " + got[y] + "\n want " + want[y] + "\n";
    }
    return why;
}

// A host's driver and, beside it, the module it believes it drives.
struct Host {
    Backpack bus{800};  // the board is through its start-up listing
    Module module;
    struct Snap {
        Module module;
        int width;
    };
    std::vector<Snap> snaps;

    Host() {
        bus.begin();
        for (uint8_t c : {0x28, 0x0C, 0x01, 0x06, 0x02}) module.command(c);
    }
    Host &command(uint8_t c) {
        bus.command(c);
        module.command(c);
        return *this;
    }
    Host &commands(uint8_t c, int n) {
        for (int i = 0; i < n; i++) command(c);
        return *this;
    }
    Host &print(const std::string &s) {
        bus.print(s);
        for (char c : s) module.data(uint8_t(c));
        return *this;
    }
    Host &set_cursor(int col, int row) {
        static const uint8_t start[4] = {0x00, 0x40, 0x14, 0x54};
        return command(uint8_t(0x80 | (col + start[row & 3])));
    }
    Host &glyph(int code, const std::vector<uint8_t> &rows) {
        command(uint8_t(0x40 | (code & 7) << 3));
        for (uint8_t r : rows) print(std::string(1, char(r)));
        return *this;
    }
    // A frame once the writes so far are through; the next writes come after it.
    Host &snap(int width) {
        double t = bus.done_ms() + 30;  // composed a frame after the last byte is decoded
        bus.at(t).frame_pixels();
        snaps.push_back({module, width});
        bus.at(t + 50);
        return *this;
    }
};

class LcdSystemTest : public EmuTest {
protected:
    std::vector<uint8_t> font;

    void SetUp() override {
        EmuTest::SetUp();
        if (IsSkipped()) return;
        emu::Image img;
        ASSERT_EQ(img.load(elf_path()), "");
        ASSERT_EQ(emu::Grabber::font_from_image(img, font), "");
    }
    std::string settings(int rows, int min_cols, int max_cols) {
        Settings s;
        s.rows = rows, s.min_cols = min_cols, s.max_cols = max_cols;
        return flash_with(record(s)) + " --i2c-speed 400";
    }
};

const std::vector<uint8_t> GLYPHS[8] = {
    {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F},  // a box
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},  // progress bar, one column
    {0x00, 0x0A, 0x1F, 0x1F, 0x0E, 0x04, 0x00, 0x00},  // a heart
    {0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x04, 0x00},  // an arrow
    {0xE0, 0xE1, 0xE2, 0xE4, 0xE8, 0xF0, 0xFF, 0x00},  // bits 5-7 are not dots
    {0x15, 0x0A, 0x15, 0x0A, 0x15, 0x0A, 0x15, 0x0A},
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F},  // the eighth row lit too
};

}  // namespace

// Each command sequence a host sends, and what the frames show after it,
// against the module model: cursor and display shift at both ends of the
// lines, entry mode in both directions through address 0, autoscroll past
// the width, return home and clear undoing the shift and the direction, and
// the 20x4 fold shifting both halves of a line.  With Min.Col = Max.Col the
// board is a module of that width; with room to grow, autoscroll keeps the
// text where a module of the starting width shows it.
TEST_F(LcdSystemTest, CommandsShowWhatTheModuleShows) {
    struct Case {
        const char *what;
        int rows, min_cols, max_cols;
        void (*run)(Host &, int w);
    } cases[] = {
        {"cursor left at column 0 goes to the end of line 2, right from there to column 0", 2, 40, 40,
         [](Host &h, int w) {
             h.command(0x0E).print("ab").set_cursor(0, 0).command(0x10).snap(w).print("Z").snap(w).command(0x10)
                 .command(0x14).command(0x14).print("Y").snap(w);
         }},
        {"cursor right at column 39 goes to line 2, left from line 2 back to column 39", 2, 40, 40,
         [](Host &h, int w) {
             h.command(0x0E).set_cursor(39, 0).print("e").command(0x10).command(0x14).command(0x14).print("Q").snap(w)
                 .command(0x10).command(0x10).command(0x10).print("R").snap(w);
         }},
        {"display shift left and right past column 0 on a 16x2, then home", 2, 16, 16,
         [](Host &h, int w) {
             h.print("abcdefghijklmnopqrstuvwxyz").set_cursor(0, 1).print("0123456789").command(0x0E);
             h.commands(0x18, 5).snap(w).commands(0x1C, 7).snap(w).commands(0x1C, 30).snap(w).command(0x02).snap(w);
         }},
        {"display shift rotates both halves of a line on a 20x4", 4, 20, 20,
         [](Host &h, int w) {
             h.print("abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST").set_cursor(0, 1).print("0123456789");
             h.command(0x0E).set_cursor(2, 2).commands(0x18, 3).snap(w).commands(0x1C, 6).snap(w);
         }},
        {"decrement through address 0 to the end of line 2", 2, 40, 40,
         [](Host &h, int w) {
             h.command(0x0E).set_cursor(2, 0).command(0x04).print("abcd").snap(w).set_cursor(1, 1).print("xyz").snap(w);
         }},
        {"clear brings back increment and no shift", 2, 16, 16,
         [](Host &h, int w) { h.command(0x04).commands(0x18, 3).command(0x01).print("inc").command(0x0E).snap(w); }},
        {"autoscroll past the width of a 16x2", 2, 16, 16,
         [](Host &h, int w) {
             h.print("0123456789").set_cursor(16, 1).command(0x07).print("0123456789").command(0x0E).snap(w);
         }},
        {"autoscroll with room to grow keeps the module's width", 2, 16, 40,
         [](Host &h, int w) {
             h.print("0123456789").set_cursor(16, 1).command(0x07).print("0123456789").command(0x0E).snap(w);
         }},
        {"autoscroll right to left", 2, 16, 16,
         [](Host &h, int w) { h.set_cursor(8, 0).command(0x05).print("abcdef").command(0x0E).snap(w); }},
    };
    for (const Case &c : cases) {
        Host h;
        c.run(h, c.min_cols);
        Outcome r = run_emu(settings(c.rows, c.min_cols, c.max_cols), h.bus.script(h.bus.done_ms() + 100));
        ASSERT_EQ(r.status, 0) << r.err;
        auto got = pixel_frames(r.out);
        ASSERT_EQ(got.size(), h.snaps.size()) << c.what << "\n" << r.out.substr(0, 3000);
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(differs(got[i], picture(h.snaps[i].module, font, c.rows, h.snaps[i].width, false)), "")
                << c.what << ", frame " << i;
    }
}

// Custom characters: the patterns of codes 0-7 written after a
// set-CGRAM-address command, shown by codes 0-15; a glyph redefined while it
// is on screen changes in the next frame, the text staying; glyph rows
// written with the address decrementing; the cursor's underline on a custom
// character and on a font one; a blank cell left blank.
TEST_F(LcdSystemTest, CustomCharactersAndTheCursorOnThem) {
    Host h;
    for (int g = 0; g < 8; g++) h.glyph(g, GLYPHS[g]);
    std::string codes;
    for (int c = 0; c < 16; c++) codes += char(c);
    h.set_cursor(0, 0).print(codes).set_cursor(0, 1).print("A\x02" "B\x07").snap(16);
    h.glyph(2, GLYPHS[3]).snap(16);                                                   // redefined while shown
    h.command(0x04).command(0x40 | 5 << 3 | 7).print("\x11\x0a\x04\x0a\x11\x0a\x04\x1f").command(0x06);  // bottom row first
    h.set_cursor(1, 1).command(0x0E).snap(16);                                        // underline on a glyph
    h.set_cursor(2, 1).snap(16);                                                      // on a letter
    h.set_cursor(15, 1).snap(16);                                                     // on a blank
    Outcome r = run_emu(settings(2, 16, 16), h.bus.script(h.bus.done_ms() + 100));
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = pixel_frames(r.out);
    ASSERT_EQ(got.size(), h.snaps.size()) << r.out.substr(0, 3000);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(differs(got[i], picture(h.snaps[i].module, font, 2, 16, false)), "") << "frame " << i;
    // The model's view of the glyph: five dots in the cell's columns 1-5.
    EXPECT_EQ(got[0][2].substr(0, 8), ".#####..") << "the box's top row";
    EXPECT_EQ(got[0][9].substr(7 * 8, 8), ".#####..") << "glyph 7's eighth row";
}

// The blinking block over several frames: the cursor's cell alternates
// between all dots lit and the character (with the underline when C is set
// too) every 409.6 ms, the rest of the screen unchanged.
TEST_F(LcdSystemTest, BlinkingBlockAlternatesEvery409Ms) {
    for (uint8_t control : {0x0D, 0x0F}) {
        Host h;
        h.glyph(1, GLYPHS[2]).print("x\x01y").set_cursor(1, 0).command(control);
        double from = h.bus.done_ms() + 30;
        const int frames = 100;  // 2 s at 50 frames a second
        for (int i = 0; i < frames; i++) h.bus.at(from + 20 * i).frame_pixels();
        Outcome r = run_emu(settings(2, 16, 16), h.bus.script(from + 20 * frames + 50));
        ASSERT_EQ(r.status, 0) << r.err;
        auto got = pixel_frames(r.out);
        ASSERT_EQ(got.size(), size_t(frames)) << r.out.substr(0, 2000);
        const auto block = picture(h.module, font, 2, 16, true), character = picture(h.module, font, 2, 16, false);
        std::vector<int> runs{0};
        bool last_block = false;
        for (int i = 0; i < frames; i++) {
            bool is_block = differs(got[size_t(i)], block).empty();
            ASSERT_TRUE(is_block || differs(got[size_t(i)], character).empty())
                << "frame " << i << "\n" << differs(got[size_t(i)], character);
            if (i > 0 && is_block != last_block) runs.push_back(0);
            runs.back()++;
            last_block = is_block;
        }
        // 409.6 ms is 20.48 frames: whole runs of 20 or 21 frames, the first
        // and last cut by the capture.
        ASSERT_GE(runs.size(), 5u) << int(control);
        for (size_t k = 1; k + 1 < runs.size(); k++) EXPECT_TRUE(runs[k] == 20 || runs[k] == 21) << "run " << k << ": " << runs[k];
        EXPECT_LE(runs.front(), 21);
        EXPECT_LE(runs.back(), 21);
    }
}
