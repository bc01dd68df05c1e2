// Runs on the emulated STM32F103: ADC1 and ADC2 in the dual modes, PA1
// (channel 1) at 1.2 V and PA4 (channel 4) at 3.3 V from the world.
// Regular simultaneous: ADC1 scans channels 1, 4 and ADC2 channels 4, 1 at
// the same time, ADC1's DMA (channel 1) moving both results as one word per
// conversion (ADC2's in the upper half).  Injected simultaneous: JSWSTART on
// ADC1 converts ADC1's channel 4 and ADC2's channel 1.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, ADC1 = 0x40012400, ADC2 = 0x40012800, DMA1 = 0x40020000 };
enum { AHBENR = 0x14, APB2ENR = 0x18 };
enum { SR = 0x00, CR1 = 0x04, CR2 = 0x08, SQR1 = 0x2C, SQR3 = 0x34, JSQR = 0x38, JDR1 = 0x3C, DR = 0x4C };
enum { EOC = 2, JEOC = 4 };
enum {
    ADON = 1, DMA = 1u << 8, EXTTRIG = 1u << 20, EXTSEL_SW = 7u << 17, SWSTART = 1u << 22,
    JEXTTRIG = 1u << 15, JEXTSEL_SW = 7u << 12, JSWSTART = 1u << 21,
};
enum { SCAN = 1u << 8, REG_SIMULT = 6u << 16, INJ_SIMULT = 5u << 16 };
enum { ISR = 0x00, CCR1 = 0x08, CNDTR1 = 0x0C, CPAR1 = 0x10, CMAR1 = 0x14 };

// RESULT[0]: 1 when done; 1, 2: the DMA's words; 3: ADC1's DR upper half
// empty in independent mode (0); 4, 5: ADC1's and ADC2's JDR1.
void start(void) {
    REG(RCC + AHBENR) |= 1u;                                      // DMA1
    REG(RCC + APB2ENR) |= 1u << 2 | 1u << 9 | 1u << 10;            // GPIOA, ADC1, ADC2
    REG(GPIOA + 0x00) &= ~0xF00F0u;                                // PA1, PA4 analog
    REG(ADC1 + CR2) = ADON;
    REG(ADC2 + CR2) = ADON;
    for (volatile int i = 0; i < 100; i++) {  // tSTAB
    }
    volatile uint32_t *words = (volatile uint32_t *)0x20004100;  // the DMA buffer
    REG(DMA1 + CPAR1) = ADC1 + DR;
    REG(DMA1 + CMAR1) = (uint32_t)words;
    REG(DMA1 + CNDTR1) = 2;
    REG(DMA1 + CCR1) = 1u << 7 | 2u << 8 | 2u << 10 | 1u;  // MINC, 32-bit both sides, EN
    REG(ADC1 + CR1) = REG_SIMULT | SCAN;
    REG(ADC2 + CR1) = SCAN;
    REG(ADC1 + SQR1) = 1u << 20;  // two conversions
    REG(ADC2 + SQR1) = 1u << 20;
    REG(ADC1 + SQR3) = 1u | 4u << 5;
    REG(ADC2 + SQR3) = 4u | 1u << 5;
    REG(ADC2 + CR2) = ADON | EXTTRIG | EXTSEL_SW;
    REG(ADC1 + CR2) = ADON | DMA | EXTTRIG | EXTSEL_SW;
    REG(ADC1 + CR2) |= SWSTART;
    while (!(REG(DMA1 + ISR) & 2u)) {  // TCIF1
    }
    RESULT[1] = words[0];
    RESULT[2] = words[1];

    REG(ADC1 + CR1) = 0;
    REG(ADC1 + CR2) = ADON | EXTTRIG | EXTSEL_SW;
    REG(ADC1 + SQR1) = 0;
    REG(ADC1 + CR2) |= SWSTART;
    while (!(REG(ADC1 + SR) & EOC)) {
    }
    RESULT[3] = REG(ADC1 + DR) >> 16;

    REG(ADC1 + CR1) = INJ_SIMULT;
    REG(ADC1 + JSQR) = 4u << 15;  // one conversion: JSQ4
    REG(ADC2 + JSQR) = 1u << 15;
    REG(ADC2 + CR2) = ADON | EXTTRIG | EXTSEL_SW | JEXTTRIG | JEXTSEL_SW;
    REG(ADC1 + CR2) = ADON | EXTTRIG | EXTSEL_SW | JEXTTRIG | JEXTSEL_SW;
    REG(ADC1 + CR2) |= JSWSTART;
    while (!(REG(ADC2 + SR) & JEOC) || !(REG(ADC1 + SR) & JEOC)) {
    }
    RESULT[4] = REG(ADC1 + JDR1);
    RESULT[5] = REG(ADC2 + JDR1);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
