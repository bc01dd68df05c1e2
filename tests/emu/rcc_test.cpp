/*
 * Checks the emulated reset and clock controller through 32-bit register reads and writes, and
 * through the frequencies it derives from them. Each test starts with a fresh scheduler and
 * controller. Simulated time moves only when a test calls run_for, so start-up and lock delays can
 * be checked to the exact cycle: one cycle short, the ready bit must still be clear, and one cycle
 * later it must be set. Hooks and listeners set by a test capture its locals and record what the
 * controller reports.
 */
#include <gtest/gtest.h>

#include "stm32f103/rcc.h"

using namespace emu;

namespace {

// The scheduler must stay declared before the controller, which is built from it: members are
// constructed in declaration order and destroyed in reverse.
struct RccTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    uint32_t rd(uint32_t off) { return rcc.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { rcc.write(off, v, 4); }
    // run_until takes an absolute time, so the relative delay is added to the current one.
    void run_for(Cycles c) { s.run_until(s.now() + c); }
};

TEST_F(RccTest, ResetStateRunsOnHsi) {
    // The mask leaves out bits 8 to 15, the factory calibration, so the test does not depend on
    // its value.
    EXPECT_EQ(rd(Rcc::CR) & 0xFFFF00FF, 0x00000083u);  // HSION, HSIRDY, HSITRIM 16
    EXPECT_EQ(rd(Rcc::CFGR), 0u);
    EXPECT_EQ(rd(Rcc::AHBENR), 0x14u);
    EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 8'000'000u);
    EXPECT_TRUE(rcc.hsi_on());
}

TEST_F(RccTest, HseReadyOnlyAfterStartUpTime) {
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
    run_for(rcc.hse_startup - 1);
    EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSERDY);
    run_for(1);
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSERDY);
}

// HSEON is written once and stays set. After the crystal recovers the full start-up time is
// counted from that moment, and the 500 ms already spent do not shorten it.
TEST_F(RccTest, DeadCrystalNeverStarts) {
    rcc.set_crystal_dead(true);
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
    run_for(from_ms(500));
    EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSERDY);
    rcc.set_crystal_dead(false);  // the crystal recovers: start-up begins now
    run_for(rcc.hse_startup);
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSERDY);
}

TEST_F(RccTest, PllLocksOnlyAfterItsSourceIsReadyAndTheLockTime) {
    wr(Rcc::CFGR, 0x001DC400);  // HSE x9, APB1 /2, ADC /8
    int changes = 0;
    rcc.add_clock_listener([&] { changes++; });
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON | Rcc::CR_PLLON);
    // Both enables go in with one write, yet the lock time starts only when HSE is ready, so the
    // two delays add up.
    run_for(rcc.hse_startup + rcc.pll_lock - 1);
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSERDY);
    EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_PLLRDY);
    run_for(1);
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_PLLRDY);
    EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
    // Locking alone leaves the system clock as it was, so the listener must not run before the
    // switch below, which then counts as one change.
    EXPECT_EQ(changes, 0);

    wr(Rcc::CFGR, rd(Rcc::CFGR) | 2);
    EXPECT_EQ(rd(Rcc::CFGR) & 0xC, 0x8u);
    EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 72'000'000u);
    EXPECT_EQ(rcc.tim_clk_hz(1), 72'000'000u);  // doubled: APB1 prescaler is 2
    EXPECT_EQ(rcc.tim_clk_hz(2), 72'000'000u);
    EXPECT_EQ(rcc.adc_clk_hz(), 9'000'000u);
    EXPECT_EQ(changes, 1);

    // The running PLL's fields are frozen; the PLL and HSE cannot be stopped.
    wr(Rcc::CFGR, 0x2);
    EXPECT_EQ(rd(Rcc::CFGR) & 0x3F0000, 0x1D0000u);
    // HSE feeds the PLL and the PLL feeds the system clock, so clearing their enables has no
    // effect.
    wr(Rcc::CR, rd(Rcc::CR) & ~(Rcc::CR_HSEON | Rcc::CR_PLLON | Rcc::CR_HSION));
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_PLLRDY);
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSERDY);
    EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSIRDY);  // HSI feeds nothing now: it stops
    EXPECT_FALSE(rcc.hsi_on());
}

TEST_F(RccTest, SwitchToAClockThatIsNotReadyWaitsForIt) {
    wr(Rcc::CFGR, 1);  // HSE, still off
    run_for(from_ms(10));
    EXPECT_EQ(rd(Rcc::CFGR) & 0xC, 0u);
    EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
    // Differs from the 8 MHz of HSI, so the frequency alone shows which oscillator is in use.
    rcc.hse_hz = 12'000'000;
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
    run_for(rcc.hse_startup);
    EXPECT_EQ(rd(Rcc::CFGR) & 0xC, 0x4u);
    EXPECT_EQ(rcc.sysclk_hz(), 12'000'000u);
    // HSI can no longer be held on by the switch; HSE can.
    wr(Rcc::CR, rd(Rcc::CR) & ~(Rcc::CR_HSION | Rcc::CR_HSEON));
    EXPECT_FALSE(rcc.hsi_on());
    EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSEON);
}

// The switch request is written once, before the PLL is on. It stays pending and takes effect on
// the very cycle of the lock, with no second write to CFGR.
TEST_F(RccTest, PllSwitchRefusedWhileUnlocked) {
    wr(Rcc::CFGR, 0x001C0002);  // HSI/2 x9 = 36 MHz, switch to PLL (PLL off)
    EXPECT_EQ(rd(Rcc::CFGR) & 0xC, 0u);
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_PLLON);
    run_for(rcc.pll_lock - 1);
    EXPECT_EQ(rd(Rcc::CFGR) & 0xC, 0u);
    run_for(1);
    EXPECT_EQ(rd(Rcc::CFGR) & 0xC, 0x8u);
    EXPECT_EQ(rcc.sysclk_hz(), 36'000'000u);
}

TEST_F(RccTest, BusPrescalers) {
    struct Case {
        // tim1 and tim2 are the timer clocks of buses APB1 and APB2, not of the timers TIM1 and
        // TIM2. A timer clock is twice its bus clock when that bus is divided: 0x2C00 divides APB1
        // by 2 and APB2 by 4, so 4 MHz gives 8 and 2 MHz gives 4. With only AHB divided, as in
        // 0x80 and 0xF0, nothing is doubled.
        uint32_t cfgr, hclk, pclk1, pclk2, tim1, tim2;
    } cases[] = {
        {0x00000000, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
        {0x00000080, 4'000'000, 4'000'000, 4'000'000, 4'000'000, 4'000'000},
        {0x00002C00, 8'000'000, 4'000'000, 2'000'000, 8'000'000, 4'000'000},
        {0x000000F0, 15'625, 15'625, 15'625, 15'625, 15'625},
    };
    for (const Case &c : cases) {
        wr(Rcc::CFGR, c.cfgr);
        EXPECT_EQ(rcc.hclk_hz(), c.hclk) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.pclk1_hz(), c.pclk1) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.pclk2_hz(), c.pclk2) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.tim_clk_hz(1), c.tim1) << std::hex << c.cfgr;
        EXPECT_EQ(rcc.tim_clk_hz(2), c.tim2) << std::hex << c.cfgr;
    }
}

TEST_F(RccTest, ClockEnables) {
    struct Case {
        uint32_t reg, bit, base;
    } cases[] = {
        {Rcc::APB2ENR, 0, 0x40010000},  {Rcc::APB2ENR, 2, 0x40010800},  {Rcc::APB2ENR, 3, 0x40010C00},
        {Rcc::APB2ENR, 4, 0x40011000},  {Rcc::APB2ENR, 11, 0x40012C00}, {Rcc::APB2ENR, 12, 0x40013000},
        {Rcc::APB2ENR, 14, 0x40013800}, {Rcc::APB1ENR, 0, 0x40000000},  {Rcc::APB1ENR, 1, 0x40000400},
        {Rcc::APB1ENR, 2, 0x40000800},  {Rcc::APB1ENR, 14, 0x40003800}, {Rcc::APB1ENR, 21, 0x40005400},
        {Rcc::AHBENR, 0, 0x40020000},
    };
    for (const Case &c : cases) {
        wr(c.reg, 0);
        EXPECT_FALSE(rcc.enabled(c.base)) << std::hex << c.base;
        wr(c.reg, 1u << c.bit);
        EXPECT_TRUE(rcc.enabled(c.base)) << std::hex << c.base;
        EXPECT_TRUE(rcc.enabled(c.base + 0x0C));  // any register of the block
    }
    // These blocks must count as enabled even with both registers zero.
    wr(Rcc::AHBENR, 0);
    wr(Rcc::APB1ENR, 0);
    for (uint32_t base : {0x40022000u, 0x40003000u, 0x40021000u}) EXPECT_TRUE(rcc.enabled(base));
}

TEST_F(RccTest, ResetFlagsSurviveSystemResetAndClearWithRmvf) {
    EXPECT_EQ(rd(Rcc::CSR) & Rcc::RESET_FLAGS, Rcc::PORRSTF | Rcc::PINRSTF);
    wr(Rcc::CSR, Rcc::RMVF);
    EXPECT_EQ(rd(Rcc::CSR) & Rcc::RESET_FLAGS, 0u);
    rcc.set_reset_flags(Rcc::IWDGRSTF | Rcc::PINRSTF);
    wr(Rcc::APB2ENR, 0x4);
    // A system reset clears the enables but keeps the flags set just before it; power_on replaces
    // them with its own pair.
    rcc.reset();
    EXPECT_EQ(rd(Rcc::CSR) & Rcc::RESET_FLAGS, Rcc::IWDGRSTF | Rcc::PINRSTF);
    EXPECT_EQ(rd(Rcc::APB2ENR), 0u);
    rcc.power_on();
    EXPECT_EQ(rd(Rcc::CSR) & Rcc::RESET_FLAGS, Rcc::PORRSTF | Rcc::PINRSTF);
}

TEST_F(RccTest, PeripheralResetHookOnRisingBits) {
    // Collects the base address of each block reset, in order; a bit that is already set must not
    // add a second entry.
    std::vector<uint32_t> got;
    rcc.on_peripheral_reset = [&](uint32_t base) { got.push_back(base); };
    wr(Rcc::APB1RSTR, 0x2);      // TIM3
    wr(Rcc::APB1RSTR, 0x2);      // held: no second reset
    wr(Rcc::APB2RSTR, 1u << 14);  // USART1
    EXPECT_EQ(got, (std::vector<uint32_t>{0x40000400, 0x40013800}));
}

TEST_F(RccTest, ReadyInterruptFlags) {
    wr(Rcc::CIR, 1u << 11);  // HSERDYIE
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
    run_for(rcc.hse_startup);
    EXPECT_TRUE(rd(Rcc::CIR) & (1u << 3));
    EXPECT_TRUE(rcc.irq.level());
    // The enable bit is written again along with the clear bit, so the line falls because the flag
    // is gone and not because the interrupt was disabled.
    wr(Rcc::CIR, (1u << 11) | (1u << 19));  // HSERDYC
    EXPECT_FALSE(rd(Rcc::CIR) & (1u << 3));
    EXPECT_FALSE(rcc.irq.level());
}

TEST_F(RccTest, CssFallsBackToHsiWhenTheCrystalFails) {
    bool nmi = false;
    rcc.on_css_failure = [&] { nmi = true; };
    wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON | Rcc::CR_CSSON);
    run_for(rcc.hse_startup);
    wr(Rcc::CFGR, 1);
    // The fallback can be seen only if HSE really drives the system clock first, so the test stops
    // here otherwise.
    ASSERT_EQ(rcc.sysclk_source(), 1);
    // No time passes after this call: the hook, the return to HSI, the cleared HSEON and the flag
    // must all be in place when it returns.
    rcc.set_crystal_dead(true);
    EXPECT_TRUE(nmi);
    EXPECT_EQ(rcc.sysclk_source(), 0);
    EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSEON);
    EXPECT_TRUE(rd(Rcc::CIR) & (1u << 7));
}

}  // namespace
