// Host link over I2C.
#include "i2c.h"

#include "stm32f10x_regs.h"
#if __has_include("stm32f10x.h")
#include "stm32f10x.h"
#else
bool_t gpio_pins_connected(stm32::gpio *gpio1, unsigned int pin1, stm32::gpio *gpio2, unsigned int pin2);
#endif

bool_t i2c_osd_protocol;
struct display i2c_display;

void i2c_init() {
    // The protocol jumper is sensed once; a change takes effect at the next reset.
    i2c_osd_protocol = gpio_pins_connected(gpioa, 0, gpioa, 1);
    // TODO: status record, I2C1 clock, pins PB6/PB7, interrupts 31/32 and
    // the peripheral set-up come with the slave transport.
}
