// The video overlay as a monitor sees it: the firmware image runs in the
// emulator with a video signal on its sync inputs, and the frame grabber
// reads the overlay's text back from the pixel pin.  Sync loss reports,
// the menu's text in each timing, output pin and enable mode, the window's
// position, automatic timing and polarity, and the doubled window.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu_run.h"
#include "osd_version.h"

namespace {

const std::vector<std::string> MENU_OPEN = {"KQ OSD v" OSD_VERSION, "Flash Config"};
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

// ---- Following the signal, and a window that always fits ------------------
// These runs have busy-wait skipping off, so that every wait in the
// firmware lasts exactly as long as on the chip.

namespace {

constexpr const char *EXACT = " --poll-skip-us 0";

struct Mode {
    const char *name;
    bool vga, interlaced;
    double frame_ms;  // one frame (a field when interlaced)
    int last_line;    // the frame's last line with a line sync of its own
};
constexpr Mode MODES[] = {
    {"pal", false, true, 20.0, 312},     {"ntsc", false, true, 16.6833, 262}, {"pal-p", false, false, 19.968, 311},
    {"ntsc-p", false, false, 16.6516, 261}, {"vga", true, false, 16.6832, 524},
};
const Mode &mode(const std::string &name) {
    for (const Mode &m : MODES)
        if (name == m.name) return m;
    throw std::runtime_error("no mode " + name);
}

// Where V.Off puts the window's first line: 15 kHz counts from the first
// equalising pulse after the broad ones, VGA counts from vsync in line pairs.
int first_line(const Mode &m, int v_off) { return m.vga ? 2 * v_off - 1 : v_off + 2; }
bool at_line(const Mode &m, const FrameText &f, int line) {
    return m.interlaced ? std::abs(f.first_line - line) <= 1 : f.first_line == line;
}

// Frame reports for `n` frames in a row from `from_ms`: each request is made
// in the middle of a frame of a signal whose frames start at `origin_ms`.
void every_frame(Script &sc, const Mode &m, double origin_ms, double from_ms, int n) {
    double k = std::ceil((from_ms - origin_ms) / m.frame_ms);
    for (int i = 0; i < n; i++) sc.at(origin_ms + (k + i + 0.5) * m.frame_ms).act("frame-text");
}

// The host's record poked in: `rows` rows of `cols` letters, row r all of
// letter 'A' + r, switched on.
std::string host_screen(double ms, int rows, int cols) {
    uint8_t b[176] = {};
    auto put32 = [&](int at, uint32_t v) { std::memcpy(b + at, &v, 4); };
    put32(0, uint32_t(rows));
    put32(4, uint32_t(cols));
    for (int r = 0; r < rows; r++) std::memset(b + 13 + 40 * r, 'A' + r, size_t(cols));
    std::string s;
    for (int at = 12; at < 176; at += 4) {
        uint32_t v;
        std::memcpy(&v, b + at, 4);
        s += std::to_string(ms) + " poke i2c_display+" + std::to_string(at) + " " + std::to_string(v) + "\n";
    }
    s += std::to_string(ms) + " poke i2c_display " + std::to_string(rows) + "\n";
    s += std::to_string(ms) + " poke i2c_display+4 " + std::to_string(cols) + "\n";
    s += std::to_string(ms) + " poke i2c_display+8 1\n";
    return s;
}
std::vector<std::string> host_rows(int rows, int cols) {
    std::vector<std::string> v;
    for (int r = 0; r < rows; r++) v.push_back(std::string(size_t(cols), char('A' + r)));
    return v;
}

// "stat video ... name=N" from --stats output.
long stat_video(const std::string &out, const std::string &name) {
    size_t at = out.find("stat video ");
    if (at == std::string::npos) return -1;
    size_t p = out.find(" " + name + "=", at);
    return p == std::string::npos ? -1 : std::atol(out.c_str() + p + name.size() + 2);
}

}  // namespace

// Timing Auto follows a switch of the input between 15 kHz and VGA at any
// moment: switched at moments spread over a second, the timing page and the
// window's line count show the new timing within 2 s every time.
struct TimingSwitch {
    const char *from, *to;
    int moment_ms;  // after 3 s of the first signal
};
void PrintTo(const TimingSwitch &c, std::ostream *os) { *os << c.from << " to " << c.to << " at " << c.moment_ms << " ms"; }
class AutomaticTimingSweep : public EmuTest, public ::testing::WithParamInterface<TimingSwitch> {};

TEST_P(AutomaticTimingSweep, FollowsWithinTwoSeconds) {
    const TimingSwitch &c = GetParam();
    const Mode &from = mode(c.from), &to = mode(c.to);
    Settings s;
    s.timing = 2;
    double at = 3000 + c.moment_ms;
    Script sc;
    sc.keys("   ");  // the timing page
    sc.at(at - 100).frame();
    sc.at(at).act(std::string("video ") + c.to);
    sc.at(at + 2000).frame();
    Outcome r = run_emu(flash_with(record(s)) + " --video " + c.from + EXACT, sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    auto page = [](const Mode &m) {
        return std::vector<std::string>{"Pixel Timing:", m.vga ? "Auto (VGA)" : "Auto (15kHz)"};
    };
    EXPECT_EQ(f[0].rows, page(from)) << "before the switch";
    EXPECT_TRUE(at_line(from, f[0], first_line(from, 50))) << f[0].first_line;
    EXPECT_EQ(f[1].rows, page(to)) << "2 s after the switch";
    EXPECT_TRUE(at_line(to, f[1], first_line(to, 50))) << f[1].first_line;
}

std::vector<TimingSwitch> timing_switches() {
    const char *fifteen[] = {"pal", "ntsc", "pal-p", "ntsc-p"};
    std::vector<TimingSwitch> v;
    for (int k = 0; k < 20; k++) {
        int moment = k * 49;  // 0 .. 931 ms, drifting through the frame phases
        v.push_back({fifteen[k % 4], "vga", moment});
        v.push_back({"vga", k % 2 ? "pal" : "pal-p", moment});
        v.push_back({"vga", k % 2 ? "ntsc" : "ntsc-p", moment});
    }
    return v;
}
INSTANTIATE_TEST_SUITE_P(Switches, AutomaticTimingSweep, ::testing::ValuesIn(timing_switches()),
                         [](const auto &i) {
                             std::string n = std::string(i.param.from) + "_to_" + i.param.to + "_at_" +
                                             std::to_string(i.param.moment_ms);
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Polarity Auto finds low- and high-going sync in every mode: the window
// is in its place within 2 s of power-on, and within 2 s of the signal's
// polarity changing while it runs.
struct PolarityCase {
    const char *video;
    bool high;  // at power-on; the other polarity from 3 s
};
void PrintTo(const PolarityCase &c, std::ostream *os) { *os << c.video << (c.high ? " high" : " low"); }
class AutomaticPolarity : public EmuTest, public ::testing::WithParamInterface<PolarityCase> {};

TEST_P(AutomaticPolarity, WindowWithinTwoSeconds) {
    const PolarityCase &c = GetParam();
    const Mode &m = mode(c.video);
    Settings s;
    s.polarity = 2, s.timing = m.vga;
    const char *first = c.high ? "high" : "low", *second = c.high ? "low" : "high";
    Script sc;
    sc.keys(" ");
    sc.at(2000).frame();
    sc.at(3000).act(std::string("video ") + c.video + " " + second);
    sc.at(5000).frame();
    Outcome r = run_emu(flash_with(record(s)) + " --video " + c.video + " --sync-polarity " + first + EXACT, sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    for (const FrameText &x : f) {
        ASSERT_TRUE(x.window) << r.out;
        EXPECT_EQ(x.rows, MENU_OPEN);
        EXPECT_TRUE(at_line(m, x, first_line(m, 50))) << x.first_line;
    }
    EXPECT_EQ(count(r.console, "Sync found"), count(r.console, "Sync lost")) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Modes, AutomaticPolarity,
                         ::testing::Values(PolarityCase{"pal", false}, PolarityCase{"pal", true},
                                           PolarityCase{"ntsc", false}, PolarityCase{"ntsc", true},
                                           PolarityCase{"pal-p", false}, PolarityCase{"pal-p", true},
                                           PolarityCase{"ntsc-p", false}, PolarityCase{"ntsc-p", true},
                                           PolarityCase{"vga", false}, PolarityCase{"vga", true}),
                         [](const auto &i) {
                             std::string n = std::string(i.param.video) + (i.param.high ? "_high" : "_low");
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Every frame after an automatic polarity change, four changes in each
// mode: a frame whose start was not seen has no window; none has its window
// anywhere but on its line, and each change ends with the window back.
class PolaritySwitches : public EmuTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(PolaritySwitches, NoFrameWithAMisplacedWindow) {
    const Mode &m = mode(GetParam());
    Settings s;
    s.polarity = 2, s.timing = m.vga;
    constexpr int SWITCHES = 4;
    constexpr double EVERY_MS = 2500;
    int per_switch = int(2200 / m.frame_ms);
    Script sc;
    sc.keys(" ");
    for (int i = 0; i < SWITCHES; i++) {
        double at = 2500 + i * EVERY_MS + i * 37;  // a different phase each time
        sc.at(at).act(std::string("video ") + m.name + (i % 2 ? " low" : " high"));
        every_frame(sc, m, at, at, per_switch);
    }
    Outcome r = run_emu(flash_with(record(s)) + " --video " + m.name + EXACT, sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), size_t(SWITCHES * per_switch)) << r.out;
    int line = first_line(m, 50);
    for (int i = 0; i < SWITCHES; i++) {
        int shown = 0;
        for (int k = 0; k < per_switch; k++) {
            const FrameText &x = f[size_t(i * per_switch + k)];
            if (!x.window) continue;
            shown++;
            EXPECT_TRUE(at_line(m, x, line)) << "switch " << i << " frame " << k << " at line " << x.first_line;
            EXPECT_EQ(x.rows, MENU_OPEN) << "switch " << i << " frame " << k;
        }
        EXPECT_GT(shown, 0) << "switch " << i;
        EXPECT_TRUE(f[size_t(i * per_switch + per_switch - 1)].window) << "switch " << i << ": locked again";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PolaritySwitches, ::testing::Values("pal", "ntsc", "pal-p", "ntsc-p", "vga"),
                         [](const auto &i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// V.Off at the ends of its range, with 2 and 4 rows, normal and doubled:
// the window ends before the next vertical interval, every frame carries
// it whole, and no "Sync lost" is printed.  Near the bottom the window stays
// where its last line is the frame's last usable one.
class OffsetsInsideTheFrame : public EmuTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(OffsetsInsideTheFrame, WindowEndsBeforeTheVerticalInterval) {
    const Mode &m = mode(GetParam());
    std::vector<int> v_offs = {2, 299};
    if (m.vga) v_offs.push_back(255);
    for (int v_off : v_offs)
        for (int rows : {2, 4})
            for (int doubled = 0; doubled < 2; doubled++) {
                SCOPED_TRACE(std::string(m.name) + " v_off " + std::to_string(v_off) + " rows " +
                             std::to_string(rows) + " doubled " + std::to_string(doubled));
                Settings s;
                s.timing = m.vga, s.v_off = v_off, s.height = doubled;
                std::string script = host_screen(300, rows, 16);
                Script sc;
                sc.at(1500).frame().at(2500).frame();
                script += sc.done();
                Outcome r = run_emu(flash_with(record(s)) + " --video " + m.name + " --stats --run-ms 3000" + EXACT,
                                    script);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(count(r.console, "Sync lost"), 0u) << r.console;
                auto f = frames(r.out);
                ASSERT_EQ(f.size(), 2u) << r.out;
                int lines = (rows * 10 + 2) * (doubled ? 2 : 1);
                // At 15 kHz V.Off 2 starts the window on the equalising pulses
                // after the broad ones, two of them to a line: its lines are
                // not the picture's there, so only its place is checked.
                bool in_lines = v_off != 2 || m.vga;
                for (const FrameText &x : f) {
                    ASSERT_TRUE(x.window) << r.out;
                    EXPECT_LE(x.first_line + x.lines - 1, m.last_line) << "window at " << x.first_line;
                    if (v_off == 299) EXPECT_GE(x.first_line + x.lines - 1, m.last_line - 12) << "at the bottom";
                    if (v_off == 2) {
                        if (m.vga) EXPECT_EQ(x.first_line, first_line(m, 2));
                        else EXPECT_LE(x.first_line, 8) << "on the first pulses after the broad ones";
                    }
                    if (in_lines) EXPECT_EQ(x.lines, lines);
                    if (in_lines) EXPECT_EQ(x.rows, host_rows(rows, 16)) << r.out;
                }
                // Every frame since the screen went up had the whole window.
                long frames_seen = stat_video(r.out, "frames");
                EXPECT_GE(stat_video(r.out, "last_window_run"), frames_seen - long(400 / m.frame_ms)) << r.out;
                if (in_lines) {
                    EXPECT_EQ(stat_video(r.out, "run_lines_min"), lines);
                    EXPECT_EQ(stat_video(r.out, "run_lines_max"), lines);
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Modes, OffsetsInsideTheFrame, ::testing::Values("pal", "ntsc", "pal-p", "ntsc-p", "vga"),
                         [](const auto &i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// H.Off at the top of its range with a full 4 x 40 screen: the window
// starts early enough to close before the next line's sync, so every line
// carries its text whole and no line runs into the next.
TEST_F(VideoTest, WideWindowStaysInsideTheLine) {
    struct {
        const char *video;
        int timing, spi;
    } cases[] = {{"pal-p", 0, 0}, {"ntsc-p", 0, 1}, {"vga", 1, 0}, {"vga", 1, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.video) + " spi " + std::to_string(c.spi));
        Settings s;
        s.timing = c.timing, s.spi = c.spi, s.h_off = 199;
        Script sc;
        sc.at(1500).frame();
        Outcome r = run_emu(flash_with(record(s)) + " --video " + c.video + " --stats" + EXACT,
                            host_screen(300, 4, 40) + sc.done());
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << r.out;
        EXPECT_EQ(f[0].lines, 42);
        EXPECT_EQ(f[0].rows, host_rows(4, 40)) << r.out;
        EXPECT_EQ(stat_video(r.out, "run_lines_max"), 42) << r.out;
        EXPECT_EQ(count(r.console, "Sync lost"), 0u);
    }
}

// The shown screen shrinks at several moments within a frame (the host
// from 40 columns to 4, a notification "Keyboard Held" replaced by "OSD
// Off"): every frame shows one screen or the other, whole, never a mix
// with lit streaks.
TEST_F(VideoTest, ShrinkingScreenNeverTearsAFrame) {
    const Mode &m = mode("pal-p");
    const std::string wide(40, 'W');
    for (int k = 0; k < 6; k++) {
        double at = 1000 + k * m.frame_ms / 6;
        SCOPED_TRACE("host shrink " + std::to_string(k));
        Script sc;
        sc.act("i2c-write 10 68 12 01 02" + [&] {
            std::string t;
            for (int i = 0; i < 80; i++) t += " 57";
            return t;
        }());
        sc.at(at).act("i2c-write 10 44");
        every_frame(sc, m, 0, at - 3 * m.frame_ms, 8);
        Outcome r = run_emu(std::string("--jumper A0-A1") + EXACT, in_time_order(sc.done()));
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 8u) << r.out;
        int narrow = 0;
        for (const FrameText &x : f) {
            bool is_wide = x.rows == std::vector<std::string>{wide, wide};
            bool is_narrow = x.rows == std::vector<std::string>{"WWWW", "WWWW"};
            EXPECT_TRUE(is_wide || is_narrow) << r.out;
            narrow += is_narrow;
        }
        EXPECT_GE(narrow, 4) << "the narrow screen follows at once";
    }
    for (int k = 0; k < 6; k++) {
        double at = 1600 + k * m.frame_ms / 6;
        SCOPED_TRACE("notification shrink " + std::to_string(k));
        Script sc;
        sc.at(1000).act("key-down 63", 30).act("key-down 64", 30).act("key 44", 140).act("key-up 64", 30).act("key-up 63");
        sc.at(at).act("key-down 46");  // Del, in keyboard hold mode
        every_frame(sc, m, 0, at - 3 * m.frame_ms, 8);
        Outcome r = run_emu(EXACT, in_time_order(sc.done()));
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 8u) << r.out;
        int off = 0;
        for (const FrameText &x : f) {
            bool held = x.rows == std::vector<std::string>{"Keyboard Held"};
            bool osd_off = x.rows == std::vector<std::string>{"OSD Off"};
            EXPECT_TRUE(held || osd_off) << r.out;
            off += osd_off;
        }
        EXPECT_GE(off, 4) << "the new notification follows at once";
    }
}

// A notification put up without video never comes back when frames return,
// however long they were away: not after 300 s (past half the tick count's
// wrap), nor 478 s (just past the wrap), nor 480 s.  The menu, opened as
// the video returns (an idle menu closes after 30 s), shows unless it does.
class NotificationAway : public EmuTest, public ::testing::WithParamInterface<int> {};

TEST_P(NotificationAway, ExpiredNotificationStaysExpired) {
    int away_s = GetParam();
    Script sc;
    sc.at(1000).act("key-down 63", 30).act("key-down 64", 30).act("key 44", 140).act("key-up 64", 30).act("key-up 63");
    sc.at(1000 + away_s * 1000.0).act("video pal-p").keys(" ");
    sc.at(1000 + away_s * 1000.0 + 300).frame();
    sc.at(1000 + away_s * 1000.0 + 1000).frame();
    Outcome r = run_emu("--video none", sc.done());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    for (const FrameText &x : f) EXPECT_EQ(x.rows, MENU_OPEN) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Seconds, NotificationAway, ::testing::Values(300, 478, 480));
