// Amiga keyboard receiver.  TIM3 channel 1 captures each falling edge of the
// keyboard clock (PB4); the handler samples the data line (PB3), assembles
// the byte, tracks key state, withholds key presses from the computer by
// holding the data line low through the last bit, and sends the handshake.
#include "amiga.h"

#include "intrinsics.h"
#include "stm32f10x.h"
#include "stm32f10x_regs.h"
#include "time.h"

volatile uint8_t keymap[AMIGA_NR_KEYS];
volatile bool_t keyboard_held;

namespace {

constexpr unsigned PIN_KBDAT = 3;  // port B
constexpr unsigned PIN_KBCLK = 4;  // port B, TIM3 channel 1 (partial remap)

// CC1S = 01 (input on TI1), no prescaler, IC1F = 1001 (fDTS/8, N = 6).
constexpr uint32_t TIM3_CCMR1_KBCLK = 0x91;
// CC1E with CC1P: capture on the falling edge.
constexpr uint32_t TIM3_CCER_KBCLK = 0x03;

constexpr uint8_t IRQ_PRI_KEYBOARD = 0x50;

constexpr int32_t BIT_TIMEOUT_TICKS = 9000;     // 1 ms between clock edges of a byte
constexpr int32_t HANDSHAKE_CLK_WAIT = 360;     // 40 us for the clock to rise
constexpr unsigned HANDSHAKE_SETUP_US = 5;
constexpr unsigned HANDSHAKE_PULSE_US = 100;

constexpr uint8_t KEY_UP = 0x80;

// Receiver state.
uint8_t keycode;     // shift register, then the decoded key byte
uint8_t bitpos;      // bits received of the current byte
time_t timestamp;    // time of the last accepted clock edge
int resync;          // consecutive mid-byte time-outs
uint8_t resync_bits; // clock edges the computer has shifted in since its last full byte
// FALSE from amiga_init until the line has been idle for more than 1 ms: a
// reset can start the receiver in the middle of a byte or a burst, and
// edges counted from there would put the handshake and the withhold
// pull-down inside the computer's bytes.
bool_t in_step;

bool_t modifiers_held() {
    return (keymap[AMIGA_KEY_CTRL] & keymap[AMIGA_KEY_LALT] & AMIGA_KEY_DOWN) != 0;
}

// End-of-byte acknowledge: a 100 us low pulse on the data line once the
// clock has risen after the last bit.
void handshake() {
    time_t t0 = time_now();
    while (!(gpiob->idr & (1u << PIN_KBCLK)) && time_diff(time_now(), t0) < HANDSHAKE_CLK_WAIT) {
    }
    delay_us(HANDSHAKE_SETUP_US);
    gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_OUT_OD_2MHZ_LOW);
    delay_us(HANDSHAKE_PULSE_US);
    gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_IN_PULL_UP);
}

// One falling edge of the keyboard clock.
void IRQ_amikbd_clk() {
    time_t t = time_now();
    uint8_t bit = (gpiob->idr >> PIN_KBDAT) & 1;  // 1 = high = a 0 bit
    (void)tim3->ccr1;                             // the capture value is not used

    if (!in_step) {
        // Wait for a gap between bytes; from there the keyboard, the
        // computer and the board all count bytes from the same edge.
        // Unsigned: a line left idle for minutes still counts as idle.
        bool_t idle = uint32_t(t - timestamp) > uint32_t(BIT_TIMEOUT_TICKS);
        timestamp = t;
        if (!idle) return;
        in_step = TRUE;
        bitpos = 0;
        resync = 0;
    }

    if (time_diff(t, timestamp) > BIT_TIMEOUT_TICKS && bitpos != 0) {
        // A byte stopped half way: drop it.  The keyboard has lost step and
        // now clocks out single bits until it is acknowledged.  The
        // computer's shift register has no time-out: it keeps every bit and
        // acknowledges when it holds eight.  Acknowledge at that same edge,
        // not earlier, or the keyboard would be back in step while the
        // computer is still bits behind, and stay so.
        uint8_t edges = (uint8_t)((resync ? resync_bits : bitpos) + 1);
        bitpos = 0;
        resync++;
        if (edges >= 8) {
            resync = 0;
            handshake();
            return;
        }
        resync_bits = edges;
    } else {
        resync = 0;
    }

    timestamp = t;
    bitpos = (bitpos + 1) & 7;
    keycode = (uint8_t)((keycode << 1) | bit);
    if (bitpos != 0) return;

    // Eighth bit, the key-up flag, on the wire now: high means key down.
    // Decoded bits are inverted and rotated: 6,5,4,3,2,1,0 then up.
    uint8_t code = (uint8_t)((keycode >> 1) ^ 0x7F);
    bool_t down = bit;
    // Withhold a key press while the board owns the keyboard: holding the
    // data line low through this clock pulse turns it into a release.
    // Decided on the state before this byte, so the chord keys themselves
    // pass.  Only real keys: the special codes (reset warning) pass intact.
    if (down && code < AMIGA_NR_KEYS && (modifiers_held() || keyboard_held))
        gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_OUT_OD_2MHZ_LOW);

    uint8_t key = down ? code : (uint8_t)(code | KEY_UP);
    if (code < AMIGA_NR_KEYS) {
        if (down) {
            if (code == AMIGA_KEY_RETURN && modifiers_held()) keyboard_held = !keyboard_held;
            keymap[code] = AMIGA_KEY_DOWN | AMIGA_KEY_LATCHED;
        } else {
            keymap[code] = keymap[code] & AMIGA_KEY_LATCHED;
        }
    }
    keycode = key;
    if (key == AMIGA_POWERUP_STREAM) {
        for (unsigned i = 0; i < AMIGA_NR_KEYS; i++) keymap[i] = 0;
    }

    handshake();
}

}  // namespace

void amiga_init() {
    in_step = FALSE;
    timestamp = time_now();
    bitpos = 0;
    resync = 0;
    gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_IN_PULL_UP);
    gpio_configure_pin(gpiob, PIN_KBCLK, GPIO_IN_PULL_UP);
    tim3->ccmr1 = TIM3_CCMR1_KBCLK;
    tim3->ccer = TIM3_CCER_KBCLK;
    tim3->dier = tim3->dier | TIM_DIER_CC1IE;  // keep the timers' update enable
    nvic_set_priority(IRQ_NR_TIM3, IRQ_PRI_KEYBOARD);
    nvic_enable(IRQ_NR_TIM3);
}

bool_t amiga_key_pressed(uint8_t keycode) {
    if (keycode >= AMIGA_NR_KEYS) return FALSE;
    volatile uint8_t *e = &keymap[keycode];
    uint8_t s;
    for (;;) {
        s = ldrexb(e);
        if (!(s & AMIGA_KEY_LATCHED)) {
            clrex();
            break;
        }
        // Fails, and we re-read, if the keyboard interrupt changed the entry.
        if (strexb(e, (uint8_t)(s & AMIGA_KEY_DOWN)) == 0) break;
    }
    return (modifiers_held() || keyboard_held) && s != 0;
}

// Interrupt 29 is shared: TIM3 channel 1 is the keyboard clock, TIM3's
// update is the software-timer tick, passed on to interrupt 18.
extern "C" void IRQ_TIM3_demux() {
    uint32_t sr = tim3->sr;
    tim3->sr = ~sr & 0xFFFF;  // write-0-to-clear: exactly the flags seen
    if (sr & TIM_SR_CC1IF) IRQ_amikbd_clk();
    if (sr & TIM_SR_UIF) nvic_set_pending(IRQ_NR_TIMERS);
}

extern "C" void IRQ_29() __attribute__((alias("IRQ_TIM3_demux")));
