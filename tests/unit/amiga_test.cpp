// Amiga keyboard receiver: bit assembly, key state, withholding, time-outs,
// handshake and the key query, fed clock edge by clock edge.
#include <gtest/gtest.h>

#include <string>

#include "host_chip.h"

#include "amiga.h"
#include "stm32f10x.h"
#include "time.h"

// ---- Stand-ins ---------------------------------------------------------
// A clock the test sets (the delays advance it), and a pin configurator and
// delays that log what happens to the data line PB3:
//   "L"  PB3 pulled low, "R" PB3 released, "w5"/"w100" a delay in us,
//   "c"  the time read (once or more) while the clock line is low.
static time_t now;
static std::string line;
static unsigned clock_polls;  // time_now calls while the clock line reads low

time_t time_now() {
    if (!(GPIOB.idr & (1u << 4))) {
        clock_polls++;
        if (line.size() < 2 || line.compare(line.size() - 2, 2, "c ") != 0) line += "c ";
        return now++;  // the handshake waits for the clock: let time pass
    }
    return now;
}
void delay_us(unsigned int us) {
    line += "w" + std::to_string(us) + " ";
    now += us * 9;
}
void gpio_configure_pin(stm32::gpio *gpio, unsigned int pin, unsigned int mode) {
    if (gpio == gpiob && pin == 3) {
        if (mode == GPIO_OUT_OD_2MHZ_LOW) line += "L ";
        else if (mode == GPIO_IN_PULL_UP) line += "R ";
        else line += "? ";
    } else {
        line += "pin" + std::to_string(pin) + ":" + std::to_string(mode) + " ";
    }
}

namespace {

constexpr uint32_t KDAT = 1u << 3, KCLK = 1u << 4;
constexpr uint32_t CC1IF = 1u << 1, UIF = 1u << 0;
constexpr time_t BIT_GAP = 540;     // 60 us between clock edges
constexpr time_t BYTE_GAP = 90000;  // 10 ms between bytes

const std::string HANDSHAKE = "w5 L w100 R ";
const std::string WITHHELD = "L " + HANDSHAKE;

// One falling clock edge with the data line at `level` ('H' or 'L').
void edge(char level) {
    GPIOB.idr = KCLK | (level == 'H' ? KDAT : 0);  // clock already back up
    TIM3.sr = CC1IF;
    IRQ_TIM3_demux();
}

// Edges for a string of levels, BIT_GAP apart, the first after `gap`.
void edges(const char *levels, time_t gap = BYTE_GAP) {
    now += gap;
    for (const char *p = levels; *p; p++) {
        if (p != levels) now += BIT_GAP;
        edge(*p);
    }
}

// The levels a keyboard puts on the line for a key byte: bits 6..0, then
// bit 7 (the up flag), a 1 being low.
std::string wire(uint8_t byte) {
    static const int order[] = {6, 5, 4, 3, 2, 1, 0, 7};
    std::string s;
    for (int b : order) s += (byte >> b) & 1 ? 'L' : 'H';
    return s;
}

void send(uint8_t byte) { edges(wire(byte).c_str()); }
void press(uint8_t code) { send(code); }
void release(uint8_t code) { send(code | 0x80); }

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        for (auto &e : keymap) e = 0;
        keyboard_held = FALSE;
        now = 0x12345678;
        line.clear();
    }
    void chord() {
        press(AMIGA_KEY_CTRL);
        press(AMIGA_KEY_LALT);
        line.clear();
    }
    int keys_set() {
        int n = 0;
        for (unsigned i = 0; i < AMIGA_NR_KEYS; i++) n += keymap[i] != 0;
        return n;
    }
};

TEST_F(Keyboard, InitSetsPinsCaptureAndInterrupt) {
    TIM3.dier = 0x01;  // the timers' update enable must survive
    GPIOB.idr = KCLK | KDAT;  // the lines at rest
    amiga_init();
    EXPECT_EQ(line, "R pin4:24 ");
    EXPECT_EQ(TIM3.ccmr1, 0x91u);
    EXPECT_EQ(TIM3.ccer, 0x03u);
    EXPECT_EQ(TIM3.dier, 0x03u);
    EXPECT_EQ(NVIC.ip[29], 0x50);
    EXPECT_EQ(NVIC.iser[0], 1u << 29);
}

TEST_F(Keyboard, WireOrderAndInvertedLevels) {
    // W (0x11 = 0010001) down: bits 6..0 then up = 0; low is a 1.
    edges("HHLHHHLH");
    EXPECT_EQ(keymap[0x11], 3);
    EXPECT_EQ(keys_set(), 1);
    EXPECT_EQ(line, HANDSHAKE);
    // And its release: the up flag, sent last, is low.
    edges("HHLHHHLL");
    EXPECT_EQ(keymap[0x11], 2);
}

TEST_F(Keyboard, DecodesEveryBitPosition) {
    const uint8_t codes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x2A, 0x55, 0x67};
    for (uint8_t c : codes) {
        SetUp();
        press(c);
        EXPECT_EQ(keymap[c], 3) << int(c);
        EXPECT_EQ(keys_set(), 1) << int(c);
        release(c);
        EXPECT_EQ(keymap[c], 2) << int(c);
        EXPECT_EQ(keys_set(), 1) << int(c);
        EXPECT_EQ(line, HANDSHAKE + HANDSHAKE) << int(c);  // no press withheld
    }
}

TEST_F(Keyboard, SpecialCodesLeaveKeymapAlone) {
    press(0x11);
    // 0x78 reset warning, 0xF9-0xFE status codes, 0x7F/0xE8 out-of-map codes.
    const uint8_t bytes[] = {0x68, 0x78, 0x7F, 0xE8, 0xF9, 0xFA, 0xFC, 0xFE};
    for (uint8_t b : bytes) send(b);
    EXPECT_EQ(keymap[0x11], 3);
    EXPECT_EQ(keys_set(), 1);
    EXPECT_EQ(keyboard_held, FALSE);
}

TEST_F(Keyboard, PowerUpStreamClearsKeymap) {
    press(0x11);
    press(0x20);
    release(0x20);  // latched, not yet asked
    chord();
    send(0xFD);
    EXPECT_EQ(keys_set(), 0);
    EXPECT_EQ(line, HANDSHAKE);  // an up-type byte: never withheld
}

TEST_F(Keyboard, ChordWithholdsPresses) {
    // The chord keys themselves, including the one that completes it, pass.
    press(AMIGA_KEY_CTRL);
    press(AMIGA_KEY_LALT);
    EXPECT_EQ(line, HANDSHAKE + HANDSHAKE);
    line.clear();
    press(0x11);  // W: pulled low through its last bit, then acknowledged
    EXPECT_EQ(line, WITHHELD);
    EXPECT_EQ(keymap[0x11], 3);
    line.clear();
    release(0x11);  // releases are never altered
    EXPECT_EQ(line, HANDSHAKE);
    line.clear();
    release(AMIGA_KEY_LALT);
    press(0x11);
    EXPECT_EQ(line, HANDSHAKE + HANDSHAKE);
}

TEST_F(Keyboard, ResetWarningPassesUnderChord) {
    chord();
    send(0x78);
    EXPECT_EQ(line, HANDSHAKE);
}

TEST_F(Keyboard, WithholdDecidedWhileClockLow) {
    // Eighth bit arrives with the clock still low: the pull-down starts
    // before the handshake's wait for the clock to rise.
    chord();
    std::string w = wire(0x11);
    edges(w.substr(0, 7).c_str());
    now += BIT_GAP;
    GPIOB.idr = KDAT;  // up flag high (key down), clock still low
    TIM3.sr = CC1IF;
    clock_polls = 0;
    IRQ_TIM3_demux();
    EXPECT_EQ(line, "c L c " + HANDSHAKE);  // sample, pull down, then wait for the clock
    EXPECT_GE(clock_polls, 360u);  // gave up waiting after 40 us
    EXPECT_LT(clock_polls, 400u);
    EXPECT_EQ(keymap[0x11], 3);
}

TEST_F(Keyboard, HoldModeToggledByChordReturn) {
    chord();
    press(AMIGA_KEY_RETURN);
    EXPECT_EQ(keyboard_held, TRUE);
    EXPECT_EQ(line, WITHHELD);  // Return itself is withheld too
    release(AMIGA_KEY_RETURN);
    release(AMIGA_KEY_CTRL);
    release(AMIGA_KEY_LALT);
    line.clear();
    press(0x11);  // hold mode: withheld without the chord
    EXPECT_EQ(line, WITHHELD);
    press(AMIGA_KEY_RETURN);  // Return alone does not toggle
    EXPECT_EQ(keyboard_held, TRUE);
    press(AMIGA_KEY_CTRL);
    press(AMIGA_KEY_LALT);
    press(AMIGA_KEY_RETURN);
    EXPECT_EQ(keyboard_held, FALSE);
}

TEST_F(Keyboard, TimeOutDropsHalfByte) {
    edges("LLLLL");                        // five bits, then the keyboard stops
    edges(wire(0x11).c_str(), 9001);       // a fresh byte after > 1 ms
    EXPECT_EQ(keymap[0x11], 3);
    EXPECT_EQ(keys_set(), 1);
    EXPECT_EQ(line, HANDSHAKE);
}

TEST_F(Keyboard, GapOfExactlyOneMsIsNoTimeOut) {
    std::string w = wire(0x11);
    edges(w.substr(0, 3).c_str());
    edges(w.substr(3).c_str(), 9000);
    EXPECT_EQ(keymap[0x11], 3);
    EXPECT_EQ(line, HANDSHAKE);
}

// Lost step: after a cut byte the keyboard clocks out single bits, far apart,
// until acknowledged.  The computer keeps every bit it shifted in, so the
// board acknowledges at the edge that completes the computer's eight.
TEST_F(Keyboard, ResyncAcknowledgesWhenTheComputerHoldsEightBits) {
    for (int seen = 1; seen <= 7; seen++) {
        SCOPED_TRACE(seen);
        line.clear();
        edges(std::string(size_t(seen), 'L').c_str());  // the cut byte
        for (int bit = seen + 1; bit < 8; bit++) {
            edges("L", 20000);  // one resync bit: not yet
            EXPECT_EQ(line, "");
        }
        edges("L", 20000);  // the eighth: acknowledge, the edge is not a bit
        EXPECT_EQ(line, HANDSHAKE);
        line.clear();
        press(0x20);  // back in step
        EXPECT_EQ(keymap[0x20], 3);
        EXPECT_EQ(line, HANDSHAKE);
        release(0x20);
    }
    // A time-out after a good byte starts the count afresh.
    line.clear();
    edges("LL");
    edges("L", 20000);
    EXPECT_EQ(line, "");
    edges("LLLLLLL", BIT_GAP);  // completes 0xFF: no key
    EXPECT_EQ(line, HANDSHAKE);
}

// A reset while the keyboard sends: the receiver starts inside a byte or a
// burst.  Until the line has been idle for more than 1 ms no edge is
// counted, no handshake sent and no press withheld; from there the board
// frames bytes as the computer does.
TEST_F(Keyboard, AfterInitEdgesWaitForAnIdleLine) {
    const std::string w = wire(0x11), s_ = wire(0x21);
    for (size_t cut = 0; cut < 8; cut++) {
        SCOPED_TRACE(cut);
        SetUp();
        keymap[AMIGA_KEY_CTRL] = keymap[AMIGA_KEY_LALT] = AMIGA_KEY_DOWN;  // the chord held
        GPIOB.idr = KCLK | KDAT;
        amiga_init();
        line.clear();
        edges(w.substr(cut).c_str(), BIT_GAP);  // the rest of a byte in progress
        edges(s_.c_str(), 3000);                // the next byte of a burst, 333 us later
        EXPECT_EQ(line, "");
        EXPECT_EQ(keys_set(), 2);
        edges(s_.c_str(), 9001);  // after a real gap: in step
        EXPECT_EQ(keymap[0x21], 3);
        EXPECT_EQ(keys_set(), 3);
        EXPECT_EQ(line, WITHHELD);
    }
}

TEST_F(Keyboard, Tim3InterruptDemux) {
    struct Case {
        uint32_t sr;
        bool timers, key;
    };
    const Case cases[] = {
        {UIF, true, false},
        {CC1IF, false, true},
        {UIF | CC1IF, true, true},
        {0x0200, false, false},  // an overcapture flag alone
    };
    for (const Case &k : cases) {
        SetUp();
        GPIOB.idr = KCLK;  // data high on each edge: 0 bits of a key-down byte
        for (int i = 0; i < 8; i++) {
            now += BIT_GAP;
            TIM3.sr = k.sr;
            IRQ_TIM3_demux();
            // Complement written back: flags are write-0-to-clear.
            EXPECT_EQ(TIM3.sr, ~k.sr & 0xFFFF);
            EXPECT_EQ(NVIC.ispr[0], k.timers ? 1u << 18 : 0u);
        }
        // Eight high bits: key 0x7F down, outside the map, acknowledged.
        EXPECT_EQ(line, k.key ? HANDSHAKE : "") << k.sr;
        EXPECT_EQ(keys_set(), 0);
    }
}

TEST_F(Keyboard, KeyPressedQuery) {
    struct Step {
        const char *action;  // "p" press, "r" release, "q" query
        bool expect;
        uint8_t entry_after;
    };
    struct Case {
        const char *name;
        bool chord, hold;
        Step steps[5];
    };
    const Case cases[] = {
        {"chord, held then released", true, false,
         {{"p", false, 3}, {"q", true, 1}, {"q", true, 1}, {"r", false, 0}, {"q", false, 0}}},
        {"chord, quick tap counts once", true, false,
         {{"p", false, 3}, {"r", false, 2}, {"q", true, 0}, {"q", false, 0}, {"", false, 0}}},
        {"no chord: tap is consumed", false, false,
         {{"p", false, 3}, {"r", false, 2}, {"q", false, 0}, {"q", false, 0}, {"", false, 0}}},
        {"no chord: held key", false, false,
         {{"p", false, 3}, {"q", false, 1}, {"q", false, 1}, {"", false, 0}, {"", false, 0}}},
        {"hold mode needs no chord", false, true,
         {{"p", false, 3}, {"r", false, 2}, {"q", true, 0}, {"q", false, 0}, {"", false, 0}}},
    };
    for (const Case &k : cases) {
        SetUp();
        if (k.chord) chord();
        keyboard_held = k.hold;
        for (const Step &s : k.steps) {
            if (!*s.action) break;
            if (*s.action == 'p') press(0x11);
            if (*s.action == 'r') release(0x11);
            if (*s.action == 'q') EXPECT_EQ(amiga_key_pressed(0x11), s.expect) << k.name;
            EXPECT_EQ(keymap[0x11], s.entry_after) << k.name << " " << s.action;
        }
    }
}

TEST_F(Keyboard, KeyPressedOutsideMapIsFalse) {
    chord();
    keymap[AMIGA_NR_KEYS - 1] = 3;
    EXPECT_EQ(amiga_key_pressed(AMIGA_NR_KEYS - 1), TRUE);
    for (unsigned c = AMIGA_NR_KEYS; c < 0x100; c++) EXPECT_EQ(amiga_key_pressed((uint8_t)c), FALSE) << c;
    EXPECT_EQ(keyboard_held, FALSE);
}

}  // namespace
