// Runs on the emulated STM32F103 with two wires and two pull-ups outside:
// PB6-PB10 (SCL) and PB7-PB11 (SDA).  I2C1 is the master at 100 kHz from
// PCLK1 = 8 MHz (HSI) with DMA: four bytes out on DMA1 channel 6, then with
// a repeated start three bytes in on channel 7, LAST making the I2C NACK the
// last; I2C2 is a slave at address 0x42 served from its event interrupt.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOB = 0x40010C00, I2C1 = 0x40005400, I2C2 = 0x40005800, NVIC_ISER1 = 0xE000E104, DMA1 = 0x40020000 };
enum { APB2ENR = 0x18, APB1ENR = 0x1C };
enum { CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C, TRISE = 0x20 };
enum { PE = 1, START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10, POS = 1u << 11 };
enum { SB = 1, ADDR = 2, BTF = 4, STOPF = 16, RXNE = 64, TXE = 128, AF = 1u << 10 };
enum { ITEVTEN = 1u << 9, ITBUFEN = 1u << 10 };

static const uint8_t reply[3] = {0xA5, 0x5A, 0x3C};
static const uint8_t out[4] = {0x11, 0x22, 0x33, 0x44};
#define sent RESULT[11]  // the slave's bytes sent in this transfer (no .bss here)

// The slave: RESULT[1..4] the bytes it received, RESULT[12] its count,
// RESULT[5] the stops it saw, RESULT[13] the bytes it sent.
void i2c2_ev(void) {
    uint32_t sr1 = REG(I2C2 + SR1);
    if (sr1 & ADDR) {
        (void)REG(I2C2 + SR2);
        REG(I2C2 + CR2) |= ITBUFEN;
        sent = 0;
    }
    if (sr1 & RXNE) {
        uint32_t n = RESULT[12]++;
        if (n < 4) RESULT[1 + n] = REG(I2C2 + DR);
        else (void)REG(I2C2 + DR);
    }
    if ((sr1 & TXE) && (REG(I2C2 + SR2) & 4)) {
        if (sent < 3) REG(I2C2 + DR) = reply[sent++], RESULT[13]++;
        else REG(I2C2 + CR2) &= ~ITBUFEN;
    }
    if (sr1 & STOPF) {
        REG(I2C2 + CR1) = REG(I2C2 + CR1);
        RESULT[5]++;
    }

}

static int wait(uint32_t bit) {
    for (int n = 0; n < 100000; n++)
        if (REG(I2C1 + SR1) & bit) return 1;
    return 0;
}

static int wait_dma(unsigned ch) {
    for (int n = 0; n < 100000; n++)
        if (REG(DMA1) & (2u << (4 * (ch - 1)))) return 1;  // TCIFx
    return 0;
}

static void dma(unsigned ch, uint32_t mem, unsigned n, int to_periph) {
    uint32_t c = DMA1 + 0x08 + 20 * (ch - 1);
    REG(c) = 0;
    REG(c + 4) = n;
    REG(c + 8) = I2C1 + DR;
    REG(c + 12) = mem;
    REG(c) = 1u << 7 | (to_periph ? 1u << 4 : 0) | 1;  // MINC, DIR, EN; bytes
}

// RESULT[0]: 1 when done; 6..8: the bytes the master read; 9: failed waits;
// 10: SR2 at the end; 14: the slave's AF (the master's NACK).
void start(void) {
    REG(RCC + 0x14) |= 1;                      // DMA1
    REG(RCC + APB2ENR) |= 1u << 3;             // GPIOB
    REG(RCC + APB1ENR) |= 1u << 21 | 1u << 22;  // I2C1, I2C2
    REG(GPIOB + 0x00) = (REG(GPIOB + 0x00) & 0x00FFFFFFu) | 0xEE000000u;  // PB6, PB7 AF open-drain
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & 0xFFFF00FFu) | 0x0000EE00u;  // PB10, PB11
    for (uint32_t i2c = I2C1; i2c <= I2C2; i2c += 0x400) {
        REG(i2c + CR2) = 8;
        REG(i2c + CCR) = 40;
        REG(i2c + TRISE) = 9;
    }
    REG(I2C2 + OAR1) = 0x42 << 1;
    REG(I2C2 + CR2) |= ITEVTEN;
    REG(NVIC_ISER1) = 1u << (33 - 32);
    REG(I2C2 + CR1) = PE;
    REG(I2C2 + CR1) = PE | ACK;
    REG(I2C1 + CR1) = PE;
    unsigned fails = 0;

    dma(6, (uint32_t)out, 4, 1);
    REG(I2C1 + CR2) |= 1u << 11;  // DMAEN
    REG(I2C1 + CR1) |= START;
    fails += !wait(SB);
    REG(I2C1 + DR) = 0x42 << 1;
    fails += !wait(ADDR);
    (void)REG(I2C1 + SR2);
    fails += !wait_dma(6);
    fails += !wait(BTF);

    dma(7, 0x20004000 + 4 * 6, 3, 0);  // into RESULT[6..]: one byte each word's low byte
    REG(I2C1 + CR2) |= 1u << 12;  // LAST
    REG(I2C1 + CR1) |= START | ACK;
    fails += !wait(SB);
    REG(I2C1 + DR) = 0x42 << 1 | 1;
    fails += !wait(ADDR);
    (void)REG(I2C1 + SR2);
    fails += !wait_dma(7);
    REG(I2C1 + CR1) |= STOP;
    while (REG(I2C1 + CR1) & STOP) {
    }
    RESULT[9] = fails;
    RESULT[10] = REG(I2C1 + SR2);
    RESULT[14] = (REG(I2C2 + SR1) & AF) != 0;  // the slave transmitter got the NACK
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 34] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [16 + 33] = (void *)i2c2_ev,
};
