// Chip support: start-up (exceptions, clocks, peripheral clocks, pin reset
// states), pin configuration (gpio.cpp), jumper test, watchdog, stack
// canaries, flash programming and the fault report.  The busy-wait delays are
// in time.h.
#pragma once
#include <cstdint>

#include "stm32f10x_regs.h"
#include "util.h"

// Pin modes for gpio_configure_pin.  Bits 3..0: the pin's CNF1 CNF0 MODE1
// MODE0 field of CRL/CRH.  Bit 4 (GPIO_LEVEL_HIGH): the output-data bit,
// written first: the starting level of an output, pull-up (1) or pull-down
// (0) of an input.
constexpr unsigned int GPIO_LEVEL_HIGH = 0x10;
constexpr unsigned int GPIO_IN_FLOATING = GPIO_CR_CNF_INPUT_FLOAT | GPIO_CR_MODE_INPUT;
constexpr unsigned int GPIO_IN_PULL_DOWN = GPIO_CR_CNF_INPUT_PULL | GPIO_CR_MODE_INPUT;
constexpr unsigned int GPIO_IN_PULL_UP = GPIO_LEVEL_HIGH | GPIO_IN_PULL_DOWN;
constexpr unsigned int GPIO_OUT_PP_2MHZ_LOW = GPIO_CR_CNF_OUTPUT_PP | GPIO_CR_MODE_OUTPUT_2MHZ;
constexpr unsigned int GPIO_OUT_PP_2MHZ_HIGH = GPIO_LEVEL_HIGH | GPIO_OUT_PP_2MHZ_LOW;
constexpr unsigned int GPIO_OUT_PP_50MHZ_LOW = GPIO_CR_CNF_OUTPUT_PP | GPIO_CR_MODE_OUTPUT_50MHZ;
constexpr unsigned int GPIO_OUT_PP_50MHZ_HIGH = GPIO_LEVEL_HIGH | GPIO_OUT_PP_50MHZ_LOW;
constexpr unsigned int GPIO_OUT_OD_2MHZ_LOW = GPIO_CR_CNF_OUTPUT_OD | GPIO_CR_MODE_OUTPUT_2MHZ;
constexpr unsigned int GPIO_OUT_OD_2MHZ_HIGH = GPIO_LEVEL_HIGH | GPIO_OUT_OD_2MHZ_LOW;
constexpr unsigned int GPIO_AF_PP_10MHZ = GPIO_CR_CNF_AF_PP | GPIO_CR_MODE_OUTPUT_10MHZ;
constexpr unsigned int GPIO_AF_PP_50MHZ = GPIO_CR_CNF_AF_PP | GPIO_CR_MODE_OUTPUT_50MHZ;
constexpr unsigned int GPIO_AF_OD_2MHZ = GPIO_CR_CNF_AF_OD | GPIO_CR_MODE_OUTPUT_2MHZ;
static_assert(GPIO_IN_FLOATING == 0x04 && GPIO_IN_PULL_DOWN == 0x08 && GPIO_IN_PULL_UP == 0x18);
static_assert(GPIO_OUT_PP_2MHZ_HIGH == 0x12 && GPIO_OUT_PP_50MHZ_HIGH == 0x13 && GPIO_OUT_OD_2MHZ_HIGH == 0x16);
static_assert(GPIO_AF_PP_10MHZ == 0x09 && GPIO_AF_PP_50MHZ == 0x0B && GPIO_AF_OD_2MHZ == 0x0E);

// Exception, clock and peripheral set-up.  Once, from main, after the RAM
// initialisation, with interrupts not yet enabled.
void stm32_init();

// The interrupts the firmware uses, by their number on the STM32F10x.
enum irq_number : unsigned {
    IRQ_NR_DMA1_CH4 = 14,   // console transmit
    IRQ_NR_DMA1_CH6 = 16,   // end of a line's pixels
    IRQ_NR_TIMERS = 18,     // ADC1/2, used as the software timers' interrupt
    IRQ_NR_EXTI9_5 = 23,    // csync on PA8
    IRQ_NR_TIM1_CC = 27,
    IRQ_NR_TIM2 = 28,
    IRQ_NR_TIM3 = 29,       // keyboard clock capture and software-timer tick
    IRQ_NR_I2C1_EV = 31,
    IRQ_NR_I2C1_ER = 32,
    IRQ_NR_EXTI15_10 = 40,  // vsync on PB14
};

// Interrupt controller: priority byte (upper four bits implemented), enable
// and set-pending, one interrupt at a time.
inline void nvic_set_priority(unsigned irq, uint8_t priority) { nvic->ip[irq] = priority; }
inline void nvic_enable(unsigned irq) { nvic->iser[irq >> 5] = 1u << (irq & 31); }
inline void nvic_set_pending(unsigned irq) { nvic->ispr[irq >> 5] = 1u << (irq & 31); }
inline void nvic_clear_pending(unsigned irq) { nvic->icpr[irq >> 5] = 1u << (irq & 31); }

// Sets pin 0..15 of a port: output-data bit first, then the mode field.
// Unprotected read-modify-write of CRL/CRH.
void gpio_configure_pin(stm32::gpio *gpio, unsigned int pin, unsigned int mode);
// True when a jumper joins the two pins.  Leaves both as GPIO_IN_PULL_UP.
bool_t gpio_pins_connected(stm32::gpio *gpio1, unsigned int pin1, stm32::gpio *gpio2, unsigned int pin2);

// Independent watchdog, about 320 ms: started first thing at reset, then
// kicked once per main-loop pass.
void watchdog_init();
void watchdog_kick();

// Markers in the lowest word of the handler and the thread stack.
constexpr uint32_t STACK_CANARY = 0xA5C3E1B7;
void canary_init();
void canary_check();  // a damaged marker is an assertion failure

// Flash program/erase controller.  Blocking; errors are cleared, not returned.
constexpr uint32_t FLASH_PAGE_SIZE = 1024;
void fpec_init();                              // internal oscillator on, controller unlocked
void fpec_page_erase(uint32_t flash_address);  // erases the page holding the address
// Programs `size` bytes from `data` (any alignment) at the even address
// `flash_address`, half-word by half-word.  An odd trailing byte is
// programmed with an erased (0xFF) upper half; nothing past the end of the
// page that holds `flash_address` is written.
void fpec_write(const void *data, unsigned int size, uint32_t flash_address);

// The processor's exception frame and the registers EXC_unused adds below it.
struct exception_frame {
    uint32_t r0, r1, r2, r3, r12, lr, pc, psr;
};
struct extra_exception_frame {
    uint32_t r4, r5, r6, r7, r8, r9, r10, r11, lr;  // lr: the EXC_RETURN value
};
static_assert(sizeof(exception_frame) == 32 && sizeof(extra_exception_frame) == 36);

// Every unclaimed vector slot (vectors.S): stacks an extra_exception_frame
// and continues in EXC_unexpected.
extern "C" void EXC_unused();
// Prints the register dump of the interrupted context, then resets.
extern "C" [[noreturn]] void EXC_unexpected(extra_exception_frame *extra);
// Flushes the console, prints "Resetting...", requests a system reset.
[[noreturn]] void system_reset();
