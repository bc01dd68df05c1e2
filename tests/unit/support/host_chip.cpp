/*
 * Gives the register blocks and the CPU state real storage, shared by the code under test and the
 * tests. A test calls host_chip_reset() first, then sets any nonzero start value itself: on the
 * chip GPIO CRL resets to 0x44444444, here to 0.
 */
#include "host_chip.h"

extern "C" {
stm32::stk STK;
stm32::nvic NVIC;
stm32::scb SCB;
stm32::flash FLASH;
stm32::rcc RCC;
stm32::iwdg IWDG;
stm32::gpio GPIOA, GPIOB, GPIOC;
stm32::afio AFIO;
stm32::exti EXTI;
stm32::dma DMA1;
stm32::tim TIM1, TIM2, TIM3, TIM4;
stm32::spi SPI1, SPI2;
stm32::i2c I2C1;
stm32::usart USART1;
}

namespace host_cpu {
uint32_t basepri, primask, msp, psp, control, ipsr;
void trap() { throw Trap{}; }
}  // namespace host_cpu

// Taking the block by reference makes sizeof cover the whole structure.
template <class T> static void clear(T &block) { std::memset((void *)&block, 0, sizeof block); }

void host_chip_reset() {
    clear(STK), clear(NVIC), clear(SCB), clear(FLASH), clear(RCC), clear(IWDG);
    clear(GPIOA), clear(GPIOB), clear(GPIOC), clear(AFIO), clear(EXTI), clear(DMA1);
    clear(TIM1), clear(TIM2), clear(TIM3), clear(TIM4), clear(SPI1), clear(SPI2);
    clear(I2C1), clear(USART1);
    host_cpu::basepri = host_cpu::primask = host_cpu::msp = host_cpu::psp = 0;
    host_cpu::control = host_cpu::ipsr = 0;
}
