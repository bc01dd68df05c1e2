// Runs on the emulated STM32F103: ADC1 conversions started by timers.
// TIM3's update (TRGO, MMS 010) every 100 us starts the regular group
// (EXTSEL 100); TIM1's compare 4 every 200 us the injected one (JEXTSEL
// 001).  The ADC interrupt counts both for 2 ms; PA1 is held at 1.0 V.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, ADC1 = 0x40012400, TIM1 = 0x40012C00, TIM3 = 0x40000400, NVIC_ISER0 = 0xE000E100 };
enum { SR = 0x00, CR1 = 0x04, CR2 = 0x08, SQR3 = 0x34, JSQR = 0x38, JDR1 = 0x3C, DR = 0x4C };

void adc_irq(void) {
    uint32_t sr = REG(ADC1 + SR);
    if (sr & 2) RESULT[1]++, RESULT[3] = REG(ADC1 + DR);
    if (sr & 4) RESULT[2]++, RESULT[4] = REG(ADC1 + JDR1), REG(ADC1 + SR) = ~4u;
}

// RESULT[0]: 1 after 2 ms; 1: regular conversions, 2: injected ones; 3, 4:
// the last results.
void start(void) {
    REG(RCC + 0x18) |= 1u << 2 | 1u << 9 | 1u << 11;  // GPIOA, ADC1, TIM1
    REG(RCC + 0x1C) |= 1u << 1;                        // TIM3
    REG(GPIOA + 0x00) &= ~0xF0u;                       // PA1 analog
    REG(ADC1 + SQR3) = 1;
    REG(ADC1 + JSQR) = 1u << 15;  // one injected conversion: channel 1 (JSQ4)
    REG(ADC1 + CR1) = 1u << 5 | 1u << 7;  // EOCIE, JEOCIE
    REG(ADC1 + CR2) = 1;                  // ADON
    for (volatile int i = 0; i < 100; i++) {
    }
    REG(ADC1 + CR2) = 1 | 1u << 20 | 4u << 17 | 1u << 15 | 1u << 12;  // EXTTRIG TIM3 TRGO, JEXTTRIG TIM1 CC4
    REG(NVIC_ISER0) = 1u << 18;
    REG(TIM3 + 0x04) = 2u << 4;  // MMS: update
    REG(TIM3 + 0x28) = 7;        // 1 MHz
    REG(TIM3 + 0x2C) = 99;       // 100 us
    REG(TIM1 + 0x28) = 7;
    REG(TIM1 + 0x2C) = 199;      // 200 us
    REG(TIM1 + 0x40) = 100;      // CCR4
    REG(TIM1 + 0x1C) = 6u << 12;  // OC4M PWM 1
    REG(TIM1 + 0x20) = 1u << 12;  // CC4E
    REG(TIM1 + 0x44) = 1u << 15;  // MOE
    REG(TIM3 + 0x00) = 1;
    REG(TIM1 + 0x00) = 1;
    // 2 ms at 8 MHz: SysTick.
    REG(0xE000E014) = 16000 - 1;
    REG(0xE000E018) = 0;
    REG(0xE000E010) = 5;
    while (!(REG(0xE000E010) & (1u << 16))) {
    }
    REG(TIM3 + 0x00) = 0;
    REG(TIM1 + 0x00) = 0;
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 19] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [16 + 18] = (void *)adc_irq,
};
