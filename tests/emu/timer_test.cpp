#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "clock_72mhz.h"
#include "stm32f103/dma.h"
#include "world/encoder.h"
#include "stm32f103/rcc.h"
#include "stm32f103/timer.h"

using namespace emu;

namespace {

// Field values in place.
constexpr uint32_t ccmr(int x, uint32_t bits) { return bits << Timer::ccmr_shift(x); }
constexpr uint32_t oc_mode(unsigned m) { return Timer::field(Timer::CCMR_OCM, m); }
constexpr uint32_t smcr(unsigned ts, unsigned sms) { return Timer::field(Timer::SMCR_TS, ts) | Timer::field(Timer::SMCR_SMS, sms); }
constexpr uint32_t mms(unsigned m) { return Timer::field(Timer::CR2_MMS, m); }
constexpr uint32_t cms(unsigned m) { return Timer::field(Timer::CR1_CMS, m); }

// Records the rising edges of DMA requests with their times.
struct Requests : DmaSink {
    Scheduler &s;
    std::vector<std::pair<int, Cycles>> seen;
    explicit Requests(Scheduler &sc) : s(sc) {}
    void dma_request(int ch, bool level) override {
        if (level) seen.push_back({ch, s.now()});
    }
    std::vector<Cycles> times(int ch) const {
        std::vector<Cycles> t;
        for (auto &[c, when] : seen)
            if (c == ch) t.push_back(when);
        return t;
    }
};

struct TimerTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Timer tim1{s, rcc, 1}, tim2{s, rcc, 2}, tim3{s, rcc, 3}, tim4{s, rcc, 4};
    Requests req{s};
    Cycles K = 1;
    uint32_t us = 0;  // PSC value for 1 us counts

    void SetUp() override {
        rcc.power_on();
        clock_72mhz(s, rcc);
        s.run_until(s.now() + 100);
        // Whatever the clock tree reached, both timer clocks are equal and
        // divide the 72 MHz time base: K cycles per timer clock.
        ASSERT_EQ(rcc.tim_clk_hz(1), rcc.tim_clk_hz(2));
        ASSERT_EQ(CPU_HZ % rcc.tim_clk_hz(1), 0u);
        K = CPU_HZ / rcc.tim_clk_hz(1);
        us = rcc.tim_clk_hz(1) / 1'000'000 - 1;
        rcc.write(Rcc::APB2ENR, 1u << 11, 4);              // TIM1
        rcc.write(Rcc::APB1ENR, 7u, 4);                    // TIM2..4
        for (Timer *t : {&tim1, &tim2, &tim3, &tim4}) t->reset();
        s.run_until(s.now() + 1000 - s.now() % 1000);
    }
    // In timer clocks.
    void run(Cycles c) { s.run_until(s.now() + c * K); }
    void run_to(Cycles t) { s.run_until(t); }
};

TEST_F(TimerTest, UpdatePeriodFollowsPscAndArrWithBufferedPrescaler) {
    tim3.dma_up.connect(&req, 3);
    tim3.write(Timer::PSC, us, 4);
    tim3.write(Timer::ARR, 999, 4);  // 1 ms
    tim3.write(Timer::EGR, Timer::EGR_UG, 4); // load PSC
    tim3.write(Timer::SR, 0, 4);
    tim3.write(Timer::DIER, Timer::DIER_UIE | Timer::DIER_UDE, 4);
    Cycles t0 = s.now();
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);
    run_to(t0 + from_us(500));
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 500u);
    tim3.write(Timer::PSC, (us + 1) / 2 - 1, 4);  // twice the rate, from the next update on
    run_to(t0 + from_ms(1) - 1);
    EXPECT_FALSE(tim3.irq.level());
    run_to(t0 + from_ms(1));
    EXPECT_TRUE(tim3.irq.level());
    tim3.write(Timer::SR, ~Timer::SR_UIF, 4);
    EXPECT_FALSE(tim3.irq.level());
    run_to(t0 + from_us(1500));
    EXPECT_TRUE(tim3.irq.level());
    EXPECT_EQ(req.times(3), (std::vector<Cycles>{t0 + from_ms(1), t0 + from_us(1500)}));
}

TEST_F(TimerTest, AutoReloadPreload) {
    for (bool arpe : {false, true}) {
        tim2.reset();
        tim2.write(Timer::ARR, 99, 4);
        tim2.write(Timer::DIER, Timer::DIER_UIE, 4);
        Cycles t0 = s.now();
        tim2.write(Timer::CR1, Timer::CR1_CEN | (arpe ? uint32_t(Timer::CR1_ARPE) : 0u), 4);
        run(50);
        tim2.write(Timer::ARR, 59, 4);  // immediate without ARPE, after the update with it
        run_to(t0 + 60 * K - 1);
        EXPECT_FALSE(tim2.read(Timer::SR, 4) & Timer::SR_UIF);
        run_to(t0 + 100 * K);
        EXPECT_EQ(tim2.read(Timer::SR, 4) & Timer::SR_UIF, Timer::SR_UIF) << arpe;
        tim2.write(Timer::SR, 0, 4);
        Cycles first = t0 + (arpe ? 100 : 60) * K;
        run_to(first + 60 * K - 1);
        EXPECT_FALSE(tim2.read(Timer::SR, 4) & Timer::SR_UIF) << arpe;
        run(1);
        EXPECT_TRUE(tim2.read(Timer::SR, 4) & Timer::SR_UIF) << arpe;
        EXPECT_EQ(tim2.read(Timer::ARR, 4), 59u);
    }
}

TEST_F(TimerTest, OnePulseStopsAtTheUpdate) {
    tim3.write(Timer::ARR, 499, 4);
    tim3.write(Timer::DIER, Timer::DIER_UIE, 4);
    Cycles t0 = s.now();
    tim3.write(Timer::CR1, Timer::CR1_CEN | Timer::CR1_OPM, 4);
    run_to(t0 + 500 * K);
    EXPECT_TRUE(tim3.irq.level());
    EXPECT_FALSE(tim3.read(Timer::CR1, 4) & Timer::CR1_CEN);
    run(1000);
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 0u);
    tim3.write(Timer::SR, 0, 4);
    run(5000);
    EXPECT_FALSE(tim3.read(Timer::SR, 4) & Timer::SR_UIF);
}

TEST_F(TimerTest, UgSetsUifOnlyWithoutUrs) {
    tim4.dma_up.connect(&req, 7);
    tim4.write(Timer::DIER, Timer::DIER_UDE, 4);
    tim4.write(Timer::PSC, 9, 4);
    tim4.write(Timer::CR1, Timer::CR1_URS, 4);
    tim4.write(Timer::EGR, Timer::EGR_UG, 4);
    EXPECT_EQ(tim4.read(Timer::SR, 4), 0u);
    EXPECT_TRUE(req.seen.empty());
    EXPECT_EQ(tim4.read(Timer::PSC, 4), 9u);
    // The prescaler was loaded anyway: 10 cycles per count.
    tim4.write(Timer::ARR, 1000, 4);
    tim4.write(Timer::CR1, Timer::CR1_URS | Timer::CR1_CEN, 4);
    run(105);
    EXPECT_EQ(tim4.read(Timer::CNT, 4), 10u);
    tim4.write(Timer::CR1, Timer::CR1_CEN, 4);
    tim4.write(Timer::EGR, Timer::EGR_UG, 4);
    EXPECT_EQ(tim4.read(Timer::SR, 4), Timer::SR_UIF);
    EXPECT_EQ(tim4.read(Timer::CNT, 4), 0u);
    EXPECT_EQ(req.seen.size(), 1u);
}

// TIM1 reset by falling edges of TI1 (csync), a compare channel requesting DMA
// at a fixed delay after each edge.
TEST_F(TimerTest, SlaveResetOnTi1EdgesWithCompareDma) {
    tim1.dma_cc[3].connect(&req, 6);
    tim1.irq_up.connect(nullptr, 25);
    tim1.write(Timer::CCMR1, Timer::CCS_TI_OWN, 4);      // CC1S = 01 (TI1), no filter
    tim1.write(Timer::CCER, Timer::CCER_CC1P, 4);        // CC1P: falling edge
    tim1.write(Timer::SMCR, smcr(Timer::TS_TI1FP1, Timer::SMS_RESET), 4);  // TS = TI1FP1, SMS = reset
    tim1.write(Timer::ARR, 0xFFFF, 4);
    tim1.write(Timer::CCR3, 700, 4);
    tim1.write(Timer::DIER, Timer::DIER_UIE | Timer::DIER_CC3DE, 4);
    Cycles start = s.now();
    tim1.write(Timer::CR1, Timer::CR1_URS | Timer::CR1_CEN, 4);
    tim1.set_ti(1, true);
    Cycles edges[3];
    for (int line = 0; line < 3; line++) {
        run(1234 + 17 * line);
        edges[line] = s.now();
        tim1.set_ti(1, false);
        EXPECT_EQ(tim1.read(Timer::CNT, 4), 0u);
        EXPECT_TRUE(tim1.read(Timer::SR, 4) & Timer::SR_TIF);
        run(300);
        tim1.set_ti(1, true);  // rising edges do nothing
        EXPECT_EQ(tim1.read(Timer::CNT, 4), 300u);
    }
    run(2000);
    EXPECT_FALSE(tim1.irq_up.level());  // URS: the slave resets raise no update interrupt
    EXPECT_EQ(req.times(6), (std::vector<Cycles>{start + 700 * K, edges[0] + 700 * K, edges[1] + 700 * K, edges[2] + 700 * K}));
    EXPECT_TRUE(tim1.read(Timer::SR, 4) & Timer::SR_CC3IF);
}

TEST_F(TimerTest, InputFilterDelaysAndRejectsGlitches) {
    tim1.write(Timer::CCMR1, 0x31, 4);  // CC1S = 01, IC1F = 0011: 8 samples of CK_INT
    tim1.write(Timer::SMCR, smcr(Timer::TS_TI1FP1, Timer::SMS_RESET), 4);
    tim1.write(Timer::CR1, Timer::CR1_CEN, 4);
    tim1.write(Timer::ARR, 0xFFFF, 4);
    run(5000);
    tim1.set_ti(1, true);
    run(7);
    tim1.set_ti(1, false);  // 7 cycles: rejected
    run(100);
    EXPECT_EQ(tim1.read(Timer::CNT, 4), 5107u);
    tim1.set_ti(1, true);
    run(8);
    EXPECT_EQ(tim1.read(Timer::CNT, 4), 0u);  // reset 8 clocks after the edge
    EXPECT_TRUE(tim1.read(Timer::SR, 4) & Timer::SR_UIF);
}

// TIM2 and TIM4 in one-pulse trigger mode started by TIM1's update TRGO.
TEST_F(TimerTest, TriggerModeFromAnotherTimersTrgo) {
    tim1.connect_trgo(tim2, 0);
    tim1.connect_trgo(tim4, 0);
    tim2.dma_up.connect(&req, 2);
    tim4.dma_up.connect(&req, 7);
    for (Timer *t : {&tim2, &tim4}) {
        t->write(Timer::SMCR, smcr(0, Timer::SMS_TRIGGER), 4);  // ITR0, trigger mode
        t->write(Timer::DIER, Timer::DIER_UDE, 4);
        t->write(Timer::CR1, Timer::CR1_OPM | Timer::CR1_URS, 4);
    }
    tim2.write(Timer::ARR, 99, 4);
    tim4.write(Timer::ARR, 249, 4);
    tim1.write(Timer::CR2, mms(Timer::MMS_UPDATE), 4);  // MMS = update
    tim1.write(Timer::ARR, 999, 4);
    Cycles t0 = s.now();
    tim1.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(3500);
    EXPECT_EQ(req.times(2), (std::vector<Cycles>{t0 + 1100 * K, t0 + 2100 * K, t0 + 3100 * K}));
    EXPECT_EQ(req.times(7), (std::vector<Cycles>{t0 + 1250 * K, t0 + 2250 * K, t0 + 3250 * K}));
    EXPECT_FALSE(tim2.read(Timer::CR1, 4) & Timer::CR1_CEN);
    EXPECT_TRUE(tim2.read(Timer::SR, 4) & Timer::SR_TIF);
}

// TRGO from OC2REF (PWM mode 2): TIM4 starts at the compare match after each
// slave reset of TIM1; compare pulse mode (MMS = 011) pulses on CC1 matches.
TEST_F(TimerTest, TrgoFromCompareReference) {
    tim1.connect_trgo(tim4, 0);
    tim4.dma_up.connect(&req, 7);
    tim4.write(Timer::SMCR, smcr(0, Timer::SMS_TRIGGER), 4);
    tim4.write(Timer::DIER, Timer::DIER_UDE, 4);
    tim4.write(Timer::ARR, 49, 4);
    tim4.write(Timer::CR1, Timer::CR1_OPM, 4);
    tim1.write(Timer::CCMR1, Timer::CCS_TI_OWN | ccmr(2, oc_mode(Timer::OCM_PWM2)), 4);  // CC1 input on TI1, OC2M = PWM2
    tim1.write(Timer::CCER, Timer::CCER_CC1P, 4);  // falling edges of TI1
    tim1.write(Timer::SMCR, smcr(Timer::TS_TI1FP1, Timer::SMS_RESET), 4);
    tim1.write(Timer::CR2, mms(Timer::MMS_OC1REF + 1), 4);  // MMS = OC2REF
    tim1.write(Timer::ARR, 0xFFFF, 4);
    tim1.write(Timer::CCR2, 300, 4);
    tim1.write(Timer::CR1, Timer::CR1_URS | Timer::CR1_CEN, 4);
    tim1.set_ti(1, true);
    run(1000);  // the first match, at 300, started TIM4 once already
    req.seen.clear();
    Cycles edge = s.now();
    tim1.set_ti(1, false);
    EXPECT_FALSE(tim1.trgo());
    run(299);
    EXPECT_FALSE(tim1.trgo());
    run(1);
    EXPECT_TRUE(tim1.trgo());
    run(100);
    EXPECT_EQ(req.times(7), (std::vector<Cycles>{edge + 350 * K}));
    // Compare pulse: one TRGO pulse per CC1 match.
    std::vector<Cycles> pulses;
    tim2.trgo_listeners.push_back([&](bool l) {
        if (l) pulses.push_back(s.now());
    });
    tim2.write(Timer::CR2, mms(Timer::MMS_PULSE), 4);
    tim2.write(Timer::ARR, 99, 4);
    tim2.write(Timer::CCR1, 10, 4);
    Cycles t0 = s.now();
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(250);
    EXPECT_EQ(pulses, (std::vector<Cycles>{t0 + 10 * K, t0 + 110 * K, t0 + 210 * K}));
}

TEST_F(TimerTest, InputCaptureWithFilterPrescalerAndOvercapture) {
    tim3.write(Timer::PSC, us, 4);
    tim3.write(Timer::EGR, Timer::EGR_UG, 4);
    tim3.write(Timer::ARR, 0xFFFF, 4);
    tim3.write(Timer::CCMR1, 0x21 | (0u << 2), 4);  // CC1S = 01, IC1F = 0010: 4 samples
    tim3.write(Timer::CCER, Timer::CCER_CC1E | Timer::CCER_CC1P, 4);                // CC1E, falling edge
    tim3.write(Timer::DIER, Timer::DIER_CC1IE, 4);
    tim3.write(Timer::SR, 0, 4);
    Cycles t0 = s.now();
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);
    tim3.set_ti(1, true);
    run_to(s.now() + from_us(40));
    tim3.set_ti(1, false);
    EXPECT_FALSE(tim3.irq.level());
    run(4);  // after the filter
    EXPECT_TRUE(tim3.irq.level());
    EXPECT_EQ(tim3.read(Timer::CCR1, 4), 40u);
    EXPECT_FALSE(tim3.irq.level());  // reading the capture clears CC1IF
    Cycles cap = 0;
    for (int i = 0; i < 2; i++) {
        run_to(s.now() + from_us(10));
        tim3.set_ti(1, true);
        run_to(s.now() + from_us(10));
        tim3.set_ti(1, false);
        run(4);
        cap = s.now();
        run_to(s.now() + from_us(1));
    }
    EXPECT_EQ(tim3.read(Timer::SR, 4) & (Timer::SR_CC1IF | Timer::SR_CC1OF), Timer::SR_CC1IF | Timer::SR_CC1OF);
    EXPECT_EQ(tim3.read(Timer::CCR1, 4), (cap - t0) / from_us(1));
    // Capture prescaler /2: every second edge.
    tim3.write(Timer::SR, 0, 4);
    tim3.write(Timer::CCER, 0, 4);
    tim3.write(Timer::CCMR1, 0x01 | (1u << 2), 4);
    tim3.write(Timer::CCER, Timer::CCER_CC1E | Timer::CCER_CC1P, 4);
    tim3.set_ti(1, true);
    tim3.set_ti(1, false);
    EXPECT_FALSE(tim3.read(Timer::SR, 4) & Timer::SR_CC1IF);
    run_to(s.now() + from_us(5));
    tim3.set_ti(1, true);
    tim3.set_ti(1, false);
    EXPECT_TRUE(tim3.read(Timer::SR, 4) & Timer::SR_CC1IF);
}

TEST_F(TimerTest, FlagsAppearWithoutInterruptsEnabled) {
    tim2.write(Timer::ARR, 999, 4);
    tim2.write(Timer::CCR1, 400, 4);
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(399);
    EXPECT_EQ(tim2.read(Timer::SR, 4), 0u);
    run(1);
    EXPECT_EQ(tim2.read(Timer::SR, 4), Timer::SR_CC1IF);
    run(100000);
    EXPECT_EQ(tim2.read(Timer::SR, 4), 0x1Fu);  // CCR2..4 = 0 match at every wrap
    tim2.write(Timer::SR, 0, 4);
    tim2.write(Timer::DIER, Timer::DIER_UIE, 4);
    EXPECT_FALSE(tim2.irq.level());
    run(1000);
    EXPECT_TRUE(tim2.irq.level());
}

TEST_F(TimerTest, RepetitionCounterAndGatedMode) {
    tim1.write(Timer::ARR, 9, 4);
    tim1.write(Timer::RCR, 2, 4);
    tim1.write(Timer::EGR, Timer::EGR_UG, 4);
    tim1.write(Timer::SR, 0, 4);
    tim1.write(Timer::DIER, Timer::DIER_UIE, 4);
    tim1.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(29);
    EXPECT_FALSE(tim1.irq_up.level());
    run(1);
    EXPECT_TRUE(tim1.irq_up.level());
    // Gated by TIM2's enable TRGO.
    tim2.write(Timer::CR2, mms(Timer::MMS_ENABLE), 4);
    tim2.connect_trgo(tim3, 1);
    tim3.write(Timer::SMCR, smcr(1, Timer::SMS_GATED), 4);
    tim3.write(Timer::ARR, 0xFFFF, 4);
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(100);
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 0u);
    tim2.write(Timer::ARR, 0xFFFF, 4);
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(100);
    tim2.write(Timer::CR1, 0, 4);
    run(100);
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 100u);
}

TEST_F(TimerTest, ClockOffReadsZero) {
    tim3.write(Timer::ARR, 123, 4);
    rcc.write(Rcc::APB1ENR, 0, 4);
    EXPECT_EQ(tim3.read(Timer::ARR, 4), 0u);
    tim3.write(Timer::ARR, 5, 4);
    rcc.write(Rcc::APB1ENR, 7, 4);
    EXPECT_EQ(tim3.read(Timer::ARR, 4), 123u);
}

}  // namespace

namespace {

// The slave-mode trigger and the captures follow a polarity change at once:
// gated on TI1FP1, flipping CC1P with TI1 high closes the gate there and
// then; with a capture enabled, the flip that makes its input active is an
// active edge.
TEST_F(TimerTest, PolarityChangeActsOnTriggerAndCaptureAtOnce) {
    tim3.write(Timer::PSC, us, 4);
    tim3.write(Timer::EGR, Timer::EGR_UG, 4);
    tim3.write(Timer::ARR, 0xFFFF, 4);
    tim3.write(Timer::CCMR1, Timer::CCS_TI_OWN, 4);  // CC1S = 01: IC1 on TI1
    tim3.write(Timer::SMCR, smcr(Timer::TS_TI1FP1, Timer::SMS_GATED), 4);  // TS = TI1FP1, SMS = gated
    tim3.set_ti(1, true);
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);
    run_to(s.now() + from_us(10));
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 10u);
    tim3.write(Timer::CCER, Timer::CCER_CC1P, 4);  // CC1P: TI1FP1 now low, the gate closes
    run_to(s.now() + from_us(10));
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 10u);
    tim3.write(Timer::CCER, 0x0, 4);
    run_to(s.now() + from_us(5));
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 15u);

    // Capture on TI2 (CC2S = 01), enabled with the falling polarity while TI2
    // is high: setting CC2P back to rising makes IC2 active, a capture.
    tim3.write(Timer::SMCR, 0, 4);
    tim3.write(Timer::CCMR1, Timer::CCS_TI_OWN | ccmr(2, Timer::CCS_TI_OWN), 4);
    tim3.set_ti(2, true);
    tim3.write(Timer::CCER, Timer::CCER_CC2E | Timer::CCER_CC2P, 4);  // CC2E, CC2P falling: IC2 inactive
    tim3.write(Timer::SR, 0, 4);
    tim3.write(Timer::CCER, Timer::CCER_CC2E, 4);  // rising: IC2 active
    EXPECT_TRUE(tim3.read(Timer::SR, 4) & 4);  // CC2IF
    tim3.write(Timer::CCER, Timer::CCER_CC2E | Timer::CCER_CC2P, 4);  // back to falling: inactive, no capture
    tim3.write(Timer::SR, 0, 4);
    tim3.write(Timer::CCER, Timer::CCER_CC2E | Timer::CCER_CC2P, 4);
    EXPECT_FALSE(tim3.read(Timer::SR, 4) & 4);
}

}  // namespace

namespace {

// Encoder mode on TIM2 with the board's encoder on PA0/PA1 (pulled up):
// counting on both inputs, each detent is four steps, right up and left
// down, contact bounce cancelling out; the counter wraps between 0 and ARR
// with an update, and DIR shows the direction.
TEST_F(TimerTest, EncoderModeCountsTheBoardsEncoder) {
    Pins pins;
    Encoder enc{s, pins, pin_id('A', 0), pin_id('A', 1), pin_id('A', 2)};
    for (int ch = 1; ch <= 2; ch++) {
        int pin = pin_id('A', ch - 1);
        pins.set_config(pin, 0x8, true);  // input with pull-up
        pins.listen_input(pin, [this, ch](bool level) { tim2.set_ti(ch, level); });
        tim2.set_ti(ch, pins.input(pin));
    }
    tim2.write(Timer::CCMR1, Timer::CCS_TI_OWN | ccmr(2, Timer::CCS_TI_OWN), 4);  // CC1S = CC2S = 01
    tim2.write(Timer::ARR, 9, 4);
    tim2.write(Timer::SMCR, smcr(0, Timer::SMS_ENCODER3), 4);  // SMS = 011: both inputs
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    enc.turn(true, 2);
    run_to(enc.idle_at() + from_ms(1));
    EXPECT_EQ(tim2.read(Timer::CNT, 4), 8u);
    EXPECT_FALSE(tim2.read(Timer::CR1, 4) & 0x10);
    tim2.write(Timer::SR, 0, 4);
    enc.turn(true, 1);  // 8 -> 9 -> 0 (update) -> 1 -> 2
    run_to(enc.idle_at() + from_ms(1));
    EXPECT_EQ(tim2.read(Timer::CNT, 4), 2u);
    EXPECT_TRUE(tim2.read(Timer::SR, 4) & Timer::SR_UIF);
    enc.turn(false, 1);  // 2 -> 1 -> 0 -> 9 (update) -> 8
    run_to(enc.idle_at() + from_ms(1));
    EXPECT_EQ(tim2.read(Timer::CNT, 4), 8u);
    EXPECT_TRUE(tim2.read(Timer::CR1, 4) & 0x10);
    // Counting on TI1 only: two steps per detent.
    tim2.write(Timer::SMCR, smcr(0, Timer::SMS_ENCODER2), 4);
    tim2.write(Timer::CNT, 0, 4);
    enc.turn(true, 1);
    run_to(enc.idle_at() + from_ms(1));
    EXPECT_EQ(tim2.read(Timer::CNT, 4), 2u);
}

// PWM mode 1 on TIM3 CH1 (PA6): high while CNT < CCR1, inverted by CC1P, 0
// with the output disabled; the pin shows it only as an alternate-function output.
TEST_F(TimerTest, PwmReachesThePin) {
    Pins pins;
    const int pa6 = pin_id('A', 6);
    const int out[5] = {-1, pa6, -1, -1, -1};
    tim3.set_output_pins(&pins, out);
    pins.set_config(pa6, 0xB, false);
    tim3.write(Timer::PSC, us, 4);
    tim3.write(Timer::ARR, 99, 4);
    tim3.write(Timer::CCR1, 25, 4);
    tim3.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1), 4);  // OC1M = PWM mode 1
    tim3.write(Timer::EGR, Timer::EGR_UG, 4);
    tim3.write(Timer::CCER, Timer::CCER_CC1E, 4);  // CC1E
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);
    Cycles t0 = s.now();
    auto level_at = [&](uint64_t at_us) {
        run_to(t0 + from_us(at_us) + from_ns(500));
        return pins.level(pa6);
    };
    for (int period = 0; period < 3; period++) {
        EXPECT_TRUE(level_at(100 * period + 1)) << period;
        EXPECT_TRUE(level_at(100 * period + 24)) << period;
        EXPECT_FALSE(level_at(100 * period + 25)) << period;
        EXPECT_FALSE(level_at(100 * period + 99)) << period;
    }
    tim3.write(Timer::CCER, Timer::CCER_CC1E | Timer::CCER_CC1P, 4);  // CC1P: active low
    EXPECT_FALSE(level_at(310));
    EXPECT_TRUE(level_at(330));
    tim3.write(Timer::CCER, 0, 4);  // disabled: 0
    EXPECT_FALSE(level_at(410));
    EXPECT_FALSE(level_at(430));
    tim3.write(Timer::CCER, Timer::CCER_CC1E, 4);
    pins.set_config(pa6, 0x3, true);  // a plain output: the timer does not reach the pin
    EXPECT_TRUE(level_at(530));
}

}  // namespace

namespace {

// With UDIS (no update events) and with TIM1's repetition counter, PWM
// still restarts each period on the pin.
TEST_F(TimerTest, PwmPinRestartsEachPeriodWithoutUpdateEvents) {
    Pins pins;
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant);
        Timer &t = variant == 0 ? tim3 : tim1;
        int pin = variant == 0 ? pin_id('A', 6) : pin_id('A', 8);
        const int out[5] = {-1, pin, -1, -1, -1};
        t.set_output_pins(&pins, out);
        pins.set_config(pin, 0xB, false);
        t.write(Timer::PSC, us, 4);
        t.write(Timer::ARR, 99, 4);
        t.write(Timer::CCR1, 25, 4);
        for (uint32_t ccr = 0x38; ccr <= 0x40; ccr += 4) t.write(ccr, 50, 4);  // no other match at 0
        t.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1), 4);  // PWM mode 1
        if (variant == 1) t.write(Timer::RCR, 3, 4), t.write(Timer::BDTR, Timer::BDTR_MOE, 4);  // repetition 3
        t.write(Timer::EGR, Timer::EGR_UG, 4);
        if (variant == 0) t.write(Timer::CR1, Timer::CR1_UDIS, 4);
        t.write(Timer::CCER, Timer::CCER_CC1E, 4);
        t.write(Timer::CR1, Timer::CR1_CEN | (variant == 0 ? Timer::CR1_UDIS : 0), 4);
        Cycles t0 = s.now();
        for (int period = 0; period < 3; period++) {
            run_to(t0 + from_us(100 * period + 10));
            EXPECT_TRUE(pins.level(pin)) << period;
            run_to(t0 + from_us(100 * period + 50));
            EXPECT_FALSE(pins.level(pin)) << period;
        }
        t.write(Timer::CR1, 0, 4);
    }
}

}  // namespace

// A register access in the very cycle of a compare match (the handler that
// clears the flags, held up until then) keeps the match and its DMA request.
TEST_F(TimerTest, CompareMatchSurvivesAnAccessInItsCycle) {
    tim1.dma_cc[3].connect(&req, 6);
    tim1.write(Timer::ARR, 0xFFFF, 4);
    tim1.write(Timer::CCR3, 1104, 4);
    tim1.write(Timer::DIER, Timer::DIER_CC3DE, 4);
    for (uint32_t reg : {Timer::SR, Timer::SMCR, Timer::CR1}) {
        SCOPED_TRACE(reg);
        req.seen.clear();
        tim1.write(Timer::CNT, 0, 4);
        Cycles start = s.now();
        // Scheduled first, so it runs ahead of the timer's own event.
        s.at(start + 1104 * K, [&] { tim1.write(reg, reg == Timer::CR1 ? Timer::CR1_CEN : 0, 4); });
        tim1.write(Timer::CR1, Timer::CR1_CEN, 4);
        run(1200);
        EXPECT_EQ(req.times(6), (std::vector<Cycles>{start + 1104 * K}));
        tim1.write(Timer::CR1, 0, 4);
    }
}

namespace {

// Down counting (DIR): from ARR to 0, the update at the underflow, the
// compare flag where the counter meets CCR1, PWM mode 1 active from there
// down; turning DIR off leaves the counter where it is and counts up.
TEST_F(TimerTest, DownCountingUnderflowCompareAndPwm) {
    Pins pins;
    const int pa6 = pin_id('A', 6);
    pins.set_config(pa6, 0xB, false);
    const int out[5] = {-1, pa6, -1, -1, -1};
    tim3.set_output_pins(&pins, out);
    tim3.write(Timer::PSC, us, 4);
    tim3.write(Timer::ARR, 999, 4);
    tim3.write(Timer::CCR1, 300, 4);
    tim3.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1), 4);  // PWM mode 1
    tim3.write(Timer::CCER, Timer::CCER_CC1E, 4);
    tim3.write(Timer::CR1, Timer::CR1_DIR, 4);  // DIR
    tim3.write(Timer::EGR, Timer::EGR_UG, 4);// UG: the counter from ARR
    tim3.write(Timer::SR, 0, 4);
    tim3.write(Timer::DIER, Timer::DIER_UIE | Timer::DIER_CC1IE, 4);
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 999u);
    EXPECT_FALSE(pins.level(pa6));
    Cycles t0 = s.now();
    tim3.write(Timer::CR1, Timer::CR1_DIR | Timer::CR1_CEN, 4);
    run_to(t0 + from_us(250));
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 749u);
    EXPECT_TRUE(tim3.read(Timer::CR1, 4) & (1u << 4));
    run_to(t0 + from_us(699) - 1);
    EXPECT_EQ(tim3.read(Timer::SR, 4) & Timer::SR_CC1IF, 0u);
    EXPECT_FALSE(pins.level(pa6));
    run_to(t0 + from_us(699));
    EXPECT_EQ(tim3.read(Timer::SR, 4) & (Timer::SR_CC1IF | Timer::SR_UIF), Timer::SR_CC1IF);  // CNT = 300
    EXPECT_TRUE(pins.level(pa6));
    run_to(t0 + from_us(1000) - 1);
    EXPECT_EQ(tim3.read(Timer::SR, 4) & Timer::SR_UIF, 0u);
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 0u);
    run_to(t0 + from_us(1000));
    EXPECT_TRUE(tim3.read(Timer::SR, 4) & Timer::SR_UIF);  // the underflow
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 999u);
    EXPECT_FALSE(pins.level(pa6));  // CNT > CCR1 again
    run_to(t0 + from_us(1100));
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);  // up again, from where it stands
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 899u);
    run_to(t0 + from_us(1150));
    EXPECT_EQ(tim3.read(Timer::CNT, 4), 949u);
}

}  // namespace

namespace {

// Centre-aligned counting, ARR 100 at 1 us a count: up to 100 (DIR turns,
// an update), down to 0 (an update), 200 us a period.  CCR1 = 30 is met at
// 30 us counting up and at 170 us counting down; CMS says which sets CC1IF.
// The flags come out the same with interrupts enabled (scheduled events)
// and without (worked out when SR is read).  PWM mode 1 on the pin is high
// from 170 us to 30 us of the next period: 60% low, centred on the top.
TEST_F(TimerTest, CentreAlignedCountingFlagsAndPwm) {
    struct Case {
        uint32_t cms;
        bool flag_up, flag_down;
    };
    constexpr Case cases[] = {{1, false, true}, {2, true, false}, {3, true, true}};
    Pins pins;
    const int pa6 = pin_id('A', 6);
    pins.set_config(pa6, 0xB, false);
    const int out[5] = {-1, pa6, -1, -1, -1};
    tim3.set_output_pins(&pins, out);
    for (const Case &c : cases)
        for (bool irqs : {false, true}) {
            SCOPED_TRACE(testing::Message() << "CMS " << c.cms << (irqs ? " with interrupts" : ""));
            tim3.reset();
            tim3.write(Timer::PSC, us, 4);
            tim3.write(Timer::ARR, 100, 4);
            tim3.write(Timer::CCR1, 30, 4);
            tim3.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1), 4);  // PWM mode 1
            tim3.write(Timer::CCER, Timer::CCER_CC1E, 4);
            tim3.write(Timer::CR1, cms(c.cms), 4);
            tim3.write(Timer::EGR, Timer::EGR_UG, 4);
            tim3.write(Timer::SR, 0, 4);
            if (irqs) tim3.write(Timer::DIER, Timer::DIER_UIE | Timer::DIER_CC1IE, 4);
            Cycles t0 = s.now();
            tim3.write(Timer::CR1, cms(c.cms) | Timer::CR1_CEN, 4);
            auto at = [&](uint64_t t_us, Cycles minus = 0) { run_to(t0 + from_us(t_us) - minus); };
            auto sr = [&] { return tim3.read(Timer::SR, 4) & (Timer::SR_UIF | Timer::SR_CC1IF); };
            auto dir = [&] { return (tim3.read(Timer::CR1, 4) >> 4) & 1; };

            at(30, 1);
            EXPECT_EQ(sr(), 0u);
            EXPECT_TRUE(pins.level(pa6));
            at(30);
            EXPECT_EQ(sr(), c.flag_up ? Timer::SR_CC1IF : 0u);
            EXPECT_FALSE(pins.level(pa6));
            tim3.write(Timer::SR, 0, 4);
            at(100, 1);
            EXPECT_EQ(tim3.read(Timer::CNT, 4), 99u);
            EXPECT_EQ(dir(), 0u);
            EXPECT_EQ(sr(), 0u);
            at(100);
            EXPECT_EQ(tim3.read(Timer::CNT, 4), 100u);
            EXPECT_EQ(dir(), 1u);
            EXPECT_EQ(sr(), Timer::SR_UIF);  // the overflow at the top
            tim3.write(Timer::SR, 0, 4);
            at(150);
            EXPECT_EQ(tim3.read(Timer::CNT, 4), 50u);
            at(170, 1);
            EXPECT_FALSE(pins.level(pa6));
            at(170);
            EXPECT_EQ(tim3.read(Timer::CNT, 4), 30u);
            EXPECT_EQ(sr(), c.flag_down ? Timer::SR_CC1IF : 0u);
            EXPECT_TRUE(pins.level(pa6));
            tim3.write(Timer::SR, 0, 4);
            at(200, 1);
            EXPECT_EQ(tim3.read(Timer::CNT, 4), 1u);
            EXPECT_EQ(sr(), 0u);
            at(200);
            EXPECT_EQ(tim3.read(Timer::CNT, 4), 0u);
            EXPECT_EQ(dir(), 0u);
            EXPECT_EQ(sr(), Timer::SR_UIF);  // the underflow
            EXPECT_TRUE(pins.level(pa6));
            at(230);
            EXPECT_EQ(sr(), Timer::SR_UIF | (c.flag_up ? Timer::SR_CC1IF : 0u));
            EXPECT_FALSE(pins.level(pa6));
            tim3.write(Timer::CR1, 0, 4);
        }
}

// PWM mode 1 at the ends of the range: CCR1 = 0 never active, CCR1 = ARR
// always active, both meeting the counter once a period (at 0 counting down,
// at ARR counting up).
TEST_F(TimerTest, CentreAlignedPwmAtTheEndsOfTheRange) {
    Pins pins;
    const int pa6 = pin_id('A', 6);
    pins.set_config(pa6, 0xB, false);
    const int out[5] = {-1, pa6, -1, -1, -1};
    tim3.set_output_pins(&pins, out);
    for (uint32_t ccr : {0u, 100u}) {
        SCOPED_TRACE(ccr);
        tim3.reset();
        tim3.write(Timer::PSC, us, 4);
        tim3.write(Timer::ARR, 100, 4);
        tim3.write(Timer::CCR1, ccr, 4);
        tim3.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1), 4);
        tim3.write(Timer::CCER, Timer::CCER_CC1E, 4);
        tim3.write(Timer::CR1, cms(3), 4);
        tim3.write(Timer::EGR, Timer::EGR_UG, 4);
        tim3.write(Timer::SR, 0, 4);
        Cycles t0 = s.now();
        tim3.write(Timer::CR1, cms(3) | Timer::CR1_CEN, 4);
        for (uint64_t t : {1, 99, 100, 101, 199, 200, 201, 300}) {
            run_to(t0 + from_us(t) + from_ns(500));
            EXPECT_EQ(pins.level(pa6), ccr != 0) << t;
        }
        uint32_t flag_at = ccr ? 300 : 200;  // CNT = CCR1 last
        tim3.write(Timer::SR, 0, 4);
        run_to(t0 + from_us(flag_at + 100) - 1);
        EXPECT_EQ(tim3.read(Timer::SR, 4) & Timer::SR_CC1IF, 0u);
        run_to(t0 + from_us(flag_at + 200));
        EXPECT_EQ(tim3.read(Timer::SR, 4) & Timer::SR_CC1IF, Timer::SR_CC1IF);
        tim3.write(Timer::CR1, 0, 4);
    }
}

// TIM1's repetition counter counts the overflows and the underflows: RCR 1
// gives an update at every underflow (the first event after UG is the top),
// RCR 2 at every third event, at 0 and at ARR in turn.
TEST_F(TimerTest, CentreAlignedRepetitionCountsBothEnds) {
    tim1.dma_up.connect(&req, 5);
    for (uint32_t rcr : {1u, 2u}) {
        SCOPED_TRACE(rcr);
        req.seen.clear();
        tim1.reset();
        tim1.write(Timer::PSC, us, 4);
        tim1.write(Timer::ARR, 100, 4);
        tim1.write(Timer::RCR, rcr, 4);
        tim1.write(Timer::CR1, cms(1), 4);
        tim1.write(Timer::EGR, Timer::EGR_UG, 4);
        tim1.write(Timer::DIER, Timer::DIER_UDE, 4);
        Cycles t0 = s.now();
        tim1.write(Timer::CR1, cms(1) | Timer::CR1_CEN, 4);
        run_to(t0 + from_us(1000) + 1);
        std::vector<Cycles> want;
        for (uint64_t t = 100 * (rcr + 1); t <= 1000; t += 100 * (rcr + 1)) want.push_back(t0 + from_us(t));
        EXPECT_EQ(req.times(5), want);
        tim1.write(Timer::CR1, 0, 4);
    }
}

}  // namespace

namespace {

// With ARPE the update at the top loads the new ARR: the counter shows it
// there and counts down from it.
TEST_F(TimerTest, CentreAlignedPreloadedArrTakesEffectAtTheTop) {
    for (uint32_t next : {50u, 150u}) {
        SCOPED_TRACE(next);
        tim2.reset();
        tim2.write(Timer::PSC, us, 4);
        tim2.write(Timer::ARR, 100, 4);
        tim2.write(Timer::CR1, cms(2) | Timer::CR1_ARPE, 4);
        tim2.write(Timer::EGR, Timer::EGR_UG, 4);
        Cycles t0 = s.now();
        tim2.write(Timer::CR1, cms(2) | Timer::CR1_ARPE | Timer::CR1_CEN, 4);
        run_to(t0 + from_us(60));
        tim2.write(Timer::ARR, next, 4);
        EXPECT_EQ(tim2.read(Timer::CNT, 4), 60u);
        run_to(t0 + from_us(100));
        EXPECT_EQ(tim2.read(Timer::CNT, 4), next);
        tim2.write(Timer::SR, 0, 4);
        run_to(t0 + from_us(100 + next) - 1);
        EXPECT_EQ(tim2.read(Timer::CNT, 4), 1u);
        EXPECT_EQ(tim2.read(Timer::SR, 4) & Timer::SR_UIF, 0u);
        run_to(t0 + from_us(100 + next));
        EXPECT_EQ(tim2.read(Timer::CNT, 4), 0u);
        EXPECT_EQ(tim2.read(Timer::SR, 4) & Timer::SR_UIF, Timer::SR_UIF);
        tim2.write(Timer::CR1, 0, 4);
    }
}

}  // namespace

namespace {


// The counter clocked by the external trigger input: external clock mode 2
// (ECE) through ETP, the ETPS divider and PSC, or mode 1 with TRGI = ETRF.
// Each case gives n pulses and one more rising edge left high.
TEST_F(TimerTest, ExternalClockFromEtr) {
    struct Case {
        uint32_t smcr, psc, pulses, cnt;
        bool tif;
    };
    const Case cases[] = {
        {Timer::SMCR_ECE, 0, 10, 11, false},
        {Timer::SMCR_ECE | Timer::SMCR_ETP, 0, 10, 10, false},     // counts the falling edges
        {Timer::SMCR_ECE | 1u << 12, 0, 10, 6, false},  // ETPS /2
        {Timer::SMCR_ECE | 3u << 12, 0, 16, 2, false},  // ETPS /8: 17 rising edges, ETRP up at the 4th and 12th
        {Timer::SMCR_ECE, 3, 10, 2, false},             // PSC /4: 11 edges
        {7 | Timer::field(Timer::SMCR_TS, Timer::TS_ETRF), 0, 10, 11, true},     // external clock mode 1 on ETRF
        {7 | Timer::field(Timer::SMCR_TS, Timer::TS_ETRF) | Timer::SMCR_ECE, 0, 10, 11, true},  // both: each edge once
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.smcr << " psc " << c.psc);
        tim2.set_ti(0, false);
        tim2.reset();
        tim2.write(Timer::PSC, c.psc, 4);
        tim2.write(Timer::ARR, 0xFFFF, 4);
        tim2.write(Timer::EGR, Timer::EGR_UG, 4);
        tim2.write(Timer::SR, 0, 4);
        tim2.write(Timer::SMCR, c.smcr, 4);
        tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
        EXPECT_TRUE(tim2.ti_in_use(0));
        run(1000);
        EXPECT_EQ(tim2.read(Timer::CNT, 4), 0u);  // the internal clock does not count
        for (uint32_t i = 0; i < c.pulses; i++) {
            tim2.set_ti(0, true);
            run(10);
            tim2.set_ti(0, false);
            run(10);
        }
        tim2.set_ti(0, true);
        run(10);
        EXPECT_EQ(tim2.read(Timer::CNT, 4), c.cnt);
        EXPECT_EQ((tim2.read(Timer::SR, 4) & Timer::SR_TIF) != 0, c.tif);
    }
}

// ETF: 8 samples at fCK_INT (ETF = 3) lose a 4-clock pulse and pass a
// 20-clock one, 8 clocks late; ETRF as the trigger of the reset mode.
TEST_F(TimerTest, EtrFilterAndResetTrigger) {
    tim2.write(Timer::PSC, 0, 4);
    tim2.write(Timer::ARR, 0xFFFF, 4);
    tim2.write(Timer::SMCR, 4 | Timer::field(Timer::SMCR_TS, Timer::TS_ETRF) | 3u << 8, 4);  // reset mode on ETRF, ETF = 3
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    run(500);
    tim2.set_ti(0, true);
    run(4);
    tim2.set_ti(0, false);
    run(100);
    EXPECT_GE(tim2.read(Timer::CNT, 4), 600u);  // not reset
    EXPECT_FALSE(tim2.read(Timer::SR, 4) & Timer::SR_TIF);
    tim2.set_ti(0, true);
    run(20);
    EXPECT_TRUE(tim2.read(Timer::SR, 4) & Timer::SR_TIF);
    EXPECT_EQ(tim2.read(Timer::CNT, 4), 12u);  // reset 8 clocks after the edge
}

// A hall sensor on CH1..CH3: TI1 is their XOR (TI1S), each change of any
// of them is a TI1F_ED trigger that captures the count on TRC (CC1S = 11)
// and resets the counter.
TEST_F(TimerTest, HallSensorInterfaceWithTi1s) {
    tim3.write(Timer::PSC, us, 4);
    tim3.write(Timer::ARR, 0xFFFF, 4);
    tim3.write(Timer::EGR, Timer::EGR_UG, 4);
    tim3.write(Timer::CR2, Timer::CR2_TI1S, 4);
    tim3.write(Timer::CCMR1, 3, 4);  // CC1S = TRC
    tim3.write(Timer::CCER, Timer::CCER_CC1E, 4);
    tim3.write(Timer::SMCR, smcr(Timer::TS_TI1F_ED, Timer::SMS_RESET), 4);  // reset mode, TI1F_ED
    tim3.write(Timer::CR1, Timer::CR1_CEN, 4);
    EXPECT_TRUE(tim3.ti_in_use(2) && tim3.ti_in_use(3));
    bool h[4] = {};
    const int seq[] = {1, 2, 3, 1, 2, 3};
    Cycles t = s.now();
    for (uint32_t i = 0; i < 6; i++) {
        t += from_us(100 + 10 * i);
        run_to(t);
        h[seq[i]] = !h[seq[i]];
        tim3.set_ti(seq[i], h[seq[i]]);
        EXPECT_TRUE(tim3.read(Timer::SR, 4) & Timer::SR_CC1IF) << i;
        if (i) EXPECT_EQ(tim3.read(Timer::CCR1, 4), 100 + 10 * i) << i;
    }
}

// In encoder mode the encoder's steps go through PSC: PSC 3 counts every
// fourth edge.
TEST_F(TimerTest, EncoderStepsThroughThePrescaler) {
    tim4.write(Timer::PSC, 3, 4);
    tim4.write(Timer::EGR, Timer::EGR_UG, 4);
    tim4.write(Timer::CCMR1, Timer::CCS_TI_OWN | ccmr(2, Timer::CCS_TI_OWN), 4);
    tim4.write(Timer::ARR, 99, 4);
    tim4.write(Timer::SMCR, smcr(0, Timer::SMS_ENCODER3), 4);
    tim4.write(Timer::CR1, Timer::CR1_CEN, 4);
    bool a = false, b = false;
    for (int i = 0; i < 12; i++) {  // 12 quadrature edges forward
        if (i % 2 == 0) tim4.set_ti(1, a = !a);
        else tim4.set_ti(2, b = !b);
        run(10);
    }
    EXPECT_EQ(tim4.read(Timer::CNT, 4), 3u);
}

}  // namespace

namespace {


// TIM1 CH1 forced active (OC1M = 101) on PA8, CH1N on PB13, one of them
// enabled: the other is disabled (0) without OSSR, at its inactive level
// (CC1P / CC1NP) with it.
TEST_F(TimerTest, OffStateInRunModeWithOssr) {
    Pins pins;
    const int pa8 = pin_id('A', 8), pb13 = pin_id('B', 13);
    const int out[5] = {-1, pa8, -1, -1, -1}, outn[4] = {-1, pb13, -1, -1};
    tim1.set_output_pins(&pins, out);
    tim1.set_complementary_pins(outn);
    pins.set_config(pa8, 0xB, false);
    pins.set_config(pb13, 0xB, false);
    tim1.write(Timer::CCMR1, oc_mode(Timer::OCM_FORCE_HIGH), 4);
    tim1.write(Timer::CCER, 0x5, 4);  // both pins driven by the timer once
    tim1.write(Timer::BDTR, Timer::BDTR_MOE, 4);
    struct Case {
        uint32_t ccer, bdtr;
        bool oc, ocn;
    };
    const Case cases[] = {
        {0x1, Timer::BDTR_MOE, true, false},           {0x4, Timer::BDTR_MOE, false, true},
        {0x1, Timer::BDTR_MOE | Timer::BDTR_OSSR, true, false},    {0x4, Timer::BDTR_MOE | Timer::BDTR_OSSR, false, true},
        {0x1 | 0x8, Timer::BDTR_MOE | Timer::BDTR_OSSR, true, true},  // CC1NP: the inactive OC1N is high
        {0x4 | 0x2, Timer::BDTR_MOE | Timer::BDTR_OSSR, true, true},  // CC1P: the inactive OC1 is high
        {0x0, Timer::BDTR_MOE | Timer::BDTR_OSSR, false, false},      // both disabled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ccer << " " << c.bdtr);
        tim1.write(Timer::CCER, c.ccer, 4);
        tim1.write(Timer::BDTR, c.bdtr, 4);
        EXPECT_EQ(pins.level(pa8), c.oc);
        EXPECT_EQ(pins.level(pb13), c.ocn);
    }
}

// LOCK is fixed by BDTR's first write; each level keeps more bits from
// later writes, until reset.  MOE stays writable.
TEST_F(TimerTest, LockLevelsWriteProtectUntilReset) {
    tim1.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1) | Timer::CCMR_OCPE, 4);  // CH1 output, PWM 1, preload; CH2 input
    tim1.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1) | Timer::CCMR_OCPE | ccmr(2, Timer::CCS_TI_OWN), 4);
    struct Case {
        uint32_t lock, bdtr, cr2, ccer, ccmr1;  // what reads back after the writes below
    };
    const Case cases[] = {
        {0, 0xF4FF, 0x7F00, 0x3FFF, 0x0170},
        {1, 0x8500 | 0x100, 0, 0x3FFF, 0x0170},
        // CH2 is an input; CH3 and CH4 (CCMR2 = 0) are outputs.
        {2, 0x8000 | 0x200 | Timer::BDTR_OSSR, 0, 0x3FFF & ~0x2A0Au, 0x0170},
        {3, 0x8000 | 0x300 | Timer::BDTR_OSSR, 0, 0x3FFF & ~0x2A0Au, 0x0168},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lock);
        tim1.reset();
        tim1.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM1) | Timer::CCMR_OCPE | ccmr(2, Timer::CCS_TI_OWN), 4);
        tim1.write(Timer::CR2, 0, 4);
        tim1.write(Timer::BDTR, c.lock << 8 | Timer::BDTR_OSSR, 4);
        tim1.write(Timer::CR2, Timer::CR2_OIS_ALL, 4);
        tim1.write(Timer::CCER, 0x3FFF, 4);
        tim1.write(Timer::CCMR1, oc_mode(Timer::OCM_PWM2) | ccmr(2, Timer::CCS_TI_OWN), 4);  // PWM 2 without preload
        tim1.write(Timer::BDTR, 0xFFFF & ~0x300u & ~Timer::BDTR_OSSR, 4);
        tim1.write(Timer::BDTR, tim1.read(Timer::BDTR, 4) | Timer::BDTR_MOE, 4);
        EXPECT_EQ(tim1.read(Timer::BDTR, 4), c.bdtr);
        EXPECT_EQ(tim1.read(Timer::CR2, 4), c.cr2);
        EXPECT_EQ(tim1.read(Timer::CCER, 4), c.ccer);
        EXPECT_EQ(tim1.read(Timer::CCMR1, 4), c.ccmr1);
    }
    tim1.reset();
    tim1.write(Timer::BDTR, 0xFF, 4);
    EXPECT_EQ(tim1.read(Timer::BDTR, 4), 0xFFu);
}

}  // namespace

namespace {

struct Sram : Bus::Memory {
    uint16_t words[16] = {};
    bool mem_read(uint32_t a, void *buf, unsigned n) override {
        if (a < 0x20000000 || a + n > 0x20000000 + sizeof words) return false;
        std::memcpy(buf, reinterpret_cast<uint8_t *>(words) + (a - 0x20000000), n);
        return true;
    }
    bool mem_write(uint32_t, const void *, unsigned) override { return false; }
};

// The vendor's burst pattern: TIM1's update request (DMA1 channel 5) writes
// ARR, RCR and CCR1 through DMAR each period (DBA = ARR, DBL = 3 transfers).
TEST_F(TimerTest, DmaBurstWritesConsecutiveRegistersThroughDmar) {
    Bus bus;
    Sram ram;
    Dma dma{s, bus, rcc};
    rcc.write(Rcc::AHBENR, rcc.read(Rcc::AHBENR, 4) | 1, 4);
    bus.map(Dma::BASE, 0x400, &dma);
    bus.map(Timer::base_of(1), 0x400, &tim1);
    bus.set_memory(&ram);
    dma.reset();
    tim1.dma_up.connect(&dma, 5);
    const uint16_t buf[6] = {199, 2, 50, 299, 0, 120};
    std::memcpy(ram.words, buf, sizeof buf);
    const uint32_t ch5 = Dma::ch_of(5);
    dma.write(ch5 + Dma::CNDTR, 6, 4);
    dma.write(ch5 + Dma::CPAR, Timer::base_of(1) + Timer::DMAR, 4);
    dma.write(ch5 + Dma::CMAR, 0x20000000, 4);
    dma.write(ch5 + Dma::CCR, Dma::CCR_EN | Dma::CCR_DIR | Dma::CCR_MINC | Dma::CCR_PSIZE_16 | Dma::CCR_MSIZE_16, 4);
    tim1.write(Timer::PSC, us, 4);
    tim1.write(Timer::ARR, 99, 4);
    tim1.write(Timer::DCR, Timer::field(Timer::DCR_DBL, 2) | Timer::ARR / 4, 4);
    tim1.write(Timer::DIER, Timer::DIER_UDE, 4);
    tim1.write(Timer::EGR, Timer::EGR_UG, 4);
    run(1000);
    EXPECT_EQ(tim1.read(Timer::ARR, 4), 199u);
    EXPECT_EQ(tim1.read(Timer::RCR, 4), 2u);
    EXPECT_EQ(tim1.read(Timer::CCR1, 4), 50u);
    EXPECT_EQ(dma.read(ch5 + Dma::CNDTR, 4), 3u);
    Cycles t0 = s.now();
    tim1.write(Timer::CR1, Timer::CR1_CEN, 4);
    // UG loaded the repetition counter before the burst wrote RCR: the next
    // overflow is an update.
    run_to(t0 + from_us(200) - 1);
    EXPECT_EQ(tim1.read(Timer::ARR, 4), 199u);
    run_to(t0 + from_us(200) + from_us(1));
    EXPECT_EQ(tim1.read(Timer::ARR, 4), 299u);
    EXPECT_EQ(tim1.read(Timer::RCR, 4), 0u);
    EXPECT_EQ(tim1.read(Timer::CCR1, 4), 120u);
    EXPECT_EQ(dma.read(ch5 + Dma::CNDTR, 4), 0u);
}

}  // namespace

namespace {

// OC1CE: PWM mode 1 on TIM2 CH1 (PA0 is ETR, so CH2 on PA1); ETRF high
// clears OC2REF at once, and it stays low to the update after ETRF fell.
TEST_F(TimerTest, EtrfClearsTheCompareReference) {
    Pins pins;
    const int pa1 = pin_id('A', 1);
    const int out[5] = {-1, -1, pa1, -1, -1};
    tim2.set_output_pins(&pins, out);
    pins.set_config(pa1, 0xB, false);
    tim2.write(Timer::PSC, us, 4);
    tim2.write(Timer::ARR, 99, 4);
    tim2.write(Timer::CCR2, 50, 4);
    tim2.write(Timer::CCMR1, ccmr(2, oc_mode(Timer::OCM_PWM1) | Timer::CCMR_OCCE), 4);  // OC2M PWM 1, OC2CE
    tim2.write(Timer::EGR, Timer::EGR_UG, 4);
    tim2.write(Timer::CCER, Timer::CCER_CC2E, 4);
    EXPECT_TRUE(tim2.ti_in_use(0));
    Cycles t0 = s.now();
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    run_to(t0 + from_us(10));
    EXPECT_TRUE(pins.level(pa1));
    tim2.set_ti(0, true);
    EXPECT_FALSE(pins.level(pa1));
    run_to(t0 + from_us(20));
    tim2.set_ti(0, false);
    run_to(t0 + from_us(99));
    EXPECT_FALSE(pins.level(pa1));  // low to the update
    run_to(t0 + from_us(101));
    EXPECT_TRUE(pins.level(pa1));
    tim2.set_ti(0, true);  // high across the update: low for the whole next period
    run_to(t0 + from_us(201));
    EXPECT_FALSE(pins.level(pa1));
    tim2.set_ti(0, false);
    run_to(t0 + from_us(301));
    EXPECT_TRUE(pins.level(pa1));
}

}  // namespace

namespace {

// ETPS /4 with ETF = 3 (8 clocks): the edges that do not toggle ETRP leave
// a change being filtered alone.
TEST_F(TimerTest, EtrDividerEdgesDoNotRestartTheFilter) {
    tim2.write(Timer::ARR, 0xFFFF, 4);
    tim2.write(Timer::SMCR, Timer::SMCR_ECE | 2u << 12 | 3u << 8, 4);
    tim2.write(Timer::CR1, Timer::CR1_CEN, 4);
    for (int i = 0; i < 8; i++) {  // 8 rising edges 6 clocks apart: ETRP toggles every second one
        tim2.set_ti(0, true);
        run(3);
        tim2.set_ti(0, false);
        run(3);
    }
    run(20);
    EXPECT_EQ(tim2.read(Timer::CNT, 4), 2u);
}

}  // namespace
