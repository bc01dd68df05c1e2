// The live view on a virtual X server: its picture keys the board's output
// into the background where the frame grabber sees the window, and events
// delivered to the window reach the board as Amiga keys, encoder turns and
// select presses.  Skipped without Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "emu_run.h"
#include "osd_version.h"
#include "world/picture.h"

namespace {

// The picture's active area per mode, as docs/emulator.md gives it.
struct Mode {
    const char *video;
    double start_ns, active_ns;  // from the trailing edge of the line sync
    int first_line, rows_per_line, width;
};
constexpr Mode PAL_P = {"pal-p", 5700, 52000, 24, 2, 768};
constexpr Mode VGA = {"vga", 48 * 1000.0 / 25.175, 640 * 1000.0 / 25.175, 35, 1, 640};

class ViewerTest : public EmuTest {
protected:
    pid_t xvfb = -1;

    void SetUp() override {
        EmuTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb = fork();
        ASSERT_GE(xvfb, 0);
        if (xvfb == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, however it ends
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1), dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number it took once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) GTEST_SKIP() << "no Xvfb (apt-get install xvfb)";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
        unsetenv("DISPLAY");
        EmuTest::TearDown();
    }

    emu::Picture screenshot(const std::string &name) {
        emu::Picture p;
        std::string e = emu::load_png(dir + "/" + name, p);
        EXPECT_EQ(e, "");
        return p;
    }
};

// Every "@<ms> computer-keys: ..." report, after the colon.
std::vector<std::string> computer_keys(const std::string &out) {
    std::vector<std::string> all;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (size_t p = l.find(" computer-keys:"); p != std::string::npos) all.push_back(l.substr(p + 15));
    return all;
}

// The menu's title page, the window where frame-text finds it: black and
// white inside, the background all around, two text rows in it.  Over the
// test card and over a background file, on a 15 kHz and a 31 kHz picture.
TEST_F(ViewerTest, MenuKeyedIntoTheBackgroundWhereTheWindowIs) {
    // A 2x2 PNG of one colour, stretched over the whole picture.
    emu::Picture bg(2, 2, 0x336699);
    ASSERT_EQ(emu::save_png(bg, dir + "/bg.png"), "");
    struct Case {
        Mode mode;
        std::string background;
    } cases[] = {{PAL_P, ""}, {PAL_P, " --view-background " + dir + "/bg.png"}, {VGA, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode.video) + c.background);
        Outcome r = run_emu(std::string("--view --video ") + c.mode.video + c.background,
                            "500 type \" \"\n800 frame-text\n800 view-screenshot " + dir + "/shot.png\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.out, "view-screenshot: wrote " + dir + "/shot.png"), 1u) << r.out;
        std::vector<FrameText> f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << r.out;
        ASSERT_TRUE(f[0].window);
        EXPECT_EQ(f[0].rows, (std::vector<std::string>{"KQ OSD v" OSD_VERSION, "Flash Config"}));
        emu::Picture p = screenshot("shot.png");
        const Mode &m = c.mode;
        const int picture_rows = p.height - 24;  // the status line under the picture
        ASSERT_EQ(p.width, m.width);
        const int x0 = int(std::lround((f[0].first_pixel_ns - m.start_ns) * m.width / m.active_ns));
        const int y0 = (f[0].first_line - m.first_line) * m.rows_per_line;
        const int y1 = y0 + f[0].lines * m.rows_per_line;
        ASSERT_GT(x0, 2);
        ASSERT_GT(y0, 2);
        ASSERT_LT(y1, picture_rows);
        auto keyed = [](uint32_t px) { return px == 0x000000 || px == 0xFFFFFF; };
        auto background = [&](uint32_t px) { return c.background.empty() ? !keyed(px) : px == 0x336699; };
        // The window's rows are keyed from before the first pixel on (the
        // window opens a little ahead of the stream), the rows around them not.
        for (int y = y0; y < y1; y++) {
            EXPECT_TRUE(background(p.row(y)[x0 - 24])) << "left of the window, row " << y;
            for (int x = x0; x < x0 + 40; x++) EXPECT_TRUE(keyed(p.row(y)[x])) << "in the window, row " << y << " column " << x;
        }
        for (int x = x0; x < x0 + 40; x++) {
            EXPECT_TRUE(background(p.row(y0 - 1)[x])) << "above the window, column " << x;
            EXPECT_TRUE(background(p.row(y1)[x])) << "below the window, column " << x;
        }
        // Lit pixels from the first pixel on, in two bands of rows, one per
        // text row ("K" and "F" start with a lit column).
        int bands = 0, leftmost = m.width;
        bool in_band = false;
        for (int y = y0; y < y1; y++) {
            bool lit = false;
            for (int x = 0; x < m.width; x++)
                if (p.row(y)[x] == 0xFFFFFF) lit = true, leftmost = std::min(leftmost, x);
            bands += lit && !in_band;
            in_band = lit;
        }
        EXPECT_EQ(bands, 2);
        EXPECT_NEAR(leftmost, x0, 1);
        // Outside the window no pixel is keyed.
        int stray = 0;
        for (int y = 0; y < picture_rows; y++)
            for (int x = 0; x < m.width; x++)
                if ((y < y0 - 1 || y > y1) && !background(p.row(y)[x])) stray++;
        EXPECT_EQ(stray, 0);
    }
}

// Interlaced PAL: two fields in a row put their window one row apart, so
// that their lines interleave as on a monitor.
TEST_F(ViewerTest, InterlacedFieldsInterleave) {
    Outcome r = run_emu("--view --video pal", "500 type \" \"\n800 frame-text\n800 view-screenshot " + dir +
                                                  "/a.png\n810 frame-text\n810 view-screenshot " + dir + "/b.png\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    ASSERT_TRUE(f[0].window && f[1].window);
    EXPECT_EQ(f[0].rows, f[1].rows);
    auto top = [&](const std::string &name, const FrameText &t) {
        emu::Picture p = screenshot(name);
        const int x = int(std::lround((t.first_pixel_ns - PAL_P.start_ns) * PAL_P.width / PAL_P.active_ns)) + 1;
        for (int y = 0; y < p.height; y++)
            if (p.row(y)[x] == 0 || p.row(y)[x] == 0xFFFFFF) return y;
        return -1;
    };
    const int a = top("a.png", f[0]), b = top("b.png", f[1]);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(std::abs(a - b), 1) << "rows " << a << " and " << b;
}

// The status line: the mode, the board's last sync report, the user pins as
// `pins` reports them, and the hold mode, toggled by Ctrl + Left Alt + Return
// from the window (then "Keyboard Held" shows).
TEST_F(ViewerTest, StatusLineShowsModeSyncPinsAndHoldMode) {
    const std::string hold = "300 view-key \"Left Ctrl\" down\n300 view-key \"Left Alt\" down\n400 view-key Return\n"
                             "600 view-key \"Left Alt\" up\n600 view-key \"Left Ctrl\" up\n";
    const struct {
        const char *video;
        bool toggle;
        const char *status;  // before the pins
        const char *after;   // after them, up to the speed
    } cases[] = {
        {"pal-p", true, "PAL-P  SYNC FOUND  ", "  HOLD ON  "},
        {"vga", false, "VGA  SYNC FOUND  ", "  HOLD OFF  "},
        {"none", false, "NONE  SYNC LOST  ", "  HOLD OFF  "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.video);
        Outcome r = run_emu(std::string("--view --video ") + c.video,
                            (c.toggle ? hold : "") + "800 pins\n800 frame-text\n800 view-screenshot " + dir + "/s.png\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("pins: PB8=(.) PB9=(.) PB10=(.)"))) << r.out;
        auto pin = [](std::string v) { return v == "z" ? std::string("Z") : v; };
        const std::string text = std::string(c.status) + "PB8=" + pin(m[1]) + " PB9=" + pin(m[2]) + " PB10=" +
                                 pin(m[3]) + c.after + "SPEED";
        if (c.toggle) EXPECT_EQ(frames(r.out).at(0).rows, std::vector<std::string>{"Keyboard Held"});
        emu::Picture p = screenshot("s.png");
        // The line as the view draws it, compared up to "SPEED".
        // Letters of 3 x 5 blocks of 3 pixels, on 640-pixel pictures of 2.
        const int scale = p.width >= 768 ? 3 : 2;
        emu::Picture want(p.width, 24, 0x202020);
        emu::draw_text(want, 6, (24 - 5 * scale) / 2, scale, text, 0xD0D0D0);
        int wrong = 0;
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 6 + emu::text_width(text, scale); x++)
                wrong += p.row(p.height - 24 + y)[x] != want.row(y)[x];
        EXPECT_EQ(wrong, 0) << text;
    }
}

// Keys pressed in the window reach the computer as the Amiga's raw codes,
// press and release; F12 takes a screenshot and sends nothing.
TEST_F(ViewerTest, KeyboardEventsReachTheComputerAsAmigaKeys) {
    const struct {
        const char *name;
        const char *amiga;
    } keys[] = {
        {"A", "20 a0"},        {"1", "01 81"},         {"Space", "40 c0"},     {"Return", "44 c4"},
        {"Delete", "46 c6"},   {"Escape", "45 c5"},    {"Up", "4c cc"},        {"Down", "4d cd"},
        {"Right", "4e ce"},    {"Left", "4f cf"},      {"F1", "50 d0"},        {"F10", "59 d9"},
        {"Insert", "5f df"},   {"F11", "5f df"},       {"Left Shift", "60 e0"}, {"Left Ctrl", "63 e3"},
        {"Left Alt", "64 e4"}, {"Right Alt", "65 e5"}, {"Left GUI", "66 e6"},  {"Right GUI", "67 e7"},
        {"F12", ""},
    };
    std::string script;
    int t = 300;
    for (const auto &k : keys) {
        script += std::to_string(t) + " view-key \"" + k.name + "\"\n";
        script += std::to_string(t + 150) + " computer-keys\n";
        t += 200;
    }
    Outcome r = run_emu("--view --view-screenshot " + dir + "/f12.png", script);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = computer_keys(r.out);
    ASSERT_EQ(got.size(), std::size(keys)) << r.out;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], std::string(*keys[i].amiga ? " " : "") + keys[i].amiga) << keys[i].name;
    // F12, then the end of the run.
    EXPECT_EQ(count(r.out, "view-screenshot: wrote " + dir + "/f12.png"), 2u) << r.out;
}

// The middle button opens the menu (the select button), the console moves
// it to the H.Off page, the wheel turns the encoder: one step up is one more,
// two down two less, and the window moves with it; the left button selects
// too (the next page).
TEST_F(ViewerTest, WheelTurnsTheEncoderAndButtonsSelect) {
    std::string script = "300 view-button middle press\n500 view-button middle release\n";
    for (int t = 800; t <= 900; t += 20) script += std::to_string(t) + " type \" \"\n";
    script += "1100 frame-text\n1150 view-wheel 1\n1350 frame-text\n1400 view-wheel -2\n1650 frame-text\n"
              "1700 view-button left press\n1900 view-button left release\n2100 frame-text\n";
    Outcome r = run_emu("--view --video pal-p", script);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 4u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"H.Off (1-199):", "42"}));
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"H.Off (1-199):", "43"}));
    EXPECT_EQ(f[2].rows, (std::vector<std::string>{"H.Off (1-199):", "41"}));
    EXPECT_EQ(f[3].rows, (std::vector<std::string>{"V.Off (2-299):", "50"}));
    EXPECT_LT(f[0].first_pixel_ns, f[1].first_pixel_ns);
    EXPECT_LT(f[2].first_pixel_ns, f[0].first_pixel_ns);
}

// A screenshot that cannot be written, by the action or at the end of the
// run: the report says why, stderr has one line each, the status is 1.
TEST_F(ViewerTest, ScreenshotThatCannotBeWrittenFailsTheRun) {
    const std::string none = dir + "/missing/";
    Outcome r = run_emu("--view --view-screenshot " + none + "end.png --run-ms 900",
                        "800 view-screenshot " + none + "shot.png\n");
    EXPECT_EQ(r.status, 1);
    for (const char *name : {"shot.png", "end.png"})
        EXPECT_NE(r.err.find("view-screenshot: " + none + name + ": cannot write the picture (no such file or directory)"),
                  std::string::npos)
            << r.err;
    EXPECT_EQ(count(r.err, "\n"), 2u) << r.err;
    EXPECT_EQ(count(r.out, "view-screenshot: " + none), 2u) << r.out;
}

// Runs that cannot show the view stop before anything runs, with one line.
struct Refusal {
    const char *args, *script, *message;
};

using Run = std::function<Outcome(const std::string &args, const std::string &script)>;

void expect_refused(const std::vector<Refusal> &cases, const Run &run) {
    for (const Refusal &c : cases) {
        SCOPED_TRACE(std::string(c.args) + " / " + c.script);
        Outcome r = run(std::string(c.args) + " --run-ms 100", c.script);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ViewerTest, BadViewArgumentsRefusedWithOneLine) {
    expect_refused({
        {"--view --view-background /nonexistent.png", "", "/nonexistent.png: cannot read the picture"},
        {"--view", "100 view-key NoSuchKey\n", "unknown key name NoSuchKey"},
        {"--view", "100 view-wheel 0\n", "usage: view-wheel"},
        {"--view", "100 view-button right hold\n", "usage: view-button"},
    }, [this](const std::string &a, const std::string &sc) { return run_emu(a, sc); });
}

// Without a display (and without Xvfb) --view and the view's actions are
// refused; the emulator itself does not link SDL.
class NoDisplayTest : public EmuTest {
protected:
    void SetUp() override {
        EmuTest::SetUp();
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};

TEST_F(NoDisplayTest, ViewRefusedWithOneLine) {
    expect_refused({
        {"--view", "", "--view needs a display"},
        {"--view --video vga", "", "--view needs a display"},
        {"--view-screenshot x.png", "", "need --view"},
        {"", "100 view-key A\n", "view-key needs --view"},
    }, [this](const std::string &a, const std::string &sc) { return run_emu(a, sc); });
}

// A display that does not answer: refused the same way, not drawn off screen.
TEST_F(NoDisplayTest, UnreachableDisplayRefusedWithOneLine) {
    setenv("DISPLAY", ":9999", 1);
    expect_refused({{"--view", "", "--view: cannot open the display :9999"}},
                   [this](const std::string &a, const std::string &sc) { return run_emu(a, sc); });
    unsetenv("DISPLAY");
}

TEST_F(NoDisplayTest, EmulatorDoesNotLinkSdl) {
    const char *emu = std::getenv("OSD_EMU_BIN");
    std::string cmd = std::string("readelf -d ") + (emu ? emu : OSD_EMU) + " > " + dir + "/dyn.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string dyn = slurp(dir + "/dyn.txt");
    EXPECT_NE(dyn.find("NEEDED"), std::string::npos);
    EXPECT_EQ(dyn.find("SDL"), std::string::npos) << dyn;
    // And a plain run works without a display.
    Outcome r = run_emu("--run-ms 300");
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
