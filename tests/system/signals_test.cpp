// The board against the signals, keyboards and computers of the field: the
// progressive timings home computers and scan doublers send, with their
// vertical forms and both polarities, jittered sync edges, the keyboard's
// hard reset, a computer that stops handshaking for a while, and noise on the
// sync line (ringing edges, glitches, missing pulses).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emu_run.h"

namespace {

// One line of --frame-log.
struct FrameLog {
    double start_ms = 0;
    int lines = 0, first_line = -1;
    long first_pixel_ns = -1;
};

std::vector<FrameLog> frame_log(const std::string &text) {
    std::vector<FrameLog> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        FrameLog f;
        unsigned long long n;
        unsigned d;
        if (std::sscanf(l.c_str(), "frame=%llu start_ms=%lf lines=%d first_line=%d first_pixel_ns=%ld disturbances=%u", &n,
                        &f.start_ms, &f.lines, &f.first_line, &f.first_pixel_ns, &d) == 6)
            v.push_back(f);
    }
    return v;
}

// The host's record: 2 rows of 16 characters, switched on at 300 ms.
const char *OVERLAY =
    "300 poke i2c_display 2\n300 poke i2c_display+4 16\n300 poke i2c_display+12 0x4b4f2000\n"
    "300 poke i2c_display+16 0x4b4f4b4f\n300 poke i2c_display+8 1\n";

// Bytes of one "@<ms> NAME: xx xx ..." report.
std::vector<int> bytes_of(const std::string &out, const std::string &name) {
    std::vector<int> v;
    size_t at = out.rfind(" " + name + ":");
    if (at == std::string::npos) return v;
    std::istringstream in(out.substr(at + name.size() + 2, out.find('\n', at) - at - name.size() - 2));
    for (std::string w; in >> w;) v.push_back(std::stoi(w, nullptr, 16));
    return v;
}

// The last value of a " name=N" field of the "keyboard:" report.
int status_field(const std::string &out, const std::string &name) {
    size_t at = out.rfind(" keyboard: ");
    if (at == std::string::npos) return -1;
    size_t f = out.find(" " + name + "=", at);
    return f == std::string::npos ? -1 : std::atoi(out.c_str() + f + name.size() + 2);
}

// Keys the board's key map holds down (bit 0), from "peek keymap".
int board_keys_down(const std::string &out) {
    int n = 0;
    for (int b : bytes_of(out, "peek keymap")) n += b & 1;
    return n;
}

class SignalsTest : public EmuTest {
protected:
    // Settings with polarity and timing Auto, V.Off 50, H.Off 42.
    std::string auto_flash() {
        Settings s;
        s.polarity = 2, s.timing = 2;
        return flash_with(record(s));
    }
    std::vector<FrameLog> run_frames(const std::string &opts, double until_ms) {
        Outcome r = run_emu(auto_flash() + " " + opts + " --frame-log " + dir + "/frames.txt --run-ms " +
                                std::to_string(int(until_ms)),
                            OVERLAY);
        EXPECT_EQ(r.status, 0) << r.err;
        console = r.console;
        return frame_log(slurp(dir + "/frames.txt"));
    }
    std::string console;
};

// First line and first pixel of the window in each signal: 15 kHz timing
// counts V.Off pulses from the end of the vertical sync (the equalising ones
// included), 31 kHz timing 2 x V.Off pulses from the vsync edge; the first
// pixel as the clean reference signal of that timing puts it.
struct Signal {
    const char *opts;
    int first_line;
    long pixel_ns;
};
inline void PrintTo(const Signal &s, std::ostream *o) { *o << s.opts; }
const long PX15 = 11806, PX31 = 4222;
const Signal REAL_MACHINES[] = {
    {"--video pal-313", 52, PX15},
    {"--video pal-313 --vsync-form plain", 55, PX15},
    {"--video pal-313 --sync-polarity high", 52, PX15},
    {"--video ntsc-263", 52, PX15},
    {"--video ntsc-263 --vsync-form plain", 56, PX15},
    {"--video ntsc-263 --sync-polarity high", 52, PX15},
    {"--video scan-pal", 99, PX31},
    {"--video scan-pal --sync-polarity high", 99, PX31},
};

}  // namespace

// Every real-machine timing, with timing and polarity Auto: from 2.5 s on
// (the automatic selection runs once a second and may need one run for the
// polarity and the next for the timing), 5 s of frames all with the window
// in place, no sync loss once it is found.
class RealMachine : public SignalsTest, public ::testing::WithParamInterface<Signal> {};

TEST_P(RealMachine, KeepsTheWindowInPlace) {
    const Signal &s = GetParam();
    auto frames = run_frames(s.opts, 7600);
    int seen = 0;
    for (const FrameLog &f : frames) {
        if (f.start_ms < 2500 || f.start_ms >= 7500) continue;
        seen++;
        ASSERT_EQ(f.first_line, s.first_line) << "frame at " << f.start_ms << " ms";
        ASSERT_NEAR(f.first_pixel_ns, s.pixel_ns, 20) << "frame at " << f.start_ms << " ms";
        ASSERT_EQ(f.lines, 22) << "frame at " << f.start_ms << " ms";
    }
    EXPECT_GE(seen, 245);  // 49.92 Hz and up for 5 s
    // A lock-up of the count would show as "Sync lost" after "Sync found".
    size_t found = console.rfind("Sync found");
    EXPECT_EQ(console.find("Sync lost", found == std::string::npos ? 0 : found), std::string::npos) << console;
}

INSTANTIATE_TEST_SUITE_P(Signals, RealMachine, ::testing::ValuesIn(REAL_MACHINES));

// Sync edges jittered by up to 100 ns: every frame in place (the first
// pixel follows its own line's sync edge, so it moves with it).
class Jittered : public SignalsTest, public ::testing::WithParamInterface<Signal> {};

TEST_P(Jittered, EveryFrameInPlace) {
    const Signal &s = GetParam();
    auto frames = run_frames(s.opts, 4600);
    int seen = 0, wrong = 0;
    for (const FrameLog &f : frames) {
        if (f.start_ms < 2500 || f.start_ms >= 4500) continue;
        seen++;
        wrong += f.first_line != s.first_line || std::labs(f.first_pixel_ns - s.pixel_ns) > 150 || f.lines != 22;
    }
    EXPECT_GE(seen, 98);
    EXPECT_EQ(wrong, 0) << "of " << seen;
    EXPECT_EQ(count(console, "Sync lost"), 0u) << console;
}

const Signal JITTERED[] = {
    {"--video pal-313 --sync-jitter 100", 52, PX15},
    {"--video ntsc-263 --vsync-form plain --sync-jitter 100", 56, PX15},
    {"--video scan-pal --sync-jitter 100", 99, PX31},
    {"--video scan-pal --sync-jitter 100 --seed 5", 99, PX31},
};
INSTANTIATE_TEST_SUITE_P(Signals, Jittered, ::testing::ValuesIn(JITTERED));

// Ctrl + both Amiga keys while typing: the warnings, the hard reset and the
// power-up stream; then typing works, every key byte sent afterwards arrives
// intact, and no key is left down on the board or at the computer.
TEST_F(SignalsTest, KeyboardHardResetLeavesBothEndsClean) {
    std::string script = "1000 key 20\n1150 key 21\n1300 keyboard-hard-reset\n2500 keyboard-sent\n2500 computer-keys\n";
    for (int i = 0; i < 10; i++) script += std::to_string(2600 + 150 * i) + " key " + std::to_string(22 + i) + "\n";
    script += "4300 keyboard-sent\n4300 computer-keys\n4300 keyboard-status\n4300 peek keymap 104\n4300 end\n";
    Outcome r = run_emu("", script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status_field(r.out, "hard-resets"), 1);
    EXPECT_EQ(status_field(r.out, "computer-resets"), 1);
    // What the computer received up to the reset's end: the keys, the chord,
    // both warnings, the power-up stream.
    size_t first = r.out.find(" computer-keys:");
    ASSERT_NE(first, std::string::npos);
    std::vector<int> before = bytes_of(r.out.substr(0, r.out.find('\n', first)), "computer-keys");
    EXPECT_EQ(before, (std::vector<int>{0x20, 0xa0, 0x21, 0xa1, 0x63, 0x66, 0x78, 0x78, 0xfd, 0xfe}));
    std::vector<int> sent = bytes_of(r.out, "keyboard-sent"), got = bytes_of(r.out, "computer-keys");
    EXPECT_EQ(sent.size(), 20u);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(status_field(r.out, "computer-keys-down"), 0);
    EXPECT_EQ(status_field(r.out, "keys-down"), 0);
    EXPECT_EQ(board_keys_down(r.out), 0) << r.out;
}

// The computer's keyboard interrupt off for a while (at several moments
// against the typing), then on again: every key byte sent after it resumes
// arrives intact, in order.
TEST_F(SignalsTest, ComputerThatStopsHandshakingLosesNothingOnceItResumes) {
    for (int off_at : {1010, 1075, 1130, 1200}) {
        SCOPED_TRACE(off_at);
        std::string script;
        for (int i = 0; i < 16; i++) script += std::to_string(1000 + 130 * i) + " key " + std::to_string(20 + i % 10) + "\n";
        script += std::to_string(off_at) + " computer-handshake off\n";
        script += std::to_string(off_at + 700) + " computer-handshake on\n";
        script += std::to_string(off_at + 700) + " keyboard-sent\n";
        script += std::to_string(off_at + 700) + " computer-keys\n";
        script += "3500 keyboard-sent\n3500 computer-keys\n3500 keyboard-status\n3500 peek keymap 104\n3500 end\n";
        Outcome r = run_emu("", in_time_order(script));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> sent = bytes_of(r.out, "keyboard-sent"), got = bytes_of(r.out, "computer-keys");
        ASSERT_GE(sent.size(), 8u);
        EXPECT_EQ(got, sent) << r.out;
        EXPECT_EQ(status_field(r.out, "computer-keys-down"), 0);
        EXPECT_EQ(board_keys_down(r.out), 0);
    }
}

// ---- Noise on the sync line -------------------------------------------------

namespace {

// A signal with fixed settings of its own timing and polarity (V.Off 50
// unless given, H.Off 42), the host's 2 x 16 record from 300 ms.
struct Noisy {
    const char *video;
    bool high;
    int v_off = 50;
    bool vga() const { return std::string(video) == "vga" || std::string(video) == "scan-pal"; }
};
inline void PrintTo(const Noisy &n, std::ostream *o) {
    *o << n.video << (n.high ? " high" : " low");
    if (n.v_off != 50) *o << " V.Off " << n.v_off;
}

class NoisySync : public SignalsTest {
protected:
    std::string fixed_flash(const Noisy &n) {
        Settings s;
        s.polarity = n.high ? 1 : 0, s.timing = n.vga() ? 1 : 0, s.v_off = n.v_off;
        return flash_with(record(s));
    }
    // Frames of one run until `until_ms`, with frame-text reports at `texts`.
    std::vector<FrameLog> run_noisy(const Noisy &n, const std::string &opts, int until_ms,
                                    const std::string &script = "", std::vector<FrameText> *texts = nullptr) {
        std::string sc = std::string(OVERLAY) + script + std::to_string(until_ms) + " end\n";
        Outcome r = run_emu(fixed_flash(n) + " --video " + n.video + (n.high ? " --sync-polarity high" : "") + " " +
                                opts + " --frame-log " + dir + "/frames.txt",
                            in_time_order(sc));
        EXPECT_EQ(r.status, 0) << r.err;
        if (texts) *texts = frames(r.out);
        return frame_log(slurp(dir + "/frames.txt"));
    }
};

}  // namespace

// Every sync edge crossing the threshold twice, 100 to 500 ns apart: every
// frame has the window where the clean signal puts it (same first line,
// same number of lines, first pixel within 150 ns) and the same text.  At
// V.Off 299 the window sits where the frame's measured length lets it end.
class RingingSync : public NoisySync, public ::testing::WithParamInterface<Noisy> {};

TEST_P(RingingSync, ChangesNothing) {
    const Noisy &n = GetParam();
    const std::string texts = "700 frame-text\n";
    std::vector<FrameText> clean_text, rung_text;
    auto clean = run_noisy(n, "", 1000, texts, &clean_text);
    ASSERT_EQ(clean_text.size(), 1u);
    ASSERT_TRUE(clean_text[0].window);
    for (int ring : {100, 250, 500}) {
        SCOPED_TRACE("ringing " + std::to_string(ring) + " ns");
        auto rung = run_noisy(n, "--sync-ring " + std::to_string(ring), 1000, texts, &rung_text);
        int compared = 0;
        for (size_t i = 0; i < clean.size() && i < rung.size(); i++) {
            if (clean[i].start_ms < 400) continue;
            compared++;
            ASSERT_EQ(rung[i].first_line, clean[i].first_line) << "frame at " << clean[i].start_ms << " ms";
            ASSERT_EQ(rung[i].lines, clean[i].lines) << "frame at " << clean[i].start_ms << " ms";
            ASSERT_NEAR(rung[i].first_pixel_ns, clean[i].first_pixel_ns, 150) << "frame at " << clean[i].start_ms << " ms";
        }
        EXPECT_GE(compared, 29);
        ASSERT_EQ(rung_text.size(), 1u);
        EXPECT_EQ(rung_text[0].rows, clean_text[0].rows);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, RingingSync,
                         ::testing::Values(Noisy{"pal", false}, Noisy{"pal", true}, Noisy{"ntsc", false},
                                           Noisy{"ntsc", true}, Noisy{"pal-p", false}, Noisy{"pal-p", true},
                                           Noisy{"ntsc-p", false}, Noisy{"ntsc-p", true}, Noisy{"vga", false},
                                           Noisy{"vga", true}, Noisy{"scan-pal", false}, Noisy{"scan-pal", true},
                                           Noisy{"pal", false, 299}, Noisy{"pal-p", true, 299},
                                           Noisy{"vga", false, 299}, Noisy{"scan-pal", true, 299}));

// Ringing of 500 ns under timing and polarity Auto: the board finds both on
// the rung signal, and from 2.5 s every frame has the window in place, as on
// the clean signal (RealMachine).  The periods the timing is chosen from are
// those of clean leading edges, whichever edge the ringing follows.
class RingingAuto : public SignalsTest, public ::testing::WithParamInterface<Signal> {};

TEST_P(RingingAuto, FindsTheTimingAndKeepsTheWindowInPlace) {
    const Signal &s = GetParam();
    auto frames = run_frames(s.opts, 4600);
    int seen = 0, wrong = 0;
    double first_wrong = 0;
    for (const FrameLog &f : frames) {
        if (f.start_ms < 2500 || f.start_ms >= 4500) continue;
        seen++;
        bool out = f.first_line != s.first_line || std::labs(f.first_pixel_ns - s.pixel_ns) > 150 || f.lines != 22;
        if (out && !wrong++) first_wrong = f.start_ms;
    }
    EXPECT_GE(seen, 98);
    EXPECT_EQ(wrong, 0) << "of " << seen << ", the first at " << first_wrong << " ms";
    size_t found = console.rfind("Sync found");
    EXPECT_EQ(console.find("Sync lost", found == std::string::npos ? 0 : found), std::string::npos) << console;
}

const Signal RUNG_AUTO[] = {
    {"--video scan-pal --sync-polarity high --sync-ring 500", 99, PX31},
    {"--video scan-pal --sync-ring 500", 99, PX31},
    {"--video pal-313 --sync-polarity high --sync-ring 500", 52, PX15},
};
INSTANTIATE_TEST_SUITE_P(Signals, RingingAuto, ::testing::ValuesIn(RUNG_AUTO));

// A 200 ns glitch in every frame at one moment of the window's last line:
// before the pixel start (while the line's pixel timers run, while the
// pre-start handler waits), inside the text and at its end.  Every frame's
// window still ends after its 22 lines, where the clean signal ends it.
struct LastLineGlitch {
    Noisy signal;
    int last_line;
    double after_us;  // after the trailing edge of that line's sync
};
inline void PrintTo(const LastLineGlitch &g, std::ostream *o) {
    PrintTo(g.signal, o);
    *o << " line " << g.last_line << " +" << g.after_us << " us";
}

class GlitchOnTheLastLine : public NoisySync, public ::testing::WithParamInterface<LastLineGlitch> {};

TEST_P(GlitchOnTheLastLine, WindowEndsWithItsLines) {
    const LastLineGlitch &g = GetParam();
    char act[96];
    std::snprintf(act, sizeof act, "350 csync-glitch %d %.2f 200\n", g.last_line, g.after_us);
    auto f = run_noisy(g.signal, "", 700, act);
    int seen = 0;
    for (const FrameLog &x : f) {
        if (x.start_ms < 380) continue;
        seen++;
        ASSERT_EQ(x.first_line, g.last_line - 21) << "frame at " << x.start_ms << " ms";
        ASSERT_EQ(x.lines, 22) << "frame at " << x.start_ms << " ms";
    }
    EXPECT_GE(seen, 15);
}

// VGA (SPI2, H.Off 42): pixels 4.08 us after the sync, pre-start from 3.08
// us, text to 11.9 us.  pal-p: pixels at 11.8 us, text to 27.1 us.
INSTANTIATE_TEST_SUITE_P(Signals, GlitchOnTheLastLine,
                         ::testing::Values(LastLineGlitch{{"vga", false}, 120, 2.6}, LastLineGlitch{{"vga", false}, 120, 2.9},
                                           LastLineGlitch{{"vga", true}, 120, 3.2}, LastLineGlitch{{"vga", false}, 120, 10.5},
                                           LastLineGlitch{{"pal-p", false}, 73, 10.25},
                                           LastLineGlitch{{"pal-p", true}, 73, 10.5},
                                           LastLineGlitch{{"pal-p", false}, 73, 10.75},
                                           LastLineGlitch{{"pal-p", false}, 73, 27.0}));

// One spurious pulse (50 or 300 ns) or one missing pulse per 1000 lines,
// for 10 s: at least 98% of the frames have the window in place (the first
// line and the number of lines of the clean signal).
struct Disturbed {
    const char *opts;
    int first_line;
};
inline void PrintTo(const Disturbed &d, std::ostream *o) { *o << d.opts; }

class DisturbedSync : public SignalsTest, public ::testing::WithParamInterface<Disturbed> {};

TEST_P(DisturbedSync, AlmostEveryFrameInPlace) {
    const Disturbed &d = GetParam();
    auto frames = run_frames(d.opts, 12600);
    int seen = 0, in_place = 0;
    for (const FrameLog &f : frames) {
        if (f.start_ms < 2500 || f.start_ms >= 12500) continue;
        seen++;
        in_place += f.first_line == d.first_line && f.lines == 22;
    }
    EXPECT_GE(seen, 499);
    EXPECT_GE(in_place * 100, seen * 98) << in_place << " of " << seen;
}

INSTANTIATE_TEST_SUITE_P(Signals, DisturbedSync,
                         ::testing::Values(Disturbed{"--video pal-313 --sync-glitch 50,0.001", 52},
                                           Disturbed{"--video pal-313 --sync-glitch 300,0.001", 52},
                                           Disturbed{"--video pal-313 --sync-drop 0.001", 52},
                                           Disturbed{"--video scan-pal --sync-glitch 50,0.001", 99},
                                           Disturbed{"--video scan-pal --sync-glitch 300,0.001", 99},
                                           Disturbed{"--video scan-pal --sync-drop 0.001", 99}));
