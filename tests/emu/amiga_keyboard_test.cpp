// The Amiga keyboard and the computer on the KCLK/KDAT lines, without the
// board: byte format and timing, handshake, resync, type-ahead, power-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "amiga_keys.h"
#include "world/amiga_keyboard.h"

using namespace emu;

namespace {

const int KCLK = pin_id('B', 4), KDAT = pin_id('B', 3);

struct Edge {
    Cycles t;
    bool kclk, kdat;  // line levels after the change
};

class AmigaKeyboardTest : public ::testing::Test {
protected:
    Scheduler s;
    Pins p;
    AmigaKeyboard kb{s, p, KCLK, KDAT};
    std::unique_ptr<AmigaComputer> comp;
    std::vector<Edge> edges;

    void SetUp() override {
        auto rec = [this](bool) { edges.push_back({s.now(), p.level(KCLK), p.level(KDAT)}); };
        p.listen(KCLK, rec);
        p.listen(KDAT, rec);
    }
    void with_computer() { comp = std::make_unique<AmigaComputer>(s, p, KCLK, KDAT); }
    void run_ms(double ms) { s.run_until(s.now() + Cycles(ms * 72000)); }
    // KDAT level at each falling edge of KCLK: 1 for a low line.
    std::vector<int> bits_at_falling_clock() const {
        std::vector<int> r;
        bool clk = true;
        for (const Edge &e : edges) {
            if (clk && !e.kclk) r.push_back(e.kdat ? 0 : 1);
            clk = e.kclk;
        }
        return r;
    }
};

TEST_F(AmigaKeyboardTest, BytesLeaveInBitOrderSixToZeroThenUpFlagLowIsOne) {
    with_computer();
    kb.key_down(amiga_key::W);  // 001 0001
    run_ms(5);
    kb.key_up(amiga_key::W);
    run_ms(5);
    EXPECT_EQ(bits_at_falling_clock(), (std::vector<int>{0, 0, 1, 0, 0, 0, 1, 0, /**/ 0, 0, 1, 0, 0, 0, 1, 1}));
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{amiga_key::W, amiga_key::W | amiga_key::RELEASE}));
    EXPECT_EQ(kb.acknowledged, 2u);
    EXPECT_EQ(comp->handshakes, 2u);
    EXPECT_TRUE(kb.idle());
}

TEST_F(AmigaKeyboardTest, BitTimingAndComputerHandshakePulse) {
    with_computer();
    kb.key_down(amiga_key::NO_KEY_7F);  // every code bit 0 on the line: KDAT stays high until the handshake
    run_ms(5);
    std::vector<Cycles> falls, rises;
    Cycles ack_low = 0, ack_high = 0;
    bool clk = true, dat = true;
    for (const Edge &e : edges) {
        if (clk && !e.kclk) falls.push_back(e.t);
        if (!clk && e.kclk) rises.push_back(e.t);
        if (dat && !e.kdat) ack_low = e.t;
        if (!dat && e.kdat) ack_high = e.t;
        clk = e.kclk, dat = e.kdat;
    }
    ASSERT_EQ(falls.size(), 8u);
    ASSERT_EQ(rises.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(rises[i] - falls[i], from_us(20));
        if (i) {
            EXPECT_EQ(falls[i] - falls[i - 1], from_us(60));
        }
    }
    EXPECT_GT(ack_low, rises[7]);
    EXPECT_GE(ack_high - ack_low, from_us(85));
    EXPECT_LE(ack_high - ack_low, from_us(100));
}

// A third party on KDAT (the board) pulling it low while the eighth clock is
// low: both ends see the wired-AND level, so the computer takes a release.
TEST_F(AmigaKeyboardTest, PullDownDuringLastBitTurnsAPressIntoARelease) {
    with_computer();
    int board = p.attach(KDAT);
    int falls = 0;
    p.listen(KCLK, [&](bool level) {
        if (!level && ++falls == 8) {
            p.drive(board, Drive::Low);
            s.after(from_us(100), [&] { p.drive(board, Drive::Z); });
        }
    });
    kb.key_down(amiga_key::A);
    run_ms(5);
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{amiga_key::A | amiga_key::RELEASE}));
    EXPECT_EQ(kb.acknowledged, 1u);
    EXPECT_TRUE(kb.in_sync());
}

// Handshake pulses from a probe instead of the computer: the keyboard needs
// at least 85 us of low after it let go of KDAT.
TEST_F(AmigaKeyboardTest, HandshakeNeedsEightyFiveMicroseconds) {
    struct Case {
        unsigned start_us, len_us;  // after the eighth rising clock edge
        bool taken;
    } cases[] = {{25, 84, false}, {25, 85, true}, {25, 300, true}, {0, 100, false}, {0, 105, true}};
    for (const Case &c : cases) {
        Scheduler s2;
        Pins p2;
        AmigaKeyboard k(s2, p2, KCLK, KDAT);
        int probe = p2.attach(KDAT);
        int rises = 0;
        p2.listen(KCLK, [&](bool level) {
            if (level && ++rises == 8)
                s2.after(from_us(c.start_us), [&] {
                    p2.drive(probe, Drive::Low);
                    s2.after(from_us(c.len_us), [&] { p2.drive(probe, Drive::Z); });
                });
        });
        k.key_down(amiga_key::ESC);
        s2.run_until(from_ms(100));
        EXPECT_EQ(k.acknowledged, c.taken ? 1u : 0u) << c.start_us << "+" << c.len_us;
        s2.run_until(from_ms(200));
        EXPECT_EQ(k.in_sync(), c.taken) << c.start_us << "+" << c.len_us;
    }
}

TEST_F(AmigaKeyboardTest, WithoutHandshakeSingleOnesEvery143msThenF9AndTheCodeAgain) {
    kb.key_down(amiga_key::RETURN);
    run_ms(1);
    edges.clear();
    run_ms(143 * 3 + 10);  // three resync bits, nobody answers
    EXPECT_FALSE(kb.in_sync());
    EXPECT_EQ(kb.sync_losses, 1u);
    EXPECT_EQ(kb.resync_bits, 3u);
    EXPECT_EQ(bits_at_falling_clock(), (std::vector<int>{1, 1, 1}));
    // The computer arrives late and answers its eighth bit: eight ones, a
    // garbage release, then the lost-sync code and the code again.
    with_computer();
    run_ms(143 * 8 + 10);
    ASSERT_TRUE(kb.in_sync());
    run_ms(5);
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{0xFF, AmigaKeyboard::LOST_SYNC, amiga_key::RETURN}));
    EXPECT_EQ(kb.acknowledged, 2u);
}

TEST_F(AmigaKeyboardTest, GlitchedByteResyncsWithTheComputer) {
    with_computer();
    kb.glitch(5);
    kb.key_down(amiga_key::S);
    run_ms(2);
    EXPECT_EQ(bits_at_falling_clock().size(), 5u);
    EXPECT_TRUE(comp->log().empty());
    EXPECT_EQ(comp->bits_pending(), 5);
    run_ms(143 * 3 + 10);  // three single ones complete the computer's byte
    EXPECT_TRUE(kb.in_sync());
    kb.key_up(amiga_key::S);
    run_ms(10);
    ASSERT_EQ(comp->log().size(), 4u);
    // Five bits of S (code 0x21: 0,1,0,0,0) and three ones: bit 7 set, a release.
    EXPECT_EQ(comp->log()[0], AmigaComputer::decode(uint8_t(~0b01000111)));
    EXPECT_TRUE(comp->log()[0] & amiga_key::RELEASE);
    EXPECT_EQ(std::vector<uint8_t>(comp->log().begin() + 1, comp->log().end()), (std::vector<uint8_t>{AmigaKeyboard::LOST_SYNC, amiga_key::S, amiga_key::S | amiga_key::RELEASE}));
    EXPECT_EQ(kb.resync_bits, 3u);
}

TEST_F(AmigaKeyboardTest, TypeAheadOfTenThenOverflowCode) {
    with_computer();
    for (uint8_t c = 0; c < 12; c++) kb.key_down(c);
    EXPECT_EQ(kb.lost, 2u);
    run_ms(30);
    std::vector<uint8_t> want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, AmigaKeyboard::OVERFLOW};
    EXPECT_EQ(comp->log(), want);
    EXPECT_TRUE(kb.idle());
}

TEST_F(AmigaKeyboardTest, PowerUpStreamCarriesHeldKeys) {
    with_computer();
    kb.key_down(AmigaKeyboard::CTRL);
    kb.key_down(amiga_key::LEFT_ALT);
    kb.key_down(AmigaKeyboard::CTRL);  // already down: nothing
    run_ms(10);
    comp->take();
    kb.power_up();
    run_ms(10);
    EXPECT_EQ(comp->take(), (std::vector<uint8_t>{AmigaKeyboard::POWERUP_START, AmigaKeyboard::CTRL, amiga_key::LEFT_ALT,
                                                AmigaKeyboard::POWERUP_END}));
    kb.key_up(AmigaKeyboard::CTRL);
    kb.key_up(AmigaKeyboard::CTRL);  // already up: nothing
    run_ms(10);
    EXPECT_EQ(comp->take(), (std::vector<uint8_t>{AmigaKeyboard::CTRL | amiga_key::RELEASE}));
}

// Unplugged and back between two bytes: the buffer is gone and the stream
// names only the keys held at the new power-up.
TEST_F(AmigaKeyboardTest, RestartDropsBufferAndStartsOver) {
    with_computer();
    for (uint8_t c : {amiga_key::Q, amiga_key::W, amiga_key::E}) kb.key_down(c);
    run_ms(0.7);  // the first byte is acknowledged, the next not started
    kb.restart({AmigaKeyboard::CTRL});
    run_ms(10);
    EXPECT_EQ(kb.down(), (std::set<uint8_t>{AmigaKeyboard::CTRL}));
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{amiga_key::Q, AmigaKeyboard::POWERUP_START, AmigaKeyboard::CTRL,
                                               AmigaKeyboard::POWERUP_END}));
    EXPECT_TRUE(kb.idle());
}

TEST(AmigaComputerDecode, RotatesBackAndInverts) {
    // Shifted in MSB first with 1 = high: code bits 6..0 inverted, then the up flag inverted.
    struct Case {
        uint8_t shifted, key;
    } cases[] = {{0xFF, 0x00}, {0xFE, 0x80}, {0x01, 0x7F}, {0x00, 0xFF}, {uint8_t(~(0x7D << 1 | 1)), 0xFD}};
    for (const Case &c : cases) EXPECT_EQ(AmigaComputer::decode(c.shifted), c.key) << int(c.shifted);
}

}  // namespace

namespace {

// Low pulses on one line: start and width.
std::vector<std::pair<Cycles, Cycles>> lows(const std::vector<Edge> &edges, bool clock) {
    std::vector<std::pair<Cycles, Cycles>> r;
    bool level = true;
    for (const Edge &e : edges) {
        bool now = clock ? e.kclk : e.kdat;
        if (level && !now) r.push_back({e.t, 0});
        if (!level && now && !r.empty()) r.back().second = e.t - r.back().first;
        level = now;
    }
    return r;
}

}  // namespace

// Ctrl + both Amiga keys: Ctrl and Left Amiga go out, two reset warnings,
// the second acknowledged with the computer's long hold, then KCLK low for
// 500 ms (the computer resets), then the power-up stream; no key is left
// down at either end.
TEST_F(AmigaKeyboardTest, HardResetSequence) {
    with_computer();
    kb.hard_reset();
    run_ms(1500);
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{AmigaKeyboard::CTRL, AmigaKeyboard::LEFT_AMIGA, AmigaKeyboard::RESET_WARNING,
                                               AmigaKeyboard::RESET_WARNING, AmigaKeyboard::POWERUP_START,
                                               AmigaKeyboard::POWERUP_END}));
    EXPECT_EQ(kb.hard_resets, 1u);
    EXPECT_EQ(comp->resets, 1u);
    EXPECT_TRUE(kb.down().empty());
    EXPECT_TRUE(comp->down().empty());
    EXPECT_EQ(comp->bits_pending(), 0);
    EXPECT_TRUE(kb.idle());
    auto clk = lows(edges, true), dat = lows(edges, false);
    auto reset = std::find_if(clk.begin(), clk.end(), [](auto &p) { return p.second > from_ms(100); });
    ASSERT_NE(reset, clk.end());
    EXPECT_EQ(reset->second, from_ms(500));
    auto hold = std::find_if(dat.begin(), dat.end(), [](auto &p) { return p.second > from_ms(100); });
    ASSERT_NE(hold, dat.end());
    EXPECT_NEAR(double(hold->second), double(from_ms(200)), double(from_us(100)));
    EXPECT_GE(reset->first, hold->first + hold->second);  // the clock falls once the data line is let go
    // Typing works after it.
    kb.key_down(amiga_key::A);
    run_ms(5);
    EXPECT_EQ(comp->log().back(), amiga_key::A);
}

// A computer that does not answer the first warning: the keyboard waits
// 250 ms, then resets without the second warning.
TEST_F(AmigaKeyboardTest, HardResetWithoutHandshakeAfter250ms) {
    with_computer();
    kb.hard_reset();
    while (comp->log().size() < 2) run_ms(0.01);  // Ctrl and Left Amiga
    comp->set_handshake(AmigaComputer::Handshake::Off);
    run_ms(1000);
    // The reset computer handshakes again.
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{AmigaKeyboard::CTRL, AmigaKeyboard::LEFT_AMIGA, AmigaKeyboard::POWERUP_START,
                                               AmigaKeyboard::POWERUP_END}));
    EXPECT_EQ(comp->missed, 1u);  // the warning
    EXPECT_EQ(kb.hard_resets, 1u);
    auto clk = lows(edges, true);
    auto reset = std::find_if(clk.begin(), clk.end(), [](auto &p) { return p.second > from_ms(100); });
    ASSERT_NE(reset, clk.end());
    EXPECT_EQ(reset->second, from_ms(500));
    EXPECT_NEAR(to_ms(reset->first - clk[reset - clk.begin() - 1].first), 250.0, 1.0);
}

// The computer's handshake modes: length and start of its pulse after the
// eighth clock's rising edge; with it off the keyboard loses sync and comes
// back in step when the computer resumes.
TEST_F(AmigaKeyboardTest, ComputerHandshakeModes) {
    struct Case {
        AmigaComputer::Handshake mode;
        double late_ms, start_us, len_us;
    } cases[] = {
        {AmigaComputer::Handshake::On, 0, 15, 95},
        {AmigaComputer::Handshake::Short, 0, 15, 85},
        {AmigaComputer::Handshake::Long, 0, 15, 400},
        {AmigaComputer::Handshake::Late, 100, 100000, 95},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len_us + c.late_ms);
        Scheduler s2;
        Pins p2;
        AmigaKeyboard k2{s2, p2, KCLK, KDAT};
        AmigaComputer c2{s2, p2, KCLK, KDAT};
        std::vector<Edge> ev;
        auto rec = [&](bool) { ev.push_back({s2.now(), p2.level(KCLK), p2.level(KDAT)}); };
        p2.listen(KCLK, rec), p2.listen(KDAT, rec);
        c2.set_handshake(c.mode, Cycles(c.late_ms * 72000));
        k2.key_down(amiga_key::BACKQUOTE);  // KDAT high until the handshake
        s2.run_until(from_ms(c.late_ms + 5));
        auto clk = lows(ev, true), dat = lows(ev, false);
        ASSERT_EQ(clk.size(), 8u);
        ASSERT_EQ(dat.size(), 1u);
        EXPECT_EQ(dat[0].first, clk[7].first + clk[7].second + Cycles(c.start_us * 72));
        EXPECT_EQ(dat[0].second, Cycles(c.len_us * 72));
        EXPECT_EQ(c2.log(), (std::vector<uint8_t>{amiga_key::BACKQUOTE}));
        // 85 us from 15 us after the clock: the keyboard, letting go at 20 us,
        // sees 80 us and waits on (the board's own pulse makes up for it).
        EXPECT_EQ(k2.acknowledged, c.mode == AmigaComputer::Handshake::Short ? 0u : 1u);
    }
    with_computer();
    comp->set_handshake(AmigaComputer::Handshake::Off);
    kb.key_down(amiga_key::A);
    run_ms(400);
    EXPECT_FALSE(kb.in_sync());
    EXPECT_EQ(comp->missed, 1u);
    comp->set_handshake(AmigaComputer::Handshake::On);
    run_ms(1200);
    EXPECT_TRUE(kb.in_sync());
    kb.key_down(amiga_key::S);
    run_ms(5);
    // The resync bits complete a garbage byte at the computer, then 0xF9 and
    // the code again, then the next key.
    ASSERT_GE(comp->log().size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(comp->log().end() - 3, comp->log().end()), (std::vector<uint8_t>{AmigaKeyboard::LOST_SYNC, amiga_key::A, amiga_key::S}));
}

// A computer whose keyboard interrupt runs late reads its data register
// then: a byte completed before that (here the keyboard went on after a
// third party's acknowledge) overwrites the one waiting, which is lost.
TEST_F(AmigaKeyboardTest, LateComputerReadsTheDataRegisterWhenItsHandlerRuns) {
    with_computer();
    comp->set_handshake(AmigaComputer::Handshake::Late, from_ms(50));
    int other = p.attach(KDAT);
    kb.key_down(amiga_key::A);
    kb.key_down(amiga_key::S);
    run_ms(0.6);  // the first byte is complete: acknowledge it from elsewhere
    p.drive(other, Drive::Low);
    run_ms(0.1);
    p.drive(other, Drive::Z);
    run_ms(10);
    EXPECT_EQ(kb.acknowledged, 1u);
    EXPECT_TRUE(comp->log().empty());  // not read yet
    run_ms(50);
    EXPECT_EQ(comp->log(), (std::vector<uint8_t>{amiga_key::S}));
    EXPECT_EQ(comp->overwritten, 1u);
    EXPECT_EQ(comp->handshakes, 1u);
    EXPECT_TRUE(kb.idle());
}

// Bit phases scaled by the factor; the computer still reads the byte and
// its usual handshake still serves the keyboard.
TEST_F(AmigaKeyboardTest, TimingFactorScalesTheBitPhases) {
    for (double f : {0.5, 2.0}) {
        Scheduler s2;
        Pins p2;
        AmigaKeyboard k2{s2, p2, KCLK, KDAT};
        AmigaComputer c2{s2, p2, KCLK, KDAT};
        std::vector<Edge> ev;
        p2.listen(KCLK, [&](bool) { ev.push_back({s2.now(), p2.level(KCLK), p2.level(KDAT)}); });
        k2.set_timing_factor(f);
        k2.key_down(amiga_key::W);
        s2.run_until(from_ms(5));
        auto clk = lows(ev, true);
        ASSERT_EQ(clk.size(), 8u);
        EXPECT_EQ(clk[0].second, Cycles(20 * 72 * f));
        EXPECT_EQ(clk[1].first - clk[0].first, Cycles(60 * 72 * f));
        EXPECT_EQ(c2.log(), (std::vector<uint8_t>{amiga_key::W}));
        EXPECT_EQ(k2.acknowledged, 1u);
    }
}

// Noise on the cable: a glitch on KCLK is a clock edge to the computer; on
// KDAT during the wait for the handshake, a long enough one is taken as it.
TEST_F(AmigaKeyboardTest, LineGlitches) {
    with_computer();
    kb.line_glitch(true, from_us(2));
    run_ms(1);
    EXPECT_EQ(comp->bits_pending(), 1);
    auto clk = lows(edges, true);
    ASSERT_EQ(clk.size(), 1u);
    EXPECT_EQ(clk[0].second, from_us(2));
    kb.line_glitch(false, from_us(3));
    run_ms(1);
    EXPECT_EQ(lows(edges, false).back().second, from_us(3));
}
