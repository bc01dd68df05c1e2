// Register bits and fields of the STM32F103 and its Cortex-M3 core, by the
// names of the reference manual (RM0008) and the architecture (PM0056).
//
// One constant per bit; a field has its mask and a constant per value the
// firmware writes.  Composites are built from these where they are used.
#pragma once
#include <cstdint>

namespace stm32 {

// The unsigned 1u keeps bit(31) well defined as 0x80000000. The argument has to stay in 0..31,
// because a shift by 32 is undefined and is rejected in a constant expression.
constexpr uint32_t bit(unsigned n) { return 1u << n; }
// Bits hi..lo set.
constexpr uint32_t genmask(unsigned hi, unsigned lo) { return (~0u >> (31 - hi)) & (~0u << lo); }
// `value` placed in the field `mask`.
constexpr uint32_t field_prep(uint32_t mask, uint32_t value) { return (value << __builtin_ctz(mask)) & mask; }

// Worked values: genmask(13, 12) is 0x3FFF & 0xFFFFF000 = 0x3000, and field_prep(0x38, 2) shifts
// by the mask's three trailing zeros to 0x10. The 31..0 case proves that neither shift reaches 32.
// A value too large for its field is cut without an error: field_prep(0x38, 9) gives 0x08.
static_assert(genmask(31, 0) == 0xFFFFFFFF && genmask(13, 12) == 0x3000 && field_prep(genmask(5, 3), 2) == 0x10);

}  // namespace stm32

// ---- Core: CONTROL, SCB, SysTick ----

constexpr uint32_t CONTROL_SPSEL = stm32::bit(1);  // thread mode on the process stack

// The core ignores a write to aircr whose upper half is not this key, so 0x05FA0000 has to be in
// the same store as the request bit. The upper half reads back as a different value, so a
// read-modify-write must replace it.
constexpr uint32_t SCB_AIRCR_VECTKEY = stm32::field_prep(stm32::genmask(31, 16), 0x05FA);
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = stm32::bit(2);

// Without this bit an integer division by zero quietly yields 0 instead of raising a usage fault.
constexpr uint32_t SCB_CCR_DIV_0_TRP = stm32::bit(4);
// Exception entry then aligns the stack to 8 bytes, adding a padding word when needed and noting
// it in bit 9 of the stacked psr. Code that works out the interrupted stack pointer from an
// exception_frame must add 32 bytes, or 36 when that bit is set.
constexpr uint32_t SCB_CCR_STKALIGN = stm32::bit(9);

// While a fault's enable bit is clear, that fault escalates to HardFault, which hides which
// handler should have taken it.
constexpr uint32_t SCB_SHCSR_MEMFAULTENA = stm32::bit(16);
constexpr uint32_t SCB_SHCSR_BUSFAULTENA = stm32::bit(17);
constexpr uint32_t SCB_SHCSR_USGFAULTENA = stm32::bit(18);

// Each priority field is a full byte of which only the upper four bits count, so priority 0x80 is
// field_prep(SCB_SHPR2_PRI_11, 0x80) = 0x80000000.
constexpr uint32_t SCB_SHPR2_PRI_11 = stm32::genmask(31, 24);  // SVCall
constexpr uint32_t SCB_SHPR3_PRI_14 = stm32::genmask(23, 16);  // PendSV
constexpr uint32_t SCB_SHPR3_PRI_15 = stm32::genmask(31, 24);  // SysTick

constexpr uint32_t STK_CTRL_ENABLE = stm32::bit(0);
constexpr uint32_t STK_CTRL_TICKINT = stm32::bit(1);
constexpr uint32_t STK_CTRL_CLKSOURCE = stm32::bit(2);  // 0: HCLK/8, 1: HCLK
// Reading ctrl clears this flag, so a read-modify-write of ctrl elsewhere can swallow a wrap that
// a polling loop is waiting for.
constexpr uint32_t STK_CTRL_COUNTFLAG = stm32::bit(16);
// One period is the reload value plus one clocks, at most 2^24.
constexpr uint32_t STK_LOAD_RELOAD = stm32::genmask(23, 0);
// The counter runs down, so elapsed clocks are (old - new) masked with this field. With a full
// reload, going from 0x000005 to 0xFFFFFB gives 10 across the wrap.
constexpr uint32_t STK_VAL_CURRENT = stm32::genmask(23, 0);

// ---- Flash interface ----

constexpr uint32_t FLASH_ACR_LATENCY = stm32::genmask(2, 0);
// The wait states have to be in force before the system clock is raised, or the core fetches from
// flash faster than it can deliver.
constexpr uint32_t FLASH_ACR_LATENCY_2WS = stm32::field_prep(FLASH_ACR_LATENCY, 2);  // 48 to 72 MHz
constexpr uint32_t FLASH_ACR_PRFTBE = stm32::bit(4);

// KEY1 and then KEY2 go to keyr as two separate stores. A wrong value or order leaves the
// controller locked until the next reset.
constexpr uint32_t FLASH_KEYR_KEY1 = 0x45670123;
constexpr uint32_t FLASH_KEYR_KEY2 = 0xCDEF89AB;

constexpr uint32_t FLASH_SR_BSY = stm32::bit(0);
// PGERR, WRPRTERR and EOP are cleared by writing 1 to them, so an old error stays visible until it
// is written back.
constexpr uint32_t FLASH_SR_PGERR = stm32::bit(2);
constexpr uint32_t FLASH_SR_WRPRTERR = stm32::bit(4);
constexpr uint32_t FLASH_SR_EOP = stm32::bit(5);

constexpr uint32_t FLASH_CR_PG = stm32::bit(0);
// For a page erase, PER is set and the page address is in ar before STRT starts the operation. BSY
// then has to fall before the next one.
constexpr uint32_t FLASH_CR_PER = stm32::bit(1);
constexpr uint32_t FLASH_CR_STRT = stm32::bit(6);
constexpr uint32_t FLASH_CR_LOCK = stm32::bit(7);

// ---- RCC ----

constexpr uint32_t RCC_CR_HSION = stm32::bit(0);
constexpr uint32_t RCC_CR_HSIRDY = stm32::bit(1);
constexpr uint32_t RCC_CR_HSEON = stm32::bit(16);
constexpr uint32_t RCC_CR_HSERDY = stm32::bit(17);
constexpr uint32_t RCC_CR_PLLON = stm32::bit(24);
// The PLL source and multiplier can be changed only while the PLL is off, so they are written
// before PLLON, and the switch to the PLL waits for this flag.
constexpr uint32_t RCC_CR_PLLRDY = stm32::bit(25);

// SW only requests a clock source; SWS reports the one in use. After writing RCC_CFGR_SW_PLL
// (0x2), wait until the SWS field reads RCC_CFGR_SWS_PLL (0x8).
constexpr uint32_t RCC_CFGR_SW = stm32::genmask(1, 0);
constexpr uint32_t RCC_CFGR_SW_PLL = stm32::field_prep(RCC_CFGR_SW, 2);
constexpr uint32_t RCC_CFGR_SWS = stm32::genmask(3, 2);
constexpr uint32_t RCC_CFGR_SWS_PLL = stm32::field_prep(RCC_CFGR_SWS, 2);
constexpr uint32_t RCC_CFGR_HPRE = stm32::genmask(7, 4);
// This value is 0, so OR-ing it in changes nothing. It selects division by 1 only if the field was
// cleared first, as with the other zero-valued constants here.
constexpr uint32_t RCC_CFGR_HPRE_DIV1 = stm32::field_prep(RCC_CFGR_HPRE, 0);
constexpr uint32_t RCC_CFGR_PPRE1 = stm32::genmask(10, 8);
// APB1 may run at 36 MHz at most, hence half of a 72 MHz HCLK. Timers on APB1 get twice the bus
// clock whenever its prescaler is not 1, so TIM2 to TIM4 still count from 72 MHz.
constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = stm32::field_prep(RCC_CFGR_PPRE1, 4);
constexpr uint32_t RCC_CFGR_PPRE2 = stm32::genmask(13, 11);
constexpr uint32_t RCC_CFGR_PPRE2_DIV1 = stm32::field_prep(RCC_CFGR_PPRE2, 0);
constexpr uint32_t RCC_CFGR_ADCPRE = stm32::genmask(15, 14);
constexpr uint32_t RCC_CFGR_ADCPRE_DIV8 = stm32::field_prep(RCC_CFGR_ADCPRE, 3);
constexpr uint32_t RCC_CFGR_PLLSRC_HSE = stm32::bit(16);
constexpr uint32_t RCC_CFGR_PLLXTPRE = stm32::bit(17);  // HSE / 2 into the PLL
constexpr uint32_t RCC_CFGR_PLLMUL = stm32::genmask(21, 18);
// The field holds the factor minus 2, so x9 is stored as 7, or 0x1C0000 in place. An 8 MHz input
// then gives 72 MHz.
constexpr uint32_t RCC_CFGR_PLLMUL_X9 = stm32::field_prep(RCC_CFGR_PLLMUL, 9 - 2);

constexpr uint32_t RCC_AHBENR_DMA1EN = stm32::bit(0);

// A peripheral ignores register writes until its clock is enabled, so this bit has to precede any
// change to the pin remapping or to exticr.
constexpr uint32_t RCC_APB2ENR_AFIOEN = stm32::bit(0);
constexpr uint32_t RCC_APB2ENR_IOPAEN = stm32::bit(2);
constexpr uint32_t RCC_APB2ENR_IOPBEN = stm32::bit(3);
constexpr uint32_t RCC_APB2ENR_IOPCEN = stm32::bit(4);
constexpr uint32_t RCC_APB2ENR_TIM1EN = stm32::bit(11);
constexpr uint32_t RCC_APB2ENR_SPI1EN = stm32::bit(12);
constexpr uint32_t RCC_APB2ENR_USART1EN = stm32::bit(14);

constexpr uint32_t RCC_APB1ENR_TIM2EN = stm32::bit(0);
constexpr uint32_t RCC_APB1ENR_TIM3EN = stm32::bit(1);
constexpr uint32_t RCC_APB1ENR_TIM4EN = stm32::bit(2);
constexpr uint32_t RCC_APB1ENR_SPI2EN = stm32::bit(14);
constexpr uint32_t RCC_APB1ENR_I2C1EN = stm32::bit(21);

// ---- Independent watchdog ----

constexpr uint32_t IWDG_KR_RELOAD = 0xAAAA;
constexpr uint32_t IWDG_KR_UNLOCK = 0x5555;  // PR and RLR writable
// Once started, the watchdog cannot be stopped by software; only a reset ends it.
constexpr uint32_t IWDG_KR_START = 0xCCCC;
constexpr uint32_t IWDG_PR_PR = stm32::genmask(2, 0);
// The nominal 40 kHz internal oscillator divided by 32 gives 0.8 ms per count, so 400 counts make
// about 320 ms.
constexpr uint32_t IWDG_PR_DIV32 = stm32::field_prep(IWDG_PR_PR, 3);
// PVU and RVU stay set while a new prescaler or reload value is being carried into the watchdog's
// own clock domain. Further changes to that register must wait until its flag is clear.
constexpr uint32_t IWDG_SR_PVU = stm32::bit(0);
constexpr uint32_t IWDG_SR_RVU = stm32::bit(1);

// ---- GPIO ----

// A pin's four bits of CRL (pins 0..7) or CRH (8..15): MODE in 1..0, CNF in 3..2.
constexpr unsigned GPIO_CR_PIN_BITS = 4;
// Pin 10, for example, is the third pin of CRH, so its mask is shifted by (10 - 8) * 4 = 8 to
// 0xF00.
constexpr uint32_t GPIO_CR_PIN = stm32::genmask(3, 0);
constexpr uint32_t GPIO_CR_MODE = stm32::genmask(1, 0);
constexpr uint32_t GPIO_CR_MODE_INPUT = stm32::field_prep(GPIO_CR_MODE, 0);
constexpr uint32_t GPIO_CR_MODE_OUTPUT_10MHZ = stm32::field_prep(GPIO_CR_MODE, 1);
constexpr uint32_t GPIO_CR_MODE_OUTPUT_2MHZ = stm32::field_prep(GPIO_CR_MODE, 2);
constexpr uint32_t GPIO_CR_MODE_OUTPUT_50MHZ = stm32::field_prep(GPIO_CR_MODE, 3);
constexpr uint32_t GPIO_CR_CNF = stm32::genmask(3, 2);
// The meaning of a CNF code depends on MODE: 0 is analog for an input but push-pull for an output,
// so a CNF constant must be paired with a MODE of its own kind.
constexpr uint32_t GPIO_CR_CNF_INPUT_ANALOG = stm32::field_prep(GPIO_CR_CNF, 0);
constexpr uint32_t GPIO_CR_CNF_INPUT_FLOAT = stm32::field_prep(GPIO_CR_CNF, 1);
constexpr uint32_t GPIO_CR_CNF_INPUT_PULL = stm32::field_prep(GPIO_CR_CNF, 2);  // ODR picks up or down
constexpr uint32_t GPIO_CR_CNF_OUTPUT_PP = stm32::field_prep(GPIO_CR_CNF, 0);
constexpr uint32_t GPIO_CR_CNF_OUTPUT_OD = stm32::field_prep(GPIO_CR_CNF, 1);
constexpr uint32_t GPIO_CR_CNF_AF_PP = stm32::field_prep(GPIO_CR_CNF, 2);
constexpr uint32_t GPIO_CR_CNF_AF_OD = stm32::field_prep(GPIO_CR_CNF, 3);
// The same pin setting in all eight pins of a CRL or CRH.
constexpr uint32_t gpio_cr_all_pins(uint32_t pin_setting) { return pin_setting * 0x11111111u; }

constexpr uint32_t GPIO_BSRR_BS_ALL = stm32::genmask(15, 0);
constexpr unsigned GPIO_BSRR_BR_SHIFT = 16;
// Zeros written to bsrr have no effect, so one store changes just the named pins without a
// read-modify-write that an interrupt could upset. Pin 5 is set by 0x20 and reset by 0x200000.
constexpr uint32_t gpio_bsrr_bs(unsigned pin) { return stm32::bit(pin); }
constexpr uint32_t gpio_bsrr_br(unsigned pin) { return stm32::bit(pin + GPIO_BSRR_BR_SHIFT); }

// ---- AFIO ----

constexpr uint32_t AFIO_MAPR_TIM3_REMAP = stm32::genmask(11, 10);
constexpr uint32_t AFIO_MAPR_TIM3_REMAP_PARTIAL = stm32::field_prep(AFIO_MAPR_TIM3_REMAP, 2);  // CH1 on PB4
constexpr uint32_t AFIO_MAPR_SWJ_CFG = stm32::genmask(26, 24);
// This setting also releases PB4 from JTAG, which TIM3 channel 1 needs under the partial remap.
// The field does not read back reliably, so every later read-modify-write of mapr must supply it
// again.
constexpr uint32_t AFIO_MAPR_SWJ_CFG_SW_ONLY = stm32::field_prep(AFIO_MAPR_SWJ_CFG, 2);  // JTAG off, SW-DP on

// EXTICR1..4 (exticr[0..3]) hold four lines each, four bits a line.
constexpr uint32_t AFIO_EXTI_PA = 0, AFIO_EXTI_PB = 1, AFIO_EXTI_PC = 2;
constexpr uint32_t afio_exticr_mask(unsigned line) { return stm32::genmask(3, 0) << (line % 4) * 4; }
constexpr uint32_t afio_exticr_port(unsigned line, uint32_t port) { return port << (line % 4) * 4; }

// ---- EXTI: bit n of each register is line n ----

constexpr uint32_t exti_line(unsigned n) { return stm32::bit(n); }

// ---- DMA ----

constexpr uint32_t DMA_CCR_EN = stm32::bit(0);
constexpr uint32_t DMA_CCR_TCIE = stm32::bit(1);
constexpr uint32_t DMA_CCR_HTIE = stm32::bit(2);
constexpr uint32_t DMA_CCR_TEIE = stm32::bit(3);
constexpr uint32_t DMA_CCR_DIR = stm32::bit(4);  // memory to peripheral
constexpr uint32_t DMA_CCR_CIRC = stm32::bit(5);
constexpr uint32_t DMA_CCR_PINC = stm32::bit(6);
constexpr uint32_t DMA_CCR_MINC = stm32::bit(7);
constexpr uint32_t DMA_CCR_PSIZE = stm32::genmask(9, 8);
constexpr uint32_t DMA_CCR_PSIZE_8 = stm32::field_prep(DMA_CCR_PSIZE, 0);
constexpr uint32_t DMA_CCR_PSIZE_16 = stm32::field_prep(DMA_CCR_PSIZE, 1);
constexpr uint32_t DMA_CCR_PSIZE_32 = stm32::field_prep(DMA_CCR_PSIZE, 2);
constexpr uint32_t DMA_CCR_MSIZE = stm32::genmask(11, 10);
constexpr uint32_t DMA_CCR_MSIZE_8 = stm32::field_prep(DMA_CCR_MSIZE, 0);
constexpr uint32_t DMA_CCR_MSIZE_16 = stm32::field_prep(DMA_CCR_MSIZE, 1);
constexpr uint32_t DMA_CCR_MSIZE_32 = stm32::field_prep(DMA_CCR_MSIZE, 2);
constexpr uint32_t DMA_CCR_PL = stm32::genmask(13, 12);
constexpr uint32_t DMA_CCR_PL_LOW = stm32::field_prep(DMA_CCR_PL, 0);
constexpr uint32_t DMA_CCR_PL_VERY_HIGH = stm32::field_prep(DMA_CCR_PL, 3);
constexpr uint32_t DMA_CCR_MEM2MEM = stm32::bit(14);

// ISR and IFCR: four bits per channel 1..7 (GIF, TCIF, HTIF, TEIF).
constexpr uint32_t dma_isr_gif(unsigned channel) { return stm32::bit((channel - 1) * 4); }
// Channels count from 1: channel 6 gives bit 21. Channel 0 would wrap the unsigned subtraction and
// produce an invalid shift.
constexpr uint32_t dma_isr_tcif(unsigned channel) { return stm32::bit((channel - 1) * 4 + 1); }
// Writing this bit to ifcr clears all four flags of the channel, while dma_ifcr_ctcif clears only
// transfer complete.
constexpr uint32_t dma_ifcr_cgif(unsigned channel) { return stm32::bit((channel - 1) * 4); }
constexpr uint32_t dma_ifcr_ctcif(unsigned channel) { return stm32::bit((channel - 1) * 4 + 1); }

// ---- Timers (TIM1 to TIM4 alike where the bit exists) ----

constexpr uint32_t TIM_CR1_CEN = stm32::bit(0);
constexpr uint32_t TIM_CR1_UDIS = stm32::bit(1);
// With URS set, only a counter overflow or underflow raises the update flag, so a UG used to load
// registers does not look like an elapsed period.
constexpr uint32_t TIM_CR1_URS = stm32::bit(2);
constexpr uint32_t TIM_CR1_OPM = stm32::bit(3);
constexpr uint32_t TIM_CR1_DIR = stm32::bit(4);
constexpr uint32_t TIM_CR1_ARPE = stm32::bit(7);

constexpr uint32_t TIM_CR2_MMS = stm32::genmask(6, 4);
constexpr uint32_t TIM_CR2_MMS_UPDATE = stm32::field_prep(TIM_CR2_MMS, 2);  // TRGO on update

constexpr uint32_t TIM_SMCR_SMS = stm32::genmask(2, 0);
// Reset mode restarts the count at each trigger edge, whereas trigger mode only starts a stopped
// counter and leaves its value alone.
constexpr uint32_t TIM_SMCR_SMS_RESET = stm32::field_prep(TIM_SMCR_SMS, 4);
constexpr uint32_t TIM_SMCR_SMS_TRIGGER = stm32::field_prep(TIM_SMCR_SMS, 6);
constexpr uint32_t TIM_SMCR_TS = stm32::genmask(6, 4);
constexpr uint32_t TIM_SMCR_TS_ITR0 = stm32::field_prep(TIM_SMCR_TS, 0);
constexpr uint32_t TIM_SMCR_TS_ITR1 = stm32::field_prep(TIM_SMCR_TS, 1);
constexpr uint32_t TIM_SMCR_TS_TI1FP1 = stm32::field_prep(TIM_SMCR_TS, 5);
constexpr uint32_t TIM_SMCR_MSM = stm32::bit(7);

constexpr uint32_t TIM_DIER_UIE = stm32::bit(0);
constexpr uint32_t TIM_DIER_CC1IE = stm32::bit(1);
constexpr uint32_t TIM_DIER_CC4IE = stm32::bit(4);
constexpr uint32_t TIM_DIER_UDE = stm32::bit(8);
constexpr uint32_t TIM_DIER_CC3DE = stm32::bit(11);

constexpr uint32_t TIM_SR_UIF = stm32::bit(0);
constexpr uint32_t TIM_SR_CC1IF = stm32::bit(1);
// To clear CC1IF, store TIM_SR_FLAGS & ~TIM_SR_CC1IF = 0xFFFD; the ones leave the other flags as
// they are. A read-modify-write could erase a flag that rose between the read and the write.
constexpr uint32_t TIM_SR_FLAGS = stm32::genmask(15, 0);  // the register's width; flags clear by writing 0

// UG copies the prescaler, and a buffered reload value, into use at once; otherwise they wait for
// the next update.
constexpr uint32_t TIM_EGR_UG = stm32::bit(0);

// CCMR1, channel 1 as an input.
constexpr uint32_t TIM_CCMR1_CC1S = stm32::genmask(1, 0);
// The channel's direction can be changed only while CC1E in ccer is off, so ccmr1 is written
// before the capture is enabled.
constexpr uint32_t TIM_CCMR1_CC1S_TI1 = stm32::field_prep(TIM_CCMR1_CC1S, 1);
constexpr uint32_t TIM_CCMR1_IC1PSC = stm32::genmask(3, 2);
constexpr uint32_t TIM_CCMR1_IC1F = stm32::genmask(7, 4);
constexpr uint32_t TIM_CCMR1_IC1F_DTS8_N6 = stm32::field_prep(TIM_CCMR1_IC1F, 9);  // fDTS/8, six samples

constexpr uint32_t TIM_CCER_CC1E = stm32::bit(0);
constexpr uint32_t TIM_CCER_CC1P = stm32::bit(1);

// ---- SPI ----

constexpr uint32_t SPI_CR1_CPHA = stm32::bit(0);
constexpr uint32_t SPI_CR1_CPOL = stm32::bit(1);
constexpr uint32_t SPI_CR1_MSTR = stm32::bit(2);
constexpr uint32_t SPI_CR1_BR = stm32::genmask(5, 3);
constexpr uint32_t SPI_CR1_BR_DIV2 = stm32::field_prep(SPI_CR1_BR, 0);
constexpr uint32_t SPI_CR1_BR_DIV4 = stm32::field_prep(SPI_CR1_BR, 1);
constexpr uint32_t SPI_CR1_BR_DIV8 = stm32::field_prep(SPI_CR1_BR, 2);
constexpr uint32_t SPI_CR1_SPE = stm32::bit(6);
constexpr uint32_t SPI_CR1_LSBFIRST = stm32::bit(7);
// With SSM set, SSI stands in for the select pin. A master needs it at 1, or the SPI sees a mode
// fault and drops out of master mode.
constexpr uint32_t SPI_CR1_SSI = stm32::bit(8);
constexpr uint32_t SPI_CR1_SSM = stm32::bit(9);
constexpr uint32_t SPI_CR1_RXONLY = stm32::bit(10);
constexpr uint32_t SPI_CR1_DFF = stm32::bit(11);  // 16-bit frames
constexpr uint32_t SPI_CR1_BIDIOE = stm32::bit(14);
constexpr uint32_t SPI_CR1_BIDIMODE = stm32::bit(15);

constexpr uint32_t SPI_CR2_RXDMAEN = stm32::bit(0);
constexpr uint32_t SPI_CR2_TXDMAEN = stm32::bit(1);

// ---- I2C ----

constexpr uint32_t I2C_CR1_PE = stm32::bit(0);
// The hardware holds ACK at 0 while PE is clear, so it has to be set after the peripheral is
// enabled or the address goes unacknowledged.
constexpr uint32_t I2C_CR1_ACK = stm32::bit(10);
constexpr uint32_t I2C_CR1_SWRST = stm32::bit(15);

constexpr uint32_t I2C_CR2_FREQ = stm32::genmask(5, 0);  // APB1 clock in MHz
constexpr uint32_t I2C_CR2_ITERREN = stm32::bit(8);
constexpr uint32_t I2C_CR2_ITEVTEN = stm32::bit(9);
constexpr uint32_t I2C_CR2_ITBUFEN = stm32::bit(10);

constexpr uint32_t I2C_SR1_SB = stm32::bit(0);
// ADDR clears by reading sr1 and then sr2. A slave that stretches the clock holds the bus until
// that happens.
constexpr uint32_t I2C_SR1_ADDR = stm32::bit(1);
constexpr uint32_t I2C_SR1_BTF = stm32::bit(2);
// STOPF clears by reading sr1 and then writing cr1, unlike the error flags from BERR up, which
// clear by writing 0.
constexpr uint32_t I2C_SR1_STOPF = stm32::bit(4);
constexpr uint32_t I2C_SR1_RXNE = stm32::bit(6);
constexpr uint32_t I2C_SR1_TXE = stm32::bit(7);
constexpr uint32_t I2C_SR1_BERR = stm32::bit(8);
constexpr uint32_t I2C_SR1_ARLO = stm32::bit(9);
constexpr uint32_t I2C_SR1_AF = stm32::bit(10);
constexpr uint32_t I2C_SR1_OVR = stm32::bit(11);
constexpr uint32_t I2C_SR1_PECERR = stm32::bit(12);
constexpr uint32_t I2C_SR1_TIMEOUT = stm32::bit(14);
constexpr uint32_t I2C_SR1_SMBALERT = stm32::bit(15);

constexpr uint32_t I2C_SR2_MSL = stm32::bit(0);
constexpr uint32_t I2C_SR2_BUSY = stm32::bit(1);
constexpr uint32_t I2C_SR2_TRA = stm32::bit(2);

// ---- USART ----

constexpr uint32_t USART_SR_PE = stm32::bit(0);
constexpr uint32_t USART_SR_FE = stm32::bit(1);
constexpr uint32_t USART_SR_NE = stm32::bit(2);
constexpr uint32_t USART_SR_ORE = stm32::bit(3);
constexpr uint32_t USART_SR_IDLE = stm32::bit(4);
constexpr uint32_t USART_SR_RXNE = stm32::bit(5);
// TC means the last stop bit has left the pin, while TXE only means dr can take another byte.
// Waiting on TXE alone before a reset can cut off the final character.
constexpr uint32_t USART_SR_TC = stm32::bit(6);
constexpr uint32_t USART_SR_TXE = stm32::bit(7);

constexpr uint32_t USART_CR1_RE = stm32::bit(2);
constexpr uint32_t USART_CR1_TE = stm32::bit(3);
constexpr uint32_t USART_CR1_RXNEIE = stm32::bit(5);
constexpr uint32_t USART_CR1_TCIE = stm32::bit(6);
constexpr uint32_t USART_CR1_TXEIE = stm32::bit(7);
// The parity bit takes the top bit of the frame, so eight data bits with parity also need
// USART_CR1_M.
constexpr uint32_t USART_CR1_PCE = stm32::bit(10);
constexpr uint32_t USART_CR1_M = stm32::bit(12);  // nine data bits
constexpr uint32_t USART_CR1_UE = stm32::bit(13);

constexpr uint32_t USART_CR3_DMAR = stm32::bit(6);
constexpr uint32_t USART_CR3_DMAT = stm32::bit(7);
