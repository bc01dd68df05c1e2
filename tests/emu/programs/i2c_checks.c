// Runs on the emulated STM32F103 with two wires and two pull-ups outside:
// PB6-PB10 (SCL) and PB7-PB11 (SDA).  I2C1 is the master at 100 kHz from
// PCLK1 = 8 MHz (HSI), polled as the reference manual's transfer sequences
// say; I2C2 is a slave at address 0x42 served from its event interrupt.
// The master writes three bytes, then with a repeated start reads two (the
// POS method for two bytes) and stops; last it addresses 0x43, which no
// one acknowledges.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOB = 0x40010C00, I2C1 = 0x40005400, I2C2 = 0x40005800, NVIC_ISER1 = 0xE000E104 };
enum { APB2ENR = 0x18, APB1ENR = 0x1C };
enum { CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C, TRISE = 0x20 };
enum { PE = 1, START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10, POS = 1u << 11 };
enum { SB = 1, ADDR = 2, BTF = 4, STOPF = 16, RXNE = 64, TXE = 128, AF = 1u << 10 };
enum { ITEVTEN = 1u << 9, ITBUFEN = 1u << 10 };

static const uint8_t reply[2] = {0xA5, 0x5A};
#define sent RESULT[11]  // the slave's bytes sent in this transfer (no .bss here)

// The slave: RESULT[1..3] the bytes it received, RESULT[4] its count,
// RESULT[5] the stops it saw.
void i2c2_ev(void) {
    uint32_t sr1 = REG(I2C2 + SR1);
    if (sr1 & ADDR) {
        (void)REG(I2C2 + SR2);
        REG(I2C2 + CR2) |= ITBUFEN;
        sent = 0;
    }
    if (sr1 & RXNE) {
        uint32_t n = RESULT[4]++;
        if (n < 3) RESULT[1 + n] = REG(I2C2 + DR);
        else (void)REG(I2C2 + DR);
    }
    if ((sr1 & TXE) && (REG(I2C2 + SR2) & 4)) {
        if (sent < 2) REG(I2C2 + DR) = reply[sent++];
        else REG(I2C2 + CR2) &= ~ITBUFEN;
    }
    if (sr1 & STOPF) {
        REG(I2C2 + CR1) = REG(I2C2 + CR1);
        RESULT[5]++;
    }
    if (REG(I2C2 + SR1) & AF) REG(I2C2 + SR1) = ~AF;  // the master's NACK of the last byte
}

static int wait(uint32_t bit) {
    for (int n = 0; n < 100000; n++)
        if (REG(I2C1 + SR1) & bit) return 1;
    return 0;
}

// RESULT[0]: 1 when done; 6, 7: the bytes the master read; 8: SR1 after
// the address 0x43 (AF); 9: the master's failed waits; 10: SR2 at the end.
void start(void) {
    REG(RCC + APB2ENR) |= 1u << 3;             // GPIOB
    REG(RCC + APB1ENR) |= 1u << 21 | 1u << 22;  // I2C1, I2C2
    REG(GPIOB + 0x00) = (REG(GPIOB + 0x00) & 0x00FFFFFFu) | 0xEE000000u;  // PB6, PB7 AF open-drain
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & 0xFFFF00FFu) | 0x0000EE00u;  // PB10, PB11
    for (uint32_t i2c = I2C1; i2c <= I2C2; i2c += 0x400) {
        REG(i2c + CR2) = 8;  // FREQ 8 MHz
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

    REG(I2C1 + CR1) |= START;
    fails += !wait(SB);
    REG(I2C1 + DR) = 0x42 << 1;
    fails += !wait(ADDR);
    (void)REG(I2C1 + SR2);
    for (int k = 0; k < 3; k++) {
        fails += !wait(TXE);
        REG(I2C1 + DR) = 0x11 * (k + 1);
    }
    fails += !wait(BTF);

    REG(I2C1 + CR1) |= START | ACK | POS;  // repeated start, then two bytes in
    fails += !wait(SB);
    REG(I2C1 + DR) = 0x42 << 1 | 1;
    fails += !wait(ADDR);
    (void)REG(I2C1 + SR2);
    REG(I2C1 + CR1) &= ~ACK;
    fails += !wait(BTF);
    REG(I2C1 + CR1) |= STOP;
    RESULT[6] = REG(I2C1 + DR);
    RESULT[7] = REG(I2C1 + DR);
    while (REG(I2C1 + CR1) & STOP) {
    }
    REG(I2C1 + CR1) &= ~POS;

    REG(I2C1 + CR1) |= START;
    fails += !wait(SB);
    REG(I2C1 + DR) = 0x43 << 1;
    fails += !wait(AF);
    RESULT[8] = REG(I2C1 + SR1);
    REG(I2C1 + CR1) |= STOP;
    REG(I2C1 + SR1) = ~AF;
    while (REG(I2C1 + CR1) & STOP) {
    }
    RESULT[9] = fails;
    RESULT[10] = REG(I2C1 + SR2);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 34] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [16 + 33] = (void *)i2c2_ev,
};
