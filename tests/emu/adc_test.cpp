// ADC1 after the reference manual: power-up and calibration, single and
// continuous conversions started by ADON or SWSTART, a scanned sequence with
// DMA requests, injected conversions with offsets, the conversion time from
// the sample time and the ADC clock, and what each channel reads; the
// discontinuous groups, JAUTO, an injected group interrupting a regular
// conversion, and ADC2 beside it in the dual modes.
#include <gtest/gtest.h>

#include "stm32f103/adc.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

struct AdcTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    Adc adc{s, rcc, pins};
    Cycles clk = 0;  // cycles per ADC clock

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB2ENR, 1u << 9, 4);  // ADC1EN; 8 MHz PCLK2, ADC clock /2: 4 MHz
        clk = CPU_HZ / rcc.adc_clk_hz();
        ASSERT_EQ(clk, 18u);
    }
    void run_for(Cycles c) { s.run_until(s.now() + c); }
    uint32_t cr2() { return adc.read(Adc::CR2, 4); }
    void power_up() {
        adc.write(Adc::CR2, Adc::ADON, 4);
        run_for(Adc::POWER_UP);
    }
};

constexpr uint32_t SW_REGULAR_ON = Adc::ADON | Adc::EXTTRIG | (7u << 17);
constexpr uint32_t SW_INJECTED_ON = Adc::ADON | Adc::JEXTTRIG | (7u << 12);

TEST_F(AdcTest, CalibrationTakesItsTimeAndClears) {
    power_up();
    adc.write(Adc::CR2, Adc::ADON | Adc::RSTCAL, 4);
    EXPECT_TRUE(cr2() & Adc::RSTCAL);
    run_for(10 * clk);
    EXPECT_FALSE(cr2() & Adc::RSTCAL);
    adc.write(Adc::CR2, Adc::ADON | Adc::CAL, 4);
    run_for(40 * clk);
    adc.write(Adc::CR2, Adc::ADON, 4);  // writing 0 neither stops nor restarts it
    run_for(40 * clk);
    EXPECT_TRUE(cr2() & Adc::CAL);
    run_for(4 * clk);
    EXPECT_FALSE(cr2() & Adc::CAL);
}

TEST_F(AdcTest, SingleConversionsOfPinsAndInternalChannels) {
    int drv = pins.attach(pin_id('A', 3));
    pins.drive(drv, Drive::High);
    struct Case {
        int channel;
        uint32_t tsvrefe;
        uint32_t value;
    } cases[] = {{3, 0, 4095}, {4, 0, 0}, {16, Adc::TSVREFE, 1775}, {17, Adc::TSVREFE, 1489}, {17, 0, 0}};
    power_up();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        adc.write(Adc::SQR3, uint32_t(c.channel), 4);
        adc.write(Adc::CR2, Adc::ADON | c.tsvrefe, 4);
        adc.write(Adc::CR2, Adc::ADON | c.tsvrefe, 4);  // ADON again: convert
        run_for(14 * clk);                                // 1.5 + 12.5 clocks
        ASSERT_TRUE(adc.read(Adc::SR, 4) & Adc::EOC);
        EXPECT_EQ(adc.read(Adc::DR, 4), c.value);
        EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);  // reading DR clears EOC
    }
    // Left alignment, the longest sample time (239.5 clocks), SWSTART.
    adc.write(Adc::SQR3, 3, 4);
    adc.write(Adc::SMPR2, 7u << 9, 4);
    adc.write(Adc::CR2, Adc::ADON | Adc::ALIGN | Adc::EXTTRIG | (7u << 17), 4);
    adc.write(Adc::CR2, Adc::ADON | Adc::ALIGN | Adc::EXTTRIG | (7u << 17) | Adc::SWSTART, 4);
    run_for(251 * clk);
    EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
    run_for(2 * clk);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::EOC);
    EXPECT_EQ(adc.read(Adc::DR, 4), 0xFFF0u);
    EXPECT_FALSE(cr2() & Adc::SWSTART);  // cleared as the conversion starts
}

TEST_F(AdcTest, ScanWithDmaRequestsEachConversionAndContinuousRestarts) {
    int drv = pins.attach(pin_id('B', 0));  // channel 8
    pins.drive(drv, Drive::High);
    power_up();
    adc.write(Adc::CR1, 1u << 8, 4);             // SCAN
    adc.write(Adc::SQR1, 1u << 20, 4);           // two conversions
    adc.write(Adc::SQR3, 8u | (17u << 5), 4);    // channel 8, then 17
    adc.write(Adc::CR2, Adc::ADON | Adc::DMA | Adc::TSVREFE | Adc::CONT, 4);
    adc.write(Adc::CR2, Adc::ADON | Adc::DMA | Adc::TSVREFE | Adc::CONT, 4);
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; i++) {
        run_for(14 * clk);
        ASSERT_TRUE(adc.dma.level()) << i;
        got.push_back(adc.read(Adc::DR, 4));  // what the DMA transfer does
        EXPECT_FALSE(adc.dma.level());
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{4095, 1489, 4095, 1489}));
    adc.write(Adc::CR2, 0, 4);  // power down: conversions stop
    run_for(100 * clk);
    EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
}

TEST_F(AdcTest, InjectedConversionsWithOffsets) {
    power_up();
    adc.write(Adc::JSQR, (1u << 20) | (17u << 10) | (16u << 15), 4);  // two: JSQ3 = 17, JSQ4 = 16
    adc.write(Adc::JOFR1, 1000, 4);
    adc.write(Adc::JOFR1 + 4, 2000, 4);
    adc.write(Adc::CR1, 1u << 7, 4);  // JEOCIE
    adc.write(Adc::CR2, Adc::ADON | Adc::TSVREFE | (1u << 15) | (7u << 12), 4);
    adc.write(Adc::CR2, Adc::ADON | Adc::TSVREFE | (1u << 15) | (7u << 12) | Adc::JSWSTART, 4);
    run_for(28 * clk);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::JEOC);
    EXPECT_TRUE(adc.irq.level());
    EXPECT_EQ(adc.read(Adc::JDR1, 4), 489u);              // 1489 - 1000
    EXPECT_EQ(adc.read(Adc::JDR1 + 4, 4), 0xFFFFu & uint32_t(1775 - 2000));  // sign-extended
}

}  // namespace

namespace {

// The analog watchdog: a guarded channel's result outside LTR..HTR sets
// AWD (and the interrupt with AWDIE); a channel it does not guard does not.
TEST_F(AdcTest, AnalogWatchdogGuardsTheThresholds) {
    const int drv = pins.attach(pin_id('A', 1));
    const struct {
        const char *name;
        uint32_t cr1;  // AWDEN, AWDSGL, AWDCH
        int channel;
        double volts;
        bool awd;
    } cases[] = {
        {"inside", Adc::AWDEN, 1, 1.65, false},
        {"above HTR", Adc::AWDEN, 1, 3.0, true},
        {"below LTR", Adc::AWDEN, 1, 0.2, true},
        {"single channel, guarded", Adc::AWDEN | Adc::AWDSGL | 1, 1, 3.0, true},
        {"single channel, another", Adc::AWDEN | Adc::AWDSGL | 2, 1, 3.0, false},
        {"off", 0, 1, 3.0, false},
    };
    power_up();
    adc.write(Adc::HTR, 3000, 4);
    adc.write(Adc::LTR, 1000, 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pins.drive_analog(drv, c.volts);
        adc.write(Adc::SR, 0, 4);
        adc.write(Adc::CR1, c.cr1 | (1u << 6), 4);  // AWDIE
        adc.write(Adc::SQR3, uint32_t(c.channel), 4);
        adc.write(Adc::CR2, Adc::ADON, 4);  // ADON again: convert
        run_for(14 * clk);
        EXPECT_EQ(bool(adc.read(Adc::SR, 4) & Adc::AWD), c.awd);
        EXPECT_EQ(adc.irq.level(), c.awd);
        (void)adc.read(Adc::DR, 4);
    }
}

}  // namespace

namespace {

// ADC2 beside ADC1 as the dual modes' slave: PA3 high on channel 3, PA4 at
// half the supply on channel 4.
struct DualAdcTest : AdcTest {
    Adc adc2{s, rcc, pins, 2};
    void SetUp() override {
        AdcTest::SetUp();
        rcc.write(Rcc::APB2ENR, (1u << 9) | (1u << 10), 4);  // ADC1EN, ADC2EN
        adc.set_dual_slave(adc2);
        pins.drive(pins.attach(pin_id('A', 3)), Drive::High);
        pins.drive_analog(pins.attach(pin_id('A', 4)), Pins::VDD / 2);
        for (Adc *a : {&adc, &adc2}) a->write(Adc::CR2, Adc::ADON, 4);
        run_for(Adc::POWER_UP);
    }
};

constexpr uint32_t SW_REGULAR = Adc::ADON | Adc::EXTTRIG | (7u << 17);
constexpr uint32_t SW_INJECTED = Adc::ADON | Adc::JEXTTRIG | (7u << 12);

// Regular simultaneous (DUALMOD 0110): ADC1's start starts ADC2's sequence,
// both end together, and ADC1's DR carries ADC2's result in its upper half.
// Independent (0000), ADC2 waits for its own start.  Either way the two
// share ADC1's interrupt line.
TEST_F(DualAdcTest, RegularSimultaneousStartsAdc2WithAdc1) {
    adc.write(Adc::SQR3, 3, 4);
    adc2.write(Adc::SQR3, 4, 4);
    adc2.write(Adc::CR1, 1u << 5, 4);  // ADC2's EOCIE
    adc2.write(Adc::CR2, SW_REGULAR, 4);  // once: the same value again would start it (ADON again)
    for (uint32_t dual : {6u, 0u}) {
        SCOPED_TRACE(dual);
        adc.write(Adc::CR1, dual << 16, 4);
        adc.write(Adc::CR2, SW_REGULAR | Adc::SWSTART, 4);
        run_for(14 * clk - 1);
        EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
        EXPECT_FALSE(adc2.read(Adc::SR, 4) & Adc::EOC);
        run_for(1);
        EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::EOC);
        EXPECT_EQ(bool(adc2.read(Adc::SR, 4) & Adc::EOC), dual != 0);
        EXPECT_EQ(adc.irq.level(), dual != 0);  // ADC2's EOC on the shared line
        EXPECT_EQ(adc.read(Adc::DR, 4), dual ? (2048u << 16) | 4095u : 4095u);
        adc2.write(Adc::SR, 0, 4);
        EXPECT_FALSE(adc.irq.level());
        adc2.write(Adc::CR2, SW_REGULAR | Adc::SWSTART, 4);  // ADC2 on its own
        run_for(14 * clk);
        EXPECT_EQ(adc2.read(Adc::DR, 4), 2048u);
        EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
        adc2.write(Adc::SR, 0, 4);
    }
}

// Injected simultaneous (DUALMOD 0101): JSWSTART on ADC1 converts both
// injected groups; ADC2's channels 16 and 17 sit on VSS.
TEST_F(DualAdcTest, InjectedSimultaneousConvertsBothGroups) {
    adc.write(Adc::CR1, 5u << 16, 4);
    adc.write(Adc::JSQR, 3u << 15, 4);                // one: JSQ4 = 3
    adc2.write(Adc::JSQR, (1u << 20) | (4u << 10) | (16u << 15), 4);  // two: 4, then 16
    adc2.write(Adc::CR2, SW_INJECTED | Adc::TSVREFE, 4);
    adc.write(Adc::CR2, SW_INJECTED | Adc::JSWSTART, 4);
    run_for(28 * clk);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::JEOC);
    EXPECT_TRUE(adc2.read(Adc::SR, 4) & Adc::JEOC);
    EXPECT_EQ(adc.read(Adc::JDR1, 4), 4095u);
    EXPECT_EQ(adc2.read(Adc::JDR1, 4), 2048u);
    EXPECT_EQ(adc2.read(Adc::JDR1 + 4, 4), 0u);
    EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);  // the regular groups stay idle
    EXPECT_FALSE(adc2.read(Adc::SR, 4) & Adc::EOC);
}

}  // namespace

namespace {

// Discontinuous mode: each start converts the next DISCNUM+1 channels of
// the regular sequence, EOC after the last; then it starts over.  PA3
// high, PA4 low, 17 and 16 the internal channels.
TEST_F(AdcTest, DiscontinuousRegularSubgroups) {
    pins.drive(pins.attach(pin_id('A', 3)), Drive::High);
    power_up();
    adc.write(Adc::CR1, Adc::SCAN | Adc::DISCEN | (2u << 13), 4);  // three a start
    adc.write(Adc::SQR1, 4u << 20, 4);                              // five: 3, 4, 17, 16, 3
    adc.write(Adc::SQR3, 3u | 4u << 5 | 17u << 10 | 16u << 15 | 3u << 20, 4);
    adc.write(Adc::CR2, SW_REGULAR_ON | Adc::TSVREFE, 4);
    const struct {
        Cycles took;
        uint32_t dr;
        bool eoc;
    } starts[] = {{3 * 14, 1489, false}, {2 * 14, 4095, true}, {3 * 14, 1489, false}};
    for (const auto &c : starts) {
        adc.write(Adc::CR2, SW_REGULAR_ON | Adc::TSVREFE | Adc::SWSTART, 4);
        run_for(c.took * clk - 1);
        EXPECT_NE(adc.read(Adc::DR, 4), c.dr);
        run_for(1);
        EXPECT_EQ(bool(adc.read(Adc::SR, 4) & Adc::EOC), c.eoc);
        EXPECT_EQ(adc.read(Adc::DR, 4), c.dr);
        run_for(100 * clk);  // nothing more until the next start
        EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
    }
}

// JDISCEN: each start converts one channel of the injected sequence into
// its JDR; JEOC after the last.
TEST_F(AdcTest, DiscontinuousInjectedOneChannelAStart) {
    power_up();
    adc.write(Adc::CR1, Adc::JDISCEN, 4);
    adc.write(Adc::JSQR, (2u << 20) | (17u << 5) | (16u << 10) | (17u << 15), 4);  // three: 17, 16, 17
    adc.write(Adc::CR2, SW_INJECTED_ON | Adc::TSVREFE, 4);
    const uint32_t jdr[3] = {1489, 1775, 1489};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        adc.write(Adc::CR2, SW_INJECTED_ON | Adc::TSVREFE | Adc::JSWSTART, 4);
        run_for(14 * clk);
        EXPECT_EQ(bool(adc.read(Adc::SR, 4) & Adc::JEOC), i == 2);
        for (int j = 0; j < 3; j++) EXPECT_EQ(adc.read(Adc::JDR1 + 4 * uint32_t(j), 4), j <= i ? jdr[j] : 0u) << j;
        run_for(100 * clk);
    }
}

// JAUTO: the injected group follows the regular one, two ADC clocks later
// at ADCCLK = PCLK2/2; with CONT the regular one follows again.
TEST_F(AdcTest, AutomaticInjectionFollowsTheRegularGroup) {
    power_up();
    adc.write(Adc::SQR3, 17, 4);
    adc.write(Adc::JSQR, 16u << 15, 4);
    adc.write(Adc::CR1, Adc::JAUTO, 4);
    adc.write(Adc::CR2, Adc::ADON | Adc::TSVREFE | Adc::CONT, 4);
    adc.write(Adc::CR2, Adc::ADON | Adc::TSVREFE | Adc::CONT, 4);
    run_for(14 * clk);
    EXPECT_EQ(adc.read(Adc::DR, 4), 1489u);
    run_for(16 * clk - 1);
    EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::JEOC);
    run_for(1);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::JEOC);
    EXPECT_EQ(adc.read(Adc::JDR1, 4), 1775u);
    run_for(16 * clk - 1);
    EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
    run_for(1);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::EOC);
}

// A triggered injected group interrupts a regular conversion, which starts
// again from its beginning when the group is done.
TEST_F(AdcTest, InjectedGroupInterruptsARegularConversion) {
    power_up();
    adc.write(Adc::SQR3, 17, 4);
    adc.write(Adc::SMPR1, 7u << 21, 4);  // channel 17: 239.5 clocks, 252 a conversion
    adc.write(Adc::JSQR, 16u << 15, 4);
    adc.write(Adc::CR2, SW_INJECTED_ON | Adc::TSVREFE, 4);
    adc.write(Adc::CR2, SW_INJECTED_ON | Adc::TSVREFE, 4);  // ADON again: the regular conversion
    run_for(100 * clk);
    adc.write(Adc::CR2, SW_INJECTED_ON | Adc::TSVREFE | Adc::JSWSTART, 4);
    run_for(14 * clk);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::JEOC);
    run_for(251 * clk);
    EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
    run_for(1 * clk);
    EXPECT_TRUE(adc.read(Adc::SR, 4) & Adc::EOC);
    EXPECT_EQ(adc.read(Adc::DR, 4), 1489u);
}

}  // namespace

namespace {

// The interleaved modes, one conversion of 14 clocks on each ADC: fast
// (0111) ADC2 at the trigger, ADC1 7 clocks later, once without CONT; slow
// (1000) ADC2, ADC1 14 clocks later, ADC2 28 clocks after the trigger, and
// so on.
TEST_F(DualAdcTest, InterleavedModesOffsetTheStarts) {
    adc.write(Adc::SQR3, 3, 4);
    adc2.write(Adc::SQR3, 4, 4);
    adc2.write(Adc::CR2, SW_REGULAR, 4);
    const struct {
        unsigned dual;
        std::vector<std::pair<Cycles, int>> eocs;  // (ADC clocks after the start, ADC)
    } cases[] = {
        {7, {{14, 2}, {21, 1}}},
        {8, {{14, 2}, {28, 1}, {42, 2}, {56, 1}, {70, 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dual);
        adc.write(Adc::CR1, c.dual << 16, 4);
        adc.write(Adc::CR2, SW_REGULAR | Adc::SWSTART, 4);
        Cycles t0 = s.now();
        std::vector<std::pair<Cycles, int>> got;
        while (s.now() < t0 + 75 * clk) {
            run_for(1);
            for (int n : {1, 2}) {
                Adc &a = n == 1 ? adc : adc2;
                if (a.read(Adc::SR, 4) & Adc::EOC) {
                    got.push_back({(s.now() - t0) / clk, n});
                    a.write(Adc::SR, 0, 4);
                }
            }
        }
        EXPECT_EQ(got, c.eocs);
        adc.write(Adc::CR1, 0, 4);  // DUALMOD off: slow interleaving stops
        run_for(100 * clk);         // after the conversion under way
        adc.write(Adc::SR, 0, 4), adc2.write(Adc::SR, 0, 4);
        run_for(100 * clk);
        EXPECT_FALSE(adc.read(Adc::SR, 4) & Adc::EOC);
        EXPECT_FALSE(adc2.read(Adc::SR, 4) & Adc::EOC);
    }
    EXPECT_EQ(adc.read(Adc::DR, 4), 4095u);
}

// Alternate trigger (1001): the injected starts go to ADC1 and ADC2 in
// turn, the whole group each, or one channel each with JDISCEN.
TEST_F(DualAdcTest, AlternateTriggerTakesTheAdcsInTurn) {
    adc.write(Adc::JSQR, (1u << 20) | (3u << 10) | (4u << 15), 4);   // 3, 4
    adc2.write(Adc::JSQR, (1u << 20) | (4u << 10) | (3u << 15), 4);  // 4, 3
    adc2.write(Adc::CR2, SW_INJECTED, 4);
    const struct {
        uint32_t jdiscen;
        std::vector<int> jeoc;  // after each start: 1, 2, both (3) or none (0)
    } cases[] = {{0, {1, 2, 1, 2}}, {Adc::JDISCEN, {0, 0, 1, 2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.jdiscen);
        adc.write(Adc::CR1, (9u << 16) | c.jdiscen, 4);
        adc2.write(Adc::CR1, c.jdiscen, 4);
        for (int want : c.jeoc) {
            adc.write(Adc::CR2, SW_INJECTED | Adc::JSWSTART, 4);
            run_for(100 * clk);
            int got = (adc.read(Adc::SR, 4) & Adc::JEOC ? 1 : 0) | (adc2.read(Adc::SR, 4) & Adc::JEOC ? 2 : 0);
            EXPECT_EQ(got, want);
            adc.write(Adc::SR, 0, 4), adc2.write(Adc::SR, 0, 4);
        }
        EXPECT_EQ(adc.read(Adc::JDR1, 4), 4095u);
        EXPECT_EQ(adc.read(Adc::JDR1 + 4, 4), 2048u);
        EXPECT_EQ(adc2.read(Adc::JDR1, 4), 2048u);
        EXPECT_EQ(adc2.read(Adc::JDR1 + 4, 4), 4095u);
    }
}

}  // namespace
