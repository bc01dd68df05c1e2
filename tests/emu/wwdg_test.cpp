// The window watchdog after the reference manual: the free-running counter
// at PCLK1 / 4096 / 2^WDGTB, the early wakeup at 0x40, the reset when T6
// clears or when refreshed above the window.
#include <gtest/gtest.h>

#include "stm32f103/rcc.h"
#include "stm32f103/wwdg.h"

using namespace emu;

namespace {

struct WwdgTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Wwdg w{s, rcc};
    std::vector<Cycles> resets;
    Cycles step = 0;  // one counter step at 8 MHz PCLK1, WDGTB 0: 512 us

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::APB1ENR, 1u << 11, 4);  // WWDGEN
        w.reset();
        w.on_timeout = [this] { resets.push_back(s.now()); };
        step = 4096 * CPU_HZ / rcc.pclk1_hz();
    }
    void run_for(Cycles c) { s.run_until(s.now() + c); }
};

TEST_F(WwdgTest, CounterRunsFreeAndResetsWhenT6Clears) {
    EXPECT_EQ(w.read(Wwdg::CR, 4), 0x7Fu);
    run_for(3 * step + 1);
    EXPECT_EQ(w.counter(), 0x7Cu);  // counting with the watchdog off
    EXPECT_TRUE(resets.empty());
    Cycles t0 = s.now();
    w.write(Wwdg::CR, Wwdg::WDGA | 0x42, 4);  // active, two steps above the edge
    run_for(3 * step);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_GT(resets[0], t0 + step);
    EXPECT_LE(resets[0], t0 + 3 * step);
}

TEST_F(WwdgTest, EarlyWakeupAndTheWindow) {
    w.write(Wwdg::CFR, Wwdg::EWI | 0x50, 4);  // window 0x50
    w.write(Wwdg::CR, Wwdg::WDGA | 0x7F, 4);
    w.write(Wwdg::CR, Wwdg::WDGA | 0x7F, 4);  // refresh above the window: reset
    ASSERT_EQ(resets.size(), 1u);
    w.reset(), resets.clear();
    w.write(Wwdg::CFR, Wwdg::EWI | 0x7F, 4);
    w.write(Wwdg::CR, Wwdg::WDGA | 0x45, 4);
    run_for(4 * step + 1);
    EXPECT_EQ(w.counter(), 0x41u);
    EXPECT_FALSE(w.irq.level());
    run_for(step);
    EXPECT_TRUE(w.irq.level());  // 0x40: early wakeup
    EXPECT_EQ(w.read(Wwdg::SR, 4), 1u);
    EXPECT_TRUE(resets.empty());
    w.write(Wwdg::CR, Wwdg::WDGA | 0x7F, 4);  // refreshed in time
    w.write(Wwdg::SR, 0, 4);
    EXPECT_FALSE(w.irq.level());
    run_for(10 * step);
    EXPECT_TRUE(resets.empty());
}

}  // namespace
