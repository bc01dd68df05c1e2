// One-shot software timers with tick resolution, run from interrupt 18.
#pragma once
#include <cstdint>

#include "time.h"

struct timer {
    time_t deadline;
    void (*cb_fn)(void *);
    void *cb_dat;
    timer *next;  // next pending timer, NULL for the last; TIMER_IDLE when not pending
};
static_assert(sizeof(time_t) == 4, "time_t is a 32-bit tick count");

// The `next` value of a record that is not in the pending list.
#define TIMER_IDLE (reinterpret_cast<timer *>(uintptr_t{1}))

// Prepares TIM3 and interrupt 18; called once by time_init.
void timers_init();
// Stores the callback and marks the record not pending.  Never on a pending record.
void timer_init(timer *t, void (*cb_fn)(void *), void *cb_dat);
// Arms (or re-arms) the timer for `deadline`.  Thread code or priority >= 0x80 only.
void timer_set(timer *t, time_t deadline);
// Takes a pending timer out of the list; a non-pending one is left alone.
void timer_cancel(timer *t);

// Interrupt 18: runs every due callback, re-arms TIM3 for the next one.
extern "C" void IRQ_timers();
