// What the bare-metal check programs share: register access, the results
// the tests read (RAM words from 0x20004000), and a delay on SysTick.
#pragma once
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RESULT ((volatile uint32_t *)0x20004000)

// ms milliseconds by SysTick at HCLK = 8 MHz (the HSI after reset).
static inline void wait_ms(unsigned ms) {
    REG(0xE000E014) = 8000 - 1;  // LOAD
    REG(0xE000E018) = 0;         // VAL
    REG(0xE000E010) = 5;         // CTRL: on, core clock
    while (ms--)
        while (!(REG(0xE000E010) & (1u << 16))) {
        }
    REG(0xE000E010) = 0;
}
