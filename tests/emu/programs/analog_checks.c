// Runs on the emulated STM32F103: ADC1 converts what the world holds on its
// pins.  PA1 (channel 1) and PA4 (channel 4) are analog inputs; PA2, a
// push-pull output, drives PA3 (channel 3) through a wire.  One single
// conversion per channel after calibration, ADC clock 4 MHz (HSI / 2).
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, ADC1 = 0x40012400 };
enum { APB2ENR = 0x18 };
enum { SR = 0x00, CR2 = 0x08, SMPR2 = 0x10, SQR1 = 0x2C, SQR3 = 0x34, DR = 0x4C };
enum { EOC = 2, ADON = 1, CAL = 4, SWSTART = 1u << 22, EXTTRIG = 1u << 20, EXTSEL_SW = 7u << 17 };

static uint32_t convert(unsigned ch) {
    REG(ADC1 + SQR3) = ch;
    REG(ADC1 + CR2) |= SWSTART;
    while (!(REG(ADC1 + SR) & EOC)) {
    }
    return REG(ADC1 + DR);
}

// RESULT[0]: 1 when done; 1: channel 1, 2: channel 3 with PA2 high, 3: with
// PA2 low, 4: channel 4.
void start(void) {
    REG(RCC + APB2ENR) |= 1u << 2 | 1u << 9;                     // GPIOA, ADC1
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~0xFFFF0u) | 0x00300u;  // PA1, PA3, PA4 analog, PA2 output
    REG(ADC1 + SMPR2) = 7u << 3 | 7u << 9 | 7u << 12;             // 239.5 cycles
    REG(ADC1 + CR2) = ADON | EXTTRIG | EXTSEL_SW;
    for (volatile int i = 0; i < 100; i++) {  // tSTAB
    }
    REG(ADC1 + CR2) |= CAL;
    while (REG(ADC1 + CR2) & CAL) {
    }
    RESULT[1] = convert(1);
    REG(GPIOA + 0x10) = 1u << 2;  // PA2 high
    RESULT[2] = convert(3);
    REG(GPIOA + 0x10) = 1u << 18;  // PA2 low
    RESULT[3] = convert(3);
    RESULT[4] = convert(4);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
