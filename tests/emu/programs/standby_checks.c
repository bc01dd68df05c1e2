// Runs on the emulated NUCLEO-F103RB: Standby mode (SLEEPDEEP with PDDS),
// with the WKUP pin (PA0) enabled, ended by a rising edge on it.  The way
// out is a reset: the program starts again with SRAM lost, PWR_CSR showing
// SBF and WUF, and the backup register it wrote before kept.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, PWR = 0x40007000, BKP = 0x40006C00, SCR = 0xE000ED10 };
enum { APB1ENR = 0x1C };
enum { MARK = 0x5AB1 };

// RESULT[0]: boots (1: before Standby); 1: PWR_CSR at the second boot; 2:
// BKP_DR1 then; 3: the RAM word the first boot left at RESULT[7].
void start(void) {
    REG(RCC + APB1ENR) |= 1u << 27 | 1u << 28;  // BKP, PWR
    if (REG(BKP + 0x04) == MARK) {
        RESULT[1] = REG(PWR + 0x04);
        RESULT[2] = REG(BKP + 0x04);
        RESULT[3] = RESULT[7];
        RESULT[0] = 2;
        for (;;) {
        }
    }
    REG(PWR + 0x00) |= 1u << 8;  // DBP
    REG(BKP + 0x04) = MARK;
    RESULT[7] = 0x1234;
    REG(PWR + 0x04) |= 1u << 8;         // EWUP
    REG(PWR + 0x00) |= 1u << 2 | 1u << 1;  // CWUF, PDDS
    REG(SCR) |= 4;                       // SLEEPDEEP
    RESULT[0] = 1;
    __asm volatile("wfi");
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
