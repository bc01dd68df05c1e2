// Runs on the emulated STM32F103 with wires outside: USART1 TX (PA9) to
// USART2 RX (PA3), and USART2's nRTS (PA1) to USART1's nCTS (PA11).  At
// 9600 baud from 8 MHz, USART1 sends two bytes while the program leaves
// USART2's RDR unread for 5 ms.  With flow control (CTSE, RTSE) the second
// byte waits for RDR to be read; without it, it overruns.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, USART1 = 0x40013800, USART2 = 0x40004400, SYST = 0xE000E010 };
enum { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR3 = 0x14 };
enum { RXNE = 1u << 5, ORE = 1u << 3, TXE = 1u << 7, TC = 1u << 6, CTS = 1u << 9 };

// Two bytes one way; RESULT[base]: USART2's SR after 5 ms, [base + 1] the
// first byte, [base + 2] SR once it was read and 5 ms more, [base + 3] the
// second byte.
static void run(unsigned base, int flow) {
    REG(USART1 + CR3) = flow ? 1u << 9 : 0;  // CTSE
    REG(USART2 + CR3) = flow ? 1u << 8 : 0;  // RTSE
    REG(USART2 + CR1) = 1u << 13 | 1u << 2;
    REG(USART1 + CR1) = 1u << 13 | 1u << 3;
    while (!(REG(USART1 + SR) & TC)) {  // the idle frame
    }
    REG(USART1 + DR) = 0x5A;
    while (!(REG(USART1 + SR) & TXE)) {
    }
    REG(USART1 + DR) = 0xA5;
    wait_ms(5);
    RESULT[base] = REG(USART2 + SR);
    RESULT[base + 1] = REG(USART2 + DR);
    wait_ms(5);
    RESULT[base + 2] = REG(USART2 + SR);
    RESULT[base + 3] = REG(USART2 + DR);
    REG(USART1 + CR1) = 0;
    REG(USART2 + CR1) = 0;
}

// RESULT[0]: 1 when done; 1..4 with flow control, 5..8 without; 9:
// USART1's SR (the CTS flag from nCTS's changes).
void start(void) {
    REG(RCC + 0x18) |= 1u << 2 | 1u << 14;  // GPIOA, USART1
    REG(RCC + 0x1C) |= 1u << 17;            // USART2
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~0xFFF0u) | 0x44B0u;    // PA1 nRTS AF PP, PA2 in, PA3 RX in
    REG(GPIOA + 0x04) = (REG(GPIOA + 0x04) & ~0xF0F0u) | 0x40B0u;    // PA9 TX AF PP, PA11 nCTS in
    REG(USART1 + BRR) = 8000000 / 9600;
    REG(USART2 + BRR) = 8000000 / 9600;
    run(1, 1);
    RESULT[9] = REG(USART1 + SR);
    run(5, 0);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
