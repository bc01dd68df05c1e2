// Board buttons: select debounce and rotary-encoder decoding, every 5 ms.
#include "buttons.h"

#include "amiga.h"
#include "host_link.h"
#include "intrinsics.h"
#include "stm32f10x_regs.h"
#include "time.h"

volatile uint8_t buttons;
uint8_t rotary;
timer button_timer;

namespace {

constexpr time_t SAMPLE_PERIOD = 45000;  // 5 ms
constexpr unsigned PIN_SELECT = 2;       // PA2; the encoder is PA1:PA0
// Overlay offset limits, as the menu offers them.
constexpr uint16_t V_OFF_MIN = 2, V_OFF_MAX = 299;
constexpr uint16_t H_OFF_MIN = 1, H_OFF_MAX = 199;
constexpr int KEY_PACE_TICKS = 20;      // position keys every 21st tick, 105 ms

// The encoder fitted to this board.
constexpr rotary_types rotary_type = ROT_full;

// Per encoder type, sixteen 2-bit fields indexed by previous state * 4 +
// current state (PA1:PA0 each): 0 no step, 1 B_LEFT, 2 B_RIGHT.
//   full:    one step per detent cycle (01->00 left, 11->10 right)
//   half:    detents at 11 and 00 (also 10->11 left, 00->01 right)
//   quarter: every transition
constexpr uint32_t rotary_transitions[ROT_MAX] = {0x00000000, 0x20000100, 0x20400108, 0x24428118};

constexpr uint8_t transition(rotary_types type, unsigned index) {
    return uint8_t((rotary_transitions[type] >> (2 * index)) & 3);
}
static_assert(transition(ROT_full, 0x4) == B_LEFT && transition(ROT_full, 0xE) == B_RIGHT);
static_assert(transition(ROT_quarter, 0xD) == B_LEFT && transition(ROT_quarter, 0x7) == B_RIGHT);

// One sample: select pressed after 16 consecutive low reads, plus the
// encoder step of the latest transition.
uint8_t get_buttons() {
    static uint16_t _b;  // last 16 reads of PA2, newest in bit 0, 1 = released
    _b = uint16_t((_b << 1) | ((gpioa->idr >> PIN_SELECT) & 1));
    uint8_t b = _b == 0 ? B_SELECT : 0;
    rotary = uint8_t(((rotary << 2) | (gpioa->idr & 3)) & 0xF);
    return uint8_t(b | transition(rotary_type, rotary));
}

// Overlay position from the keyboard: W/S move it up/down, A/D left/right,
// one step per run, within the menu's limits.  Live settings only.
void button_amikeys() {
    if (amiga_key_pressed(AMIGA_KEY_W) && config.v_off > V_OFF_MIN) config.v_off = uint16_t(config.v_off - 1);
    if (amiga_key_pressed(AMIGA_KEY_S) && config.v_off < V_OFF_MAX) config.v_off = uint16_t(config.v_off + 1);
    if (amiga_key_pressed(AMIGA_KEY_A) && config.h_off > H_OFF_MIN) config.h_off = uint16_t(config.h_off - 1);
    if (amiga_key_pressed(AMIGA_KEY_D) && config.h_off < H_OFF_MAX) config.h_off = uint16_t(config.h_off + 1);
}

}  // namespace

void buttons_init() {
    rotary = uint8_t(gpioa->idr & 3);  // the first sample sees no change
    timer_init(&button_timer, button_timer_fn, nullptr);
    timer_set(&button_timer, time_now());
}

void button_timer_fn(void *) {
    uint8_t b = B_TICK;
    // With the protocol jumper on PA0-PA1 the inputs are not buttons.
    if (!i2c_osd_protocol)
        b = uint8_t(b | get_buttons());
    buttons = uint8_t(buttons | b);
    // Paced from the previous deadline so late runs do not drift.
    timer_set(&button_timer, button_timer.deadline + SAMPLE_PERIOD);
    static int count_100ms;
    if (++count_100ms > KEY_PACE_TICKS) {
        count_100ms = 0;
        button_amikeys();
    }
}

uint8_t buttons_take() {
    uint32_t old = irq_save(IRQ_PRI_TIMERS);
    uint8_t b = buttons;
    buttons = 0;
    irq_restore(old);
    return b;
}
