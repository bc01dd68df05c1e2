// Runs on the emulated NUCLEO-F103RB at HSI 8 MHz: TIM3 CH1 PWM at 10 kHz
// on PA6 (wired to PA0, PA12 and PA15) clocks TIM2 through its external
// trigger input ETR (PA0; PA15 with TIM2_REMAP 01) in external clock mode
// 2 with ETPS /2 and in mode 1 on ETRF, and TIM1 through ETR on PA12.
// Then TIM4 as a hall sensor interface: TI1 the XOR of CH1..CH3 (PB6..PB8,
// driven from PC0..PC2), each change a TI1F_ED trigger that captures the
// count on TRC and resets it.
#include <stdint.h>

#include "checks.h"

enum {
    RCC = 0x40021000, AFIO = 0x40010000, GPIOA = 0x40010800, GPIOC = 0x40011000,
    TIM1 = 0x40012C00, TIM2 = 0x40000000, TIM3 = 0x40000400, TIM4 = 0x40000800,
};
enum { CR1 = 0, CR2 = 4, SMCR = 8, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34 };
enum { ECE = 1u << 14, ETPS_2 = 1u << 12, ETF_2 = 2u << 8, TS_ETRF = 7u << 4, SMS_EXT = 7 };

static uint32_t count_10ms(uint32_t tim, uint32_t smcr) {
    REG(tim + SMCR) = smcr;
    REG(tim + ARR) = 0xFFFF;
    REG(tim + CNT) = 0;
    REG(tim + CR1) = 1;
    wait_ms(10);
    REG(tim + CR1) = 0;
    REG(tim + SMCR) = 0;
    return REG(tim + CNT);
}

// RESULT[0]: 1 when done; 1..4: the counts in 10 ms of TIM2 (mode 2 /2,
// mode 1, remapped to PA15), of TIM1; 5: TIM2 with ECE and the ETR pin not
// routed (PA0 with the remap); 8..13: TIM4's captures, 1 us counts.
void start(void) {
    REG(RCC + 0x18) |= 1u << 0 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 11;  // AFIO, GPIOA..C, TIM1
    REG(RCC + 0x1C) |= 7;                                                 // TIM2..4
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~(0xFu << 24)) | 0xAu << 24;  // PA6: AF push-pull
    REG(AFIO + 0x04) = 2u << 24;  // SWJ: JTAG off, PA15 free
    REG(TIM3 + PSC) = 7;
    REG(TIM3 + ARR) = 99;
    REG(TIM3 + CCR1) = 50;
    REG(TIM3 + CCMR1) = 0x68;
    REG(TIM3 + CCER) = 1;
    REG(TIM3 + EGR) = 1;
    REG(TIM3 + CR1) = 1;
    RESULT[1] = count_10ms(TIM2, ECE | ETPS_2 | ETF_2);
    RESULT[2] = count_10ms(TIM2, SMS_EXT | TS_ETRF);
    REG(AFIO + 0x04) = 2u << 24 | 1u << 8;  // TIM2_REMAP 01: CH1/ETR on PA15
    RESULT[3] = count_10ms(TIM2, ECE);
    RESULT[4] = count_10ms(TIM1, ECE);
    REG(GPIOA + 0x04) = (REG(GPIOA + 0x04) & ~(0xFu << 28)) | 0x4u << 28;
    REG(AFIO + 0x04) = 2u << 24 | 1u << 8;
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~(0xFu << 24)) | 0x4u << 24;  // PA6 an input: no more clock
    RESULT[5] = count_10ms(TIM2, ECE);

    REG(GPIOC + 0x00) = (REG(GPIOC + 0x00) & ~0xFFFu) | 0x222;  // PC0..PC2 outputs
    REG(TIM4 + PSC) = 7;
    REG(TIM4 + ARR) = 0xFFFF;
    REG(TIM4 + EGR) = 1;
    REG(TIM4 + CR2) = 1u << 7;  // TI1S
    REG(TIM4 + CCMR1) = 3;      // CC1S: TRC
    REG(TIM4 + CCER) = 1;
    REG(TIM4 + SMCR) = 4 | 4u << 4;  // reset mode on TI1F_ED
    REG(TIM4 + CR1) = 1;
    for (int i = 0; i < 6; i++) {
        wait_ms(1);
        REG(GPIOC + 0x0C) ^= 1u << (i % 3);
        while (!(REG(TIM4 + SR) & 2)) {
        }
        RESULT[8 + i] = REG(TIM4 + CCR1);
    }
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16] = {
    [0] = (void *)0x20005000, [1] = (void *)start,
};
