// The firmware image runs in the emulator as a user runs it: what the board
// prints on its console after power-on, after jumper and power events, after
// faults, and with a dead crystal.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "emu_run.h"
#include "osd_version.h"

namespace {

// Regular-expression form of a literal text.
std::string lit(const std::string &s) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string r;
    for (char c : s) {
        if (special.find(c) != std::string::npos) r += '\\';
        r += c;
    }
    return r;
}

const std::string BANNER = "\r\n\\*\\* KQ OSD v1\\.9 \\*\\*\r\n\\*\\* [^\r\n]*\r\n\\*\\* [^\r\n]*\r\n";
const std::string CORRUPT = lit("\r\nConfig corrupt: Resetting to Factory Defaults\r\n");
const std::string JUMPERED = lit("\r\nA1-A2 Jumpered: Resetting to Factory Defaults\r\n");
const std::string RESTORED = lit("\r\nConfig corrupt: Restored from Backup Copy\r\n");
std::string listing(int h_off) {
    return lit("\r\nCurrent config:\r\n Sync Polarity: Low\r\n Pixel Timing: 15kHz\r\n Display Height: Normal\r\n"
               " Display Output: PB15/SPI2\r\n Display Enable: None\r\n H.Off: " +
               std::to_string(h_off) + "\r\n V.Off: 50\r\n Rows: 2\r\n Columns: 16-40\r\n");
}
const std::string KEYS = lit("\r\nKeys:\r\n Space: Select\r\n O: Down\r\n P: Up\r\n");
const std::string HEX = "[0-9a-f]{8}";

// The fault report after its heading, through the reset and the next banner.
// Groups: 1 the heading's PC, 2 sp, 3 pc, 4 msp, 5 psp, 6 psr.
std::regex fault_report(const std::string &heading) {
    return std::regex(heading + " at PC=(" + HEX + ") \\(Thread\\):\r\n" +
                      " r0:  " + HEX + "   r1:  " + HEX + "   r2:  " + HEX + "   r3:  " + HEX + "\r\n" +
                      " r4:  " + HEX + "   r5:  " + HEX + "   r6:  " + HEX + "   r7:  " + HEX + "\r\n" +
                      " r8:  " + HEX + "   r9:  " + HEX + "   r10: " + HEX + "   r11: " + HEX + "\r\n" +
                      " r12: " + HEX + "   sp:  (" + HEX + ")   lr:  " + HEX + "   pc:  (" + HEX + ")\r\n" +
                      " msp: (" + HEX + ")   psp: (" + HEX + ")   psr: (" + HEX + ")\r\n" +
                      "Resetting\\.\\.\\.\r\n" + BANNER);
}

// The settings record with the defaults except h_off.
std::vector<uint8_t> record(int h_off) {
    Settings s;
    s.h_off = h_off;
    return ::record(s);
}

using SystemTest = EmuTest;

bool starts_with_boot(const std::string &console, const std::string &message, int h_off) {
    return std::regex_search(console, std::regex("^" + BANNER + message + listing(h_off) + KEYS));
}

}  // namespace

// Erased flash: the defaults are used but not stored, so the message repeats.
TEST_F(SystemTest, ErasedFlashTakesDefaultsAtEveryBoot) {
    for (int boot = 0; boot < 2; boot++) {
        Outcome r = run_emu("--flash " + flash_file() + " --run-ms 300");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(starts_with_boot(r.console, CORRUPT, 42)) << "boot " << boot << ":\n" << r.console;
        EXPECT_EQ(flash_record(), std::vector<uint8_t>(366, 0xFF));
    }
}

// An intact record is used as stored; the A1-A2 jumper replaces it with the
// defaults at once, and the next boot without the jumper finds them intact.
TEST_F(SystemTest, JumperOnIntactRecordStoresDefaults) {
    write_flash(record(77));
    Outcome plain = run_emu("--flash " + flash_file() + " --run-ms 300");
    EXPECT_TRUE(starts_with_boot(plain.console, "", 77)) << plain.console;

    Outcome jumpered = run_emu("--flash " + flash_file() + " --jumper A1-A2 --run-ms 300");
    ASSERT_EQ(jumpered.status, 0) << jumpered.err;
    EXPECT_TRUE(starts_with_boot(jumpered.console, JUMPERED, 42)) << jumpered.console;
    std::vector<uint8_t> page = flash_record();
    ASSERT_EQ(page.size(), 366u);
    EXPECT_EQ(page, record(42));
    EXPECT_EQ(page[364], 0x8B);
    EXPECT_EQ(page[365], 0x03);

    Outcome after = run_emu("--flash " + flash_file() + " --run-ms 300");
    EXPECT_TRUE(starts_with_boot(after.console, "", 42)) << after.console;
}

// Power fails at every moment of the jumper reset's erases and programming
// (the second copy first, then the main one): the next boot always reaches
// the listing, once, with the old record or the new one, taken from the
// second copy when the main one was cut short.
TEST_F(SystemTest, PowerCycleDuringJumperResetAlwaysBootsOnce) {
    std::set<std::string> outcomes;
    for (int t = 2; t <= 84; t++) {
        write_flash(record(77));
        std::string when = std::to_string(t);
        Outcome r = run_emu("--flash " + flash_file() + " --jumper A1-A2 --run-ms " + std::to_string(t + 400) + " --stats",
                    when + " jumper A1-A2 off\n" + when + " power-cycle\n");
        ASSERT_EQ(r.status, 0) << "t=" << t << " " << r.err;
        EXPECT_NE(r.out.find("stat resets watchdog=0 software=0"), std::string::npos) << "t=" << t << "\n" << r.out;
        EXPECT_LE(count(r.console, "** KQ OSD v" OSD_VERSION " **"), 2u) << "t=" << t;
        size_t last = r.console.rfind("\r\n** KQ OSD v" OSD_VERSION " **");
        ASSERT_NE(last, std::string::npos) << "t=" << t << " no boot after the power cycle";
        std::string second = r.console.substr(last);
        std::smatch m;
        std::string outcome;
        if (starts_with_boot(second, "", 77)) outcome = "old";
        else if (starts_with_boot(second, "", 42)) outcome = "new";
        else if (starts_with_boot(second, RESTORED, 42)) outcome = "restored";
        EXPECT_FALSE(outcome.empty()) << "t=" << t << ":\n" << second;
        EXPECT_EQ(count(second, "Current config:"), 1u) << "t=" << t;
        outcomes.insert(outcome);
    }
    // The sweep saw the pages before, during and after the rewrite.
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new", "restored"}));
}

// A damaged stack canary is a failed assertion in thread code: the report
// names usage fault 6 and Thread, then the board resets and boots again.
TEST_F(SystemTest, CanaryDamageGivesFaultReportAndReset) {
    Outcome r = run_emu("--run-ms 1500 --stats", "1000 poke _irq_stackbottom 0\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.console, m, fault_report("Unexpected Exception #6"))) << r.console;
    EXPECT_EQ(m[1], m[3]);  // the heading's PC is the frame's
    EXPECT_EQ(m[2], m[5]);  // thread code: sp is the process stack pointer
    EXPECT_NE(r.out.find("stat resets watchdog=0 software=1"), std::string::npos) << r.out;
}

// Which stack overflowed shows in the report: the handler stack's canary
// and the thread stack's give two different PCs, each inside the canary
// check (the function's bounds from the image's symbol table).
TEST_F(SystemTest, EachCanaryReportsItsOwnPc) {
    std::vector<unsigned long> pcs;
    for (const char *stack : {"_irq_stackbottom", "_thread_stackbottom"}) {
        Outcome r = run_emu("--run-ms 1100", std::string("1000 poke ") + stack + " 0\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.console, m, std::regex("Unexpected Exception #6 at PC=(" + HEX + ") \\(Thread\\)")))
            << stack << "\n" << r.console;
        pcs.push_back(std::stoul(m[1], nullptr, 16));
    }
    EXPECT_NE(pcs[0], pcs[1]);
    FILE *nm = popen(("arm-none-eabi-nm -C --print-size " + elf_path() + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    unsigned long at = 0, size = 0;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        unsigned long a, n;
        char type, name[400];
        if (std::sscanf(line, "%lx %lx %c %399[^\n]", &a, &n, &type, name) == 4 && std::string(name) == "canary_check()")
            at = a & ~1ul, size = n;
    }
    pclose(nm);
    if (!at) GTEST_SKIP() << "no arm-none-eabi-nm to find canary_check";
    for (unsigned long pc : pcs) {
        EXPECT_GE(pc, at);
        EXPECT_LT(pc, at + size);
    }
}

// A stray interrupt with no handler, taken in the main loop: the report names
// the IRQ and thread mode, its register lines give the interrupted code's
// frame (the heading's PC, the process stack as sp, no exception active in
// xPSR, Thumb state), then a reset.
TEST_F(SystemTest, UnclaimedInterruptReportsAndResets) {
    Outcome r = run_emu("--run-ms 1500 --stats", "1000 pend-irq 3\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.console, m, fault_report("Unexpected IRQ #3"))) << r.console;
    EXPECT_EQ(m[1], m[3]);  // the heading's PC is the frame's
    EXPECT_EQ(m[2], m[5]);  // thread code: sp is the process stack pointer
    EXPECT_NE(m[4], m[5]);  // and the handler stack is another
    uint32_t psr = uint32_t(std::stoul(m[6], nullptr, 16));
    EXPECT_EQ(psr & 0x1FFu, 0u) << "the interrupted code ran no exception";
    EXPECT_EQ(psr & (1u << 24), 1u << 24) << "Thumb state";
    EXPECT_NE(r.out.find("stat resets watchdog=0 software=1"), std::string::npos) << r.out;
}

// The crystal never starts: the clock set-up waits for ever, the watchdog
// resets the board about every 320 ms, and nothing is printed.
TEST_F(SystemTest, DeadCrystalResetsByWatchdogSilently) {
    Outcome r = run_emu("--dead-crystal --run-ms 1700 --stats");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.console, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("stat resets watchdog=([0-9]+) software=0"))) << r.out;
    int n = std::stoi(m[1]);
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 6);
}

// Unusable input stops before anything runs, naming the file and line.
TEST_F(SystemTest, BadInputExitsWithStatusTwo) {
    struct Case {
        std::string script, elf, message;
    } cases[] = {
        {"10 type \"a\"\n20 frobnicate\n", "", "script.txt:2:"},
        {"20 type \"a\"\n10 type \"b\"\n", "", "script.txt:2:"},
        {"x power-cycle\n", "", "script.txt:1:"},
        {"10 type \"open\n", "", "script.txt:1:"},
        {"10 poke no_such_symbol 1\n", "", "script.txt:1:"},
        {"", "/nonexistent/osd.elf", "/nonexistent/osd.elf"},
    };
    for (const Case &c : cases) {
        Outcome r = run_emu("--run-ms 100", c.script, c.elf);
        EXPECT_EQ(r.status, 2) << c.script << c.elf;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.console, "");
    }
}

// A number option that is not one, or out of range, is refused.
TEST_F(SystemTest, BadNumberOptionsExitWithStatusTwo) {
    for (const char *args : {"--poll-skip-us -1", "--poll-skip-us abc", "--poll-skip-us ''", "--run-ms x"}) {
        Outcome r = run_emu(std::string("--run-ms 100 ") + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("bad "), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.console, "");
    }
}

// The core's own run of SysTick delay loops gives what the engine gives: a
// PAL run with host text, the menu opened and turned through, and typed
// keys has the same console, frames and statistics with --engine-delays
// (only the fast path's block count and the speed differ).
TEST_F(SystemTest, DelayLoopFastPathChangesNothing) {
    const std::string script = "300 i2c-write 10 50 11 01 02 41 42 43 44\n"
                               "400 select press\n"
                               "520 select release\n"
                               "700 encoder right\n"
                               "800 encoder right\n"
                               "900 frame-text\n"
                               "1000 key 5f\n"
                               "1100 key 4d\n"
                               "1300 frame-text\n"
                               "1500 end\n";
    auto stable = [](std::string out) {  // without the speed and the fast path's own count
        out = std::regex_replace(out, std::regex("stat speed[^\n]*\n"), "");
        return std::regex_replace(out, std::regex(" delay_blocks=[0-9]*"), "");
    };
    Outcome fast = run_emu("--video pal-p --stats --frame-log " + dir + "/fast.log", script);
    ASSERT_EQ(fast.status, 0) << fast.err;
    std::string fast_log = slurp(dir + "/fast.log");
    Outcome engine = run_emu("--video pal-p --stats --engine-delays --frame-log " + dir + "/engine.log", script);
    ASSERT_EQ(engine.status, 0) << engine.err;
    EXPECT_NE(fast.out.find("delay_blocks="), std::string::npos);
    EXPECT_EQ(fast.out.find(" delay_blocks=0 "), std::string::npos);  // the fast path ran
    EXPECT_NE(engine.out.find(" delay_blocks=0 "), std::string::npos);
    EXPECT_EQ(stable(fast.out), stable(engine.out));
    EXPECT_EQ(fast.console, engine.console);
    EXPECT_EQ(fast.err, engine.err);
    EXPECT_EQ(fast_log, slurp(dir + "/engine.log"));
}
