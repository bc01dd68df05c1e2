// Runs on the emulated STM32F103: an EXTI line set up as an event (EMR) and
// triggered from software wakes WFE, with no interrupt enabled anywhere.
// RESULT[0] is 1 once the event register has been cleared and WFE is
// reached, 2 once that WFE has returned.
#include <stdint.h>

#include "checks.h"

enum { EXTI = 0x40010400, EMR = 0x04, SWIER = 0x10 };

void start(void) {
    RESULT[0] = 0;
    __asm volatile("sev\n\twfe");  // leaves the event register clear
    REG(EXTI + EMR) = 1u << 3;
    RESULT[0] = 1;
    REG(EXTI + SWIER) = 1u << 3;  // an event pulse on line 3
    __asm volatile("wfe");
    RESULT[0] = 2;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
