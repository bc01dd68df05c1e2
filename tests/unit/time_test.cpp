// Time base: start-up, counting across SysTick reloads and the 32-bit wrap,
// the stamp refresh, and the tick conversions.
#include <gtest/gtest.h>

#include <string>

#include "host_chip.h"

#include "soft_timer.h"
#include "time.h"

// ---- Software-timer stand-ins: record what the time base asks for ----
static std::string calls;
static timer *armed;
static time_t armed_deadline;
void timers_init() { calls += "timers_init "; }
void timer_init(timer *t, void (*fn)(void *), void *arg) {
    calls += "timer_init ";
    EXPECT_EQ(fn, &time_stamp_update);
    EXPECT_EQ(arg, nullptr);
    t->cb_fn = fn;
    t->cb_dat = arg;
}
void timer_set(timer *t, time_t deadline) {
    calls += "timer_set ";
    armed = t;
    armed_deadline = deadline;
}

namespace {

constexpr time_t HALF_SECOND = 4500000;

class Time : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        calls.clear();
        armed = nullptr;
    }
    // Starts the time base with the counter at `val`.
    void start(uint32_t val) {
        STK.val = val;
        time_init();
        calls.clear();
    }
    // Lets `n` ticks pass on the 24-bit down-counter.
    static void advance(uint32_t n) { STK.val = (STK.val - n) & 0xFFFFFF; }
    // The refresh, as the software-timer interrupt runs it.
    static void refresh() { armed->cb_fn(armed->cb_dat); }
};

TEST_F(Time, InitStartsTimersThenArmsTheRefreshHalfASecondOut) {
    STK.val = 0x123456;
    time_init();
    EXPECT_EQ(calls, "timers_init timer_init timer_set ");
    time_t now = time_now();
    EXPECT_EQ(now, 0xFF000000u + (0xFFFFFFu - 0x123456u)) << "starts in the last 2^24 ticks before the wrap";
    EXPECT_EQ(armed_deadline, now + HALF_SECOND);
}

TEST_F(Time, CountsUpAsTheCounterCountsDown) {
    start(0x800000);
    time_t t0 = time_now();
    advance(9);
    EXPECT_EQ(time_now() - t0, 9u);
    EXPECT_EQ(time_now() - t0, 9u) << "reading has no side effect";
}

TEST_F(Time, ReloadBeforeTheRefreshStillCountsElapsedTicks) {
    // Counter just above 0: the reload comes before any refresh, and with it
    // the count passes from 0xFFFFFFFF to 0.
    start(0x10);
    time_t t0 = time_now();
    EXPECT_EQ(t0, 0xFFFFFFEFu);
    STK.val = 0xFFFFF0;  // 0x11 ticks to the reload, 0x0F after it
    time_t t1 = time_now();
    EXPECT_EQ(t1, 0x0000000Fu);
    EXPECT_EQ(time_diff(t1, t0), 0x20);
}

TEST_F(Time, RefreshRearmsAndKeepsTimeContinuousPastTheWrap) {
    // 1000 half-second refreshes: 4.5e9 ticks, more than one 32-bit wrap and
    // a SysTick reload between most refreshes.
    start(0xABCDEF);
    time_t t = time_now();
    for (int i = 0; i < 1000; i++) {
        advance(HALF_SECOND);
        ASSERT_EQ(time_now() - t, HALF_SECOND) << "before refresh " << i;
        refresh();
        ASSERT_EQ(armed_deadline, time_now() + HALF_SECOND);
        ASSERT_EQ(time_now() - t, HALF_SECOND) << "the refresh moves no time";
        t = time_now();
    }
    EXPECT_EQ(calls.size(), 1000 * std::string("timer_set ").size());
}

TEST_F(Time, StampIsGoodForAlmostOneCounterPeriod) {
    start(0x400000);
    time_t t0 = time_now();
    advance(0xFFFFFF);  // one tick short of a full period since the stamp
    EXPECT_EQ(time_now() - t0, 0xFFFFFFu);
}

TEST(TimeConversions, Factors) {
    EXPECT_EQ(time_ns(111), 0u);
    EXPECT_EQ(time_ns(112), 1u);
    EXPECT_EQ(time_ns(1000), 9u);
    EXPECT_EQ(time_ns(477218588), 4294967u) << "largest argument, 32-bit product";
    EXPECT_EQ(time_us(5), 45u);
    EXPECT_EQ(time_ms(1), 9000u);
    EXPECT_EQ(time_ms(500), HALF_SECOND);
    EXPECT_EQ(TICKS_PER_S, 9000000u);
    EXPECT_EQ(time_diff(0x00000010u, 0xFFFFFFF0u), 0x20);
    EXPECT_EQ(time_diff(0xFFFFFFF0u, 0x00000010u), -0x20);
}

}  // namespace
