// Runs on the emulated STM32F103 with wires outside: SPI1's SCK (PA5) to
// SPI2's (PB13), and one data net joining SPI1's MISO (PA6) and MOSI (PA7)
// with SPI2's MISO (PB14) and MOSI (PB15).  SPI1 is the master at PCLK2 /
// 8, SPI2 a slave with software NSS, mode 0.  Each receiving block lets go
// of the net:
//  - two-line receive-only (RXONLY): the master clocks frames on its own and
//    reads MISO, which the slave drives;
//  - one line (BIDIMODE), master receiving: the slave sends on MISO, the
//    master reads its MOSI;
//  - one line, master sending on MOSI (BIDIOE), the slave reading MISO;
//  - a receive-only slave (RXONLY): the master reads back its own frame.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, GPIOB = 0x40010C00, SPI1 = 0x40013000, SPI2 = 0x40003800 };
enum { APB2ENR = 0x18, APB1ENR = 0x1C };
enum { CR1 = 0x00, SR = 0x08, DR = 0x0C };
enum {
    MSTR = 4, BR_8 = 2u << 3, SPE = 1u << 6, SSI = 1u << 8, SSM = 1u << 9, RXONLY = 1u << 10,
    BIDIOE = 1u << 14, BIDIMODE = 1u << 15,
};
enum { RXNE = 1, TXE = 2, BSY = 0x80 };
enum { MASTER = SSM | SSI | MSTR | BR_8 };

static void wait_set(uint32_t spi, uint32_t flag) {
    while (!(REG(spi + SR) & flag)) {
    }
}

// The master clocks on its own from SPE on; it stops after the frame under
// way once SPE is cleared.
static void receive_two(uint32_t master_cr1, volatile uint32_t *out) {
    REG(SPI1 + CR1) = master_cr1 | SPE;
    wait_set(SPI1, RXNE);
    out[0] = REG(SPI1 + DR);
    wait_set(SPI1, RXNE);
    out[1] = REG(SPI1 + DR);
    REG(SPI1 + CR1) = master_cr1;
    while (REG(SPI1 + SR) & BSY) {
    }
    (void)REG(SPI1 + DR);
}

// RESULT[0]: 1 when done; 1, 2: the master's frames receive-only; 3, 4:
// one line, master receiving; 5, 6: one line, slave receiving; 7, 8: the
// slave's and the master's frame with the slave receive-only.
void start(void) {
    REG(RCC + APB2ENR) |= 1u << 2 | 1u << 3 | 1u << 12;  // GPIOA, GPIOB, SPI1
    REG(RCC + APB1ENR) |= 1u << 14;                      // SPI2
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & 0x000FFFFFu) | 0xB4B00000u;  // PA5 SCK, PA7 MOSI AF; PA6 in
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & 0x000FFFFFu) | 0x4B400000u;  // PB13, PB15 in; PB14 MISO AF

    REG(SPI2 + CR1) = SSM | SPE;
    REG(SPI2 + DR) = 0x5A;
    wait_set(SPI2, TXE);
    REG(SPI2 + DR) = 0xC3;
    receive_two(MASTER | RXONLY, &RESULT[1]);
    REG(SPI2 + CR1) = 0;

    REG(SPI2 + CR1) = SSM | BIDIMODE | BIDIOE | SPE;
    REG(SPI2 + DR) = 0x96;
    wait_set(SPI2, TXE);
    REG(SPI2 + DR) = 0x3C;
    receive_two(MASTER | BIDIMODE, &RESULT[3]);
    REG(SPI2 + CR1) = 0;

    REG(SPI2 + CR1) = SSM | BIDIMODE | SPE;
    (void)REG(SPI2 + DR);
    REG(SPI1 + CR1) = MASTER | BIDIMODE | BIDIOE | SPE;
    REG(SPI1 + DR) = 0xE7;
    wait_set(SPI2, RXNE);
    RESULT[5] = REG(SPI2 + DR);
    wait_set(SPI1, TXE);
    REG(SPI1 + DR) = 0x18;
    wait_set(SPI2, RXNE);
    RESULT[6] = REG(SPI2 + DR);
    while (REG(SPI1 + SR) & BSY) {
    }
    REG(SPI1 + CR1) = 0;
    REG(SPI2 + CR1) = 0;

    REG(SPI2 + CR1) = SSM | RXONLY | SPE;
    (void)REG(SPI2 + DR);
    REG(SPI1 + CR1) = MASTER | SPE;
    (void)REG(SPI1 + DR);
    REG(SPI1 + DR) = 0xA5;
    wait_set(SPI2, RXNE);
    RESULT[7] = REG(SPI2 + DR);
    wait_set(SPI1, RXNE);
    RESULT[8] = REG(SPI1 + DR);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
