// Time base: the 24-bit SysTick down-counter (9 MHz, no interrupt) extended
// to 32 bits by a stamp that a software timer refreshes every 500 ms.
#include "time.h"

#include "soft_timer.h"
#include "stm32f10x_regs.h"

namespace {

constexpr time_t STAMP_PERIOD = time_ms(500);  // leaves 1.36 s of slack before a stamp goes stale
constexpr uint32_t PERIOD_BITS = 0xFF000000;   // the bits above the 24-bit counter
constexpr uint32_t ONE_PERIOD = 0x1000000;

// The complement of the time at the last refresh: a 32-bit down-counter
// whose low 24 bits were the SysTick value then.  Written with single
// aligned stores, by time_init and by the refresh (interrupt 18) only.
volatile uint32_t time_stamp;
timer time_stamp_timer;

}  // namespace

void time_init() {
    timers_init();
    time_stamp = stk->val;
    timer_init(&time_stamp_timer, time_stamp_update, nullptr);
    timer_set(&time_stamp_timer, time_now() + STAMP_PERIOD);
}

// The stamp is read before the counter: a stamp never newer than the count
// makes "count above stamp" mean exactly "the counter reloaded since".
time_t time_now() {
    uint32_t s = time_stamp;
    uint32_t t = (s & PERIOD_BITS) | stk->val;
    if (t > s) t -= ONE_PERIOD;
    return ~t;
}

void time_stamp_update(void *) {
    time_t now = time_now();
    time_stamp = ~now;
    timer_set(&time_stamp_timer, now + STAMP_PERIOD);
}
