// Runs on the emulated STM32F103 with one open-drain line outside: PA9
// (USART1 TX), PA2 (USART2 TX) and PA3 (USART2 RX) wired together with a
// pull-up.  At 9600 baud from 8 MHz: half-duplex both ways on the one wire,
// a LIN break and sync byte, and 9-bit address-mark mute mode.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, USART1 = 0x40013800, USART2 = 0x40004400 };
enum { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14 };
enum { RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7, LBD = 1u << 8 };
enum { UE = 1u << 13, M = 1u << 12, WAKE = 1u << 11, TE = 1u << 3, RE = 1u << 2, RWU = 1u << 1, SBK = 1u << 0 };
enum { HDSEL = 1u << 3, LINEN = 1u << 14, LBDL = 1u << 5 };

static void send(uint32_t u, uint32_t word) {
    while (!(REG(u + SR) & TXE)) {
    }
    REG(u + DR) = word;
    while (!(REG(u + SR) & TC)) {
    }
}

// The received word, or 0xFFFF when none came.
static uint32_t take(uint32_t u) {
    wait_ms(1);
    return (REG(u + SR) & RXNE) ? REG(u + DR) : 0xFFFF;
}

// RESULT[0]: 1 when done.  Half-duplex: [1] USART2 got, [2] USART1's own
// echo, [3] USART1 got the answer.  LIN: [4] USART2's SR after the break,
// [5] the byte after it.  Mute: [6..9] what USART2 (ADD 2) received.
void start(void) {
    REG(RCC + 0x18) |= 1u << 2 | 1u << 14;  // GPIOA, USART1
    REG(RCC + 0x1C) |= 1u << 17;            // USART2
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~0xFF00u) | 0x4E00u;  // PA2 AF open-drain, PA3 input
    REG(GPIOA + 0x04) = (REG(GPIOA + 0x04) & ~0xF0u) | 0xE0u;      // PA9 AF open-drain
    REG(USART1 + BRR) = 8000000 / 9600;
    REG(USART2 + BRR) = 8000000 / 9600;

    REG(USART1 + CR3) = HDSEL;
    REG(USART2 + CR3) = HDSEL;
    REG(USART1 + CR1) = UE | TE | RE;
    REG(USART2 + CR1) = UE | TE | RE;
    wait_ms(2);  // the idle frames
    (void)REG(USART1 + DR), (void)REG(USART2 + DR);
    send(USART1, 0x5A);
    RESULT[1] = take(USART2);
    RESULT[2] = take(USART1);
    send(USART2, 0xA5);
    RESULT[3] = take(USART1);
    (void)take(USART2);
    REG(USART1 + CR1) = 0, REG(USART2 + CR1) = 0;
    REG(USART1 + CR3) = 0, REG(USART2 + CR3) = 0;

    REG(USART1 + CR2) = LINEN;
    REG(USART2 + CR2) = LINEN | LBDL;
    REG(USART2 + CR1) = UE | RE;
    REG(USART1 + CR1) = UE | TE;
    wait_ms(2);
    REG(USART1 + CR1) = UE | TE | SBK;
    while (REG(USART1 + CR1) & SBK) {
    }
    wait_ms(1);
    RESULT[4] = REG(USART2 + SR);
    (void)REG(USART2 + DR);
    REG(USART2 + SR) = ~LBD;
    send(USART1, 0x55);
    RESULT[5] = take(USART2);
    REG(USART1 + CR1) = 0, REG(USART2 + CR1) = 0;
    REG(USART1 + CR2) = 0;

    REG(USART2 + CR2) = 2;  // ADD
    REG(USART2 + CR1) = UE | M | WAKE | RE;
    REG(USART2 + CR1) = UE | M | WAKE | RE | RWU;
    REG(USART1 + CR1) = UE | M | TE;
    wait_ms(2);
    static const uint16_t words[] = {0x101, 0x011, 0x102, 0x022, 0x103, 0x033, 0x102, 0x044};
    unsigned n = 0;
    for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++) {
        send(USART1, words[i]);
        uint32_t w = take(USART2);
        if (w != 0xFFFF && n < 4) RESULT[6 + n++] = w;
    }
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
