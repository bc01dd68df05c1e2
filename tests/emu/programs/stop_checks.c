// Runs on the emulated NUCLEO-F103RB: Stop mode (SLEEPDEEP, PDDS clear,
// LPDS set) entered with WFI from the PLL at 72 MHz, woken by the user
// button B1 (PC13, EXTI line 13, falling edge).  SysTick's interrupt,
// pending meanwhile, does not wake the core; after the wake-up HSI is the
// system clock and HSE and the PLL are off.  TIM2 and SysTick, counting
// when Stop is entered, hold their counts while it lasts.
#include <stdint.h>

#include "checks.h"

enum {
    RCC = 0x40021000, AFIO = 0x40010000, EXTI = 0x40010400,
    PWR = 0x40007000, NVIC_ISER1 = 0xE000E104, SCR = 0xE000ED10, SYST = 0xE000E010,
};
enum { CR = 0x00, CFGR = 0x04, APB2ENR = 0x18, APB1ENR = 0x1C };

void exti15_10(void) {
    REG(EXTI + 0x14) = 1u << 13;
    RESULT[2]++;
}

void systick(void) { RESULT[6]++; }

// RESULT[0]: 1 asleep, 2 awake; 1: SWS before; 2: button interrupts;
// 3: RCC_CR after the wake-up; 4: SWS after; 5: SysTick interrupts when
// Stop was entered, 6: SysTick interrupts so far; 7, 8: TIM2_CNT before
// and after; 9, 10: SYST_CVR before and after.
void start(void) {
    clock_72mhz_from_hse(1);
    RESULT[1] = (REG(RCC + CFGR) >> 2) & 3;
    REG(RCC + APB2ENR) |= 1u << 0 | 1u << 4;  // AFIO, GPIOC
    REG(RCC + APB1ENR) |= 1u << 28 | 1u << 0;  // PWR, TIM2
    REG(0x40000000 + 0x28) = 71;              // TIM2 PSC: 1 MHz
    REG(0x40000000 + 0x2C) = 0xFFFF;          // ARR
    REG(0x40000000 + 0x14) = 1;               // UG
    REG(0x40000000 + 0x00) = 1;               // CEN
    REG(AFIO + 0x14) = 2u << 4;                // EXTI13 from port C
    REG(EXTI + 0x0C) = 1u << 13;               // falling edge
    REG(EXTI + 0x00) = 1u << 13;
    REG(NVIC_ISER1) = 1u << (40 - 32);
    REG(SYST + 0x4) = 72000 - 1;  // 1 ms
    REG(SYST + 0x8) = 0;
    REG(SYST + 0x0) = 7;  // HCLK, interrupt, enabled
    while (RESULT[6] < 3) {
    }
    REG(PWR + 0x00) = (REG(PWR + 0x00) & ~2u) | 1u;  // PDDS clear: Stop; LPDS
    REG(SCR) |= 4;                                      // SLEEPDEEP
    RESULT[5] = RESULT[6];
    RESULT[0] = 1;
    RESULT[7] = REG(0x40000000 + 0x24);
    RESULT[9] = REG(SYST + 0x8);
    __asm volatile("wfi");
    RESULT[8] = REG(0x40000000 + 0x24);
    RESULT[10] = REG(SYST + 0x8);
    REG(SCR) &= ~4u;
    RESULT[3] = REG(RCC + CR);
    RESULT[4] = (REG(RCC + CFGR) >> 2) & 3;
    RESULT[0] = 2;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 41] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [15] = (void *)systick, [16 + 40] = (void *)exti15_10,
};
