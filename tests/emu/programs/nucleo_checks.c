// Runs on the emulated NUCLEO-F103RB, written from the reference manual and
// the board's description: HSE from the debug adapter's clock (bypass mode
// only), the PLL at 72 MHz, the flash size register and a page past 64 KB,
// the console on USART2 (PA2/PA3), the LSE crystal, and the user button B1
// (PC13, pressed low) on EXTI line 13 toggling the LED LD2 (PA5).
#include <stdint.h>

#include "checks.h"

#define REG16(a) (*(volatile uint16_t *)(a))

enum {
    RCC = 0x40021000, FLASH = 0x40022000, GPIOA = 0x40010800, GPIOC = 0x40011000, AFIO = 0x40010000,
    EXTI = 0x40010400, USART2 = 0x40004400, PWR = 0x40007000, NVIC_ISER1 = 0xE000E104, SYST = 0xE000E010,
};
enum { CR = 0x00, CFGR = 0x04, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20 };
enum { HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18, PLLON = 1u << 24, PLLRDY = 1u << 25 };
enum { FKEYR = 0x04, FSR = 0x0C, FCR = 0x10, FAR = 0x14, PG = 1, PER = 2, STRT = 0x40, BSY = 1 };

static void wait_us(unsigned us) {  // SysTick on HCLK
    REG(SYST + 0x4) = (REG(RCC + CFGR) & 0xC) == 8 ? 72 - 1 : 8 - 1;
    REG(SYST + 0x8) = 0;
    REG(SYST + 0x0) = 5;
    while (us--)
        while (!(REG(SYST + 0x0) & (1u << 16))) {
        }
    REG(SYST + 0x0) = 0;
}

static void send(const char *s) {
    for (; *s; s++) {
        while (!(REG(USART2 + 0x00) & (1u << 7))) {  // TXE
        }
        REG(USART2 + 0x04) = (uint8_t)*s;
    }
}

void exti15_10(void) {
    REG(EXTI + 0x14) = 1u << 13;                    // PR: clear
    REG(GPIOA + 0x0C) ^= 1u << 5;                    // LD2
    RESULT[7]++;
}

// RESULT[0]: 1 when set up; 1: HSERDY without bypass after 5 ms; 2: HSERDY
// in bypass; 3: SYSCLK source (2 = PLL); 4: the flash size register (KB);
// 5: the half-word programmed at 0x0801FC00 after its page's erase; 6:
// LSERDY within 1.5 s; 7: button presses seen.
void start(void) {
    REG(RCC + CR) |= HSEON;
    wait_us(5000);
    RESULT[1] = (REG(RCC + CR) & HSERDY) != 0;
    REG(RCC + CR) &= ~HSEON;
    REG(RCC + CR) |= HSEBYP;
    REG(RCC + CR) |= HSEON;
    for (int n = 0; !(REG(RCC + CR) & HSERDY) && n < 100000; n++) {
    }
    RESULT[2] = (REG(RCC + CR) & HSERDY) != 0;
    REG(FLASH) = 0x12;
    REG(RCC + CFGR) = 7u << 18 | 1u << 16 | 4u << 8;  // PLL x9 from HSE, APB1 /2
    REG(RCC + CR) |= PLLON;
    while (!(REG(RCC + CR) & PLLRDY)) {
    }
    REG(RCC + CFGR) |= 2;
    while ((REG(RCC + CFGR) & 0xC) != 8) {
    }
    RESULT[3] = (REG(RCC + CFGR) >> 2) & 3;
    RESULT[4] = REG16(0x1FFFF7E0);

    REG(FLASH + FKEYR) = 0x45670123;
    REG(FLASH + FKEYR) = 0xCDEF89AB;
    REG(FLASH + FCR) = PER;
    REG(FLASH + FAR) = 0x0801FC00;
    REG(FLASH + FCR) = PER | STRT;
    while (REG(FLASH + FSR) & BSY) {
    }
    REG(FLASH + FCR) = PG;
    REG16(0x0801FC00) = 0x1234;
    while (REG(FLASH + FSR) & BSY) {
    }
    REG(FLASH + FCR) = 0x80;  // LOCK
    RESULT[5] = REG16(0x0801FC00);

    REG(RCC + APB2ENR) |= 1u << 0 | 1u << 2 | 1u << 4;  // AFIO, GPIOA, GPIOC
    REG(RCC + APB1ENR) |= 1u << 17 | 1u << 28;           // USART2, PWR
    REG(GPIOA + 0x00) = (REG(GPIOA + 0x00) & ~0xF0FF00u) | 0x204B00u;  // PA2 AF push-pull, PA3 input, PA5 output
    REG(USART2 + 0x08) = 0x138;                                      // 36 MHz / 19.5 = 115385 baud
    REG(USART2 + 0x0C) = 1u << 13 | 1u << 3 | 1u << 2;               // UE, TE, RE
    send("nucleo up\r\n");

    REG(PWR + 0x00) |= 1u << 8;  // DBP
    REG(RCC + BDCR) |= 1;        // LSEON
    for (int ms = 0; ms < 1500 && !(REG(RCC + BDCR) & 2); ms++) wait_us(1000);
    RESULT[6] = (REG(RCC + BDCR) & 2) != 0;

    REG(AFIO + 0x14) = 2u << 4;  // EXTICR4: EXTI13 from port C
    REG(EXTI + 0x0C) = 1u << 13;  // FTSR: falling edge (pressed)
    REG(EXTI + 0x00) = 1u << 13;  // IMR
    REG(NVIC_ISER1) = 1u << (40 - 32);
    RESULT[0] = 1;
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[16 + 41] = {
    [0] = (void *)0x20005000, [1] = (void *)start, [16 + 40] = (void *)exti15_10,
};
