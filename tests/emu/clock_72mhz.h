// Model-test fixture helper: the clock tree as the firmware sets it, 72 MHz
// from the PLL on the 8 MHz crystal, APB2 undivided, with the USART1 clock on.
#pragma once
#include "stm32f103/rcc.h"
#include "core/sim.h"

inline void clock_72mhz_with_usart1(emu::Scheduler &s, emu::Rcc &rcc) {
    using emu::Rcc;
    rcc.write(Rcc::CFGR, 0x001D0400, 4);
    rcc.write(Rcc::CR, rcc.read(Rcc::CR, 4) | Rcc::CR_HSEON | Rcc::CR_PLLON, 4);
    s.run_until(rcc.hse_startup + rcc.pll_lock);
    rcc.write(Rcc::CFGR, 0x001D0402, 4);
    rcc.write(Rcc::APB2ENR, 1u << 14, 4);
}
