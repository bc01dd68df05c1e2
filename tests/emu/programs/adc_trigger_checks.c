// Runs on the emulated STM32F103: ADC1 conversions started by timers.
// TIM3's update (TRGO, MMS 010) every 100 us starts the regular group
// (EXTSEL 100); TIM1's compare 4 every 200 us the injected one (JEXTSEL
// 001).  The ADC interrupt counts both for 2 ms; PA1 is held at 1.0 V.
// Then EXTI line 11 (PB11, wired to PB0) starts the regular group (EXTSEL
// 110) and line 15 (PB15, wired to PB1, or SWIER) the injected one
// (JEXTSEL 110), through the lines' event masks.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, ADC1 = 0x40012400, TIM1 = 0x40012C00, TIM3 = 0x40000400, NVIC_ISER0 = 0xE000E100 };
enum { GPIOB = 0x40010C00, AFIO = 0x40010000, EXTI = 0x40010400 };
enum { IMR = 0x00, EMR = 0x04, RTSR = 0x08, SWIER = 0x10, PR = 0x14 };
enum { SR = 0x00, CR1 = 0x04, CR2 = 0x08, SQR3 = 0x34, JSQR = 0x38, JDR1 = 0x3C, DR = 0x4C };

void adc_irq(void) {
    uint32_t sr = REG(ADC1 + SR);
    if (sr & 2) RESULT[1]++, RESULT[3] = REG(ADC1 + DR);
    if (sr & 4) RESULT[2]++, RESULT[4] = REG(ADC1 + JDR1), REG(ADC1 + SR) = ~4u;
}

// Waits a while for the ADC's SR flag; 1 if it came.
static uint32_t came(uint32_t flag) {
    for (int i = 0; i < 200; i++)
        if (REG(ADC1 + SR) & flag) return 1;
    return 0;
}

// RESULT[0]: 1 after 2 ms; 1: regular conversions,
// 2: injected ones; 3, 4: the last results.  5: EOC after a PB11 edge with
// only the line's interrupt mask set; 6: EOC after one with its event mask,
// 7: DR; 8: JEOC after a PB15 edge, 9: JDR1; 10: JEOC after SWIER 15;
// 11: 1 after the EXTI part.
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

    REG(ADC1 + CR1) = 0;
    REG(ADC1 + SR) = 0;
    REG(RCC + 0x18) |= 1u << 0 | 1u << 3;                  // AFIO, GPIOB
    REG(GPIOB + 0x00) = (REG(GPIOB + 0x00) & ~0xFFu) | 0x22u;  // PB0, PB1 push-pull outputs
    REG(AFIO + 0x10) = 1u << 12;                           // EXTICR3: line 11 on port B
    REG(AFIO + 0x14) = 1u << 12;                           // EXTICR4: line 15 on port B
    REG(EXTI + RTSR) = 1u << 11 | 1u << 15;
    REG(EXTI + IMR) = 1u << 11;  // the NVIC line stays disabled
    REG(ADC1 + CR2) = 1 | 1u << 20 | 6u << 17 | 1u << 15 | 6u << 12;  // EXTTRIG EXTI11, JEXTTRIG EXTI15
    REG(GPIOB + 0x10) = 1u << 0;  // PB0 high
    RESULT[5] = came(2);
    REG(GPIOB + 0x14) = 1u << 0;  // low
    REG(EXTI + EMR) = 1u << 11 | 1u << 15;
    REG(GPIOB + 0x10) = 1u << 0;
    RESULT[6] = came(2);
    RESULT[7] = REG(ADC1 + DR);
    REG(GPIOB + 0x10) = 1u << 1;  // PB1 high
    RESULT[8] = came(4);
    RESULT[9] = REG(ADC1 + JDR1);
    REG(ADC1 + SR) = 0;
    REG(EXTI + SWIER) = 1u << 15;
    RESULT[10] = came(4);
    RESULT[11] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 19] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [16 + 18] = (void *)adc_irq,
};
