// The backup domain and the debug cycle counter: BKP registers behind
// PWR_CR.DBP that outlive a system reset, the RTC's synchronisation flags
// and counter at RTCCLK, and DWT CYCCNT at the core clock.
#include <gtest/gtest.h>

#include <vector>

#include "stm32f103/bkp.h"
#include "core/dwt.h"
#include "stm32f103/pwr.h"
#include "stm32f103/rcc.h"
#include "stm32f103/rtc.h"

using namespace emu;

namespace {

struct BackupTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pwr pwr{rcc};
    Bkp bkp{rcc, pwr};
    Rtc rtc{s, rcc, &pwr};

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB1ENR, 1u << 27 | 1u << 28, 4);  // BKPEN, PWREN
    }
    void run_for(Cycles c) { s.run_until(s.now() + c); }
    // RTCCLK from the LSI (40 kHz): 1800 cycles per RTCCLK period.
    void start_rtc_on_lsi() {
        pwr.write(Pwr::CR, Pwr::DBP, 4);
        rcc.write(Rcc::CSR, 1, 4);  // LSION
        run_for(from_ms(1));
        rcc.write(Rcc::BDCR, (2u << 8) | (1u << 15), 4);  // RTCSEL = LSI, RTCEN
    }
};

TEST_F(BackupTest, BackupRegistersNeedDbpAndOutliveASystemReset) {
    bkp.write(Bkp::DR1, 0x1234, 4);
    EXPECT_EQ(bkp.read(Bkp::DR1, 4), 0u);  // write-protected
    pwr.write(Pwr::CR, Pwr::DBP, 4);
    bkp.write(Bkp::DR1, 0x1234, 4);
    bkp.write(Bkp::DR10, 0xFFFFFFFF, 4);
    EXPECT_EQ(bkp.read(Bkp::DR1, 4), 0x1234u);
    EXPECT_EQ(bkp.read(Bkp::DR10, 4), 0xFFFFu);  // 16-bit registers
    bkp.reset(), pwr.reset(), rcc.reset();
    rcc.write(Rcc::APB1ENR, 1u << 27 | 1u << 28, 4);
    EXPECT_EQ(bkp.read(Bkp::DR1, 4), 0x1234u);
    bkp.backup_reset();  // power-on without a backup battery, or BDRST
    EXPECT_EQ(bkp.read(Bkp::DR1, 4), 0u);
}

TEST_F(BackupTest, RtcSynchronisationFlagsWaitForRtcclk) {
    rtc.write(Rtc::CRL, Rtc::CNF, 4);  // write-protected until DBP
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::CNF);
    pwr.write(Pwr::CR, Pwr::DBP, 4);
    // No RTCCLK yet: RSF never sets, and leaving configuration mode never completes.
    rtc.write(Rtc::CRL, 0, 4);
    run_for(from_ms(1));
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::RSF);
    EXPECT_TRUE(rtc.read(Rtc::CRL, 4) & Rtc::RTOFF);
    rtc.write(Rtc::CRL, Rtc::CNF, 4);
    rtc.write(Rtc::CRL, 0, 4);
    run_for(from_ms(1));
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::RTOFF);

    rtc.backup_reset();
    EXPECT_EQ(rtc.read(Rtc::DIVL, 4), 0x8000u);  // the reset value: 1 Hz from 32.768 kHz
    start_rtc_on_lsi();
    const Cycles started = s.now();
    const Cycles period = CPU_HZ / 40'000;
    rtc.write(Rtc::CRL, 0, 4);  // clear RSF
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::RSF);
    run_for(period + 1);
    EXPECT_TRUE(rtc.read(Rtc::CRL, 4) & Rtc::RSF);
    // Configuration: PRL = 39 (1 ms seconds here), CNT = 100; the values
    // take effect when RTOFF returns, three RTCCLK cycles after CNF clears.
    rtc.write(Rtc::CRL, Rtc::CNF, 4);
    rtc.write(Rtc::PRLL, 39, 4);
    rtc.write(Rtc::CNTL, 100, 4);
    rtc.write(Rtc::CRL, 0, 4);
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::RTOFF);
    run_for(2 * period);
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::RTOFF);
    run_for(period + 1);
    EXPECT_TRUE(rtc.read(Rtc::CRL, 4) & Rtc::RTOFF);
    EXPECT_EQ(rtc.read(Rtc::CNTL, 4), 100u);
    rtc.write(Rtc::CRL, 0, 4);  // clear SECF
    // A new PRL counts from the next reload: DIV runs down from 0x8000
    // first, then the counter steps every PRL + 1 = 40 RTCCLK periods.
    run_for(from_ms(10));
    EXPECT_EQ(rtc.read(Rtc::CNTL, 4), 100u);
    s.run_until(started + 0x8001 * period + 9 * 40 * period + period / 2);
    uint32_t cnt = rtc.read(Rtc::CNTL, 4);
    EXPECT_GE(cnt, 109u);
    EXPECT_LE(cnt, 110u);
    EXPECT_TRUE(rtc.read(Rtc::CRL, 4) & Rtc::SECF);
    // Outside configuration mode the counter is not writable.
    rtc.write(Rtc::CNTL, 5, 4);
    EXPECT_GE(rtc.read(Rtc::CNTL, 4), 109u);
    // A system reset leaves the counter; RSF must be awaited again.
    rtc.reset();
    EXPECT_FALSE(rtc.read(Rtc::CRL, 4) & Rtc::RSF);
    EXPECT_GE(rtc.read(Rtc::CNTL, 4), 109u);
}

// The alarm flag rises when CNT reaches ALR, at that moment: the alarm
// signal (EXTI line 17) follows ALRF, the global interrupt ALRF and ALRIE.
TEST_F(BackupTest, RtcAlarmAndSecondInterruptsAtTheirMoments) {
    start_rtc_on_lsi();
    const Cycles started = s.now(), period = CPU_HZ / 40'000;
    std::vector<std::pair<Cycles, bool>> alarm;
    rtc.on_alarm = [&](bool level) { alarm.push_back({s.now(), level}); };
    rtc.write(Rtc::CRL, Rtc::CNF, 4);
    rtc.write(Rtc::PRLL, 39, 4);  // a counter step every 40 RTCCLK edges: 1 ms
    rtc.write(Rtc::CNTL, 0, 4);
    rtc.write(Rtc::ALRH, 0, 4);  // from its reset value 0xFFFF
    rtc.write(Rtc::ALRL, 5, 4);
    rtc.write(Rtc::CRL, 0, 4);
    run_for(from_us(100));
    ASSERT_TRUE(rtc.read(Rtc::CRL, 4) & Rtc::RTOFF);
    rtc.write(Rtc::CRH, 2, 4);  // ALRIE
    run_for(from_ms(900));
    // DIV runs down from its reset value 0x8000 (the first step after
    // 0x8001 RTCCLK periods), then one step every 1 ms: CNT reaches 5 four
    // steps later.
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_TRUE(alarm[0].second);
    const Cycles due = started + 0x8001 * period + 4 * 40 * period;
    EXPECT_GT(alarm[0].first, due - from_us(100));
    EXPECT_LT(alarm[0].first, due + from_us(100));
    EXPECT_TRUE(rtc.irq.level());
    rtc.write(Rtc::CRL, uint32_t(~Rtc::ALRF) & 0xF, 4);
    EXPECT_FALSE(rtc.irq.level());
    ASSERT_EQ(alarm.size(), 2u);
    EXPECT_FALSE(alarm[1].second);
    rtc.write(Rtc::CRH, 1, 4);  // SECIE: the next counter step
    rtc.write(Rtc::CRL, 0, 4);
    EXPECT_FALSE(rtc.irq.level());
    run_for(from_us(1001));
    EXPECT_TRUE(rtc.irq.level());
}

TEST(DwtTest, CycleCounterCountsCoreClocksWhileEnabled) {
    Scheduler s;
    Rcc rcc{s};
    Dwt dwt{s, [&] { return rcc.hclk_hz(); }};
    ASSERT_EQ(rcc.hclk_hz(), 8'000'000u);  // HSI after reset
    EXPECT_EQ(dwt.read(Dwt::CTRL, 4), Dwt::CTRL_NUMCOMP_4);
    dwt.write(Dwt::CTRL, Dwt::CTRL_CYCCNTENA, 4);
    s.run_until(s.now() + from_ms(1));
    EXPECT_EQ(dwt.read(Dwt::CYCCNT, 4), 0u);  // TRCENA clear: the unit has no power
    dwt.demcr.write(0, Dwt::DEMCR_TRCENA, 4);
    s.run_until(s.now() + from_ms(1));
    EXPECT_EQ(dwt.read(Dwt::CYCCNT, 4), 8000u);
    dwt.write(Dwt::CYCCNT, 0xFFFFFFF0u, 4);
    s.run_until(s.now() + 9 * 32);
    EXPECT_EQ(dwt.read(Dwt::CYCCNT, 4), 16u);  // wraps
    dwt.write(Dwt::CTRL, 0, 4);
    s.run_until(s.now() + from_ms(1));
    EXPECT_EQ(dwt.read(Dwt::CYCCNT, 4), 16u);
}

}  // namespace
