// Pin configuration: a pin's output-data bit and its CRL/CRH field.  In a
// file of its own so that a host build of one module links it without the
// start-up, flash and fault code.
#include "stm32f10x.h"

#include "intrinsics.h"
#include "stm32f10x_regs.h"

void gpio_configure_pin(stm32::gpio *gpio, unsigned int pin, unsigned int mode) {
    ASSERT(pin < 16);
    gpio->bsrr = (mode & ~GPIO_CR_PIN) ? gpio_bsrr_bs(pin) : gpio_bsrr_br(pin);
    volatile uint32_t *cr = pin < 8 ? &gpio->crl : &gpio->crh;
    unsigned int shift = (pin & 7) * GPIO_CR_PIN_BITS;
    *cr = (*cr & ~(GPIO_CR_PIN << shift)) | ((mode & GPIO_CR_PIN) << shift);
}
