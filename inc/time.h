// Time base and busy-wait delays: one 32-bit tick count, 9 ticks per
// microsecond, built from SysTick (HCLK/8) and a stamp refreshed every 500 ms.
//
// Times are compared only through their signed difference (time_diff): the
// count wraps every 477 s, and the first wrap comes within 1.9 s of start-up.

// Host build (unit tests): inc/ is on the include path, so the C library's
// <time.h> is found through this file too.  Pass it through on every
// inclusion (a lookup next to the includer may land here twice before
// reaching the library's file, hence no #pragma once), then give the
// firmware's tick type its own name, the way util.h renames the string
// routines.  Include std headers before this one, as with util.h.
#if __STDC_HOSTED__
#include_next <time.h>
#endif

#ifndef OSD_TIME_H
#define OSD_TIME_H
#include <cstdint>

#if __STDC_HOSTED__
typedef uint32_t fw_time_t;
#define time_t fw_time_t
#else
typedef uint32_t time_t;
#endif
static_assert(sizeof(time_t) == 4 && time_t(-1) > 0, "time_t is an unsigned 32-bit tick count");

// Tick conversions.
constexpr time_t TICKS_PER_US = 9;
constexpr time_t TICKS_PER_MS = 9000;
constexpr time_t TICKS_PER_S = 9000000;
constexpr time_t time_ns(uint32_t ns) { return ns * TICKS_PER_US / 1000; }  // rounds down
constexpr time_t time_us(uint32_t us) { return us * TICKS_PER_US; }
constexpr time_t time_ms(uint32_t ms) { return ms * TICKS_PER_MS; }
// a - b as a signed tick count: correct across the wrap for gaps below 238 s.
constexpr int32_t time_diff(time_t a, time_t b) { return (int32_t)(a - b); }

// Starts the software-timer service and the stamp refresh.  Once, after
// stm32_init has started SysTick, before any other timer is armed.
void time_init();
// Current time; no lock, callable from any context and priority.
time_t time_now();
// The stamp refresh: the callback of the time base's own timer (argument unused).
void time_stamp_update(void *);

// Busy-wait delays on the SysTick counter, callable from any context.  The
// arguments are limited by the 32-bit product: ns and us up to 477218588,
// ms up to 477218.
void delay_ticks(unsigned int ticks);  // at least `ticks` ticks
void delay_ns(unsigned int ns);        // ns * 9 / 1000 ticks, rounded down
void delay_us(unsigned int us);
void delay_ms(unsigned int ms);

#endif  // OSD_TIME_H
