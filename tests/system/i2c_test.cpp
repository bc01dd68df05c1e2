// The host link in the emulator: a host master on the I2C bus reads the
// status record, writes screens, and meets bus faults, as the firmware image
// answers them.
#include <regex>
#include <string>
#include <vector>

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

// The status record: protocol 0, version 1.9, the drive buttons, then zeros;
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
        EXPECT_EQ(results(r.out), (std::vector<std::string>{"00 01 09 00 00 00", "00", "00 01 09 00"})) << r.out;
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
        EXPECT_EQ(results(r.out), (std::vector<std::string>{"bus error at byte 5", "00 01 09 00", "arbitration lost at byte 3",
                                                            "ack", "arbitration lost at byte 5", "nack",
                                                            "bus error at byte 4", "00 01 09 00", "ack"}))
            << speed << "\n" << r.out;
        EXPECT_TRUE(no_resets(r.out)) << r.out;
        EXPECT_EQ(after_boot(r.console), "");
    }
}

// Three complete transactions before the main loop runs: the first is
// dropped.  Without video the loop's window guard waits 5 ms every pass, and
// the three take 160 us at 400 kHz.  Observed through the host's select
// button, which opens the menu (echoed on the console) when it is decoded.
TEST_F(I2cSystemTest, ThreeQueuedTransactionsOnlyTheLastTwoCount) {
    struct Case {
        std::vector<std::string> txns;  // "r": a status read
        bool menu;
    } cases[] = {
        {{"34", "01", "01"}, false},  // select in the dropped transaction
        {{"01", "34", "01"}, true},   // select in the second
        {{"01", "01", "34"}, true},
        {{"01", "34", "r", "01"}, true},  // a read records no transaction start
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
    EXPECT_EQ(got.back(), "00 01 09 00");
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

// The backlight bit of a byte taken with E high switches the overlay; bytes
// with E low change nothing.
TEST_F(I2cSystemTest, LcdBacklightSwitchesTheOverlay) {
    Outcome r = run_emu(" --host-lcd " + write_file("lcd.txt", "Lit\n"),
                    "1000 frame-text\n"
                    "1100 i2c-write 27 00\n"  // E low: ignored
                    "1200 frame-text\n"
                    "1300 i2c-write 27 04 04\n"  // command 0x00 with the backlight off
                    "1400 frame-text\n"
                    "1500 i2c-write 27 0c 0c\n"
                    "1600 frame-text\n"
                    "1700 end\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 4u) << r.out;
    std::vector<std::string> lit = {"Lit"};  // the frame text leaves out blanks
    EXPECT_EQ(f[0].rows, lit) << r.out;
    EXPECT_EQ(f[1].rows, lit) << r.out;
    EXPECT_FALSE(f[2].window) << r.out;  // "none"
    EXPECT_TRUE(f[2].rows.empty()) << r.out;
    EXPECT_EQ(f[3].rows, lit) << r.out;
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
