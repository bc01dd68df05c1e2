// Runs on the emulated STM32F103: the RTC from the 32.768 kHz crystal (LSE).
// LSEON, then up to about 2 s for LSERDY; RTCCLK = LSE, a prescaler of
// 32768 (one count a second), and the counts over 3 s of SysTick time
// (HCLK 8 MHz), from half a second after a count.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, PWR = 0x40007000, RTC = 0x40002800, SYST = 0xE000E010 };
enum { APB1ENR = 0x1C, BDCR = 0x20 };
enum { RTC_CRL = 0x04, RTC_PRLH = 0x08, RTC_PRLL = 0x0C, RTC_CNTH = 0x18, RTC_CNTL = 0x1C };
enum { LSEON = 1, LSERDY = 2, RTCSEL_LSE = 1u << 8, RTCEN = 1u << 15, RSF = 1u << 3, CNF = 1u << 4, RTOFF = 1u << 5 };

// RESULT[0]: 1 when done; 1: LSERDY seen (1) or not (0); 2: ms waited for
// it; 3: RTC counts in 3 s.
void start(void) {
    REG(RCC + APB1ENR) |= 1u << 27 | 1u << 28;  // BKP, PWR
    REG(PWR + 0x00) |= 1u << 8;                  // DBP: the backup domain writable
    REG(RCC + BDCR) |= LSEON;
    unsigned ms = 0;
    while (!(REG(RCC + BDCR) & LSERDY) && ms < 2000) wait_ms(1), ms++;
    RESULT[1] = (REG(RCC + BDCR) & LSERDY) != 0;
    RESULT[2] = ms;
    if (RESULT[1]) {
        REG(RCC + BDCR) |= RTCSEL_LSE | RTCEN;
        REG(RTC + RTC_CRL) &= ~RSF;
        while (!(REG(RTC + RTC_CRL) & RSF)) {
        }
        while (!(REG(RTC + RTC_CRL) & RTOFF)) {
        }
        REG(RTC + RTC_CRL) |= CNF;
        REG(RTC + RTC_PRLH) = 0;
        REG(RTC + RTC_PRLL) = 32767;
        REG(RTC + RTC_CNTH) = 0;
        REG(RTC + RTC_CNTL) = 0;
        REG(RTC + RTC_CRL) &= ~CNF;
        while (!(REG(RTC + RTC_CRL) & RTOFF)) {
        }
        wait_ms(1500);
        uint32_t c0 = REG(RTC + RTC_CNTL);
        wait_ms(3000);
        RESULT[3] = REG(RTC + RTC_CNTL) - c0;
    }
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
