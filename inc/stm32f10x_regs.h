// Register blocks of the STM32F103 and its Cortex-M3 core, in hardware order.
//
// Each block is a record whose members sit at the offsets of the reference
// manual (checked below).  The firmware reaches a block through a constant
// pointer (rcc, gpioa, tim3, ...) to an object the linker script places at the
// block's bus address; a host build defines the same objects in RAM instead.
// The registers' bits are in stm32f10x_bits.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "stm32f10x_bits.h"

namespace stm32 {

using reg = volatile uint32_t;

struct stk {  // SysTick, 0xE000E010
    reg ctrl, load, val, calib;
};

struct nvic {  // 0xE000E100
    reg iser[8];
    uint32_t rsvd0[24];
    reg icer[8];
    uint32_t rsvd1[24];
    reg ispr[8];
    uint32_t rsvd2[24];
    reg icpr[8];
    uint32_t rsvd3[24];
    reg iabr[8];
    uint32_t rsvd4[56];
    volatile uint8_t ip[240];
    uint32_t rsvd5[644];
    reg stir;
};

struct scb {  // 0xE000ED00
    reg cpuid, icsr, vtor, aircr, scr, ccr, shpr1, shpr2, shpr3, shcsr, cfsr, hfsr, dfsr, mmfar, bfar, afsr;
};

struct flash {  // flash interface, 0x40022000
    reg acr, keyr, optkeyr, sr, cr, ar, rsvd, obr, wrpr;
};

struct rcc {  // 0x40021000
    reg cr, cfgr, cir, apb2rstr, apb1rstr, ahbenr, apb2enr, apb1enr, bdcr, csr;
};

struct iwdg {  // 0x40003000
    reg kr, pr, rlr, sr;
};

struct gpio {  // ports A to C, 0x40010800 + 0x400 * n
    reg crl, crh, idr, odr, bsrr, brr, lckr;
};

struct afio {  // 0x40010000
    reg evcr, mapr, exticr[4];
    uint32_t rsvd;
    reg mapr2;
};

struct exti {  // 0x40010400
    reg imr, emr, rtsr, ftsr, swier, pr;
};

struct dma_chn {
    reg ccr, cndtr, cpar, cmar;
    uint32_t rsvd;
};

struct dma {  // DMA1, 0x40020000
    reg isr, ifcr;
    dma_chn ch1, ch2, ch3, ch4, ch5, ch6, ch7;
};

struct tim {  // TIM1 0x40012C00, TIM2 0x40000000, TIM3 0x40000400, TIM4 0x40000800
    reg cr1, cr2, smcr, dier, sr, egr, ccmr1, ccmr2, ccer, cnt, psc, arr, rcr, ccr1, ccr2, ccr3, ccr4, bdtr, dcr, dmar;
};

struct spi {  // SPI1 0x40013000, SPI2 0x40003800
    reg cr1, cr2, sr, dr, crcpr, rxcrcr, txcrcr, i2scfgr, i2spr;
};

struct i2c {  // I2C1 0x40005400
    reg cr1, cr2, oar1, oar2, dr, sr1, sr2, ccr, trise;
};

struct usart {  // USART1 0x40013800
    reg sr, dr, brr, cr1, cr2, cr3, gtpr;
};

static_assert(offsetof(stk, calib) == 0x0C);
static_assert(offsetof(nvic, icer) == 0x080 && offsetof(nvic, ispr) == 0x100 && offsetof(nvic, icpr) == 0x180);
static_assert(offsetof(nvic, iabr) == 0x200 && offsetof(nvic, ip) == 0x300 && offsetof(nvic, stir) == 0xE00);
static_assert(offsetof(scb, vtor) == 0x08 && offsetof(scb, aircr) == 0x0C && offsetof(scb, ccr) == 0x14);
static_assert(offsetof(scb, shpr2) == 0x1C && offsetof(scb, shpr3) == 0x20 && offsetof(scb, shcsr) == 0x24);
static_assert(offsetof(scb, cfsr) == 0x28 && offsetof(scb, bfar) == 0x38 && offsetof(scb, afsr) == 0x3C);
static_assert(offsetof(flash, keyr) == 0x04 && offsetof(flash, sr) == 0x0C && offsetof(flash, cr) == 0x10);
static_assert(offsetof(flash, ar) == 0x14 && offsetof(flash, obr) == 0x1C && offsetof(flash, wrpr) == 0x20);
static_assert(offsetof(rcc, cfgr) == 0x04 && offsetof(rcc, ahbenr) == 0x14 && offsetof(rcc, apb2enr) == 0x18);
static_assert(offsetof(rcc, apb1enr) == 0x1C && offsetof(rcc, csr) == 0x24);
static_assert(offsetof(iwdg, sr) == 0x0C);
static_assert(offsetof(gpio, idr) == 0x08 && offsetof(gpio, bsrr) == 0x10 && offsetof(gpio, lckr) == 0x18);
static_assert(offsetof(afio, mapr) == 0x04 && offsetof(afio, exticr) == 0x08 && offsetof(afio, mapr2) == 0x1C);
static_assert(offsetof(exti, swier) == 0x10 && offsetof(exti, pr) == 0x14);
static_assert(sizeof(dma_chn) == 20);
static_assert(offsetof(dma, ch1) == 0x08 && offsetof(dma, ch4) == 0x44 && offsetof(dma, ch7) == 0x80);
static_assert(offsetof(tim, sr) == 0x10 && offsetof(tim, ccmr1) == 0x18 && offsetof(tim, cnt) == 0x24);
static_assert(offsetof(tim, arr) == 0x2C && offsetof(tim, ccr1) == 0x34 && offsetof(tim, ccr4) == 0x40);
static_assert(offsetof(tim, bdtr) == 0x44 && offsetof(tim, dmar) == 0x4C);
static_assert(offsetof(spi, dr) == 0x0C && offsetof(spi, i2spr) == 0x20);
static_assert(offsetof(i2c, dr) == 0x10 && offsetof(i2c, sr1) == 0x14 && offsetof(i2c, trise) == 0x20);
static_assert(offsetof(usart, dr) == 0x04 && offsetof(usart, cr1) == 0x0C && offsetof(usart, gtpr) == 0x18);

}  // namespace stm32

// The block objects.  On the chip the linker script gives each its address.
extern "C" {
extern stm32::stk STK;
extern stm32::nvic NVIC;
extern stm32::scb SCB;
extern stm32::flash FLASH;
extern stm32::rcc RCC;
extern stm32::iwdg IWDG;
extern stm32::gpio GPIOA, GPIOB, GPIOC;
extern stm32::afio AFIO;
extern stm32::exti EXTI;
extern stm32::dma DMA1;
extern stm32::tim TIM1, TIM2, TIM3, TIM4;
extern stm32::spi SPI1, SPI2;
extern stm32::i2c I2C1;
extern stm32::usart USART1;
}

constexpr stm32::stk *stk = &STK;
constexpr stm32::nvic *nvic = &NVIC;
constexpr stm32::scb *scb = &SCB;
constexpr stm32::flash *flash = &FLASH;
constexpr stm32::rcc *rcc = &RCC;
constexpr stm32::iwdg *iwdg = &IWDG;
constexpr stm32::gpio *gpioa = &GPIOA, *gpiob = &GPIOB, *gpioc = &GPIOC;
constexpr stm32::afio *afio = &AFIO;
constexpr stm32::exti *exti = &EXTI;
constexpr stm32::dma *dma1 = &DMA1;
constexpr stm32::tim *tim1 = &TIM1, *tim2 = &TIM2, *tim3 = &TIM3, *tim4 = &TIM4;
constexpr stm32::spi *spi1 = &SPI1, *spi2 = &SPI2;
constexpr stm32::i2c *i2c1 = &I2C1;
constexpr stm32::usart *usart1 = &USART1;
