// Reset entry, start-up sequence and the cooperative main loop.
#include "amiga.h"
#include "buttons.h"
#include "config.h"
#include "host_link.h"
#include "intrinsics.h"
#include "keys.h"
#include "menu.h"
#include "notify.h"
#include "soft_timer.h"
#include "stm32f10x.h"
#include "time.h"
#include "util.h"
#include "video.h"

// Section bounds from the linker script.
extern "C" {
extern uint8_t _sdat[], _edat[], _ldat[], _sbss[], _ebss[];
}

// The video interrupts, enabled in this order.
static constexpr uint8_t irqs[] = {IRQ_NR_TIM1_CC, IRQ_NR_TIM2, IRQ_NR_DMA1_CH6, IRQ_NR_EXTI9_5, IRQ_NR_EXTI15_10};

static constexpr time_t TICKS_100MS = 900000;
static constexpr time_t TICKS_1S = 9000000;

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
        unsigned level = (config.user_pin_high >> i) & 1 ? GPIO_LEVEL_HIGH : 0;
        if ((config.user_pin_opendrain >> i) & 1) gpio_configure_pin(gpiob, 8 + i, GPIO_OUT_OD_2MHZ_LOW | level);
        if ((config.user_pin_pushpull >> i) & 1) gpio_configure_pin(gpiob, 8 + i, GPIO_OUT_PP_2MHZ_LOW | level);
    }
}

// Each video interrupt at priority 0x20, set pending and enabled: each
// handler runs once, right away, with no event behind it.
static void video_irqs_enable() {
    for (uint8_t n : irqs) {
        nvic_set_priority(n, 0x20);
        nvic_set_pending(n);
        nvic_enable(n);
    }
}

// Holds the loop back, for at most 5 ms, from three lines before the
// overlay window until the next vertical interval (hline is -1 there).
static void window_guard() {
    for (int i = 0; i < 5 && video_near_window(); i++) delay_ms(1);
}

int main() {
    watchdog_init();
    if (+_sdat != +_ldat) memcpy(_sdat, _ldat, size_t(_edat - _sdat));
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

    video_init();

    amiga_init();
    buttons_init();

    video_irqs_enable();

    time_t frame_time = time_now(), auto_time = frame_time;
    bool_t lost_sync = FALSE;
    bool_t autosync_changed = FALSE;
    bool_t _keyboard_held = keyboard_held;

    for (;;) {
        watchdog_kick();
        canary_check();

        window_guard();

        // No frame for 100 ms: report it once, keep the line counter idle.
        if ((int32_t)(time_now() - frame_time) > (int32_t)TICKS_100MS) {
            if (!lost_sync) config_print_line("Sync lost");
            frame_time = time_now();
            video_sync_lost();
            lost_sync = TRUE;
        }

        // Once a second: follow the signal's line rate and polarity.
        if ((int32_t)(time_now() - auto_time) > (int32_t)TICKS_1S) {
            auto_time = time_now();
            autosync_changed |= do_autosync();
            autosync_changed |= do_polarity_autosync();
        }

        // Keyboard hold mode changed: say so.
        bool_t held = keyboard_held;
        if (held != _keyboard_held) {
            _keyboard_held = held;
            notify_show("Keyboard %s", _keyboard_held ? "Held" : "Released");
        }

        // Notifications expire with or without frames.
        notify_expire();

        // A frame has completed: compose the next one.
        if (video_frame_pending()) {
            if (lost_sync) config_print_line("Sync found");
            lost_sync = FALSE;
            frame_time = time_now();
            video_frame_handled();
            video_compose_frame();
        }

        // Keyboard controls: navigation keys, Del, hotkeys, drive buttons.
        update_amiga_keys();
        emulate_drive_buttons();
        // A held navigation key dismisses any notification.
        if (keys) notify_dismiss();

        // The button sampler has ticked: feed the menu.  While it is open the
        // cursor keys are its buttons; while it is closed Help opens it.
        if (buttons) {
            uint8_t b = buttons_take();
            if (config_active)
                b = uint8_t(b | (keys & (B_LEFT | B_RIGHT | B_SELECT)));
            else if (keys & KEYS_HELP)
                b = uint8_t(b | B_SELECT);
            b |= i2c_buttons_rx;
            config_process(uint8_t(b & ~B_TICK), autosync_changed);
            autosync_changed = FALSE;
        }

        // Decode what the host has written.
        i2c_process();
    }
}

// The reset slot of the vector table names main under this alias.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
extern "C" void EXC_reset() __attribute__((alias("main"), noreturn));
#pragma GCC diagnostic pop
