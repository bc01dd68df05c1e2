// Keyboard-driven board controls, polled by the main loop.  Every key here
// is asked through amiga_key_pressed, so it counts only with Ctrl + Left Alt
// held or in keyboard hold mode.
#include "keys.h"

#include "amiga.h"
#include "config.h"
#include "host_link.h"
#include "menu.h"
#include "notify.h"
#include "stm32f10x_regs.h"
#include "video.h"

uint8_t keys;

namespace {

constexpr time_t DRIVE_PRESS_MIN = time_ms(200);
constexpr unsigned USER_PIN_SHIFT = 8;  // user pins are PB8..PB10
constexpr uint8_t USER_PIN_MASK = 0x07;
constexpr uint16_t HOTKEY_MOMENTARY = 0x0001;

// Navigation keys, in keys bit order.
constexpr uint8_t nav_keys[] = {AMIGA_KEY_CURSOR_LEFT, AMIGA_KEY_CURSOR_RIGHT, AMIGA_KEY_CURSOR_UP,
                                AMIGA_KEY_HELP};
static_assert(sizeof nav_keys == 4);

bool_t del_pressed;
uint16_t hk_latch;  // bit i: last seen state of hotkey i's key
bool_t drive_active;
drive_button gl, gr, gs;

static_assert(CONFIG_NR_HOTKEYS <= 16, "hk_latch has a bit per hotkey");

void hotkey_step(unsigned i) {
    const config_hotkey &hk = config.hotkey[i];
    // Only the three user pins, whatever the record holds.
    uint8_t mod = hk.pin_mod & USER_PIN_MASK;
    if (!mod) return;
    bool_t p = amiga_key_pressed(uint8_t(AMIGA_KEY_F1 + i));
    uint16_t bit = uint16_t(1u << i);
    if (p == ((hk_latch & bit) != 0)) return;
    hk_latch ^= bit;
    uint32_t set = uint32_t(hk.pin_high & mod) << USER_PIN_SHIFT;
    uint32_t reset = uint32_t(mod & ~hk.pin_high) << USER_PIN_SHIFT;
    if (p) {
        gpiob->bsrr = set | (reset << GPIO_BSRR_BR_SHIFT);
        if (hk.str[0]) notify_show_lines(hk.str, sizeof hk.str);
    } else if (hk.flags & HOTKEY_MOMENTARY) {
        gpiob->bsrr = reset | (set << GPIO_BSRR_BR_SHIFT);
        notify_dismiss();
    }
}

}  // namespace

void update_amiga_keys() {
    uint8_t k = 0;
    for (unsigned i = 0; i < sizeof nav_keys; i++)
        if (amiga_key_pressed(nav_keys[i])) k = uint8_t(k | (1u << i));
    keys = k;

    bool_t p = amiga_key_pressed(AMIGA_KEY_DEL);
    if (p != del_pressed) {
        del_pressed = p;
        if (p) {
            osd_on = !osd_on;
            notify_show("OSD O%s", osd_on ? "n" : "ff");
        }
    }

    for (unsigned i = 0; i < CONFIG_NR_HOTKEYS; i++) hotkey_step(i);
}

void emulate_drive_button(uint8_t keycode, drive_button *button) {
    bool_t want = (keys & keycode) != 0 && drive_active;
    if (want == button->pressed) return;
    if (want) {
        button->t = time_now();
        button->pressed = TRUE;
    } else if (time_diff(time_now(), button->t) > (int32_t)DRIVE_PRESS_MIN) {
        button->pressed = FALSE;
    }
}

void emulate_drive_buttons() {
    if (config_active)
        drive_active = FALSE;
    else if (keys == 0 && !drive_active)
        drive_active = TRUE;
    emulate_drive_button(B_LEFT, &gl);
    emulate_drive_button(B_RIGHT, &gr);
    emulate_drive_button(B_SELECT, &gs);
    i2c_osd_info.buttons = uint8_t((gl.pressed ? B_LEFT : 0) | (gr.pressed ? B_RIGHT : 0) | (gs.pressed ? B_SELECT : 0));
}
