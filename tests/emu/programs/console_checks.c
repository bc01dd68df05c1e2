// Runs on the emulated STM32F103 and talks to the console's terminal
// (115200 8N1 on PA9/PA10) in ways only some of which a terminal can read:
// a byte while PA9 is still an input, a line at 115200 with PA9 an
// alternate-function output, a byte at 9600 baud, then it echoes what it
// receives.  RESULT[0] counts the phases done; RESULT[1] holds the byte
// received, RESULT[2] the status flags that came with it.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, USART1 = 0x40013800 };
enum { APB2ENR = 0x18, CRH = 0x04, SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C };
enum { TXE = 1u << 7, TC = 1u << 6, RXNE = 1u << 5, UE = 1u << 13, TE = 1u << 3, RE = 1u << 2 };

static void send(uint8_t c) {
    while (!(REG(USART1 + SR) & TXE)) {
    }
    REG(USART1 + DR) = c;
}

static void drain(void) {
    while (!(REG(USART1 + SR) & TC)) {
    }
}

void start(void) {
    RESULT[0] = 0;
    REG(RCC + APB2ENR) |= 1u << 2 | 1u << 14;  // IOPAEN, USART1EN
    REG(USART1 + BRR) = 69;                      // 8 MHz / 69 = 115942 baud, 0.6 % fast
    REG(USART1 + CR1) = UE | TE | RE;
    send('A');  // PA9 is still a floating input: nothing reaches the terminal
    drain();
    RESULT[0] = 1;
    REG(GPIOA + CRH) = (REG(GPIOA + CRH) & ~0xF0u) | 0xB0u;  // PA9 alternate-function push-pull
    send('o'), send('k'), send('\n');
    drain();
    RESULT[0] = 2;
    REG(USART1 + BRR) = 833;  // 9600 baud
    send('Z');
    drain();
    REG(USART1 + BRR) = 69;
    RESULT[0] = 3;
    while (!(REG(USART1 + SR) & RXNE)) {
    }
    RESULT[2] = REG(USART1 + SR) & 0xF;  // PE, FE, NE, ORE
    RESULT[1] = REG(USART1 + DR);
    send((uint8_t)RESULT[1]);
    drain();
    RESULT[0] = 4;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
