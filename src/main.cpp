// Reset entry, start-up sequence and the cooperative main loop.
#include "amiga.h"
#include "config.h"
#include "i2c.h"
#include "intrinsics.h"
#include "stm32f10x.h"
#include "time.h"
#include "timer.h"
#include "util.h"

// Section bounds from the linker script.
extern "C" {
extern uint8_t _sdat[], _edat[], _ldat[], _sbss[], _ebss[];
}

uint16_t startup_display_spi;   // 1: SPI1 on PA7, 0: SPI2 on PB15 (taken once at start-up)
uint16_t startup_dispctl_mode;  // display-enable mode in force until the next reset
uint16_t running_polarity;      // SYNC_LOW or SYNC_HIGH

// Fixed pins: the board inputs, the sync inputs and the unused outputs.
struct pin_setup {
    stm32::gpio *port;
    uint8_t pin;
    uint8_t mode;
};
static constexpr pin_setup fixed_pins[] = {
    {gpioc, 13, GPIO_IN_PULL_UP},      {gpioa, 0, GPIO_IN_PULL_UP},       {gpioa, 1, GPIO_IN_PULL_UP},
    {gpioa, 2, GPIO_IN_PULL_UP},       {gpioa, 8, GPIO_IN_PULL_UP},       {gpiob, 14, GPIO_IN_PULL_UP},
    {gpioa, 3, GPIO_OUT_OD_2MHZ_LOW},  {gpioa, 4, GPIO_OUT_OD_2MHZ_LOW},  {gpioa, 5, GPIO_OUT_OD_2MHZ_LOW},
};

// User pins PB8..PB10: open-drain first, then push-pull, which wins when
// both bits are set; a pin with neither stays an input with pull-up.
static void user_pins_init() {
    for (unsigned i = 0; i < 3; i++) {
        unsigned level = (config.user_pin_high >> i) & 1 ? 0x10 : 0;
        if ((config.user_pin_opendrain >> i) & 1) gpio_configure_pin(gpiob, 8 + i, GPIO_OUT_OD_2MHZ_LOW | level);
        if ((config.user_pin_pushpull >> i) & 1) gpio_configure_pin(gpiob, 8 + i, GPIO_OUT_PP_2MHZ_LOW | level);
    }
}

int main() {
    watchdog_init();
    if (_sdat != _ldat) memcpy(_sdat, _ldat, size_t(_edat - _sdat));
    memset(_sbss, 0, size_t(_ebss - _sbss));
    canary_init();

    stm32_init();
    time_init();
    console_init();
    i2c_init();

    for (const pin_setup &p : fixed_pins) gpio_configure_pin(p.port, p.pin, p.mode);

    config_init();
    startup_display_spi = config.display_spi;
    startup_dispctl_mode = config.dispctl_mode;
    running_polarity = config.polarity == SYNC_HIGH ? SYNC_HIGH : SYNC_LOW;
    user_pins_init();

    amiga_init();

    for (;;) {
        watchdog_kick();
        canary_check();
    }
}

// The reset slot of the vector table names main under this alias.
extern "C" void EXC_reset() __attribute__((alias("main"), noreturn));
