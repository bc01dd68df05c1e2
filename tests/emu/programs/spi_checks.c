// Runs on the emulated STM32F103 with three wires outside: SPI1's SCK,
// MOSI and MISO (PA5, PA7, PA6) to SPI2's (PB13, PB15, PB14).  SPI1 is the
// master at PCLK2 / 8 (1 MHz from HSI), SPI2 a slave with software NSS; both
// CPOL 0 CPHA 0, MSB first, then CPOL 1 CPHA 1.  Full duplex: each master
// frame brings back the slave's.
#include <stdint.h>

#include "checks.h"

enum { RCC = 0x40021000, GPIOA = 0x40010800, GPIOB = 0x40010C00, SPI1 = 0x40013000, SPI2 = 0x40003800 };
enum { APB2ENR = 0x18, APB1ENR = 0x1C };
enum { CR1 = 0x00, SR = 0x08, DR = 0x0C };
enum { CPHA = 1, CPOL = 2, MSTR = 4, BR_8 = 2u << 3, SPE = 1u << 6, SSI = 1u << 8, SSM = 1u << 9 };
enum { RXNE = 1, TXE = 2, BSY = 0x80 };

static uint32_t exchange(uint8_t to_slave, uint8_t to_master) {
    REG(SPI2 + DR) = to_master;  // the slave's next frame
    while (!(REG(SPI1 + SR) & TXE)) {
    }
    REG(SPI1 + DR) = to_slave;
    while (!(REG(SPI1 + SR) & RXNE)) {
    }
    uint32_t got_master = REG(SPI1 + DR);
    while (!(REG(SPI2 + SR) & RXNE)) {
    }
    uint32_t got_slave = REG(SPI2 + DR);
    return got_slave << 8 | got_master;
}

// RESULT[0]: 1 when done; 1..3: (slave got << 8 | master got) with mode 0;
// 4, 5: with mode 3.
void start(void) {
    REG(RCC + APB2ENR) |= 1u << 2 | 1u << 3 | 1u << 12;  // GPIOA, GPIOB, SPI1
    REG(RCC + APB1ENR) |= 1u << 14;                      // SPI2
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & 0x000FFFFFu) | 0xB4B00000u;  // PA5 SCK, PA7 MOSI AF; PA6 in
    REG(GPIOB + 0x04) = (REG(GPIOB + 0x04) & 0x000FFFFFu) | 0x4B400000u;  // PB13, PB15 in; PB14 MISO AF
    REG(SPI2 + CR1) = SSM | SPE;                         // slave, selected
    REG(SPI1 + CR1) = SSM | SSI | MSTR | BR_8 | SPE;     // master
    RESULT[1] = exchange(0x3C, 0xC3);
    RESULT[2] = exchange(0x81, 0x7E);
    RESULT[3] = exchange(0x00, 0xFF);
    while (REG(SPI1 + SR) & BSY) {
    }
    REG(SPI1 + CR1) = 0;
    REG(SPI2 + CR1) = 0;
    REG(SPI1 + CR1) = SSM | SSI | MSTR | BR_8 | CPOL | CPHA;  // SCK idles high before the slave looks
    REG(SPI2 + CR1) = SSM | CPOL | CPHA | SPE;
    REG(SPI1 + CR1) = SSM | SSI | MSTR | BR_8 | CPOL | CPHA | SPE;
    RESULT[4] = exchange(0xA5, 0x0F);
    RESULT[5] = exchange(0x12, 0x34);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
