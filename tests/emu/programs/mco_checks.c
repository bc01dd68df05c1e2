// Runs on the emulated STM32F103: the clock output (MCO, RCC_CFGR bits
// 26:24) on PA8 as an alternate-function output.  TIM1 counts the pin's
// rising edges (external clock mode 1 from TI1FP1, PA8 being TIM1_CH1)
// over 100 us that SysTick times.  The system clock is the PLL at 72 MHz
// from the 8 MHz crystal.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, FLASH = 0x40022000, GPIOA = 0x40010800, TIM1 = 0x40012C00, SYST = 0xE000E010 };
enum { CR = 0x00, CFGR = 0x04, APB2ENR = 0x18 };
enum { TIM_CR1 = 0x00, TIM_SMCR = 0x08, TIM_CCMR1 = 0x18, TIM_CCER = 0x20, TIM_CNT = 0x24, TIM_ARR = 0x2C };
enum { SYST_CSR = 0x0, SYST_RVR = 0x4, SYST_CVR = 0x8 };
enum { MCO_NONE = 0, MCO_SYSCLK = 4, MCO_HSI = 5, MCO_HSE = 6, MCO_PLL_HALF = 7 };

// Rising edges on PA8 in 100 us (7200 cycles of HCLK).
static uint32_t edges_in_100us(unsigned mco) {
    REG(RCC + CFGR) = (REG(RCC + CFGR) & ~(7u << 24)) | (uint32_t)mco << 24;
    REG(SYST + SYST_RVR) = 7200 - 1;
    REG(SYST + SYST_CVR) = 0;
    uint32_t c0 = REG(TIM1 + TIM_CNT);
    REG(SYST + SYST_CSR) = 5;  // HCLK, enabled
    while (!(REG(SYST + SYST_CSR) & (1u << 16))) {
    }
    uint32_t c1 = REG(TIM1 + TIM_CNT);
    REG(SYST + SYST_CSR) = 0;
    return (c1 - c0) & 0xFFFF;
}

// RESULT[0]: 1 when done; 1..4: edges in 100 us for HSI, HSE, PLL/2, none.
void start(void) {
    REG(FLASH) = 0x12;                       // two wait states, prefetch on
    REG(RCC + CR) |= 1u << 16;               // HSEON
    while (!(REG(RCC + CR) & (1u << 17))) {  // HSERDY
    }
    REG(RCC + CFGR) = 7u << 18 | 1u << 16 | 4u << 8;  // PLL x9 from HSE, APB1 /2
    REG(RCC + CR) |= 1u << 24;                         // PLLON
    while (!(REG(RCC + CR) & (1u << 25))) {
    }
    REG(RCC + CFGR) |= 2;  // SYSCLK = PLL
    while ((REG(RCC + CFGR) & 0xC) != 8) {
    }
    REG(RCC + APB2ENR) |= 1u << 0 | 1u << 2 | 1u << 11;      // AFIO, GPIOA, TIM1
    REG(GPIOA + 0x04) = (REG(GPIOA + 0x04) & ~0xFu) | 0xBu;  // PA8: AF push-pull, 50 MHz
    REG(TIM1 + TIM_ARR) = 0xFFFF;
    REG(TIM1 + TIM_CCMR1) = 1u << 0;          // CC1S = TI1, no filter
    REG(TIM1 + TIM_SMCR) = 5u << 4 | 7u << 0;  // TS = TI1FP1, SMS = external clock mode 1
    REG(TIM1 + TIM_CR1) = 1;
    RESULT[1] = edges_in_100us(MCO_HSI);
    RESULT[2] = edges_in_100us(MCO_HSE);
    RESULT[3] = edges_in_100us(MCO_PLL_HALF);
    RESULT[4] = edges_in_100us(MCO_NONE);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
