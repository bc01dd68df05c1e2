// The firmware on the keyboard cable between an emulated Amiga keyboard and
// computer: what the computer receives, with and without the modifier chord,
// after noise on the cable, after a keyboard restart, and at full typing rate.
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emu_run.h"
#include "osd_version.h"

namespace {

class KeyboardTest : public EmuTest {
protected:
    Outcome run(const std::string &script) { return run_with("", script); }
    Outcome run_with(const std::string &args, const std::string &script, const std::string &elf = "") {
        return run_emu("--fast " + args, script, elf);
    }
};

// The byte lists of every "computer-keys" report, in order (plain string
// search: the lists of a long run are too big for std::regex).
std::vector<std::string> computer_keys(const std::string &out) {
    std::vector<std::string> r;
    const std::string tag = " computer-keys:";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        size_t from = at + tag.size(), end = out.find('\n', from);
        std::string s = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!s.empty() && s.back() == '\r') s.pop_back();
        r.push_back(s.empty() ? s : s.substr(1));
    }
    return r;
}

// The fields of the last "keyboard" report.
std::string keyboard_field(const std::string &out, const std::string &name) {
    std::smatch m;
    std::string last;
    std::regex re(" " + name + "=([0-9]+)");
    size_t at = out.rfind(" keyboard: ");
    if (at == std::string::npos) return "";
    std::string tail = out.substr(at, out.find('\n', at) - at);
    return std::regex_search(tail, m, re) ? std::string(m[1]) : "";
}

// The results of every "i2c-read" report.
std::vector<std::string> i2c_reads(const std::string &out) {
    std::vector<std::string> v;
    std::regex line("@[0-9.]+ i2c-read [0-9a-f]{2}: ([^\n]*)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) v.push_back((*it)[1]);
    return v;
}

// The host link with the board's own protocol (the address is 0x10).
constexpr const char *NATIVE = "--jumper A0-A1 ";

// Boot first: the receiver is set up early, well before 500 ms.
constexpr const char *BOOT = "0 keyboard-status\n";

}  // namespace

// Without the chord every byte reaches the computer as the keyboard sent it.
TEST_F(KeyboardTest, KeysPassUnchangedWithoutTheChord) {
    Outcome r = run(std::string(BOOT) +
                    "500 key 11\n"
                    "700 key 20\n"
                    "900 key-down 63\n"  // Ctrl alone is no chord
                    "1000 key 21\n"
                    "1200 key-up 63\n"
                    "1300 key-down 64\n"  // nor Left Alt alone
                    "1400 key 22\n"
                    "1600 key-up 64\n"
                    "1800 computer-keys\n"
                    "1800 keyboard-status\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(computer_keys(r.out), (std::vector<std::string>{"11 91 20 a0 63 21 a1 e3 64 22 a2 e4"})) << r.out;
    EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << r.out;
}

// Ctrl + Left Alt held: other key presses reach the computer as releases;
// the modifiers, the releases and everything after the chord pass as sent.
TEST_F(KeyboardTest, ChordWithholdsPressesOnly) {
    Outcome r = run(std::string(BOOT) +
                    "500 key-down 63\n"
                    "600 key-down 64\n"
                    "700 key 11\n"
                    "900 key 21\n"
                    "1100 key-up 64\n"
                    "1200 key 20\n"  // Ctrl alone again: passes
                    "1400 key-up 63\n"
                    "1500 key-down 64\n"  // chord again, Alt first this time
                    "1600 key-down 63\n"
                    "1700 key 22\n"
                    "1900 key-up 63\n"
                    "1950 key-up 64\n"
                    "2000 computer-keys\n"
                    "2000 keyboard-status\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(computer_keys(r.out),
              (std::vector<std::string>{"63 64 91 91 a1 a1 e4 20 a0 e3 64 63 a2 a2 e3 e4"}))
        << r.out;
    EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << r.out;
}

// Noise on the cable lets only the first N clock pulses of Left Alt's press
// through: the keyboard loses sync, clocks single bits until it is
// acknowledged, then sends 0xF9 and the code again.  Afterwards the board
// and the computer are both in step: the chord works and leaves nothing
// behind once released.
TEST_F(KeyboardTest, GlitchedByteResyncsBoardAndComputer) {
    for (int n : {0, 3, 5, 6, 7}) {
        Outcome r = run(std::string(BOOT) +
                        "500 key-down 63\n"
                        "600 keyboard-glitch " + std::to_string(n) + "\n"
                        "600 key-down 64\n"
                        "1900 computer-keys\n"
                        "1900 keyboard-status\n"
                        "2000 key 11\n"  // chord held: withheld
                        "2200 key-up 64\n"
                        "2300 key-up 63\n"
                        "2400 key 21\n"  // nothing stuck: passes
                        "2600 computer-keys\n"
                        "2600 keyboard-status\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> keys = computer_keys(r.out);
        ASSERT_EQ(keys.size(), 2u) << r.out;
        // Whatever the computer made of the broken byte, it then got the
        // lost-sync code and the press again.
        EXPECT_TRUE(std::regex_match(keys[0], std::regex("63( [0-9a-f]{2})* f9 64"))) << "N=" << n << ": " << keys[0];
        EXPECT_EQ(keys[1], "91 91 e4 e3 21 a1") << "N=" << n << ":\n" << r.out;
        EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "1") << r.out;
        EXPECT_EQ(keyboard_field(r.out, "queued"), "0") << r.out;
    }
}

// The board restarts (power cut, watchdog, Save+Reset) while the keyboard
// sends a burst: the receiver comes up inside a byte or between two bytes
// of the burst.  Whatever the moment, the computer receives every key byte
// intact, no key stays down, and the board is in step afterwards (the chord
// withholds W).
TEST_F(KeyboardTest, ResetDuringABurstLeavesTheComputerClean) {
    const std::string burst = "100 key-down 11\n100 key-down 12\n100 key-down 13\n100 key-down 14\n100 key-down 20\n"
                              "100 key-up 11\n100 key-up 12\n100 key-up 13\n100 key-up 14\n100 key-up 20\n";
    const std::string after = "120 computer-keys\n"
                              "130 key-down 63\n135 key-down 64\n140 key 11\n245 key-up 64\n250 key-up 63\n"
                              "260 computer-keys\n260 keyboard-status\n";
    // The receiver is set up about 11 ms after a reset and the burst takes
    // about 8 ms: from a set-up just before the burst to one just after it.
    for (int k = 0; k < 74; k++) {
        double cut = 87 + 0.15 * k;
        char at[32];
        std::snprintf(at, sizeof at, "%.2f power-cycle\n", cut);
        Outcome r = run_with("--video none", std::string(BOOT) + at + burst + after);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> keys = computer_keys(r.out);
        ASSERT_EQ(keys.size(), 2u) << r.out;
        EXPECT_EQ(keys[0], "11 12 13 14 20 91 92 93 94 a0") << "power cut at " << cut;
        EXPECT_EQ(keys[1], "63 64 91 91 e4 e3") << "power cut at " << cut;
        EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << "power cut at " << cut;
    }
}

// A keyboard restart while the chord is held: the power-up stream makes the
// board forget the keys it thought were down.
TEST_F(KeyboardTest, PowerUpStreamClearsTheKeyMap) {
    Outcome r = run(std::string(BOOT) +
                    "500 key-down 63\n"
                    "600 key-down 64\n"
                    "700 key 11\n"
                    "900 keyboard-reset\n"  // unplugged and back, no key held
                    "1100 key 11\n"
                    "1300 keyboard-reset 63\n"  // restarted with Ctrl held
                    "1500 key-down 64\n"
                    "1600 key 21\n"
                    "1800 computer-keys\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(computer_keys(r.out), (std::vector<std::string>{"63 64 91 91 fd fe 11 91 fd 63 fe 64 a1 a1"})) << r.out;
}

// Ten seconds of typing as fast as the keyboard can send, with video running
// and the host polling the status record: every byte reaches the computer,
// each handshake on time, no byte lost.
TEST_F(KeyboardTest, FullRateTypingLosesNothing) {
    static const int codes[] = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33, 0x40, 0x45, 0x50, 0x5F};
    std::ostringstream script, want;
    script << BOOT;
    int n = 0, sent = 0;
    // Bursts of six codes every 5 ms: just under the keyboard's rate of
    // about one code per 0.8 ms, so its buffer never runs over.
    for (int t = 500; t < 10500; t += 5) {
        int k[3];
        for (int j = 0; j < 3; j++) k[j] = codes[n++ % 15];
        for (int j = 0; j < 3; j++) script << t << " key-down " << std::hex << k[j] << std::dec << "\n";
        for (int j = 0; j < 3; j++) script << t << " key-up " << std::hex << k[j] << std::dec << "\n";
        if (t % 100 == 0) script << t << " i2c-read 10 4\n";  // the host polls meanwhile
        for (int j = 0; j < 3; j++) want << (sent++ ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << k[j];
        for (int j = 0; j < 3; j++) want << " " << std::hex << std::setw(2) << std::setfill('0') << (k[j] | 0x80);
        sent += 3;
    }
    script << "10600 computer-keys\n10600 keyboard-status\n";
    Outcome r = run_with(NATIVE, script.str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys = computer_keys(r.out);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(i2c_reads(r.out), std::vector<std::string>(100, status_head() + " 00"));
    EXPECT_EQ(keys[0], want.str());
    EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << r.out;
    EXPECT_EQ(keyboard_field(r.out, "lost"), "0") << r.out;
    EXPECT_EQ(keyboard_field(r.out, "acknowledged"), std::to_string(sent)) << r.out;
}

// Ctrl + Left Alt + Return toggles hold mode, with its notification on
// screen.  Held: keys act without modifiers (W, S, A, D move the overlay a
// line or a pixel) and every press, the modifiers' too, reaches the computer
// as a release.  Del with the chord switches the overlay off and on.
TEST_F(KeyboardTest, HoldModeMovesOverlayAndDelTogglesIt) {
    Outcome r = run(std::string(BOOT) +
                    "500 key-down 63\n600 key-down 64\n700 key 44\n"
                    "900 frame-text\n"  // 0: held
                    "1000 key-up 64\n1000 key-up 63\n"
                    "1100 key 11\n1300 frame-text\n"  // 1: W, a line up
                    "1400 key 21\n1600 frame-text\n"  // 2: S, back
                    "1700 key 20\n1900 frame-text\n"  // 3: A, left
                    "2000 key 22\n2200 frame-text\n"  // 4: D, back
                    "2300 key-down 63\n2300 key-down 64\n2400 key 44\n"
                    "2600 frame-text\n"  // 5: released
                    "2700 key-up 64\n2700 key-up 63\n"
                    "2750 key 11\n"  // passes
                    "2900 key-down 63\n2900 key-down 64\n3000 key 46\n"
                    "3200 frame-text\n"  // 6: off
                    "3300 key 46\n"
                    "3500 frame-text\n"  // 7: on
                    "3600 key-up 64\n3600 key-up 63\n"
                    "3700 computer-keys\n"
                    "3700 keyboard-status\n"
                    "3800 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 8u) << r.out;
    const char *text[8] = {"Keyboard Held", "Keyboard Held", "Keyboard Held", "Keyboard Held",
                           "Keyboard Held", "Keyboard Released", "OSD Off", "OSD On"};
    for (int i = 0; i < 8; i++) EXPECT_EQ(f[i].rows, std::vector<std::string>{text[i]}) << "frame " << i << "\n" << r.out;
    EXPECT_EQ(f[1].first_line, f[0].first_line - 1);
    EXPECT_EQ(f[2].first_line, f[0].first_line);
    EXPECT_LT(f[3].first_pixel_ns, f[0].first_pixel_ns);
    EXPECT_EQ(f[3].first_line, f[0].first_line);
    EXPECT_EQ(f[4].first_pixel_ns, f[0].first_pixel_ns);
    EXPECT_EQ(computer_keys(r.out),
              (std::vector<std::string>{"63 64 c4 c4 e4 e3 91 91 a1 a1 a0 a0 a2 a2 e3 e4 c4 c4 e4 e3 11 91 "
                                        "63 64 c6 c6 c6 c6 e4 e3"}))
        << r.out;
    EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << r.out;
}

// A cursor key tapped with the chord is an emulated drive button: its bit in
// byte 3 of the status record stays set for at least 200 ms, then clears.
// Without the chord the tap does nothing.
TEST_F(KeyboardTest, CursorKeysTapDriveButtons) {
    struct Case {
        const char *key, *bit;
    } cases[] = {{"4f", "01"}, {"4e", "02"}, {"4c", "04"}};
    for (const Case &c : cases) {
        std::string k = c.key;
        Outcome r = run_with(NATIVE, std::string(BOOT) +
                                         "500 key " + k + "\n"  // no chord
                                         "550 i2c-read 10 4\n"
                                         "800 key-down 63\n800 key-down 64\n"
                                         "900 key-down " + k + "\n910 key-up " + k + "\n"
                                         "950 i2c-read 10 4\n"
                                         "1080 i2c-read 10 4\n"
                                         "1160 i2c-read 10 4\n"
                                         "1200 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string idle = status_head() + " 00", on = status_head() + " " + c.bit;
        EXPECT_EQ(i2c_reads(r.out), (std::vector<std::string>{idle, on, on, idle})) << k << "\n" << r.out;
    }
}

// Help with the chord opens the menu and the cursor keys drive it; while it
// is open the host sees no drive button.
TEST_F(KeyboardTest, HelpOpensTheMenuWithoutDriveButtons) {
    Outcome r = run_with(NATIVE, std::string(BOOT) +
                                     "600 key-down 63\n600 key-down 64\n"
                                     "700 key 5f\n"
                                     "1000 frame-text\n"
                                     "1100 key 4f\n1150 i2c-read 10 4\n"
                                     "1300 key 4e\n1350 i2c-read 10 4\n"
                                     "1400 key 4c\n1450 i2c-read 10 4\n"
                                     "1600 frame-text\n"
                                     "1700 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    ASSERT_FALSE(f[0].rows.empty()) << r.out;
    EXPECT_EQ(f[0].rows[0], "KQ OSD v" OSD_VERSION) << r.out;
    EXPECT_NE(f[1].rows, f[0].rows) << r.out;  // select went into the item
    EXPECT_EQ(i2c_reads(r.out), std::vector<std::string>(3, status_head() + " 00")) << r.out;
}

// W and A held with the chord repeat until the overlay reaches its top and
// left limits, and stop there.
TEST_F(KeyboardTest, HeldPositionKeysStopAtTheLimits) {
    Outcome r = run_with(NATIVE, std::string(BOOT) +
                                     "600 i2c-write 10 44 12 01 02 41 42 43 44 45 46 47 48 21\n"  // host text
                                     "700 frame-text\n"  // 0
                                     "800 key-down 63\n800 key-down 64\n"
                                     "900 key 20\n1200 frame-text\n"  // 1: one pixel left
                                     "1300 key-down 20\n6000 frame-text\n6500 frame-text\n6600 key-up 20\n"  // 2, 3
                                     "6700 key-down 11\n12000 frame-text\n12500 frame-text\n12600 key-up 11\n"  // 4, 5
                                     "12700 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 6u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"ABCD", "EFGH"})) << r.out;
    EXPECT_LT(f[1].first_pixel_ns, f[0].first_pixel_ns);
    EXPECT_LT(f[2].first_pixel_ns, f[1].first_pixel_ns - 30 * (f[0].first_pixel_ns - f[1].first_pixel_ns) + 1) << r.out;
    EXPECT_EQ(f[3].first_pixel_ns, f[2].first_pixel_ns) << r.out;
    EXPECT_EQ(f[2].first_line, f[0].first_line);
    EXPECT_LT(f[4].first_line, f[0].first_line - 40) << r.out;
    EXPECT_EQ(f[5].first_line, f[4].first_line) << r.out;
}

// A firmware image built with a hotkey table: F1 (momentary) drives PB8 high
// and PB10 low and shows two lines, and puts them back on release; F2 drives
// PB9 low for good.  The presses reach the computer as releases.
TEST_F(KeyboardTest, HotkeysFromATableFile) {
    std::string src = OSD_SOURCE_DIR;
    std::ofstream(dir + "/hotkeys.txt") << "output PB8 pushpull low\n"
                                           "output PB9 pushpull high\n"
                                           "output PB10 opendrain low\n"
                                           "F1 pins=0,2 high=0 momentary \"Lamp on\" \"Both\"\n"
                                           "F2 pins=PB9 \"Nine low\"\n";
    std::string fw = dir + "/fw";
    std::string build = "cmake -S " + src + " -B " + fw + " -DCMAKE_TOOLCHAIN_FILE=" + src +
                        "/cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel -DOSD_HOTKEYS_FILE=" + dir +
                        "/hotkeys.txt >" + dir + "/build.txt 2>&1 && cmake --build " + fw + " -j8 >>" + dir +
                        "/build.txt 2>&1";
    if (std::system(build.c_str()) != 0) GTEST_SKIP() << "cannot build the firmware:\n" << slurp(dir + "/build.txt");
    Outcome r = run_with("", BOOT + std::string("500 pins\n"
                                                  "600 key-down 63\n600 key-down 64\n"
                                                  "700 key-down 50\n900 pins\n900 frame-text\n"
                                                  "1000 key-up 50\n1100 pins\n"
                                                  "1200 key 51\n1400 pins\n1400 frame-text\n"
                                                  "1500 key-up 64\n1500 key-up 63\n"
                                                  "1600 computer-keys\n1700 end\n"),
                         fw + "/osd.elf");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> pins;
    std::regex line("@[0-9.]+ pins: ([^\n]*)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) pins.push_back((*it)[1]);
    EXPECT_EQ(pins, (std::vector<std::string>{"PB8=0 PB9=1 PB10=0 PA15=1", "PB8=1 PB9=1 PB10=0 PA15=1",
                                              "PB8=0 PB9=1 PB10=z PA15=1", "PB8=0 PB9=0 PB10=z PA15=1"}))
        << r.out;  // PB10 is open-drain with nothing pulling it up: it floats when let go
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"Lamp on", "Both"}));
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"Nine low"}));
    EXPECT_EQ(computer_keys(r.out), (std::vector<std::string>{"63 64 d0 d0 d1 d1 e4 e3"}));
}

// A held navigation key dismisses a notification long before it would time
// out: with the overlay off, nothing is left on screen.
TEST_F(KeyboardTest, HeldNavigationKeyDismissesNotification) {
    Outcome r = run(std::string(BOOT) +
                    "500 key-down 63\n500 key-down 64\n"
                    "600 key 46\n800 frame-text\n"
                    "900 key-down 4f\n1300 frame-text\n1400 key-up 4f\n"
                    "1500 key-up 64\n1500 key-up 63\n1600 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0].rows, std::vector<std::string>{"OSD Off"});
    EXPECT_TRUE(f[1].rows.empty()) << r.out;
    EXPECT_EQ(f[1].first_line, -1) << r.out;  // no window at all
}

// The menu driven to its last page from the keyboard and closed with Use
// (cursor up is select; two cursor right steps go from Save past Save+Reset
// to Use), cursor up still held: no drive button for it, nor for a second
// key pressed before it is let go, until both are released.  Then a cursor
// left tap is a drive button again.
TEST_F(KeyboardTest, DriveButtonsWaitForAllKeysUpAfterTheMenu) {
    std::ostringstream s;
    s << BOOT << "600 key-down 63\n600 key-down 64\n"
      << "700 key 5f\n";  // Help: the menu opens
    // Eight selects from the banner to the last page (no LCD geometry pages
    // with the board's own protocol).
    for (int i = 0; i < 8; i++) {
        s << 1000 + 200 * i << " key 4c\n";
        if (i == 0) s << "1050 i2c-read 10 4\n";  // 0: select held in the menu
    }
    s << "2550 frame-text\n"  // 0
      << "2600 key 4e\n2800 key 4e\n"
      << "3000 frame-text\n"  // 1
      << "3100 key-down 4c\n"  // closes the menu, stays held
      << "3150 i2c-read 10 4\n"  // 1
      << "3200 frame-text\n"  // 2
      << "3300 key-down 4f\n3350 i2c-read 10 4\n"  // 2
      << "3400 key-up 4c\n3450 i2c-read 10 4\n"  // 3: cursor left still held
      << "3500 key-up 4f\n3550 i2c-read 10 4\n"  // 4: all up
      << "3600 key-down 4f\n3610 key-up 4f\n"
      << "3650 i2c-read 10 4\n3780 i2c-read 10 4\n3860 i2c-read 10 4\n"  // 5, 6, 7
      << "3900 key-up 64\n3900 key-up 63\n4000 end\n";
    Outcome r = run_with(std::string(NATIVE) + "--stats ", s.str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FrameText> f = frames(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"Save New Config?", "Save"})) << r.out;
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"Save New Config?", "Use"})) << r.out;
    EXPECT_FALSE(f[2].window) << r.out;  // closed, and the host shows nothing
    const std::string idle = status_head() + " 00", left = status_head() + " 01";
    EXPECT_EQ(i2c_reads(r.out), (std::vector<std::string>{idle, idle, idle, idle, idle, left, left, idle})) << r.out;
    // Use: the settings listed again, with no restart.
    size_t use = r.console.rfind(std::string(13, '\b') + "Use ");
    ASSERT_NE(use, std::string::npos) << r.console;
    EXPECT_NE(r.console.find("Current config:", use), std::string::npos) << r.console;
    EXPECT_EQ(r.watchdog, 0) << r.out;
    EXPECT_EQ(r.software, 0) << r.out;
}

namespace {

// Hex bytes of a "computer-keys" report, one by one.
std::vector<uint8_t> bytes_of(const std::string &list) {
    std::vector<uint8_t> r;
    std::istringstream in(list);
    for (std::string b; in >> b;) r.push_back(uint8_t(std::stoul(b, nullptr, 16)));
    return r;
}

// What the computer received is what was sent, except that at one place
// the byte in flight may arrive wrong: alone, or followed by the
// keyboard's resync garbage and 0xF9, after which that byte comes again.
bool intact_but_for_one_resync(const std::vector<uint8_t> &got, const std::vector<uint8_t> &sent) {
    for (size_t k = 0; k <= sent.size(); k++) {
        if (k > got.size() || !std::equal(sent.begin(), sent.begin() + long(k), got.begin())) break;
        for (size_t wrong = 0; wrong <= 3; wrong++)
            for (size_t resent : {0, 1}) {
                size_t next = k + (resent || wrong == 0 ? 0 : 1);  // the byte in flight came again, or was replaced
                if (wrong >= 2 && (!resent || got.size() < k + wrong || got[k + wrong - 1] != 0xF9)) continue;
                if (wrong == 1 && resent) continue;
                if (next > sent.size() || got.size() != k + wrong + (sent.size() - next)) continue;
                if (std::equal(sent.begin() + long(next), sent.end(), got.begin() + long(k + wrong))) return true;
            }
    }
    return false;
}

}  // namespace

// One glitch on an idle KCLK, of several widths, at several moments and
// keyboard bit timings: long before a key, 0.3 ms before one, while the
// keyboard waits for the computer's handshake, and in the gap between two
// bytes of a burst.  Every byte after the one in flight arrives intact (at
// most that byte is wrong, followed by the keyboard's resync), and no key
// stays down on the board or at the computer.
TEST_F(KeyboardTest, ClockGlitchLeavesTheComputerInStep) {
    struct Moment {
        const char *name;
        double at_ms[3];  // for timing x0.5, x1, x2 (key bytes from 600 ms)
    } moments[] = {
        {"long before", {500, 500, 500}},
        {"0.3 ms before", {599.7, 599.7, 599.7}},
        {"waiting for the handshake", {600.245, 600.49, 600.97}},
        {"between two bytes", {600.45, 600.75, 601.3}},
    };
    const double factors[3] = {0.5, 1, 2};
    const std::vector<uint8_t> sent = {0x22, 0x21, 0xa2, 0xa1, 0x23, 0xa3, 0x24, 0xa4};
    for (const Moment &m : moments)
        for (int f = 0; f < 3; f++)
            for (double width : {1.0, 5.0, 20.0}) {
                std::ostringstream s;
                s << BOOT << "400 keyboard-timing " << factors[f] << "\n";
                std::string glitch = std::to_string(m.at_ms[f]) + " line-glitch kclk " + std::to_string(width) + "\n";
                if (m.at_ms[f] < 600) s << glitch;
                s << "600 key-down 22\n600 key-down 21\n";
                if (m.at_ms[f] >= 600) s << glitch;
                s << "700 key-up 22\n700 key-up 21\n2500 key 23\n2700 key 24\n"
                  << "3000 computer-keys\n3000 keyboard-status\n3000 peek keymap 104\n";
                Outcome r = run_with("--video none", s.str());
                ASSERT_EQ(r.status, 0) << r.err;
                std::string where = std::string(m.name) + ", timing x" + std::to_string(factors[f]) + ", " +
                                    std::to_string(width) + " us";
                std::vector<std::string> keys = computer_keys(r.out);
                ASSERT_EQ(keys.size(), 1u) << where << "\n" << r.out;
                EXPECT_TRUE(intact_but_for_one_resync(bytes_of(keys[0]), sent)) << where << ": " << keys[0];
                EXPECT_EQ(keyboard_field(r.out, "computer-keys-down"), "0") << where << ": " << keys[0];
                std::smatch km;
                ASSERT_TRUE(std::regex_search(r.out, km, std::regex("peek keymap:([0-9a-f ]*)"))) << r.out;
                EXPECT_EQ(std::string(km[1]).find_first_not_of(" 02"), std::string::npos) << where << ": " << km[1];
            }
}

// A computer that reads its key bytes late (interrupts off for a while)
// but within the keyboard's 143 ms: the keyboard waits for it, so every
// byte of a fast burst arrives intact, with no resync.
TEST_F(KeyboardTest, LateComputerHandshakeGetsEveryByte) {
    for (int late : {50, 100, 130}) {
        std::ostringstream s;
        s << BOOT << "400 computer-handshake late " << late << "\n"
          << "600 key-down 20\n600 key-down 21\n600 key-down 22\n600 key-down 23\n"
          << "610 key-up 20\n610 key-up 21\n610 key-up 22\n610 key-up 23\n"
          << "3000 key-down 63\n3000 key-down 64\n3000 key 11\n3600 key-up 64\n3600 key-up 63\n"  // the chord withholds W
          << "5000 computer-keys\n5000 keyboard-status\n";
        Outcome r = run_with("--video none", s.str());
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> keys = computer_keys(r.out);
        ASSERT_EQ(keys.size(), 1u) << r.out;
        std::vector<uint8_t> want = {0x20, 0x21, 0x22, 0x23, 0xa0, 0xa1, 0xa2, 0xa3, 0x63, 0x64, 0x91, 0x91, 0xe4, 0xe3};
        std::vector<uint8_t> got = bytes_of(keys[0]);
        ASSERT_EQ(got.size(), want.size()) << late << " ms: " << keys[0];
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(int(got[i]), int(want[i])) << late << " ms, byte " << i;
        EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << late << " ms\n" << r.out;
        EXPECT_EQ(keyboard_field(r.out, "computer-keys-down"), "0") << late << " ms";
    }
}

// No computer answering at all: after the keyboard's first resync finds
// nobody, the board acknowledges every byte itself and keeps the keys.
TEST_F(KeyboardTest, WithoutAComputerTheBoardAcknowledges) {
    Outcome r = run_with("--video none", std::string(BOOT) +
                                             "400 computer-handshake off\n"
                                             "600 key 21\n"
                                             "3000 keyboard-status\n"
                                             "3100 key-down 63\n3100 key-down 64\n3200 key 35\n"
                                             "3600 keyboard-status\n3600 peek keymap 104\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(keyboard_field(r.out, "queued"), "0") << r.out;
    EXPECT_EQ(keyboard_field(r.out, "in-sync"), "1") << r.out;
    EXPECT_EQ(keyboard_field(r.out, "sync-losses"), "0") << r.out;
    std::smatch km;
    ASSERT_TRUE(std::regex_search(r.out, km, std::regex("peek keymap:([0-9a-f ]*)"))) << r.out;
    std::vector<uint8_t> map = bytes_of(km[1]);
    ASSERT_EQ(map.size(), 104u);
    EXPECT_EQ(map[0x63], 3);  // Ctrl and Left Alt down
    EXPECT_EQ(map[0x64], 3);
    EXPECT_EQ(map[0x35], 2);  // tapped: latched, up
}
