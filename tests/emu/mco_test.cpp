// The clock output: RCC_CFGR.MCO's clock as a wave on PA8, read lazily, and
// edge by edge only for a listener that wants every edge.
#include <gtest/gtest.h>

#include "stm32f103/mco.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

struct McoTest : ::testing::Test {
    Scheduler s;
    Pins pins;
    Rcc rcc{s};
    int pa8 = pin_id('A', 8);
    Mco mco{s, pins, rcc, pa8};
    void SetUp() override {
        rcc.on_mco_change = [this] { mco.update(); };
        pins.set_config(pa8, 0xB, false);  // alternate-function push-pull output
    }
    void select(unsigned mco_bits) { rcc.write(Rcc::CFGR, (rcc.read(Rcc::CFGR, 4) & ~(7u << 24)) | mco_bits << 24, 4); }
    // Rising edges of PA8 in [a, b) as a listener that wants every edge sees them.
    int rising_edges(Cycles a, Cycles b) {
        int n = 0;
        bool last = pins.level(pa8);
        s.run_until(a);
        pins.listen(pa8, [&](bool l) {
            if (l && !last && s.now() < b) n++;
            last = l;
        });
        pins.want_edges(pa8, this, true);
        s.run_until(b);
        pins.want_edges(pa8, this, false);
        return n;
    }
};

TEST_F(McoTest, ClockSelectionAndItsFrequencyOnThePin) {
    const struct {
        const char *name;
        unsigned bits;
        uint32_t hz;
    } cases[] = {
        {"none", 0, 0}, {"none (0b011)", 3, 0}, {"SYSCLK = HSI", 4, 8'000'000}, {"HSI", 5, 8'000'000},
        {"HSE off", 6, 0}, {"PLL off", 7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        select(c.bits);
        EXPECT_EQ(mco.hz(), c.hz);
        EXPECT_EQ(pins.af_wave(pa8) != nullptr, c.hz != 0);
    }
}

// 8 MHz: 9 cycles a period; a 36 MHz PLL/2: 2 cycles; an edge listener sees
// every edge, and without one the level read at any time follows the wave.
TEST_F(McoTest, EveryEdgeForAListenerThatWantsThem) {
    select(5);
    EXPECT_NEAR(rising_edges(from_us(10), from_us(10) + 9000), 1000, 1);
    rcc.write(Rcc::CFGR, 7u << 18, 4);  // PLL x9 from HSI / 2 = 36 MHz
    rcc.write(Rcc::CR, rcc.read(Rcc::CR, 4) | Rcc::CR_PLLON, 4);
    s.run_until(s.now() + from_ms(1));
    select(7);
    EXPECT_EQ(mco.hz(), 18'000'000u);
    Cycles t = s.now() + 100;
    EXPECT_NEAR(rising_edges(t, t + 4000), 1000, 1);
    int highs = 0;
    for (Cycles k = 0; k < 400; k++) s.run_until(t + 5000 + k), highs += pins.level(pa8);
    EXPECT_EQ(highs, 200);
    select(0);
    EXPECT_FALSE(pins.level(pa8));
}

}  // namespace
