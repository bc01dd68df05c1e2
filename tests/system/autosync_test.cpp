// The automatic timing selection in the emulator: with timing Auto the board
// follows the signal between 15 kHz and VGA whatever V.Off leaves of the
// lines before the window.
#include <string>
#include <vector>

#include "emu_run.h"

using AutosyncTest = EmuTest;

// VGA, then PAL, then VGA again, each switch followed within 2 s: the
// timing page shows the timing found, and the window sits on the line that
// timing counts to (VGA: pairs of lines from vsync; 15 kHz: lines from the
// first equalising pulse after the broad ones).
TEST_F(AutosyncTest, TimingFollowsTheSignalAtLowVOff) {
    struct Case {
        int v_off;
        const char *fifteen;
    } const cases[] = {{5, "pal-p"}, {5, "pal"}, {10, "ntsc-p"}};
    for (const Case &c : cases) {
        SCOPED_TRACE("V.Off " + std::to_string(c.v_off) + " " + c.fifteen);
        Settings s;
        s.timing = 2, s.v_off = c.v_off;
        std::string script = "300 type \" \"\n320 type \" \"\n340 type \" \"\n";  // the timing page
        script += "2400 frame-text\n2500 video " + std::string(c.fifteen) + "\n";
        script += "4500 frame-text\n4600 video vga\n6600 frame-text\n6800 end\n";
        Outcome r = run_emu(flash_with(record(s)) + " --video vga --poll-skip-us 0", script);
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 3u) << r.out;
        const bool vga[] = {true, false, true};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(f[i].window) << r.out;
            EXPECT_EQ(f[i].rows, (std::vector<std::string>{"Pixel Timing:", vga[i] ? "Auto (VGA)" : "Auto (15kHz)"}));
            int line = vga[i] ? 2 * c.v_off - 1 : c.v_off + 2;
            EXPECT_NEAR(f[i].first_line, line, std::string(c.fifteen) == "pal" && !vga[i] ? 1 : 0);
            EXPECT_EQ(f[i].lines, 22);
        }
    }
}
