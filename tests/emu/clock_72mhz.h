// Model-test fixture helper: the clock tree as the firmware sets it, 72 MHz
// from the PLL on the 8 MHz crystal, APB1 /2 (its timers at 72 MHz), APB2
// undivided.
#pragma once
#include "stm32f103/rcc.h"
#include "core/sim.h"

inline void clock_72mhz(emu::Scheduler &s, emu::Rcc &rcc) {
    using emu::Rcc;
    rcc.write(Rcc::CFGR, 0x001D0400, 4);  // PLLMUL x9, PLLSRC HSE, PPRE1 /2
    rcc.write(Rcc::CR, rcc.read(Rcc::CR, 4) | Rcc::CR_HSEON | Rcc::CR_PLLON, 4);
    s.run_until(rcc.hse_startup + rcc.pll_lock);
    rcc.write(Rcc::CFGR, 0x001D0402, 4);  // SW = PLL
}

// The same with the USART1 clock on.
inline void clock_72mhz_with_usart1(emu::Scheduler &s, emu::Rcc &rcc) {
    clock_72mhz(s, rcc);
    rcc.write(emu::Rcc::APB2ENR, 1u << 14, 4);
}
