// Amiga keyboard receiver: bit assembly, key state, withholding, time-outs,
// who acknowledges (the computer, or the board when nobody does) and the key
// query, fed clock edge by clock edge and data-line change by change.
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
static bool computer_holds;   // the computer holds the data line low when the board lets go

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
        if (mode == GPIO_OUT_OD_2MHZ_LOW) {
            line += "L ";
        } else if (mode == GPIO_IN_PULL_UP) {
            line += "R ";
            // The keyboard has let go of its last bit by now.
            GPIOB.idr = computer_holds ? GPIOB.idr & ~(1u << 3) : GPIOB.idr | (1u << 3);
        } else {
            line += "? ";
        }
    } else {
        line += "pin" + std::to_string(pin) + ":" + std::to_string(mode) + " ";
    }
}

namespace {

constexpr uint32_t KDAT = 1u << 3, KCLK = 1u << 4;
constexpr uint32_t CC1IF = TIM_SR_CC1IF, UIF = TIM_SR_UIF;
constexpr time_t BIT_GAP = 540;     // 60 us between clock edges
constexpr time_t BYTE_GAP = 90000;  // 10 ms between bytes

const std::string HANDSHAKE = "w5 L w100 R ";   // the board's own acknowledge
const std::string WITHHELD = "L R ";              // low through the last bit, let go as the clock rises
const std::string WITHHELD_ACKED = "L " + HANDSHAKE;  // the same when the board acknowledges
constexpr time_t TICKS_PER_MS = 9000;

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

// The data line set to `low` and its interrupt taken, as EXTI line 3 does.
void kdat(bool low) {
    GPIOB.idr = KCLK | (low ? 0 : KDAT);
    IRQ_kbdat();
}

// The computer's handshake after a byte: 15 us after the clock rose again
// (35 us after its falling edge), 95 us low.
void computer_ack() {
    now += 315;
    kdat(true);
    now += 855;
    kdat(false);
}

// A software-timer tick on TIM3's update.
void tick() {
    TIM3.sr = UIF;
    IRQ_TIM3_demux();
}

// A byte, acknowledged by the computer.
void send(uint8_t byte) {
    edges(wire(byte).c_str());
    computer_ack();
}
void press(uint8_t code) { send(code); }
void release(uint8_t code) { send(code | 0x80); }

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        for (auto &e : keymap) e = 0;
        keyboard_held = FALSE;
        now = 0x12345678;
        computer_holds = false;
        GPIOB.idr = KCLK | KDAT;  // the lines at rest
        amiga_init();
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
    TIM3.dier = TIM_DIER_UIE;  // the timers' update enable must survive
    GPIOB.idr = KCLK | KDAT;  // the lines at rest
    amiga_init();
    EXPECT_EQ(line, "R pin4:24 ");
    EXPECT_EQ(TIM3.ccmr1, TIM_CCMR1_IC1F_DTS8_N6 | TIM_CCMR1_CC1S_TI1);
    EXPECT_EQ(TIM3.ccer, TIM_CCER_CC1P | TIM_CCER_CC1E) << "capture on falling edges";
    EXPECT_EQ(TIM3.dier, TIM_DIER_CC1IE | TIM_DIER_UIE);
    EXPECT_EQ(NVIC.ip[29], 0x50);
    EXPECT_EQ(NVIC.ip[9], 0x50);
    EXPECT_EQ(NVIC.iser[0], 1u << 29);  // the last of the two enables
    // EXTI line 3 on port B, both edges.
    EXPECT_EQ(AFIO.exticr[0] & afio_exticr_mask(3), afio_exticr_port(3, AFIO_EXTI_PB));
    EXPECT_EQ(EXTI.imr & KDAT, KDAT);
    EXPECT_EQ(EXTI.rtsr & KDAT, KDAT);
    EXPECT_EQ(EXTI.ftsr & KDAT, KDAT);
}

TEST_F(Keyboard, WireOrderAndInvertedLevels) {
    // W (0x11 = 0010001) down: bits 6..0 then up = 0; low is a 1.
    edges("HHLHHHLH");
    EXPECT_EQ(keymap[0x11], 3);
    EXPECT_EQ(keys_set(), 1);
    EXPECT_EQ(line, "");  // the acknowledge is the computer's
    computer_ack();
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
        EXPECT_EQ(line, "") << int(c);  // no press withheld
    }
}

TEST_F(Keyboard, SpecialCodesLeaveKeymapAlone) {
    press(0x11);
    // 0x78 reset warning, 0xF9-0xFE status codes, 0x7F/0xE8 out-of-map codes
    // (0xF9 after an acknowledged byte; 0xFA and 0xFD have tests of their own).
    const uint8_t bytes[] = {0x68, 0x78, 0x7F, 0xE8, 0xF9, 0xFC, 0xFE};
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
    EXPECT_EQ(line, "");  // an up-type byte: never withheld
}

// 0xFA: the keyboard's buffer ran over and codes were lost, releases among
// them perhaps: no key counts as down any more; latched presses stay.
TEST_F(Keyboard, BufferOverflowCodeLetsGoOfEveryKey) {
    chord();
    press(0x11);
    release(0x11);
    press(0x20);
    send(0xFA);
    EXPECT_EQ(keymap[AMIGA_KEY_CTRL], 2);
    EXPECT_EQ(keymap[AMIGA_KEY_LALT], 2);
    EXPECT_EQ(keymap[0x11], 2);
    EXPECT_EQ(keymap[0x20], 2);
    line.clear();
    press(0x21);  // no chord held now: passes
    EXPECT_EQ(line, "");
}

TEST_F(Keyboard, ChordWithholdsPresses) {
    // The chord keys themselves, including the one that completes it, pass.
    press(AMIGA_KEY_CTRL);
    press(AMIGA_KEY_LALT);
    EXPECT_EQ(line, "");
    press(0x11);  // W: pulled low through its last bit
    EXPECT_EQ(line, WITHHELD);
    EXPECT_EQ(keymap[0x11], 3);
    line.clear();
    release(0x11);  // releases are never altered
    EXPECT_EQ(line, "");
    release(AMIGA_KEY_LALT);
    press(0x11);
    EXPECT_EQ(line, "");
}

TEST_F(Keyboard, ResetWarningPassesUnderChord) {
    chord();
    send(0x78);
    EXPECT_EQ(line, "");
}

TEST_F(Keyboard, WithholdDecidedWhileClockLow) {
    // Eighth bit arrives with the clock still low: the pull-down starts
    // at once, and the line is let go once the clock has risen.
    chord();
    std::string w = wire(0x11);
    edges(w.substr(0, 7).c_str());
    now += BIT_GAP;
    GPIOB.idr = KDAT;  // up flag high (key down), clock still low
    TIM3.sr = CC1IF;
    clock_polls = 0;
    IRQ_TIM3_demux();
    EXPECT_EQ(line, "c L c R c ");  // sample, pull down, wait for the clock, let go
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
    // The computer kept the five bits and completes a byte at the third:
    // held at 1 there, it is a release.
    EXPECT_EQ(line, "L R ");
}

TEST_F(Keyboard, GapOfExactlyOneMsIsNoTimeOut) {
    std::string w = wire(0x11);
    edges(w.substr(0, 3).c_str());
    edges(w.substr(3).c_str(), 9000);
    EXPECT_EQ(keymap[0x11], 3);
    EXPECT_EQ(line, "");
}

// Lost step: after a cut byte the keyboard clocks out single bits, 143 ms
// apart, until acknowledged.  The computer answers once it holds eight; the
// board leaves it to the computer and frames the next byte from there.
TEST_F(Keyboard, ResyncIsLeftToTheComputer) {
    for (int seen = 1; seen <= 7; seen++) {
        SCOPED_TRACE(seen);
        SetUp();
        send(0x20);
        edges(std::string(size_t(seen), 'L').c_str());  // the cut byte
        for (int bit = seen; bit < 8; bit++) {
            edges("L", 143 * TICKS_PER_MS);  // one resync bit
            tick();
        }
        EXPECT_EQ(line, "L R ");  // at the computer's eighth: a 1 anyway
        computer_ack();
        line.clear();
        send(0xF9);  // lost sync, then the code again
        press(0x21);
        EXPECT_EQ(keymap[0x21], 3);
        EXPECT_EQ(keys_set(), 2);
        EXPECT_EQ(line, "");
    }
}

// Resync bits that nobody answers: after ten the board takes over and
// acknowledges every byte itself; a computer that answers along (the line
// still low when the board lets go) gets the acknowledge back.
TEST_F(Keyboard, NobodyAnsweringTheResyncTheBoardTakesOver) {
    send(0x20);
    edges("LLL");
    for (int i = 0; i < 10; i++) edges("L", 143 * TICKS_PER_MS);
    EXPECT_EQ(line.find("w100"), std::string::npos);
    line.clear();
    edges("L", 143 * TICKS_PER_MS);
    EXPECT_EQ(line, HANDSHAKE);  // this edge is no bit
    line.clear();
    edges(wire(0xF9).c_str());
    edges(wire(0x21).c_str());
    EXPECT_EQ(keymap[0x21], 3);
    EXPECT_EQ(line, HANDSHAKE + HANDSHAKE);
    line.clear();
    // The line still low after the board's pulse: the computer
    // acknowledges too.
    computer_holds = true;
    edges(wire(0xA1).c_str());
    EXPECT_EQ(line, HANDSHAKE);
    computer_holds = false;
    kdat(false);  // its pulse ends
    line.clear();
    press(0x22);
    EXPECT_EQ(line, "");  // the computer's again
    EXPECT_EQ(keymap[0x22], 3);
}

// A byte nobody acknowledges: from a computer in step that is silence, and
// the board answers 133 ms after the byte, well inside the keyboard's
// 143 ms; from then on it answers at once, until the computer is seen
// again.  A computer 50 or 100 ms late is waited for.
TEST_F(Keyboard, SilentComputerGetsTheBoardsAcknowledgeAtTheDeadline) {
    edges(wire(0x20).c_str());
    now += 100 * TICKS_PER_MS;
    tick();
    computer_ack();  // 100 ms late: in time
    EXPECT_EQ(line, "");
    edges(wire(0x21).c_str());
    now += 132 * TICKS_PER_MS;
    tick();
    EXPECT_EQ(line, "");
    now += 2 * TICKS_PER_MS;
    tick();
    EXPECT_EQ(line, HANDSHAKE);
    line.clear();
    edges(wire(0x22).c_str());
    EXPECT_EQ(line, HANDSHAKE);  // at once now
    EXPECT_EQ(keymap[0x20] & keymap[0x21] & keymap[0x22], 3);
    line.clear();
    edges(wire(0x23).c_str());  // a late computer shows up
    EXPECT_EQ(line, HANDSHAKE);
    now += 50 * TICKS_PER_MS;
    computer_ack();
    line.clear();
    edges(wire(0x24).c_str());
    now += 100 * TICKS_PER_MS;
    tick();
    EXPECT_EQ(line, "");  // the computer's again
    computer_ack();
}

// A computer's handshake shorter than the keyboard needs (85 us from 15 us
// after the clock, the keyboard letting go at 20 us): the board adds its
// pulse at once, while the keyboard still waits.
TEST_F(Keyboard, ShortComputerHandshakeIsToppedUp) {
    edges(wire(0x20).c_str());
    now += 315;
    kdat(true);
    now += 765;
    kdat(false);
    EXPECT_EQ(line, "L w100 R ");
    line.clear();
    send(0x21);  // 95 us: enough
    EXPECT_EQ(line, "");
}

// A computer answering just after the board's deadline acknowledge (140 ms
// late) is slow, not gone: from then on the board waits for it.
TEST_F(Keyboard, SlowComputerIsWaitedFor) {
    edges(wire(0x20).c_str());
    now += 134 * TICKS_PER_MS;
    tick();
    EXPECT_EQ(line, HANDSHAKE);
    now += 6 * TICKS_PER_MS;
    computer_ack();
    line.clear();
    edges(wire(0x21).c_str());
    for (int i = 0; i < 28; i++) {
        now += 5 * TICKS_PER_MS;
        tick();
    }
    EXPECT_EQ(line, "");
    computer_ack();
    EXPECT_EQ(keymap[0x20] & keymap[0x21], 3);
}

// A noise pulse on an idle clock line: the computer takes it as a bit, the
// board drops it at the next edge.  The computer then completes a byte at
// the keyboard's seventh bit: the board holds that bit at 1, so that it is a
// release, and leaves the resync to the keyboard (no deadline acknowledge).
TEST_F(Keyboard, StrayPulseMakesTheComputersBrokenByteARelease) {
    press(0x20);
    edges("H", 100 * TICKS_PER_MS);  // the noise
    line.clear();
    std::string w = wire(0x22);
    edges(w.substr(0, 6).c_str());
    EXPECT_EQ(line, "");
    now += BIT_GAP;
    edge(w[6]);
    EXPECT_EQ(line, "L R ");  // the computer's eighth bit held at 1
    now += BIT_GAP;
    edge(w[7]);
    EXPECT_EQ(keymap[0x22], 3);  // the board has the byte right
    line.clear();
    for (int i = 0; i < 30; i++) {
        now += 5 * TICKS_PER_MS;
        tick();
    }
    EXPECT_EQ(line, "");  // out of step: the keyboard's resync, not the board
}

// A noise pulse just before a byte, closer than the 1 ms time-out: the
// uneven first interval shows it, and the board frames the byte without it.
TEST_F(Keyboard, StrayPulseJustBeforeAByteIsDropped) {
    for (time_t before : {2 * TICKS_PER_MS / 10, 3 * TICKS_PER_MS / 10, 8 * TICKS_PER_MS / 10}) {
        SCOPED_TRACE(before);
        SetUp();
        press(0x20);
        edges("H");
        edges(wire(0x22).c_str(), before);
        EXPECT_EQ(keymap[0x22], 3);
        EXPECT_EQ(keys_set(), 2);
    }
}

// A noise pulse while a byte waits for its handshake is no bit; nor does a
// handshake the board missed lose the next byte.
TEST_F(Keyboard, NoiseWhileWaitingIsNoBitAndAMissedHandshakeLosesNothing) {
    edges(wire(0x20).c_str());
    edges("H", TICKS_PER_MS);  // noise, 1 ms after the byte
    computer_ack();
    press(0x21);
    EXPECT_EQ(keymap[0x21], 3);
    edges(wire(0x22).c_str(), 2 * TICKS_PER_MS);  // its handshake went unseen
    EXPECT_EQ(keymap[0x22], 3);
    EXPECT_EQ(keys_set(), 3);
}

// 0xF9 (last key code bad) undoes the key byte before it when that byte
// was never acknowledged: the keyboard sends it again.  After a byte the
// computer acknowledged, the bad code was one the board dropped.
TEST_F(Keyboard, LostSyncCodeUndoesTheUnacknowledgedByte) {
    send(0x20);
    edges(wire(0x11).c_str());  // garbled: nobody acknowledges it
    EXPECT_EQ(keymap[0x11], 3);
    for (int i = 0; i < 8; i++) edges("L", 143 * TICKS_PER_MS);
    computer_ack();
    send(0xF9);
    EXPECT_EQ(keymap[0x11], 0);
    EXPECT_EQ(keymap[0x20], 3);
    send(0x21);
    edges("LLL");  // a cut byte after an acknowledged one
    for (int i = 0; i < 5; i++) edges("L", 143 * TICKS_PER_MS);
    computer_ack();
    send(0xF9);
    EXPECT_EQ(keymap[0x21], 3);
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
        computer_ack();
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
        now += BYTE_GAP;
        const std::string w = wire(0x11);
        for (int i = 0; i < 8; i++) {
            now += BIT_GAP;
            GPIOB.idr = KCLK | (w[size_t(i)] == 'H' ? KDAT : 0);
            TIM3.sr = k.sr;
            IRQ_TIM3_demux();
            // Complement written back: flags are write-0-to-clear.
            EXPECT_EQ(TIM3.sr, ~k.sr & 0xFFFF);
            EXPECT_EQ(NVIC.ispr[0], k.timers ? 1u << 18 : 0u);
        }
        // W down when the capture flag was set.
        EXPECT_EQ(keymap[0x11], k.key ? 3 : 0) << k.sr;
        EXPECT_EQ(keys_set(), k.key ? 1 : 0) << k.sr;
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
