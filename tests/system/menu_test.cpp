// The configuration menu in the emulator, driven from the console keys, the
// rotary encoder and the select button: its console echo, what each close
// action leaves in RAM and in flash and in force on the screen, and how it
// copes with a flooded console.
#include <cstdio>
#include <string>
#include <vector>

#include "emu_run.h"
#include "osd_version.h"

namespace {

// The settings as the boot listing shows them.
std::string listing(const Settings &s) {
    static const char *pol[] = {"Low", "High", "Auto"}, *tim[] = {"15kHz", "VGA", "Auto"},
                      *en[] = {"None", "PA15 Act.HIGH", "PA15 Act.LOW"};
    return std::string("\r\nCurrent config:\r\n Sync Polarity: ") + pol[s.polarity] + "\r\n Pixel Timing: " +
           tim[s.timing] + "\r\n Display Height: " + (s.height ? "Double" : "Normal") +
           "\r\n Display Output: " + (s.spi ? "PA7/SPI1" : "PB15/SPI2") + "\r\n Display Enable: " + en[s.dispen] +
           "\r\n H.Off: " + std::to_string(s.h_off) + "\r\n V.Off: " + std::to_string(s.v_off) +
           "\r\n Rows: " + std::to_string(s.rows) + "\r\n Columns: " + std::to_string(s.min_cols) + "-" +
           std::to_string(s.max_cols) + "\r\n";
}

const std::string BOOT = "\r\n** KQ OSD v" OSD_VERSION " **\r\n";
const std::string CORRUPT = "Config corrupt: Resetting to Factory Defaults";

// What the menu sends for a page title and for a value drawn after it.
std::string title(const std::string &t) { return "\r\n" + t + std::string(14, ' '); }
std::string value(const std::string &v) { return std::string(13, '\b') + v + std::string(13 - v.size(), ' '); }
const std::string MENU_OPEN = title("KQ OSD v" OSD_VERSION) + value("Flash Config");

// A record read back from flash: CRC and ranges checked.
struct Stored {
    bool crc_ok = false, in_range = false;
    Settings s;
};

Stored parse(const std::vector<uint8_t> &r) {
    Stored out;
    if (r.size() != RECORD_SIZE) return out;
    auto u16 = [&](int i) { return int(r[2 * i] | r[2 * i + 1] << 8); };
    Settings &s = out.s;
    s.polarity = u16(0), s.h_off = u16(1), s.v_off = u16(2), s.min_cols = u16(3), s.max_cols = u16(4);
    s.rows = u16(5), s.timing = u16(6), s.spi = u16(7), s.dispen = u16(8), s.height = u16(9);
    out.crc_ok = crc16(r.data(), RECORD_SIZE - 2) == (r[364] << 8 | r[365]);
    int max = s.rows ? 80 / s.rows : 0;
    out.in_range = s.polarity <= 2 && s.timing <= 2 && s.height <= 1 && s.spi <= 1 && s.dispen <= 2 &&
                   s.h_off >= 1 && s.h_off <= 199 && s.v_off >= 2 && s.v_off <= 299 && (s.rows == 2 || s.rows == 4) &&
                   s.min_cols >= 1 && s.min_cols <= max && s.max_cols >= s.min_cols && s.max_cols <= max;
    return out;
}

// A script built in board time: console keys one at a time (the menu takes
// one character per 5 ms step), encoder and button actions.
class Script {
public:
    explicit Script(double start_ms = 300) : t_(start_ms) {}
    // Each key in its own type action, gap_ms apart.
    Script &keys(const std::string &k, double gap_ms = 20) {
        for (char c : k) {
            add("type \"" + esc(std::string(1, c)) + "\"");
            t_ += gap_ms;
        }
        return *this;
    }
    Script &action(const std::string &a, double then_ms) {
        add(a);
        t_ += then_ms;
        return *this;
    }
    Script &wait(double ms) {
        t_ += ms;
        return *this;
    }
    double now() const { return t_; }
    const std::string &text() const { return text_; }
    static std::string esc(const std::string &s) {
        std::string r;
        char buf[8];
        for (unsigned char c : s) std::snprintf(buf, sizeof buf, "\\x%02x", c), r += buf;
        return r;
    }

private:
    void add(const std::string &a) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f ", t_);
        text_ += buf + a + "\n";
    }
    double t_;
    std::string text_;
};

class MenuTest : public EmuTest {
protected:
    void store(const Settings &s) { write_flash(record(s)); }
    Stored stored() { return parse(flash_record()); }

    // Runs the image on the flash file until run_ms with the script.
    Outcome run(const Script &script, double run_ms, const std::string &args = "") {
        return run_emu("--flash " + flash_file() + " --stats --run-ms " + std::to_string(int(run_ms)) + " " + args,
                       script.text());
    }
};

// The console output of boot n (0 = the first), up to the next boot.
std::string boot(const std::string &console, int n) {
    size_t p = 0;
    for (int i = 0; i <= n; i++) {
        p = console.find(BOOT, i ? p + 1 : 0);
        if (p == std::string::npos) return "";
    }
    size_t next = console.find(BOOT, p + 1);
    return console.substr(p, next == std::string::npos ? std::string::npos : next - p);
}

// What follows the boot texts: from the menu's first output on.
std::string menu_part(const std::string &boot_text) {
    size_t p = boot_text.find(MENU_OPEN);
    return p == std::string::npos ? "" : boot_text.substr(p);
}

// Keys from the menu's banner page to the save page's Save, changing nothing.
const std::string TO_SAVE = std::string(12, ' ');

}  // namespace

// The exact echo of opening the menu and of the pages up to H.Off with the
// defaults; O and P in either case step the value, any other key, also while
// the menu is closed, is consumed without effect.
TEST_F(MenuTest, ConsoleEchoIsExact) {
    Script s;
    s.keys("xO\x7f").keys("       ").keys("xPPq\x1bOp\r");
    Outcome r = run(s, s.now() + 50);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string b = boot(r.console, 0);
    ASSERT_NE(b.find(CORRUPT), std::string::npos) << b;
    size_t keys_help = b.find(" P: Up\r\n");
    ASSERT_NE(keys_help, std::string::npos) << b;
    // Before the first space nothing but the sync report follows the boot texts.
    std::string before = b.substr(keys_help + 8, b.find(MENU_OPEN) - keys_help - 8);
    EXPECT_TRUE(before.empty() || before == "Sync lost\r\n") << before;
    std::string expect = MENU_OPEN + title("Sync Polarity:") + value("Low") + title("Pixel Timing:") + value("15kHz") +
                         title("Display Height:") + value("Normal") + title("Display Output:") + value("PB15/SPI2") +
                         title("Display Enable:") + value("None") + title("H.Off (1-199):") + value("42") +
                         value("43") + value("44") + value("43") + value("44");
    EXPECT_EQ(menu_part(b), expect);
    EXPECT_EQ(r.watchdog, 0);
    EXPECT_EQ(r.software, 0);
}

// Every page changed, then Save: the listing at close and after a power
// cycle shows the new values, and flash holds them.
TEST_F(MenuTest, WalkEveryPageThenSave) {
    Script s;
    s.keys(" ")        // banner
        .keys(" p")    // polarity Low -> High
        .keys(" p")    // timing 15kHz -> VGA
        .keys(" o")    // height Normal -> Double
        .keys(" p")    // output PB15/SPI2 -> PA7/SPI1
        .keys(" p")    // enable None -> PA15 Act.HIGH
        .keys(" pp")   // H.Off 42 -> 44
        .keys(" o")    // V.Off 50 -> 49
        .keys(" p")    // rows 2 -> 4
        .keys(" p")    // Min.Col 16 -> 17 (range 1-20)
        .keys(" o")    // Max.Col 40 -> clamped 20 -> 19
        .keys(" o")    // save page opens with Save+Reset; Down: Save
        .keys(" ")     // close
        .wait(200)
        .action("power-cycle", 400);
    Outcome r = run(s, s.now());
    ASSERT_EQ(r.status, 0) << r.err;
    Settings edited{1, 1, 1, 1, 1, 44, 49, 4, 17, 19};
    std::string menu = menu_part(boot(r.console, 0));
    EXPECT_NE(menu.find(title("Rows (2 or 4):") + value("2") + value("4")), std::string::npos) << menu;
    EXPECT_NE(menu.find(title("Min.Col (1-20):") + value("16") + value("17")), std::string::npos) << menu;
    EXPECT_NE(menu.find(title("Max.Col (17-20):") + value("20") + value("19")), std::string::npos) << menu;
    EXPECT_NE(menu.find(title("Save New Config?") + value("Save+Reset") + value("Save") + "\r\n" + listing(edited)),
              std::string::npos)
        << menu;
    std::string again = boot(r.console, 1);
    EXPECT_NE(again.find(listing(edited)), std::string::npos) << again;
    EXPECT_EQ(again.find(CORRUPT), std::string::npos) << again;
    Stored st = stored();
    EXPECT_TRUE(st.crc_ok);
    EXPECT_EQ(st.s, edited);
    EXPECT_EQ(r.watchdog, 0);
}

// Save+Reset (the default once Display Output changed) stores the record
// and the watchdog restarts the board within its period; the next boot lists
// the stored record.  Then Factory Reset stores the defaults and restarts the
// same way, and the boot after it reports no corrupt record.
TEST_F(MenuTest, SaveResetAndFactoryResetRestartByWatchdog) {
    Settings start;
    start.h_off = 77;
    store(start);
    Script s;
    s.keys("     ").keys("p").keys("  p").keys(TO_SAVE.substr(0, 5));  // output -> SPI1, H.Off 78, save page
    double close = s.now();
    s.keys(" ").wait(700);
    s.keys(TO_SAVE.substr(0, 12)).keys("o");  // save page, Down from Save: Factory Reset
    double reset = s.now();
    s.keys(" ").wait(700);

    // Cut short just after the watchdog period: the restart has happened.
    Outcome soon = run(s, close + 330);
    ASSERT_EQ(soon.status, 0) << soon.err;
    EXPECT_EQ(soon.watchdog, 1);
    EXPECT_EQ(soon.software, 0);
    store(start);

    Outcome r = run(s, s.now());
    ASSERT_EQ(r.status, 0) << r.err;
    Settings saved = start;
    saved.spi = 1, saved.h_off = 78;
    std::string first = boot(r.console, 0);
    EXPECT_NE(first.find(title("Save New Config?") + value("Save+Reset")), std::string::npos) << first;
    // Nothing is listed at a restarting close.
    EXPECT_EQ(count(first, "Current config:"), 1u) << first;
    std::string second = boot(r.console, 1);
    EXPECT_TRUE(second.find(listing(saved)) != std::string::npos && second.find(CORRUPT) == std::string::npos)
        << second;
    EXPECT_NE(second.find(title("Save New Config?") + value("Save") + value("Factory Reset")), std::string::npos)
        << second;
    std::string third = boot(r.console, 2);
    EXPECT_TRUE(third.find(listing(Settings{})) != std::string::npos && third.find(CORRUPT) == std::string::npos)
        << third;
    EXPECT_EQ(boot(r.console, 3), "");
    EXPECT_EQ(r.watchdog, 2);
    EXPECT_EQ(r.software, 0);
    Stored st = stored();
    EXPECT_TRUE(st.crc_ok);
    EXPECT_EQ(st.s, Settings{});
    (void)reset;
}

// Use keeps the edits in RAM until the next boot, which lists the stored
// record; Discard brings back the values from before the menu opened.
TEST_F(MenuTest, UseAndDiscardLeaveFlashAlone) {
    Settings start;
    start.h_off = 77, start.v_off = 120;
    store(start);
    Script s;
    s.keys("       p").keys(TO_SAVE.substr(0, 5)).keys("pp").keys(" ");  // H.Off 78, Use
    s.wait(100).keys("       p").keys(TO_SAVE.substr(0, 5)).keys("ppp").keys(" ");  // reopened: 78; 79, Discard
    s.wait(200).action("power-cycle", 400);
    s.keys("  p").keys("     oo").keys(TO_SAVE.substr(0, 5)).keys("ppp").keys(" ");  // High, H.Off 75, Discard
    s.wait(200);
    Outcome r = run(s, s.now());
    ASSERT_EQ(r.status, 0) << r.err;
    Settings used = start;
    used.h_off = 78;
    std::string first = boot(r.console, 0);
    EXPECT_NE(first.find(value("Use") + "\r\n" + listing(used)), std::string::npos) << first;
    // The edits are in force: the reopened menu starts from them, and
    // Discard goes back to them rather than to the stored record.
    EXPECT_NE(first.find(title("H.Off (1-199):") + value("78") + value("79")), std::string::npos) << first;
    EXPECT_NE(first.find(value("Discard") + "\r\n" + listing(used)), std::string::npos) << first;
    std::string second = boot(r.console, 1);
    EXPECT_NE(second.find(listing(start)), std::string::npos) << second;
    EXPECT_NE(second.find(value("High")), std::string::npos) << second;
    EXPECT_NE(second.find(value("75")), std::string::npos) << second;
    EXPECT_NE(second.find(value("Discard") + "\r\n" + listing(start)), std::string::npos) << second;
    Stored st = stored();
    EXPECT_TRUE(st.crc_ok);
    EXPECT_EQ(st.s, start);
    EXPECT_EQ(r.watchdog, 0);
}

// An edit that takes the picture away, and so the menu with it: High
// polarity on a low-going signal, or VGA timing on a 15 kHz one.  Discard
// chosen blind, or 30 s without a key, brings the record back and puts its
// polarity and timing into force: the menu opened again is in its place, at
// the first line and pixel the 15 kHz timing gives, and the listing says so.
struct LostInTheMenu {
    const char *name;
    std::string to_page, edit;  // keys from the banner to the page, and the edit
    bool picture_gone;          // false: the window moved
    bool wait_it_out;           // no keys after the edit: the menu's own exit
};
void PrintTo(const LostInTheMenu &c, std::ostream *os) { *os << c.name; }
class DiscardPutsThePictureBack : public MenuTest, public ::testing::WithParamInterface<LostInTheMenu> {};

TEST_P(DiscardPutsThePictureBack, AtItsPlace) {
    const LostInTheMenu &c = GetParam();
    Script s;
    s.keys(" " + c.to_page).action("frame-text", 200);
    s.keys(c.edit).action("frame-text", 200);
    if (c.wait_it_out) {
        s.wait(30000);
    } else {
        // The rest of the pages, then Save -> Use -> Discard and close.
        s.keys(std::string(12 - c.to_page.size() - 1, ' ')).keys("ppp").keys(" ");
    }
    // A frame after the first one of the reopened menu: in that first one
    // the line timers may still hold the start of the timing before.
    s.wait(300).keys(" ").wait(100).action("frame-text", 200);
    Outcome r = run(s, s.now());
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = frames(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    ASSERT_TRUE(f[0].window) << r.out;
    EXPECT_EQ(f[0].first_line, 52);
    if (c.picture_gone)
        EXPECT_FALSE(f[1].window) << r.out;
    else
        EXPECT_NE(f[1].first_line, 52) << r.out;
    ASSERT_TRUE(f[2].window) << r.out;
    EXPECT_EQ(f[2].rows, (std::vector<std::string>{"KQ OSD v" OSD_VERSION, "Flash Config"}));
    EXPECT_EQ(f[2].first_line, f[0].first_line);
    EXPECT_EQ(f[2].lines, f[0].lines);
    EXPECT_EQ(f[2].first_pixel_ns, f[0].first_pixel_ns);
    std::string menu = menu_part(boot(r.console, 0));
    std::string closed = (c.wait_it_out ? "\r\nMenu timed out" : value("Discard")) + "\r\n" + listing(Settings{});
    EXPECT_NE(menu.find(closed), std::string::npos) << menu;
    EXPECT_EQ(r.watchdog, 0);
}

INSTANTIATE_TEST_SUITE_P(Edits, DiscardPutsThePictureBack,
                         ::testing::Values(LostInTheMenu{"PolarityHigh_Discard", " ", "p", true, false},
                                           LostInTheMenu{"TimingVga_Discard", "  ", "p", false, false},
                                           LostInTheMenu{"PolarityHigh_LeftAlone", " ", "p", true, true}),
                         [](const auto &i) { return std::string(i.param.name); });

// "Sync lost" and "Sync found" while the menu shows a value: each on a line
// of its own, the menu's line drawn again after it, and the next value
// written in place on that line.
TEST_F(MenuTest, SyncMessagesLeaveTheMenuLineWhole) {
    Script s;
    s.keys("       ").action("video none", 500).action("video pal-p", 500).keys("p");
    Outcome r = run(s, s.now() + 50);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string menu = menu_part(boot(r.console, 0));
    std::string line = "H.Off (1-199):" + std::string(14, ' ') + value("42");
    EXPECT_NE(menu.find("\r\n" + line + "\r\nSync lost\r\n" + line + "\r\nSync found\r\n" + line + value("43")),
              std::string::npos)
        << menu;
    EXPECT_EQ(count(menu, "Sync lost"), 1u) << menu;
    EXPECT_EQ(count(menu, "Sync found"), 1u) << menu;
}

// One encoder detent steps H.Off by one either way; a bouncing select press,
// even one held for seconds, opens the menu or moves one page, once.
TEST_F(MenuTest, EncoderAndSelectButton) {
    Script s;
    s.action("select press", 200).action("select release", 200);  // opens the menu
    s.action("select press", 2000).action("select release", 200);  // polarity page, held 2 s
    s.keys("     ");  // to H.Off
    s.action("encoder right", 200).action("encoder left", 200).action("encoder left", 200);
    s.action("encoder right 3", 400).action("encoder left 2", 400);
    Outcome r = run(s, s.now());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string menu = menu_part(boot(r.console, 0));
    EXPECT_EQ(count(menu, MENU_OPEN), 1u) << menu;
    EXPECT_EQ(count(menu, title("Sync Polarity:") + value("Low") + title("Pixel Timing:")), 1u) << menu;
    std::string h = title("H.Off (1-199):");
    size_t p = menu.find(h);
    ASSERT_NE(p, std::string::npos) << menu;
    EXPECT_EQ(menu.substr(p), h + value("42") + value("43") + value("42") + value("41") + value("42") + value("43") +
                                  value("44") + value("43") + value("42"));
    EXPECT_EQ(r.watchdog, 0);
}

// With the OSD-protocol jumper the encoder and select pins are not sampled,
// and the LCD geometry pages are skipped: V.Off leads to the save page.
TEST_F(MenuTest, OsdProtocolJumperIgnoresBoardInputs) {
    Script s;
    s.action("select press", 300).action("select release", 200);
    s.keys("       ");  // menu open, to H.Off
    s.action("encoder right 2", 300).action("encoder left", 200);
    s.action("select press", 300).action("select release", 200);
    s.keys("  ");  // V.Off, then the save page
    Outcome r = run(s, s.now() + 50, "--jumper A0-A1");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string menu = menu_part(boot(r.console, 0));
    EXPECT_EQ(count(menu, MENU_OPEN), 1u) << menu;
    std::string h = title("H.Off (1-199):");
    size_t p = menu.find(h);
    ASSERT_NE(p, std::string::npos) << menu;
    EXPECT_EQ(menu.substr(p), h + value("42") + title("V.Off (2-299):") + value("50") + title("Save New Config?") +
                                  value("Save"));
}

// The host holds Down and Up together (its button command 0x33) at the
// lower limit of H.Off and of V.Off: Down first, then Up, each clamped, so
// the value goes one up.
TEST_F(MenuTest, HostDownAndUpTogetherAtTheLimits) {
    Settings start;
    start.h_off = 1, start.v_off = 2;
    store(start);
    Script s;
    s.keys("       ");  // H.Off page
    s.action("i2c-write 10 33", 50).action("i2c-write 10 30", 50);
    s.keys(" ");  // V.Off page
    s.action("i2c-write 10 33", 50).action("i2c-write 10 30", 50);
    Outcome r = run(s, s.now(), "--jumper A0-A1");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string menu = menu_part(boot(r.console, 0));
    std::string h = title("H.Off (1-199):");
    size_t p = menu.find(h);
    ASSERT_NE(p, std::string::npos) << menu;
    EXPECT_EQ(menu.substr(p), h + value("1") + value("2") + title("V.Off (2-299):") + value("2") + value("3"));
}

// A console flooded at the full 115200 baud for three seconds while the menu
// is open: the board keeps running, the menu stays on its page with a value
// in range, still answers afterwards, and Save stores a valid record.
TEST_F(MenuTest, FloodedConsoleKeepsMenuConsistent) {
    // Every other character steps the value (both cases); the rest run
    // through every byte but space.
    std::string flood;
    for (int i = 0; flood.size() < 3 * 11520; i++) {
        flood += "oPpOpoOP"[i % 8];
        if (char c = char(i * 7 % 256); c != ' ') flood += c;
    }
    Script s;
    s.keys("       ");  // H.Off page
    s.action("type \"" + Script::esc(flood) + "\"", 3000 + 100);
    s.keys(" p").keys(TO_SAVE.substr(0, 4)).keys(" ");  // V.Off 51, Save
    s.wait(200);
    Outcome r = run(s, s.now());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.watchdog, 0);
    EXPECT_EQ(r.software, 0);
    EXPECT_EQ(boot(r.console, 1), "");
    std::string menu = menu_part(boot(r.console, 0));
    std::string h = title("H.Off (1-199):"), v = title("V.Off (2-299):");
    size_t hp = menu.find(h), vp = menu.find(v);
    ASSERT_TRUE(hp != std::string::npos && vp != std::string::npos && vp > hp) << menu;
    // Between the two titles only H.Off values; the last one is what was kept.
    std::string values = menu.substr(hp + h.size(), vp - hp - h.size());
    std::regex one("\b{13}([0-9]{1,3}) *");
    int last = -1, n = 0;
    for (std::sregex_iterator it(values.begin(), values.end(), one), end; it != end; ++it, n++) {
        last = std::stoi((*it)[1]);
        EXPECT_EQ(it->length(), 26);
    }
    EXPECT_GT(n, 100) << "the flood reached the menu";
    EXPECT_EQ(std::regex_replace(values, one, ""), "");
    ASSERT_GE(last, 1);
    ASSERT_LE(last, 199);
    Settings expect;
    expect.h_off = last, expect.v_off = 51;
    EXPECT_NE(menu.find(v + value("50") + value("51") + title("Rows (2 or 4):")), std::string::npos) << menu;
    EXPECT_NE(menu.find(value("Save") + "\r\n" + listing(expect)), std::string::npos) << menu;
    Stored st = stored();
    EXPECT_TRUE(st.crc_ok);
    EXPECT_TRUE(st.in_range);
    EXPECT_EQ(st.s, expect);
}

// Malformed encoder and select actions stop the run before it starts.
TEST_F(MenuTest, BadEncoderAndSelectActionsAreRejected) {
    const char *bad[] = {"encoder up", "encoder left 0", "encoder right x", "encoder", "encoder left 1 2",
                         "select", "select hold", "select press now"};
    for (const char *a : bad) {
        Script s(10);
        s.action(a, 10);
        Outcome r = run(s, 50);
        EXPECT_EQ(r.status, 2) << a;
        EXPECT_NE(r.err.find("script.txt:1:"), std::string::npos) << a << ": " << r.err;
        EXPECT_EQ(r.console, "") << a;
    }
}

// Power fails at one moment of a save, every 0.1 ms from the key that
// closes the menu to past the end of programming (both copies: about 64 ms),
// in slices of 10 ms run side by side.  Every boot after the cut reaches
// the listing, with the old settings or the new ones, never the defaults
// of a damaged record and never a fault.  For Factory Reset the new ones
// are the defaults.
class PowerCutDuringSave : public MenuTest, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(PowerCutDuringSave, KeepsTheOldOrTheNewSettings) {
    const auto [factory, slice] = GetParam();
    Settings old_s;
    old_s.h_off = 77;
    Settings new_s = old_s;
    new_s.h_off = 78;
    if (factory) new_s = Settings{};
    const std::string restored = "\r\nConfig corrupt: Restored from Backup Copy\r\n";
    for (int k = 0; k < 100; k++) {
        double offset = slice * 10 + 0.1 * k;
        store(old_s);
        Script s(60);
        s.keys("       p", 6).keys("     ", 6);  // H.Off 78, to the save page
        if (factory) s.keys("o", 6);            // Save -> Factory Reset
        s.keys(" ", 0);                          // close
        s.wait(offset).action("power-cycle", 0);
        Outcome r = run(s, s.now() + 110, "--video none");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string after = boot(r.console, 1);
        SCOPED_TRACE("power cut " + std::to_string(offset) + " ms after the close\n" + after);
        ASSERT_EQ(boot(r.console, 2), "");
        bool is_old = after.find(listing(old_s)) != std::string::npos;
        bool is_new = after.find(listing(new_s)) != std::string::npos;
        EXPECT_TRUE(is_old != is_new);
        EXPECT_EQ(count(after, "Current config:"), 1u);
        EXPECT_EQ(after.find(CORRUPT), std::string::npos);
        EXPECT_EQ(after.find("Unexpected"), std::string::npos);
        EXPECT_EQ(r.software, 0);
        // Only a boot that found the main copy damaged says so, in one line.
        if (after.find(restored) != std::string::npos) EXPECT_TRUE(is_new);
        // The flash then holds an intact record.
        Stored st = stored();
        EXPECT_TRUE(st.crc_ok);
        EXPECT_EQ(st.s, is_old ? old_s : new_s);
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCutDuringSave, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 7)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "FactoryReset" : "Save") + "_" +
                                    std::to_string(std::get<1>(info.param) * 10) + "ms";
                         });
