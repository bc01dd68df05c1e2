// The video overlay as a monitor sees it: the firmware image runs in the
// emulator with a video signal on its sync inputs, and the frame grabber
// reads the overlay's text back from the pixel pin.  Sync loss reports,
// the menu's text in each timing, output pin and enable mode, the window's
// position, automatic timing and polarity, and the doubled window.
#include <string>
#include <vector>

#include "emu_run.h"

namespace {

const std::vector<std::string> MENU_OPEN = {"KQ OSD v1.9", "Flash Config"};
constexpr double TICK_NS = 1000.0 / 72;  // TIM1 ticks

// Console keys one at a time, 20 ms apart (the menu takes one per step).
struct Script {
    double t = 500;
    std::string text;
    Script &at(double ms) { return t = ms, *this; }
    Script &act(const std::string &a, double then_ms = 0) {
        text += std::to_string(t) + " " + a + "\n";
        t += then_ms;
        return *this;
    }
    Script &keys(const std::string &k) {
        for (char c : k) act(std::string("type \"") + c + "\"", 20);
        return *this;
    }
    // Reports the next frame and leaves time for it to arrive.
    Script &frame() { return act("frame-text", 150); }
    std::string done() { return act("end").text; }
};

using VideoTest = EmuTest;

}  // namespace

// "Sync lost" comes once, about 100 ms after start, without a signal; never
// with a signal from power-on; once, with one "Sync found", when the signal
// goes away and comes back.
TEST_F(VideoTest, SyncLossReports) {
    struct Case {
        std::string args, script;
        size_t lost, found;
    } cases[] = {
        {"--video none --run-ms 80", "", 0, 0},
        {"--video none --run-ms 250", "", 1, 0},
        {"--video none --run-ms 3000", "", 1, 0},
        {"--run-ms 3000", "", 0, 0},
        {"--video vga --run-ms 3000", "", 0, 0},
        {"--run-ms 3000", "1000 video none\n1600 video pal-p\n", 1, 1},
        {"--video vga --run-ms 3000", "1000 video none\n1600 video vga\n", 1, 1},
        {"--video ntsc --run-ms 3000", "1000 video none\n1600 video ntsc\n", 1, 1},
    };
    for (const Case &c : cases) {
        Outcome r = run_emu(c.args, c.script);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.console, "Sync lost\r\n"), c.lost) << c.args << " " << c.script << "\n" << r.console;
        EXPECT_EQ(count(r.console, "Sync found\r\n"), c.found) << c.args << " " << c.script << "\n" << r.console;
        if (c.found) {
            EXPECT_LT(r.console.find("Sync lost"), r.console.find("Sync found")) << r.console;
        }
    }
}

// The menu opened from the console is in the frame as its two rows, with
// the window exactly as high as the text, in 15 kHz and VGA timing, from
// either SPI pin, with each display-enable mode.
TEST_F(VideoTest, MenuInTheFrameInEveryTimingPinAndEnableMode) {
    for (int vga = 0; vga < 2; vga++)
        for (int spi = 0; spi < 2; spi++)
            for (int dispen = 0; dispen < 3; dispen++) {
                SCOPED_TRACE("vga " + std::to_string(vga) + " spi " + std::to_string(spi) + " dispen " +
                             std::to_string(dispen));
                Settings s;
                s.timing = vga, s.spi = spi, s.dispen = dispen;
                Script sc;
                sc.frame().keys(" ").frame().act("pins");
                Outcome r = run_emu(flash_with(record(s)) + (vga ? " --video vga" : " --video pal-p"), sc.done());
                ASSERT_EQ(r.status, 0) << r.err;
                auto f = frames(r.out);
                ASSERT_EQ(f.size(), 2u) << r.out;
                EXPECT_FALSE(f[0].window) << "the host's record is not on";
                ASSERT_TRUE(f[1].window) << r.out;
                EXPECT_EQ(f[1].rows, MENU_OPEN) << r.out;
                EXPECT_EQ(f[1].lines, 22);
                EXPECT_EQ(count(r.console, "Sync lost"), 0u);
                // Between windows PA15 rests at the inactive level of its mode.
                if (dispen) {
                    EXPECT_NE(r.out.find(dispen == 1 ? "PA15=0" : "PA15=1"), std::string::npos) << r.out;
                }
            }
}

// The window's first line follows V.Off and its first pixel H.Off: the
// line by the timing's pulse count (15 kHz counts the five equalising
// pulses after the broad ones, VGA counts from vsync), the pixel a fixed
// pipeline delay after hstart (never before 73 ticks), within one pixel for
// every offset.
TEST_F(VideoTest, WindowPositionFollowsTheOffsets) {
    struct Mode {
        int timing, spi;
        const char *video;
        int line_per_voff, line_base;
        double tick_per_hoff, pixel_ticks;
    } modes[] = {
        {0, 0, "pal-p", 1, 2, 20, 8},
        {0, 1, "ntsc-p", 1, 2, 20, 8},
        {1, 1, "vga", 2, -1, 7, 2},
        {1, 0, "vga", 2, -1, 7, 4},
    };
    const int offsets[][2] = {{10, 10}, {42, 50}, {60, 23}, {90, 80}};
    for (const Mode &m : modes) {
        double delay = -1;
        for (auto [h, v] : offsets) {
            SCOPED_TRACE(std::string(m.video) + " h " + std::to_string(h) + " v " + std::to_string(v));
            Settings s;
            s.timing = m.timing, s.spi = m.spi, s.h_off = h, s.v_off = v;
            Script sc;
            sc.keys(" ").frame();
            Outcome r = run_emu(flash_with(record(s)) + " --video " + m.video, sc.done());
            auto f = frames(r.out);
            ASSERT_EQ(f.size(), 1u) << r.out;
            ASSERT_TRUE(f[0].window);
            EXPECT_EQ(f[0].rows, MENU_OPEN);
            EXPECT_EQ(f[0].first_line, m.line_per_voff * v + m.line_base);
            double hstart_ns = std::max(73.0, h * m.tick_per_hoff) * TICK_NS;  // tiny offsets start at 73 ticks
            double d = double(f[0].first_pixel_ns) - hstart_ns;
            EXPECT_GE(d, 0);
            EXPECT_LE(d, 16 * TICK_NS) << "pipeline delay";
            if (delay < 0) delay = d;
            EXPECT_NEAR(d, delay, m.pixel_ticks * TICK_NS) << "the delay changed with the offset";
        }
    }
}

// H.Off and V.Off changed in the menu move the window at once.
TEST_F(VideoTest, MenuOffsetsMoveTheWindow) {
    Script sc;
    sc.keys("       ").frame();  // open, to H.Off
    sc.keys("ppp").frame();      // H.Off 45
    sc.keys(" oooo").frame();    // V.Off 46
    Outcome r = run_emu("", sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"H.Off (1-199):", "42"}));
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"H.Off (1-199):", "45"}));
    EXPECT_EQ(f[2].rows, (std::vector<std::string>{"V.Off (2-299):", "46"}));
    EXPECT_NEAR(f[1].first_pixel_ns - f[0].first_pixel_ns, 3 * 20 * TICK_NS, 8 * TICK_NS);
    EXPECT_EQ(f[1].first_line, f[0].first_line);
    EXPECT_EQ(f[2].first_line, f[1].first_line - 4);
    EXPECT_EQ(f[2].first_pixel_ns, f[1].first_pixel_ns);
}

// Timing Auto follows the signal: VGA within about two seconds (the
// timing page says so, and the menu reads in VGA timing), back to 15 kHz
// when the signal goes back to PAL.
TEST_F(VideoTest, AutomaticTimingFollowsTheSignal) {
    Settings s;
    s.timing = 2;
    Script sc;
    sc.at(2500).keys("   ").frame();       // the timing page
    sc.act("video pal-p", 2500).frame();  // two seconds of PAL
    Outcome r = run_emu(flash_with(record(s)) + " --video vga", sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"Pixel Timing:", "Auto (VGA)"}));
    EXPECT_EQ(f[0].first_line, 2 * 50 - 1) << "VGA line count";
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"Pixel Timing:", "Auto (15kHz)"}));
    EXPECT_EQ(f[1].first_line, 50 + 2) << "15 kHz line count";
    EXPECT_NE(r.console.find("Auto (VGA)"), std::string::npos);
}

// Polarity Auto with high-going sync: the duty measurement finds it, frames
// are counted and the overlay appears.
TEST_F(VideoTest, AutomaticPolarityFindsHighGoingSync) {
    Settings s;
    s.polarity = 2;
    Script sc;
    sc.at(2500).keys(" ").frame().keys(" ").frame();
    Outcome r = run_emu(flash_with(record(s)) + " --sync-polarity high", sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0].rows, MENU_OPEN);
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"Sync Polarity:", "Auto (High)"}));
    EXPECT_EQ(count(r.console, "Sync found"), count(r.console, "Sync lost"));
}

// A fixed polarity that does not match the signal: no frame is ever counted.
TEST_F(VideoTest, WrongFixedPolarityShowsNothing) {
    Script sc;
    sc.at(1000).keys(" ").frame();
    Outcome r = run_emu("--sync-polarity high", sc.done());
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 1u) << r.out;
    EXPECT_FALSE(f[0].window);
    EXPECT_EQ(count(r.console, "Sync lost"), 1u);
}

// Display Height Double shows each buffer line on two video lines: the
// window is twice as high and the text reads the same.
TEST_F(VideoTest, DoubledWindow) {
    for (int vga = 0; vga < 2; vga++) {
        Settings s;
        s.height = 1, s.timing = vga;
        Script sc;
        sc.keys(" ").frame();
        Outcome r = run_emu(flash_with(record(s)) + (vga ? " --video vga" : ""), sc.done());
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << r.out;
        EXPECT_EQ(f[0].lines, 44) << vga;
        EXPECT_EQ(f[0].rows, MENU_OPEN) << vga;
    }
}

// The host's record in the frame: a double-height row (twice the lines,
// read once), codes below 32 and above 127 as blanks, 127 as the
// checkerboard, odd and even column counts; with Display Height Double
// on top, every line twice again.
TEST_F(VideoTest, HostTextRendering) {
    struct Case {
        const char *write;
        int height, lines;
        std::vector<std::string> rows;
    } cases[] = {
        {"45 11 21 01 02 41 7f 01 c8 5a", 0, 20, {"A\x7f  Z"}},
        {"44 12 22 01 02 41 42 43 44 45 46 47 48", 0, 30, {"ABCD", "EFGH"}},
        {"47 13 25 01 02 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75", 0, 48,
         {"abcdefg", "hijklmn", "opqrstu"}},
        {"44 12 22 01 02 41 42 43 44 45 46 47 48", 1, 60, {"ABCD", "EFGH"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write);
        Settings s;
        s.height = c.height;
        Script sc;
        sc.act(std::string("i2c-write 10 ") + c.write, 100).frame();
        Outcome r = run_emu(flash_with(record(s)) + " --jumper A0-A1", sc.done());
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << r.out;
        EXPECT_EQ(f[0].lines, c.lines);
        EXPECT_EQ(f[0].rows, c.rows) << r.out;
    }
}

// Ctrl + left Alt + Return on the Amiga keyboard toggles the keyboard hold
// and puts up a notification over the menu; it is in every frame for 2 s
// and gone from the first frame after that, back to the menu.
TEST_F(VideoTest, NotificationLastsTwoSeconds) {
    Script sc;
    sc.at(800).keys(" ");
    sc.at(1000).act("key-down 63", 30).act("key-down 64", 30).act("key 44", 140).act("key-up 64", 30).act("key-up 63");
    sc.at(1300).frame();
    sc.at(2950).frame();  // just under 2 s after the key
    sc.at(3110).frame();  // past 2 s, and a frame later
    Outcome r = run_emu("", sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    EXPECT_EQ(f[0].rows, std::vector<std::string>{"Keyboard Held"});
    EXPECT_EQ(f[0].lines, 12);
    EXPECT_EQ(f[1].rows, std::vector<std::string>{"Keyboard Held"});
    EXPECT_EQ(f[2].rows, MENU_OPEN);
}

// Interlaced signals: the menu reads in both fields, whose windows start on
// the same pulse count (half a line apart in time).
TEST_F(VideoTest, InterlacedFields) {
    for (const char *video : {"pal", "ntsc"}) {
        Script sc;
        sc.keys(" ").frame().frame();
        Outcome r = run_emu(std::string("--video ") + video, sc.done());
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 2u) << r.out;
        for (const FrameText &x : f) {
            EXPECT_EQ(x.rows, MENU_OPEN) << video;
            EXPECT_EQ(x.lines, 22) << video;
            EXPECT_NEAR(x.first_line, 52, 1) << video;
        }
        EXPECT_EQ(count(r.console, "Sync lost"), 0u) << video;
    }
}
