// The rotary encoder and select button: contact order of a detent, bounce on
// every edge, and what a 5 ms sampler decodes from it.
#include <gtest/gtest.h>

#include <vector>

#include "world/encoder.h"
#include "core/sim.h"

using namespace emu;

namespace {

const int PA0 = pin_id('A', 0), PA1 = pin_id('A', 1), PA2 = pin_id('A', 2);

struct Change {
    Cycles t;
    int pin;
    bool level;
};

class EncoderTest : public ::testing::Test {
protected:
    Scheduler sched;
    Pins pins;
    Encoder enc{sched, pins, PA0, PA1, PA2};
    std::vector<Change> log;

    void SetUp() override {
        for (int p : {PA0, PA1, PA2}) {
            pins.set_config(p, 0x8, true);  // input with pull-up, as the firmware sets them
            pins.listen(p, [this, p](bool level) { log.push_back({sched.now(), p, level}); });
        }
    }
    unsigned state() const { return (pins.level(PA1) ? 2u : 0u) | (pins.level(PA0) ? 1u : 0u); }

    // Samples PA1:PA0 every 5 ms from `offset` until everything has settled
    // and decodes full steps: 01->00 is a left step, 11->10 a right step.
    std::vector<char> decode(Cycles offset) {
        std::vector<char> steps;
        unsigned prev = state();
        for (Cycles t = sched.now() + offset; t < enc.idle_at() + from_ms(20); t += from_ms(5)) {
            sched.run_until(t);
            unsigned cur = state();
            if (prev == 1 && cur == 0) steps.push_back('L');
            if (prev == 3 && cur == 2) steps.push_back('R');
            prev = cur;
        }
        return steps;
    }
};

TEST_F(EncoderTest, RestsOpen) {
    EXPECT_EQ(state(), 3u);
    EXPECT_TRUE(pins.level(PA2));
}

TEST_F(EncoderTest, DetentContactOrderWithBounce) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right" : "left");
        log.clear();
        Cycles t0 = sched.now();
        enc.turn(right, 1);
        // Settled state after each edge.
        std::vector<unsigned> states;
        for (int e = 0; e < 4; e++) {
            sched.run_until(t0 + Cycles(e) * Encoder::PHASE + from_ms(1));
            states.push_back(state());
        }
        const std::vector<unsigned> want = right ? std::vector<unsigned>{2, 0, 1, 3} : std::vector<unsigned>{1, 0, 2, 3};
        EXPECT_EQ(states, want);
        sched.run_until(enc.idle_at() + 1);
        // Every edge: three bounces, then the new level; all within 0.6 ms.
        ASSERT_EQ(log.size(), 4u * 7u);
        for (int e = 0; e < 4; e++) {
            const Change *c = &log[size_t(e) * 7];
            Cycles edge_t = t0 + Cycles(e) * Encoder::PHASE;
            for (int i = 0; i < 7; i++) {
                EXPECT_EQ(c[i].pin, c[0].pin);
                EXPECT_EQ(c[i].level, i % 2 == 0 ? c[0].level : !c[0].level);
                EXPECT_GE(c[i].t, edge_t);
                EXPECT_LE(c[i].t, edge_t + from_us(600));
            }
        }
        sched.run_until(sched.now() + from_ms(50));
    }
}

TEST_F(EncoderTest, SamplerSeesOneStepPerDetent) {
    // Sample phases that fall on quiet contacts and inside the bounce.
    for (Cycles offset : {from_us(10), from_us(150), from_us(350), from_ms(2), from_us(4990)}) {
        SCOPED_TRACE(offset);
        enc.turn(true, 3);
        EXPECT_EQ(decode(offset), (std::vector<char>{'R', 'R', 'R'}));
        enc.turn(false, 2);
        EXPECT_EQ(decode(offset), (std::vector<char>{'L', 'L'}));
    }
}

TEST_F(EncoderTest, TurnsQueueBehindEachOther) {
    enc.turn(true, 1);
    enc.turn(false, 1);
    EXPECT_EQ(decode(from_us(700)), (std::vector<char>{'R', 'L'}));
}

TEST_F(EncoderTest, SelectBounces) {
    enc.select(true);
    sched.run_until(from_ms(1));
    EXPECT_FALSE(pins.level(PA2));
    enc.select(false);
    sched.run_until(from_ms(2));
    EXPECT_TRUE(pins.level(PA2));
    ASSERT_EQ(log.size(), 14u);
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].pin, PA2);
        EXPECT_EQ(log[i].level, i % 2 == 1) << i;  // press: low first, ends low; release: high first, ends high
    }
}

TEST_F(EncoderTest, SettleOpensEverything) {
    enc.turn(true, 5);
    enc.select(true);
    sched.run_until(from_ms(15));
    enc.settle();
    EXPECT_EQ(state(), 3u);
    EXPECT_TRUE(pins.level(PA2));
    size_t n = log.size();
    sched.run_until(from_ms(500));
    EXPECT_EQ(log.size(), n);
}

}  // namespace
