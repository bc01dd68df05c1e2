// Runs on the emulated STM32F103 and records what the peripherals do, for
// the host test to compare with the reference manual.  Results go to a
// fixed RAM area that the startup leaves alone, so they survive the
// software reset in the middle: the first boot checks the peripheral reset,
// the cycle counter and a block without a model, stores a mark in a backup
// register and resets; the second boot records the reset flags and the mark.
#include <stdint.h>

#include "checks.h"

enum {
    AFIO = 0x40010000, RCC = 0x40021000, GPIOA = 0x40010800, PWR = 0x40007000, BKP = 0x40006C00, CAN = 0x40006400,
    DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004, DEMCR = 0xE000EDFC, AIRCR = 0xE000ED0C,
};
enum { APB2RSTR = 0x0C, APB1ENR = 0x1C, APB2ENR = 0x18, CSR = 0x24 };
enum { MAGIC = 0x0B5E55ED, MARK = 0xA55A };

// RESULT[0]: MAGIC once the second boot is done.
// 1: GPIOA_CRL written while held in reset, 2: after the release.
// 3: DWT_CTRL, 4: CYCCNT cycles over a 100-iteration loop, 5: CAN_MCR.
// 6: RCC_CSR at the second boot, 7: BKP_DR1 at the second boot.
// 8, 9: GPIOA_IDR with PA15 a push-pull output driving 0, before and after
// SWJ_CFG releases it from the debug port (JTDI, pulled up).
void start(void) {
    REG(RCC + APB1ENR) |= 1u << 27 | 1u << 28;  // BKPEN, PWREN
    if (REG(BKP + 0x04) == MARK) {
        RESULT[6] = REG(RCC + CSR);
        RESULT[7] = REG(BKP + 0x04);
        RESULT[0] = MAGIC;
        for (;;) {
        }
    }
    RESULT[0] = 0;
    REG(RCC + APB2ENR) |= 1u << 2;  // IOPAEN
    REG(GPIOA + 0x00) = 0x33333333;
    REG(RCC + APB2RSTR) |= 1u << 2;  // IOPARST: GPIOA held in reset
    REG(GPIOA + 0x00) = 0x11111111;
    RESULT[1] = REG(GPIOA + 0x00);
    REG(RCC + APB2RSTR) &= ~(1u << 2);
    RESULT[2] = REG(GPIOA + 0x00);

    REG(DEMCR) |= 1u << 24;  // TRCENA
    REG(DWT_CYCCNT) = 0;
    REG(DWT_CTRL) |= 1;  // CYCCNTENA
    RESULT[3] = REG(DWT_CTRL);
    uint32_t c0 = REG(DWT_CYCCNT);
    for (volatile int i = 0; i < 100; i++) {
    }
    RESULT[4] = REG(DWT_CYCCNT) - c0;

    RESULT[5] = REG(CAN + 0x00);

    REG(RCC + APB2ENR) |= 1u << 0;  // AFIOEN
    REG(GPIOA + 0x04) = (REG(GPIOA + 0x04) & 0x0FFFFFFFu) | 0x30000000u;  // PA15 output push-pull
    REG(GPIOA + 0x14) = 1u << 15;                                           // BRR: drive 0
    RESULT[8] = REG(GPIOA + 0x08);
    REG(AFIO + 0x04) = 2u << 24;  // SWJ_CFG = 010: SW-DP only
    RESULT[9] = REG(GPIOA + 0x08);

    REG(PWR + 0x00) |= 1u << 8;  // DBP
    REG(BKP + 0x04) = MARK;
    REG(RCC + CSR) |= 1u << 24;  // RMVF: clear the power-on flags
    REG(AIRCR) = 0x05FA0004;     // SYSRESETREQ
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
