// Software timers: one list sorted by deadline, TIM3 run one-pulse for the
// earliest one.  The TIM3 handler (amiga.cpp) pends interrupt 18 on TIM3's
// update; IRQ_timers then runs what is due.
#include "soft_timer.h"

#include "intrinsics.h"
#include "stm32f10x.h"
#include "stm32f10x_regs.h"
#include "time.h"

namespace {

// Deadlines this close are run at once rather than re-armed; it covers the
// path from the update event through both handlers to the check.
constexpr int32_t SLACK_TICKS = 12;
// Fine range: 9 MHz counter, one count per tick.
constexpr int32_t FINE_LIMIT = 0x10000;
constexpr uint32_t PSC_FINE = 7;
// Coarse range: 10 kHz counter, one count per 900 ticks, woken 5 ms early.
constexpr uint32_t PSC_COARSE = 7199;
constexpr int32_t TICKS_PER_COARSE = 900;
constexpr uint32_t COARSE_EARLY = 50;

timer *head;

// Starts TIM3 one-pulse so that its update comes `delta` ticks from now
// (or early, for long deltas; IRQ_timers then re-arms for the rest).
void tim3_program(int32_t delta) {
    tim3->cr1 = TIM_CR1_URS | TIM_CR1_OPM;
    if (delta < FINE_LIMIT) {
        tim3->psc = PSC_FINE;
        tim3->arr = delta > SLACK_TICKS ? (uint32_t)(delta - SLACK_TICKS) : 1u;
    } else {
        tim3->psc = PSC_COARSE;
        uint32_t n = (uint32_t)(delta / TICKS_PER_COARSE) - COARSE_EARLY;
        tim3->arr = n > 0xFFFF ? 0xFFFFu : n;
    }
    tim3->egr = TIM_EGR_UG;  // load PSC/ARR, clear the counter; URS keeps UIF clear
    tim3->sr = ~TIM_SR_UIF & TIM_SR_FLAGS;  // flags are write-0-to-clear: only UIF goes
    tim3->cr1 = TIM_CR1_URS | TIM_CR1_OPM | TIM_CR1_CEN;
}

// Unlinks a pending record.  Runs with the timer interrupt masked.
void unlink(timer *t) {
    timer **pp = &head;
    while (*pp != t) {
        ASSERT(*pp != nullptr);  // `next` claimed pending but the record is not listed
        pp = &(*pp)->next;
    }
    *pp = t->next;
    t->next = TIMER_IDLE;
}

}  // namespace

void timers_init() {
    head = nullptr;
    tim3->cr2 = 0;
    tim3->dier = tim3->dier | TIM_DIER_UIE;
    nvic_set_priority(IRQ_NR_TIMERS, IRQ_PRI_TIMERS);
    nvic_enable(IRQ_NR_TIMERS);
}

void timer_init(timer *t, void (*cb_fn)(void *), void *cb_dat) {
    t->cb_fn = cb_fn;
    t->cb_dat = cb_dat;
    t->next = TIMER_IDLE;
}

void timer_set(timer *t, time_t deadline) {
    uint32_t old = irq_save(IRQ_PRI_TIMERS);
    if (t->next != TIMER_IDLE) unlink(t);
    t->deadline = deadline;
    time_t now = time_now();
    int32_t delta = time_diff(deadline, now);
    // After every timer due strictly earlier, before those due at the same tick.
    timer **pp = &head;
    while (*pp != nullptr && time_diff((*pp)->deadline, now) < delta) pp = &(*pp)->next;
    t->next = *pp;
    *pp = t;
    if (head == t) tim3_program(delta);
    irq_restore(old);
}

void timer_cancel(timer *t) {
    uint32_t old = irq_save(IRQ_PRI_TIMERS);
    if (t->next != TIMER_IDLE) unlink(t);
    irq_restore(old);
}

extern "C" void IRQ_timers() {
    timer *t;
    while ((t = head) != nullptr) {
        int32_t delta = time_diff(t->deadline, time_now());
        if (delta > SLACK_TICKS) {
            tim3_program(delta);
            return;
        }
        head = t->next;
        t->next = TIMER_IDLE;
        t->cb_fn(t->cb_dat);
    }
}

extern "C" void IRQ_18() __attribute__((alias("IRQ_timers")));
