// Runs on the emulated NUCLEO-F103RB: TIM1 channel 1 in PWM mode 1 at
// 100 kHz from 72 MHz (ARR 719, CCR1 360) on PA8 with its complement OC1N
// on PB13 and a dead time of 1 us (DTG 72, tDTS one timer clock).  The
// break input BKIN (PB12, active high, OSSI with OC1 idle low, OC1N idle
// high) stops both; its interrupt counts the breaks.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, GPIOB = 0x40010C00, TIM1 = 0x40012C00, NVIC_ISER0 = 0xE000E100 };
enum { CR = 0x00, CFGR = 0x04, APB2ENR = 0x18 };
enum {
    TIM_CR1 = 0x00, TIM_CR2 = 0x04, TIM_DIER = 0x0C, TIM_SR = 0x10, TIM_CCMR1 = 0x18, TIM_CCER = 0x20,
    TIM_PSC = 0x28, TIM_ARR = 0x2C, TIM_CCR1 = 0x34, TIM_BDTR = 0x44,
};

void tim1_brk(void) {
    REG(TIM1 + TIM_SR) = ~(1u << 7);  // BIF
    RESULT[1]++;
}

// RESULT[0]: 1 when running; 1: breaks; 2: BDTR after the first.
void start(void) {
    clock_72mhz_from_hse(1);
    REG(RCC + APB2ENR) |= 1u << 0 | 1u << 2 | 1u << 3 | 1u << 11;  // AFIO, GPIOA, GPIOB, TIM1
    REG(GPIOA + 0x04) = (REG(GPIOA + 0x04) & ~0xFu) | 0xBu;           // PA8: AF push-pull
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & ~0xFF0000u) | 0xB40000u;  // PB12 input, PB13 AF push-pull
    REG(TIM1 + TIM_PSC) = 0;
    REG(TIM1 + TIM_ARR) = 719;
    REG(TIM1 + TIM_CCR1) = 360;
    REG(TIM1 + TIM_CCMR1) = 6u << 4 | 1u << 3;  // PWM mode 1, preload
    REG(TIM1 + TIM_CR2) = 1u << 9;              // OIS1N = 1 (OIS1 = 0)
    REG(TIM1 + TIM_CCER) = 1u << 0 | 1u << 2;   // CC1E, CC1NE
    REG(TIM1 + TIM_BDTR) = 1u << 15 | 1u << 13 | 1u << 12 | 1u << 10 | 72;  // MOE, BKP high, BKE, OSSI, DTG
    REG(TIM1 + TIM_DIER) = 1u << 7;             // BIE
    REG(NVIC_ISER0) = 1u << 24;                 // TIM1_BRK
    REG(TIM1 + 0x14) = 1;                       // UG
    REG(TIM1 + TIM_SR) = 0;
    REG(TIM1 + TIM_CR1) = 1;
    RESULT[0] = 1;
    while (!RESULT[1]) {
    }
    RESULT[2] = REG(TIM1 + TIM_BDTR);
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 25] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [16 + 24] = (void *)tim1_brk,
};
