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

// SYSCLK 72 MHz from an 8 MHz HSE, a crystal or (bypass) an external clock
// as the NUCLEO's debug adapter gives: PLL x9, APB1 /2, two flash wait
// states with the prefetch buffer on.
static inline void clock_72mhz_from_hse(int bypass) {
    volatile uint32_t *cr = (volatile uint32_t *)0x40021000, *cfgr = cr + 1;
    if (bypass) *cr |= 1u << 18;  // HSEBYP
    *cr |= 1u << 16;              // HSEON
    while (!(*cr & (1u << 17))) {  // HSERDY
    }
    REG(0x40022000) = 0x12;                   // FLASH_ACR
    *cfgr = 7u << 18 | 1u << 16 | 4u << 8;    // PLL x9 from HSE, APB1 /2
    *cr |= 1u << 24;                          // PLLON
    while (!(*cr & (1u << 25))) {
    }
    *cfgr |= 2;  // SYSCLK = PLL
    while ((*cfgr & 0xC) != 8) {
    }
}
