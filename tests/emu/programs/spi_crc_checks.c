// Runs on the emulated STM32F103 with four wires outside: SPI1's NSS, SCK,
// MISO and MOSI (PA4, PA5, PA6, PA7) to SPI2's (PB12, PB13, PB14, PB15).
// SPI1 is the master at PCLK2 / 8, SPI2 a slave, mode 0, MSB first.
//  - CRC8, software: CRCNEXT set after each side writes its last data; the
//    CRC frame arrives in DR on both sides, CRCERR clear;
//  - the same with the slave on another polynomial: CRCERR on both sides;
//  - CRC16 with DMA on both sides: the CRC follows the last transfer;
//  - the master's NSS output (SSOE) selects the slave, whose NSS is the pin;
//  - NSS low on a master without SSOE: mode fault (MODF), cleared by an SR
//    read and a CR1 write.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, GPIOB = 0x40010C00, SPI1 = 0x40013000, SPI2 = 0x40003800 };
enum { DMA1 = 0x40020000, AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C };
enum { CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10 };
enum {
    MSTR = 4, BR_8 = 2u << 3, SPE = 1u << 6, SSI = 1u << 8, SSM = 1u << 9, DFF = 1u << 11, CRCNEXT = 1u << 12,
    CRCEN = 1u << 13,
};
enum { RXDMAEN = 1, TXDMAEN = 2, SSOE = 4 };
enum { RXNE = 1, TXE = 2, CRCERR = 0x10, MODF = 0x20, BSY = 0x80 };
enum { MASTER = SSM | SSI | MSTR | BR_8 };

static void wait_set(uint32_t spi, uint32_t flag) {
    while (!(REG(spi + SR) & flag)) {
    }
}

// Three frames each way, CRCNEXT after the last; RESULT[at]: the CRC the
// master received, [at + 1] the slave's, [at + 2] CRCERR of master | slave << 8.
static void crc8_exchange(uint32_t slave_poly, int at) {
    static const uint8_t to_slave[3] = {0xA1, 0xB2, 0xC3}, to_master[3] = {0x5A, 0x96, 0x3C};
    REG(SPI1 + CR1) = 0;
    REG(SPI2 + CR1) = 0;
    REG(SPI2 + CRCPR) = slave_poly;
    REG(SPI1 + CR1) = MASTER;
    REG(SPI1 + CR1) = MASTER | CRCEN;  // clears the CRC registers
    REG(SPI2 + CR1) = SSM | CRCEN;
    REG(SPI2 + CR1) = SSM | CRCEN | SPE;
    REG(SPI1 + CR1) = MASTER | CRCEN | SPE;
    for (int i = 0; i < 3; i++) {
        REG(SPI2 + DR) = to_master[i];
        if (i == 2) REG(SPI2 + CR1) = SSM | CRCEN | CRCNEXT | SPE;
        wait_set(SPI1, TXE);
        REG(SPI1 + DR) = to_slave[i];
        if (i == 2) REG(SPI1 + CR1) = MASTER | CRCEN | CRCNEXT | SPE;
        wait_set(SPI1, RXNE);
        (void)REG(SPI1 + DR);
        wait_set(SPI2, RXNE);
        (void)REG(SPI2 + DR);
    }
    wait_set(SPI1, RXNE);
    RESULT[at] = REG(SPI1 + DR);
    wait_set(SPI2, RXNE);
    RESULT[at + 1] = REG(SPI2 + DR);
    RESULT[at + 2] = (REG(SPI1 + SR) & CRCERR) | (REG(SPI2 + SR) & CRCERR) << 8;
    REG(SPI1 + SR) = 0;
    REG(SPI2 + SR) = 0;
}

static void dma_channel(int n, uint32_t periph, const volatile void *mem, uint32_t count, uint32_t from_mem) {
    uint32_t ch = DMA1 + 0x08 + 20 * (n - 1);
    REG(ch) = 0;
    REG(ch + 4) = count;
    REG(ch + 8) = periph;
    REG(ch + 12) = (uint32_t)mem;
    REG(ch) = 1 | (from_mem ? 0x10 : 0) | 0x80 | 0x100 | 0x400;  // EN, DIR, MINC, 16-bit both sides
}

static const uint16_t m_tx[2] = {0x1234, 0xBEEF}, s_tx[2] = {0xCAFE, 0x0F0F};
#define m_rx ((volatile uint16_t *)0x20003000)  // no .bss: buffers at fixed addresses
#define s_rx ((volatile uint16_t *)0x20003010)

// RESULT[0]: 1 when done; 1..3: CRC8 by software; 4: CRCERR with the slave
// on polynomial 0x31; 5..8: CRC16 by DMA (the CRCs received, CRCERR, the
// master's data received); 9: PB12 before, during and after the master's
// SPE with SSOE (bits 0..2); 10: that frame (slave got << 8 | master got);
// 11, 12: MODF | MSTR | SPE after NSS went low, and after the clearing.
void start(void) {
    REG(RCC + AHBENR) |= 1;                              // DMA1
    REG(RCC + APB2ENR) |= 1u << 2 | 1u << 3 | 1u << 12;  // GPIOA, GPIOB, SPI1
    REG(RCC + APB1ENR) |= 1u << 14;                      // SPI2
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & 0x0000FFFFu) | 0xB4BB0000u;  // PA4 NSS, PA5 SCK, PA7 MOSI AF; PA6 in
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & 0x0000FFFFu) | 0x4B440000u;  // PB12, PB13, PB15 in; PB14 MISO AF

    crc8_exchange(0x07, 1);
    crc8_exchange(0x31, 13);
    RESULT[4] = RESULT[15];

    REG(SPI1 + CR1) = 0;
    REG(SPI2 + CR1) = 0;
    REG(SPI1 + CRCPR) = 0x1021;
    REG(SPI2 + CRCPR) = 0x1021;
    REG(SPI1 + CR1) = MASTER | DFF | CRCEN;
    REG(SPI2 + CR1) = SSM | DFF | CRCEN;
    REG(SPI2 + CR1) = SSM | DFF | CRCEN | SPE;
    dma_channel(4, SPI2 + DR, s_rx, 2, 0);
    dma_channel(5, SPI2 + DR, s_tx, 2, 1);
    REG(SPI2 + CR2) = RXDMAEN | TXDMAEN;
    while (REG(DMA1 + 0x08 + 80 + 4)) {  // CNDTR5: the slave has both frames before the master starts
    }
    REG(SPI1 + CR1) = MASTER | DFF | CRCEN | SPE;
    dma_channel(2, SPI1 + DR, m_rx, 2, 0);
    dma_channel(3, SPI1 + DR, m_tx, 2, 1);
    REG(SPI1 + CR2) = RXDMAEN | TXDMAEN;
    while (REG(DMA1 + 0x08 + 20 + 4) || REG(DMA1 + 0x08 + 60 + 4)) {  // CNDTR2, CNDTR4
    }
    wait_set(SPI1, RXNE);
    RESULT[5] = REG(SPI1 + DR);
    wait_set(SPI2, RXNE);
    RESULT[6] = REG(SPI2 + DR);
    RESULT[7] = (REG(SPI1 + SR) & CRCERR) | (REG(SPI2 + SR) & CRCERR) << 8;
    RESULT[8] = (uint32_t)m_rx[0] << 16 | m_rx[1];
    REG(SPI1 + CR2) = 0;
    REG(SPI2 + CR2) = 0;
    REG(SPI1 + CR1) = 0;
    REG(SPI2 + CR1) = 0;

    // NSS from the master's pin to the slave's.
    REG(SPI2 + CR1) = SPE;  // hardware NSS
    REG(SPI2 + DR) = 0x88;
    REG(SPI1 + CR2) = SSOE;
    REG(SPI1 + CR1) = MSTR | BR_8;
    uint32_t nss = REG(GPIOB + 0x08) >> 12 & 1;
    REG(SPI1 + CR1) = MSTR | BR_8 | SPE;
    nss |= (REG(GPIOB + 0x08) >> 12 & 1) << 1;
    (void)REG(SPI1 + DR);
    REG(SPI1 + DR) = 0x77;
    wait_set(SPI1, RXNE);
    uint32_t got_master = REG(SPI1 + DR);
    wait_set(SPI2, RXNE);
    RESULT[10] = REG(SPI2 + DR) << 8 | got_master;
    while (REG(SPI1 + SR) & BSY) {
    }
    REG(SPI1 + CR1) = MSTR | BR_8;
    nss |= (REG(GPIOB + 0x08) >> 12 & 1) << 2;
    RESULT[9] = nss;
    REG(SPI2 + CR1) = 0;

    // NSS as the master's input, pulled low by PB12 as an output.
    REG(SPI1 + CR2) = 0;
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~0x000F0000u) | 0x00040000u;  // PA4 floating input
    REG(GPIOB + 0x10) = 1u << 28;                                          // BSRR: PB12 low
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & ~0x000F0000u) | 0x00030000u;  // PB12 push-pull output
    wait_ms(1);
    REG(SPI1 + CR1) = MSTR | BR_8 | SPE;
    RESULT[11] = (REG(SPI1 + SR) & MODF) | (REG(SPI1 + CR1) & (MSTR | SPE));
    REG(GPIOB + 0x10) = 1u << 12;  // BSRR: PB12 high
    REG(SPI1 + CR1) = MSTR | BR_8 | SPE;
    RESULT[12] = (REG(SPI1 + SR) & MODF) | (REG(SPI1 + CR1) & (MSTR | SPE));
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
