// The host link in the emulator: a host master on the I2C bus reads the
// status record, writes screens, and meets bus faults, as the firmware image
// answers them.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "backpack.h"
#include "emu_run.h"

namespace {

using I2cSystemTest = EmuTest;

// The results of the i2c-write and i2c-read report lines, in order.
std::vector<std::string> results(const std::string &out) {
    std::vector<std::string> v;
    std::regex line("@[0-9.]+ i2c-(write|read) [0-9a-f]{2}: ([^\n]*)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) v.push_back((*it)[2]);
    return v;
}

// The console after the start-up listing, without the sync-loss message
// (there is no video input).
std::string after_boot(const std::string &console) {
    const std::string last = " P: Up\r\n";
    size_t p = console.find(last);
    if (p == std::string::npos) return "<no boot listing>" + console;
    std::string rest = console.substr(p + last.size());
    for (size_t q; (q = rest.find("Sync lost\r\n")) != std::string::npos;) rest.erase(q, 11);
    return rest;
}

// The settings record with the defaults except the LCD geometry.
std::vector<uint8_t> record(int rows, int min_cols, int max_cols) {
    Settings s;
    s.rows = rows, s.min_cols = min_cols, s.max_cols = max_cols;
    return ::record(s);
}

std::string pad(const std::string &s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

bool no_resets(const std::string &out) { return out.find("stat resets watchdog=0 software=0") != std::string::npos; }

const char *const OSD = "--jumper A0-A1";

}  // namespace

// The status record: protocol 0, the version, the drive buttons, then zeros;
// every read starts again at byte 0, also after a read cut short.  Both
// protocols answer reads the same way.
TEST_F(I2cSystemTest, StatusReadStartsAtByteZeroEveryTime) {
    struct Case {
        const char *args, *addr;
    } cases[] = {{OSD, "10"}, {"", "27"}};
    for (const Case &c : cases) {
        std::string a = c.addr;
        Outcome r = run_emu(std::string(c.args) + " --stats",
                        "600 i2c-read " + a + " 6\n610 i2c-read " + a + " 1\n620 i2c-read " + a + " 4\n630 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out), (std::vector<std::string>{status_head() + " 00 00 00", "00", status_head() + " 00"}))
            << r.out;
        EXPECT_TRUE(no_resets(r.out)) << r.out;
    }
}

// The protocol jumper chooses the one address the board answers.
TEST_F(I2cSystemTest, AddressFollowsTheJumper) {
    struct Case {
        const char *args;
        std::vector<std::string> want;
    } cases[] = {
        {OSD, {"ack", "nack", "00 01", "nack"}},
        {"", {"nack", "ack", "nack", "00 01"}},
    };
    for (const Case &c : cases) {
        Outcome r = run_emu(c.args, "600 i2c-write 10 01\n601 i2c-write 27 08\n602 i2c-read 10 2\n603 i2c-read 27 2\n610 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out), c.want) << c.args << "\n" << r.out;
    }
}

// Bus errors, lost arbitration and NACKed reads leave the link working for
// the next transaction, with no reset and nothing on the console.
TEST_F(I2cSystemTest, BusFaultsLeaveTheLinkWorking) {
    for (const char *speed : {"100", "400"}) {
        Outcome r = run_emu(std::string(OSD) + " --stats --i2c-speed " + speed,
                        "600 i2c-fault berr\n"
                        "600 i2c-write 10 50 11 01 02 41 42 43 44\n"
                        "610 i2c-read 10 4\n"
                        "620 i2c-fault arlo\n"
                        "620 i2c-read 10 4\n"
                        "630 i2c-write 10 01\n"
                        "640 i2c-fault arlo\n"
                        "640 i2c-write 10 50 11 01 02 41 42 43 44\n"
                        "650 i2c-read 27 2\n"
                        "660 i2c-fault berr\n"
                        "660 i2c-read 10 6\n"
                        "670 i2c-read 10 4\n"
                        "680 i2c-write 10 01\n"
                        "1000 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string idle = status_head() + " 00";
        EXPECT_EQ(results(r.out), (std::vector<std::string>{"bus error at byte 5", idle, "arbitration lost at byte 3",
                                                            "ack", "arbitration lost at byte 5", "nack",
                                                            "bus error at byte 4", idle, "ack"}))
            << speed << "\n" << r.out;
        EXPECT_TRUE(no_resets(r.out)) << r.out;
        EXPECT_EQ(after_boot(r.console), "");
    }
}

// Complete transactions queued before the main loop runs are all decoded.
// Without video the loop's window guard waits 5 ms every pass, and three
// take 160 us at 400 kHz.  Observed through the host's select button, which
// opens the menu (echoed on the console) when it is decoded.
TEST_F(I2cSystemTest, QueuedTransactionsAllCount) {
    struct Case {
        std::vector<std::string> txns;  // "r": a status read
        bool menu;
    } cases[] = {
        {{"34", "01", "01"}, true},  // select in the first
        {{"01", "34", "01"}, true},
        {{"01", "01", "34"}, true},
        {{"01", "34", "r", "01"}, true},  // a read records no transaction start
        {{"01", "01", "01"}, false},
    };
    for (const Case &c : cases) {
        std::string s, all;
        for (const std::string &t : c.txns) {
            s += t == "r" ? "600 i2c-read 10 4\n" : "600 i2c-write 10 " + t + "\n";
            all += t + " ";
        }
        Outcome r = run_emu(std::string(OSD) + " --video none --i2c-speed 400 --stats", s + "900 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(results(r.out).size(), c.txns.size());
        EXPECT_EQ(!after_boot(r.console).empty(), c.menu) << all << "\n" << after_boot(r.console);
        EXPECT_TRUE(no_resets(r.out)) << r.out;
    }
}

// A host that sends its width, rows, on and text each in a transaction of
// its own, back to back, wherever the frame is: the screen always arrives
// whole.
TEST_F(I2cSystemTest, ShortTransactionsBackToBackAllArrive) {
    for (int at = 600; at < 620; at += 2) {
        std::string t = std::to_string(at);
        Outcome r = run_emu(std::string(OSD) + " --i2c-speed 400",
                            t + " i2c-write 10 44\n" + t + " i2c-write 10 12\n" + t + " i2c-write 10 01\n" + t +
                                " i2c-write 10 02 41 42 43 44 45 46 47 48\n700 frame-text\n800 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << r.out;
        EXPECT_EQ(f[0].rows, (std::vector<std::string>{"ABCD", "EFGH"})) << "at " << at << "\n" << r.out;
    }
}

// A bus scan (address-only writes to every address, as a host's probe
// sends) before and between screens changes nothing, and no later write
// makes the board go over an earlier one again.
TEST_F(I2cSystemTest, BusScanLeavesTheScreenAlone) {
    auto at = [](int ms) {
        std::string s;
        for (int a = 0x08; a < 0x78; a++) {
            char b[40];
            std::snprintf(b, sizeof b, "%d i2c-write %02x\n", ms, a);
            s += b;
        }
        return s;
    };
    Outcome r = run_emu(std::string(OSD),
                        at(600) + "650 i2c-write 10 44 11 01\n" + at(700) +
                            "750 i2c-write 10 02 41 42 43 44 46\n"  // a full row, then 6 columns
                            "800 frame-text\n" +
                            at(850) + "900 i2c-write 10 01\n1000 frame-text\n1100 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0].rows, std::vector<std::string>{"ABCD"}) << r.out;
    EXPECT_EQ(f[1].rows, std::vector<std::string>{"ABCD"}) << r.out;
    EXPECT_EQ(count(r.out, "i2c-write 10: ack"), 6u) << r.out;
}

// The menu's Save stalls the core for a flash erase while the host writes
// two transactions back to back.  When the stall begins just before the
// first one's last byte, that byte, its stop and the second's address are
// all pending when the event interrupt runs again: the byte still belongs
// to the first transaction ('Z', not "set 26 columns").
TEST_F(I2cSystemTest, ByteNeverChangesTransactionsDuringAFlashStall) {
    // Timed lines, put in order.
    auto script = [](std::vector<std::pair<double, std::string>> lines) {
        for (int i = 0; i < 10; i++) lines.push_back({300 + 20 * i, "type \" \""});  // Save on the last
        std::stable_sort(lines.begin(), lines.end(), [](auto &x, auto &y) { return x.first < y.first; });
        std::string s;
        char b[32];
        for (auto &[t, l] : lines) std::snprintf(b, sizeof b, "%.2f ", t), s += b + l + "\n";
        return s;
    };
    // Where the erase begins: the status read in flight then ends late.
    std::vector<std::pair<double, std::string>> probe;
    for (int k = 0; k < 160; k++) probe.push_back({480.5 + 0.25 * k, "i2c-read 10 1"});
    probe.push_back({600, "end"});
    Outcome p = run_emu(OSD, script(probe));
    ASSERT_EQ(p.status, 0) << p.err;
    double stall = 0, prev = 0;
    std::regex done("@([0-9.]+) i2c-read 10: 00");
    for (std::sregex_iterator it(p.out.begin(), p.out.end(), done), end; it != end; ++it) {
        double t = std::stod((*it)[1]);
        if (prev && t - prev > 10) {
            stall = prev;
            break;
        }
        prev = t;
    }
    ASSERT_GT(stall, 0) << p.out;
    // The 8-byte write takes 0.82 ms at 100 kHz; its last byte is on the
    // wire from 0.73 ms on; the stall began within 0.25 ms before `stall`.
    for (double at = stall - 1.1; at < stall - 0.45; at += 0.02) {
        Outcome r = run_emu(OSD, script({{at, "i2c-write 10 44 11 01 02 57 58 59 5a"},
                                         {at, "i2c-write 10 01"},
                                         {600, "frame-text"},
                                         {700, "end"}}));
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << r.out;
        EXPECT_EQ(f[0].rows, std::vector<std::string>{"WXYZ"}) << "write at " << at;
    }
}

// A host writing its largest screen 50 times a second for 30 s of board
// time: every byte acknowledged, no reset, no fault, the console quiet, and
// the status read still answers.
TEST_F(I2cSystemTest, FullScreenFiftyTimesASecondForThirtySeconds) {
    std::string s;
    const int writes = 50 * 30;
    for (int i = 0; i < writes; i++) {
        char head[64];
        std::snprintf(head, sizeof head, "%d i2c-write 10 68 13 01 02", 600 + 20 * i);
        s += head;
        for (int k = 0; k < 120; k++) {
            char b[4];
            std::snprintf(b, sizeof b, " %02x", 0x20 + (i + k) % 95);
            s += b;
        }
        s += "\n";
    }
    s += std::to_string(600 + 20 * writes) + " i2c-read 10 4\n";
    s += std::to_string(600 + 20 * writes) + " frame-text\n";
    s += std::to_string(700 + 20 * writes) + " end\n";
    Outcome r = run_emu(std::string(OSD) + " --stats", s);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = results(r.out);
    ASSERT_EQ(got.size(), size_t(writes + 1)) << r.out.substr(0, 2000);
    for (int i = 0; i < writes; i++) ASSERT_EQ(got[size_t(i)], "ack") << "write " << i;
    EXPECT_EQ(got.back(), status_head() + " 00");
    EXPECT_TRUE(no_resets(r.out)) << r.out;
    EXPECT_EQ(after_boot(r.console), "");
    // The last screen written is the one shown.
    std::vector<std::string> last;
    for (int row = 0; row < 3; row++) {
        std::string t;
        for (int k = 40 * row; k < 40 * row + 40; k++) t += char(0x20 + (writes - 1 + k) % 95);
        last.push_back(t);
    }
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 1u) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_EQ(f[0].rows, last);
}

// The example transaction: 4 columns, 2 rows, on, text ABCD EFGH, then row 0
// double height, which makes the window taller than the same screen without.
// Then the road of one host update: 16 columns, 1 row, on, 16 characters.
TEST_F(I2cSystemTest, HostScreensAppearInTheFrame) {
    Outcome r = run_emu(OSD,
                    "600 i2c-write 10 44 12 01 02 41 42 43 44 45 46 47 48 21\n"
                    "700 frame-text\n"
                    "800 i2c-write 10 20\n"
                    "900 frame-text\n"
                    "1000 i2c-write 10 50 11 01 02 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66\n"
                    "1100 frame-text\n"
                    "1200 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"ABCD", "EFGH"})) << r.out;
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"ABCD", "EFGH"})) << r.out;
    EXPECT_GT(f[0].lines, f[1].lines) << r.out;
    EXPECT_EQ(f[2].rows, (std::vector<std::string>{"0123456789abcdef"})) << r.out;
}

// The LCD emulation fed by a common backpack driver's byte stream: its
// initialisation and clear, then text by display-RAM address, in the 2-row
// layout and the 4-row one (20-column module addresses); the width grows with
// the text up to the configured maximum.
TEST_F(I2cSystemTest, LcdDriverStreamShowsTheText) {
    std::string line30 = "abcdefghijklmnopqrstuvwxyz0123";
    struct Case {
        const char *what;
        uint16_t rows, max_cols;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"2 rows", 2, 40, "Hello\nWorld\n", {"Hello", "World"}},
        {"2 rows, 0x14 and 0x54 continue rows 0 and 1", 2, 40, "Hello\nWorld\nthird\nfourth\n",
         {pad("Hello", 20) + "third", pad("World", 20) + "fourth"}},
        {"4 rows", 4, 20, "Hello\nWorld\nthird\n20 characters wide!!\n",
         {"Hello", "World", "third", "20 characters wide!!"}},
        {"width grows", 2, 40, line30 + "\nx\n", {line30, "x"}},
        {"width stops at Max.Col", 2, 24, line30 + "\nx\n", {line30.substr(0, 24), "x"}},
    };
    for (const Case &c : cases) {
        std::string args = flash_with(record(c.rows, 16, c.max_cols)) + " --host-lcd " + write_file("lcd.txt", c.text);
        Outcome r = run_emu(args, "1000 frame-text\n1100 end\n");
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << c.what << "\n" << r.out;
        EXPECT_EQ(f[0].rows, c.want) << c.what << "\n" << r.out;
    }
}

// The expander's backlight pin follows every byte written: the driver's
// noBacklight() and backlight(), single writes with E low, switch the
// overlay off and on; so does the backlight bit of a byte taken with E high.
TEST_F(I2cSystemTest, LcdBacklightFollowsEveryWrite) {
    Backpack lcd(500);
    lcd.begin().print("Lit").at(700).frame_text();
    lcd.at(800).backlight(false).at(900).frame_text();
    lcd.at(1000).backlight(true).at(1100).frame_text();
    lcd.at(1200).port(0x04).port(0x04).at(1300).frame_text();  // command 0x00 with the backlight off
    lcd.at(1400).port(0x0c).port(0x0c).at(1500).frame_text();
    Outcome r = run_emu("", lcd.script(1600));
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 5u) << r.out;
    std::vector<std::string> lit = {"Lit"};  // the frame text leaves out blanks
    EXPECT_EQ(f[0].rows, lit) << r.out;
    EXPECT_FALSE(f[1].window) << r.out;  // "none"
    EXPECT_EQ(f[2].rows, lit) << r.out;
    EXPECT_FALSE(f[3].window) << r.out;
    EXPECT_EQ(f[4].rows, lit) << r.out;
}

// Custom glyphs defined where the cursor stands (as a progress bar does
// before each redraw) go to the character generator: the text there stays,
// and so does the width, until the cursor is set again.
TEST_F(I2cSystemTest, LcdCustomGlyphsStayOutOfTheText) {
    const std::vector<uint8_t> bar = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
    Backpack lcd(500);
    lcd.begin().print("Progress").set_cursor(0, 1).print("50%");
    lcd.set_cursor(0, 0).create_char(0, bar).create_char(1, bar).at(700).frame_text();
    lcd.at(800).set_cursor(4, 1).print("done").at(900).frame_text();
    Outcome r = run_emu("", lcd.script(1000));
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0].rows, (std::vector<std::string>{"Progress", "50%"})) << r.out;
    EXPECT_EQ(f[1].rows, (std::vector<std::string>{"Progress", "50% done"})) << r.out;
    EXPECT_EQ(f[0].lines, f[1].lines);
}

// noDisplay() hides the text as on the module, with the backlight on;
// display() brings the same text back.
TEST_F(I2cSystemTest, LcdDisplayOffHidesTheText) {
    Backpack lcd(500);
    lcd.begin().print("Hidden").set_cursor(0, 1).print("away").at(700).frame_text();
    lcd.at(800).command(0x08).at(900).frame_text();
    lcd.at(1000).command(0x0C).at(1100).frame_text();
    Outcome r = run_emu("", lcd.script(1200));
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    const std::vector<std::string> shown = {"Hidden", "away"};
    EXPECT_EQ(f[0].rows, shown) << r.out;
    EXPECT_FALSE(f[1].window) << r.out;
    EXPECT_EQ(f[2].rows, shown) << r.out;
}

// The power-on nibbles bring the pairing back in step: after a host that
// restarts in the middle of a byte, and on a board that starts listening
// after the first of them (the host began while the board was still
// starting, and those writes were not acknowledged).  The clear and the
// first row arrive in both.
TEST_F(I2cSystemTest, LcdPowerOnNibblesResynchronise) {
    struct Case {
        const char *what;
        bool restart;
    } cases[] = {{"host restarts mid-byte", true}, {"board starts after the first nibble", false}};
    for (const Case &c : cases) {
        Backpack lcd(1);
        if (c.restart) {
            lcd.at(500).begin().print("stale text, row 0").set_cursor(0, 1).print("row 1");
            lcd.at(700).nibble(0x8, false);  // half of a set-cursor command, then the host restarts
        } else {
            lcd.nibble(0x3, false);  // while the board starts: not acknowledged
        }
        lcd.at(800);
        if (!c.restart) {
            for (uint8_t n : {3, 3, 2}) lcd.nibble(n, false);
            for (uint8_t k : {0x28, 0x0C, 0x01, 0x06, 0x02}) lcd.command(k);
        } else {
            lcd.begin();
        }
        lcd.set_cursor(0, 0).print("Hello").set_cursor(0, 1).print("World").at(1000).frame_text();
        Outcome r = run_emu("", lcd.script(1100));
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = frames(r.out);
        ASSERT_EQ(f.size(), 1u) << c.what << "\n" << r.out;
        EXPECT_EQ(f[0].rows, (std::vector<std::string>{"Hello", "World"})) << c.what << "\n" << r.out;
    }
}

// Unusable host actions and options stop before anything runs.
TEST_F(I2cSystemTest, BadHostInputExitsWithStatusTwo) {
    struct Case {
        std::string args, script, message;
    } cases[] = {
        {"", "600 i2c-write 80 01\n", "script.txt:1:"},
        {"", "600 i2c-write 10 1ff\n", "script.txt:1:"},
        {"", "600 i2c-write\n", "script.txt:1:"},
        {"", "600 i2c-read 10\n", "script.txt:1:"},
        {"", "600 i2c-read 10 x\n", "script.txt:1:"},
        {"", "10 end\n600 i2c-fault nack\n", "script.txt:2:"},
        {"--i2c-speed 200", "10 end\n", "--i2c-speed"},
        {"--host-lcd /nonexistent/lcd.txt", "10 end\n", "/nonexistent/lcd.txt"},
    };
    for (const Case &c : cases) {
        Outcome r = run_emu(c.args, c.script);
        EXPECT_EQ(r.status, 2) << c.args << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.console, "");
    }
}
