/*
 * Checks the emulated watchdog against simulated time: tests write its registers, advance the
 * scheduler and look at the counter, the predicted deadline and the number of expiries. The
 * fixture's callback only counts and timestamps an expiry, so a test can run on past it. Time
 * moves only when the scheduler is run, so consecutive register writes happen at the same cycle.
 * Changing the period needs a fixed order: unlock, write prescaler and reload value, wait for the
 * update flags to clear, then reload the counter.
 */
#include <gtest/gtest.h>

#include "stm32f103/iwdg.h"

using namespace emu;

namespace {

struct IwdgTest : ::testing::Test {
    Scheduler s;
    Iwdg w{s};
    int timeouts = 0;
    Cycles fired_at = 0;
    void SetUp() override {
        w.on_timeout = [this] {
            timeouts++;
            fired_at = s.now();
        };
    }
    void key(uint32_t k) { w.write(Iwdg::KR, k, 4); }
    void run_for(Cycles c) { s.run_until(s.now() + c); }
    static constexpr Cycles LSI_CYCLE = CPU_HZ / 40'000;
    // Start, then prescaler /32 and reload 400 once the values are in the LSI domain.
    void start_320ms() {
        key(Iwdg::KR_START);
        key(Iwdg::KR_UNLOCK);
        w.write(Iwdg::PR, 3, 4);
        w.write(Iwdg::RLR, 400, 4);
        EXPECT_EQ(w.read(Iwdg::SR, 4), Iwdg::SR_PVU | Iwdg::SR_RVU);
        // The wait scales with the instance's own LSI rate, not LSI_CYCLE, so the helper also
        // works after set_lsi_hz().
        run_for(Iwdg::UPDATE_LSI_CYCLES * CPU_HZ / w.lsi_hz());
        EXPECT_EQ(w.read(Iwdg::SR, 4), 0u);
        // Without this reload the counter would still be running down from the 0xFFF it started
        // with, not from 400.
        key(Iwdg::KR_RELOAD);
    }
};

// The counter holds zero for one period before the reset: (RLR + 1) periods.
TEST_F(IwdgTest, TimeOutAfterReloadIsRlrPlusOnePeriods) {
    start_320ms();
    Cycles t0 = s.now();
    Cycles period = 32 * LSI_CYCLE;
    EXPECT_EQ(w.counter(), 400u);
    EXPECT_EQ(w.timeout_at(), t0 + 401 * period);  // 401 * 32 / 40 kHz = 320.8 ms
    s.run_until(t0 + 400 * period);
    EXPECT_EQ(w.counter(), 0u);
    EXPECT_EQ(timeouts, 0);
    // Stopping one cycle short, then on the deadline itself, pins the expiry to an exact cycle.
    s.run_until(t0 + 401 * period - 1);
    EXPECT_EQ(timeouts, 0);
    s.run_until(t0 + 401 * period);
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(fired_at, t0 + 401 * period);
}

// RM0008's time-out table: (RLR + 1) * prescaler / 40 kHz.
TEST_F(IwdgTest, TimeOutTableOfTheManual) {
    struct Case {
        uint32_t pr, rlr;
        Cycles timeout;
    };
    const Case cases[] = {
        {0, 0, from_us(100)},        // /4, the shortest
        {0, 0xFFF, from_us(409'600)},
        {3, 124, from_ms(100)},      // /32
        {6, 0, from_us(6'400)},      // /256, the shortest
        {6, 0xFFF, from_ms(26'214) + from_us(400)},
    };
    for (const Case &c : cases) {
        // A fresh watchdog per case starts from reset values but shares the fixture's scheduler,
        // so t0 differs from case to case.
        Iwdg d(s);
        int fired = 0;
        d.on_timeout = [&] { fired++; };
        d.write(Iwdg::KR, Iwdg::KR_START, 4);
        d.write(Iwdg::KR, Iwdg::KR_UNLOCK, 4);
        d.write(Iwdg::PR, c.pr, 4);
        d.write(Iwdg::RLR, c.rlr, 4);
        run_for(Iwdg::UPDATE_LSI_CYCLES * LSI_CYCLE);
        d.write(Iwdg::KR, Iwdg::KR_RELOAD, 4);
        Cycles t0 = s.now();
        EXPECT_EQ(d.timeout_at(), t0 + c.timeout) << "PR " << c.pr << " RLR " << c.rlr;
        s.run_until(t0 + c.timeout - 1);
        EXPECT_EQ(fired, 0) << "PR " << c.pr << " RLR " << c.rlr;
        s.run_until(t0 + c.timeout);
        EXPECT_EQ(fired, 1) << "PR " << c.pr << " RLR " << c.rlr;
        // Stops the watchdog before it and the captured counter go out of scope, as the scheduler
        // outlives both.
        d.reset();
    }
}

TEST_F(IwdgTest, ReloadPostponesTheTimeOut) {
    start_320ms();
    for (int i = 0; i < 10; i++) {
        // 300 ms is inside the 320.8 ms time-out, so each reload comes in time; the final 321 ms
        // just exceeds it.
        run_for(from_ms(300));
        key(Iwdg::KR_RELOAD);
    }
    EXPECT_EQ(timeouts, 0);
    run_for(from_ms(321));
    EXPECT_EQ(timeouts, 1);
}

TEST_F(IwdgTest, StartCountsFromFFFWithTheResetPrescaler) {
    key(Iwdg::KR_START);
    EXPECT_TRUE(w.running());
    EXPECT_EQ(w.timeout_at(), s.now() + 4096 * 4 * LSI_CYCLE);  // 409.6 ms
    run_for(from_ms(410));
    EXPECT_EQ(timeouts, 1);
}

TEST_F(IwdgTest, RegistersProtectedWithoutTheAccessKey) {
    w.write(Iwdg::PR, 6, 4);
    w.write(Iwdg::RLR, 10, 4);
    EXPECT_EQ(w.read(Iwdg::PR, 4), 0u);
    EXPECT_EQ(w.read(Iwdg::RLR, 4), 0xFFFu);
    key(Iwdg::KR_UNLOCK);
    w.write(Iwdg::PR, 6, 4);
    w.write(Iwdg::PR, 2, 4);  // PVU still set: ignored
    EXPECT_EQ(w.read(Iwdg::PR, 4), 6u);
    key(0x1234);  // any other key closes the registers again
    run_for(from_ms(1));
    // No earlier RLR write was accepted, so a pending RVU can't explain the refusal; only the
    // closed lock can.
    w.write(Iwdg::RLR, 10, 4);
    EXPECT_EQ(w.read(Iwdg::RLR, 4), 0xFFFu);
}

TEST_F(IwdgTest, ReloadBeforeTheUpdateCompletesUsesTheOldValue) {
    key(Iwdg::KR_START);
    key(Iwdg::KR_UNLOCK);
    w.write(Iwdg::RLR, 100, 4);
    key(Iwdg::KR_RELOAD);  // RVU still set: the counter reloads 0xFFF
    EXPECT_EQ(w.counter(), 0xFFFu);
}

TEST_F(IwdgTest, OnlyAResetStopsIt) {
    start_320ms();
    for (uint32_t k : {0x0000u, 0xFFFFu, uint32_t(Iwdg::KR_UNLOCK), uint32_t(Iwdg::KR_START)}) key(k);
    run_for(from_ms(321));
    EXPECT_EQ(timeouts, 1);
    w.reset();
    EXPECT_FALSE(w.running());
    // Far longer than the configured or the reset time-out, so a watchdog still running would have
    // fired again.
    run_for(from_ms(5000));
    EXPECT_EQ(timeouts, 1);
}

TEST_F(IwdgTest, LsiFrequencyIsASetting) {
    w.set_lsi_hz(32'000);
    start_320ms();
    EXPECT_EQ(w.timeout_at(), s.now() + from_ms(401));  // 401 * 32 / 32 kHz
}

}  // namespace
