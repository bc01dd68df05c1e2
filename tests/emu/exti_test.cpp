/*
 * Checks how edges on pins become pending bits, interrupt outputs and events. The fixture drives
 * the pins by hand; a level change passes through the port choice in Afio to a line of Exti, where
 * the edge registers select it and the masks decide whether it sets PR and an irq output or calls
 * on_event. No scheduler time has to pass, since results are read straight after the change.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stm32f103/afio.h"
#include "stm32f103/exti.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

struct ExtiTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    Afio afio{s, rcc};
    Exti exti{s, pins, afio};
    int drv[Pins::COUNT];
    std::vector<int> events;

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB2ENR, 1, 4);  // AFIOEN
        afio.reset();
        exti.reset();
        // A known low level on every pin makes the first set(pin, true) a rising edge.
        for (int p = 0; p < Pins::COUNT; p++) drv[p] = pins.attach(p), pins.drive(drv[p], Drive::Low);
        exti.on_event = [this](int line) { events.push_back(line); };
    }
    void set(int pin, bool high) { pins.drive(drv[pin], high ? Drive::High : Drive::Low); }
    void pulse(int pin) { set(pin, true), set(pin, false); }
};

TEST_F(ExtiTest, SelectedEdgesSetPendingUntilClearedByOne) {
    exti.write(Exti::IMR, 1u << 3, 4);
    exti.write(Exti::RTSR, 1u << 3, 4);
    set(pin_id('A', 3), true);
    EXPECT_EQ(exti.read(Exti::PR, 4), 1u << 3);
    EXPECT_TRUE(exti.irq[3].level());
    exti.write(Exti::PR, 0, 4);  // writing 0 does nothing
    EXPECT_TRUE(exti.irq[3].level());
    exti.write(Exti::PR, 1u << 3, 4);
    EXPECT_FALSE(exti.irq[3].level());
    set(pin_id('A', 3), false);  // falling edge not selected
    EXPECT_EQ(exti.read(Exti::PR, 4), 0u);
    exti.write(Exti::FTSR, 1u << 3, 4);
    // RTSR is still set, so the pulse gives two selected edges, which merge into one pending bit.
    pulse(pin_id('A', 3));
    EXPECT_EQ(exti.read(Exti::PR, 4), 1u << 3);
}

TEST_F(ExtiTest, LineFollowsThePortAfioSelects) {
    exti.write(Exti::IMR, 0xFFFF, 4);
    exti.write(Exti::FTSR, 0xFFFF, 4);
    afio.write(0x08, 1u << 4, 4);  // EXTICR1: line 1 on port B
    pulse(pin_id('A', 1));
    EXPECT_EQ(exti.read(Exti::PR, 4), 0u);
    pulse(pin_id('B', 1));
    EXPECT_EQ(exti.read(Exti::PR, 4), 1u << 1);
    EXPECT_TRUE(exti.irq[1].level());
}

TEST_F(ExtiTest, SharedLinesMaskAndSoftwareTrigger) {
    struct Case {
        int pin, irq;
    } cases[] = {{pin_id('A', 0), 0}, {pin_id('A', 4), 4}, {pin_id('A', 5), 5},
                 {pin_id('A', 9), 5}, {pin_id('A', 10), 6}, {pin_id('A', 15), 6}};
    exti.write(Exti::RTSR, 0xFFFF, 4);
    for (auto c : cases) {
        exti.write(Exti::IMR, 0, 4);
        pulse(c.pin);
        EXPECT_EQ(exti.read(Exti::PR, 4), 0u) << "masked line " << c.pin;
        exti.write(Exti::IMR, 0xFFFF, 4);
        pulse(c.pin);
        for (int i = 0; i < 7; i++) EXPECT_EQ(exti.irq[i].level(), i == c.irq) << c.pin;
        exti.write(Exti::PR, 0xFFFF, 4);
    }
    exti.write(Exti::SWIER, 1u << 12, 4);
    EXPECT_TRUE(exti.irq[6].level());
    EXPECT_EQ(exti.read(Exti::SWIER, 4), 1u << 12);
    exti.write(Exti::PR, 1u << 12, 4);
    EXPECT_EQ(exti.read(Exti::SWIER, 4), 0u);
    EXPECT_FALSE(exti.irq[6].level());
}

TEST_F(ExtiTest, EventMaskGivesEventsWithoutPending) {
    exti.write(Exti::EMR, 1u << 7, 4);
    exti.write(Exti::RTSR, 1u << 7, 4);
    exti.write(Exti::FTSR, 1u << 7, 4);
    pulse(pin_id('A', 7));
    // One rising and one falling edge give two events, while the clear IMR bit keeps PR at 0.
    EXPECT_EQ(events, (std::vector<int>{7, 7}));
    EXPECT_EQ(exti.read(Exti::PR, 4), 0u);
    exti.write(Exti::IMR, 1u << 17, 4);
    exti.write(Exti::RTSR, 1u << 17, 4);
    exti.set_line(17, true);
    EXPECT_TRUE(exti.irq[8].level());
}

}  // namespace

namespace {

// An input switched to analog mode passes 0 from its Schmitt trigger: a
// falling edge for EXTI when the pin was high, and no edges while analog.
TEST_F(ExtiTest, AnalogModeReadsZeroToTheEdgeDetector) {
    const int pin = pin_id('A', 4);
    exti.write(Exti::IMR, 1u << 4, 4);
    exti.write(Exti::FTSR, 1u << 4, 4);
    exti.write(Exti::RTSR, 1u << 4, 4);
    set(pin, true);
    // Clears the bit from the rising edge above; left set, it would satisfy the next check without
    // any falling edge.
    exti.write(Exti::PR, 1u << 4, 4);
    pins.set_config(pin, 0x0, false);  // analog
    EXPECT_EQ(exti.read(Exti::PR, 4), 1u << 4);
    exti.write(Exti::PR, 1u << 4, 4);
    set(pin, false), set(pin, true);
    EXPECT_EQ(exti.read(Exti::PR, 4), 0u);
    pins.set_config(pin, 0x4, false);  // floating input again: the high level is a rising edge
    EXPECT_EQ(exti.read(Exti::PR, 4), 1u << 4);
}

}  // namespace
