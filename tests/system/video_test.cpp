// The video overlay as a monitor sees it: the firmware image runs in the
// emulator with a video signal on its sync inputs, and the frame grabber
// reads the overlay's text back from the pixel pin.  Sync loss reports,
// the menu's text in each timing, output pin and enable mode, the window's
// position, automatic timing and polarity, and the doubled window.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string elf_path() {
    const char *e = std::getenv("OSD_ELF");
    return e ? e : OSD_ELF;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// Stored settings (the fields the video cares about); the rest are defaults.
struct Settings {
    int polarity = 0, h_off = 42, v_off = 50, timing = 0, spi = 0, dispen = 0, display_2y = 0;
};

// The settings record: ten half-words, CRC-16/CCITT-FALSE over bytes
// 0..363 stored high byte first at 364.
std::vector<uint8_t> record(const Settings &s) {
    std::vector<uint8_t> r(366, 0);
    const int f[10] = {s.polarity, s.h_off, s.v_off, 16, 40, 2, s.timing, s.spi, s.dispen, s.display_2y};
    for (int i = 0; i < 10; i++) r[2 * i] = uint8_t(f[i]), r[2 * i + 1] = uint8_t(f[i] >> 8);
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 364; i++) {
        crc ^= uint16_t(r[i] << 8);
        for (int b = 0; b < 8; b++) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    r[364] = uint8_t(crc >> 8), r[365] = uint8_t(crc);
    return r;
}

// What one frame-text report said.
struct FrameText {
    bool window = false;
    int first_line = -1, lines = 0;
    long first_pixel_ns = 0;
    std::vector<std::string> rows;
};

// Every frame-text report in the output, in order.
std::vector<FrameText> frames(const std::string &out) {
    std::vector<FrameText> all;
    std::istringstream in(out);
    static const std::regex head("@[0-9.]+ frame-text: window first_line=(-?[0-9]+) lines=([0-9]+) first_pixel_ns=(-?[0-9]+)");
    static const std::regex row("@[0-9.]+ frame-text: \\|(.*)\\|");
    static const std::regex none("@[0-9.]+ frame-text: none");
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (std::regex_match(l, m, head)) {
            FrameText f;
            f.window = true, f.first_line = std::stoi(m[1]), f.lines = std::stoi(m[2]), f.first_pixel_ns = std::stol(m[3]);
            all.push_back(f);
        } else if (std::regex_match(l, m, row) && !all.empty()) {
            all.back().rows.push_back(m[1]);
        } else if (std::regex_match(l, none)) {
            all.push_back(FrameText{});
        }
    }
    return all;
}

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

struct Outcome {
    int status = -1;
    std::string out, err, console;
};

class VideoTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        if (access(elf_path().c_str(), R_OK) != 0) GTEST_SKIP() << "no firmware image at " << elf_path() << " (run make first)";
        char tmpl[] = "/tmp/osd-videoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    std::string store(const Settings &s) {
        std::vector<uint8_t> f(64 * 1024, 0xFF);
        std::vector<uint8_t> r = record(s);
        std::copy(r.begin(), r.end(), f.begin() + 0xFC00);
        std::ofstream(dir + "/flash.bin", std::ios::binary).write(reinterpret_cast<const char *>(f.data()), f.size());
        return " --flash " + dir + "/flash.bin";
    }

    Outcome run(const std::string &args, const std::string &script = "") {
        const char *emu = std::getenv("OSD_EMU_BIN");
        std::string cmd = std::string(emu ? emu : OSD_EMU) + " --console " + dir + "/console.txt " + args;
        if (!script.empty()) {
            std::ofstream(dir + "/script.txt") << script;
            cmd += " --script " + dir + "/script.txt";
        }
        cmd += " " + elf_path() + " >" + dir + "/out.txt 2>" + dir + "/err.txt";
        Outcome r;
        int st = std::system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(dir + "/out.txt");
        r.err = slurp(dir + "/err.txt");
        r.console = slurp(dir + "/console.txt");
        return r;
    }
};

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
        Outcome r = run(c.args, c.script);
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
                Outcome r = run(store(s) + (vga ? " --video vga" : " --video pal-p"), sc.done());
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
            Outcome r = run(store(s) + " --video " + m.video, sc.done());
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
    Outcome r = run("", sc.done());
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
    Outcome r = run(store(s) + " --video vga", sc.done());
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
    Outcome r = run(store(s) + " --sync-polarity high", sc.done());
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
    Outcome r = run("--sync-polarity high", sc.done());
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
        s.display_2y = 1, s.timing = vga;
        Script sc;
        sc.keys(" ").frame();
        Outcome r = run(store(s) + (vga ? " --video vga" : ""), sc.done());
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
        int display_2y, lines;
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
        s.display_2y = c.display_2y;
        Script sc;
        sc.act(std::string("i2c-write 10 ") + c.write, 100).frame();
        Outcome r = run(store(s) + " --jumper A0-A1", sc.done());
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
    Outcome r = run("", sc.done());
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
        Outcome r = run(std::string("--video ") + video, sc.done());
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
