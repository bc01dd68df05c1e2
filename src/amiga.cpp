// Amiga keyboard receiver.  TIM3 channel 1 captures each falling edge of the
// keyboard clock (PB4); the handler samples the data line (PB3), assembles
// the byte, tracks key state and withholds key presses from the computer by
// holding the data line low through the last bit.  EXTI line 3 watches the
// data line for the computer's handshake.
//
// The acknowledge is the computer's while it gives one: the keyboard then
// waits for the computer however late it reads (within the keyboard's own
// time-out), and when the two fall out of step the keyboard's resync brings
// them back.  The board acknowledges itself only while no computer answers.
#include "amiga.h"

#include "intrinsics.h"
#include "stm32f10x.h"
#include "stm32f10x_regs.h"
#include "time.h"

volatile uint8_t keymap[AMIGA_NR_KEYS];
volatile bool_t keyboard_held;

namespace {

constexpr unsigned PIN_KBDAT = 3;  // port B, EXTI line 3
constexpr unsigned PIN_KBCLK = 4;  // port B, TIM3 channel 1 (partial remap)
constexpr uint32_t LINE_KBDAT = exti_line(PIN_KBDAT);
constexpr unsigned IRQ_NR_EXTI3 = 9;

// Input on TI1, no prescaler, filtered at fDTS/8 over six samples.
constexpr uint32_t TIM3_CCMR1_KBCLK = TIM_CCMR1_CC1S_TI1 | TIM_CCMR1_IC1F_DTS8_N6;
// Capture on the falling edge.
constexpr uint32_t TIM3_CCER_KBCLK = TIM_CCER_CC1E | TIM_CCER_CC1P;
// AFIO_EXTICR1: line 3 on port B.
constexpr uint32_t EXTICR1_EXTI3_MASK = afio_exticr_mask(PIN_KBDAT);
constexpr uint32_t EXTICR1_EXTI3_PB = afio_exticr_port(PIN_KBDAT, AFIO_EXTI_PB);
static_assert(TIM3_CCMR1_KBCLK == 0x91 && TIM3_CCER_KBCLK == 0x03);
static_assert(EXTICR1_EXTI3_MASK == 0xF000 && EXTICR1_EXTI3_PB == 0x1000);

constexpr uint8_t IRQ_PRI_KEYBOARD = 0x50;

constexpr int32_t BIT_TIMEOUT_TICKS = 9000;     // 1 ms between clock edges of a byte
constexpr int32_t HANDSHAKE_CLK_WAIT = 360;     // 40 us for the clock to rise
constexpr unsigned HANDSHAKE_SETUP_US = 5;
constexpr unsigned HANDSHAKE_PULSE_US = 100;
// A handshake: the data line low for at least 60 us without a clock edge,
// let go at least 100 us after the last clock edge.  The keyboard lets go
// of its last bit within 80 us of the edge even at twice the book's timing.
constexpr int32_t ACK_MIN_LOW_TICKS = 540;
constexpr int32_t ACK_MIN_END_TICKS = 900;
// Time-outs in a row that nobody answers before the board takes over the
// acknowledge: a computer any number of bits out of step answers within
// eight of the keyboard's resync bits.
constexpr uint8_t UNANSWERED_LIMIT = 10;
// While the keyboard waits for the handshake it sends nothing but, after
// its 143 ms time-out, a resync bit: a clock edge before this is noise.
constexpr int32_t ACK_WAIT_TICKS = 1170000;  // 130 ms
// A computer in step that has not answered by then is not answering: the
// board acknowledges before the keyboard's 143 ms run out (checked on the
// software-timer ticks, which come at least every 5 ms).
constexpr int32_t ACK_DEADLINE_TICKS = 1197000;  // 133 ms
// A computer answering this soon after the board's deadline acknowledge is
// slow, not gone: the board leaves the deadline to the keyboard's time-out.
constexpr int32_t SLOW_ANSWER_TICKS = 90000;  // 10 ms
// The keyboard lets go of its last bit about 40 us after the clock edge and
// needs 85 us of low from there: a computer's shorter handshake is topped up.
constexpr int32_t KEYBOARD_RELEASE_TICKS = 360;
constexpr int32_t KEYBOARD_ACK_TICKS = 765;
// A held-back edge followed this closely by another was a byte under way
// after a handshake the board missed (twice the slowest bit period).
constexpr int32_t STRAY_WINDOW_TICKS = 2250;  // 250 us

constexpr uint8_t KEY_UP = 0x80;
constexpr uint8_t KEY_LOST_SYNC = 0xF9;  // the keyboard's "last key code bad"
constexpr uint8_t KEY_OVERFLOW = 0xFA;   // the keyboard's buffer ran over: codes were lost
constexpr uint8_t NO_KEY = 0xFF;

// Receiver state.
uint8_t keycode;     // shift register, then the decoded key byte
uint8_t bitpos;      // bits received of the current byte
time_t timestamp;    // time of the last accepted clock edge
time_t clock_edge;   // time of the last clock edge of any kind
time_t first_edge, second_edge, third_edge;  // of the current byte
bool_t realigned;    // the current byte's first edge was found to be noise
int resync;          // consecutive mid-byte time-outs
// FALSE from amiga_init until the line has been idle for more than 1 ms: a
// reset can start the receiver in the middle of a byte or a burst, and
// edges counted from there would put the withhold pull-down inside the
// computer's bytes.
bool_t in_step;

// The computer's side.  TRUE while a computer acknowledges the bytes; from
// start-up, so that a computer that reads late is never overtaken.
bool_t computer_acks;
bool_t computer_slow;    // answers between the board's deadline and the keyboard's
time_t deadline_ack_at;  // when the board last answered at the deadline
uint8_t unanswered;      // time-outs in a row without a handshake
uint8_t computer_bits;   // bits in the computer's shift register, as counted here
bool_t clock_held_low;   // KCLK held low (the keyboard's reset): the computer starts empty
bool_t awaiting_ack;     // a byte is complete and nobody has acknowledged it yet
time_t byte_end;         // its eighth clock edge
bool_t out_of_step;      // the computer's count was not at a byte's end with the keyboard's
uint8_t wait_strays;     // noise pulses the computer shifted in since
bool_t stray_pending;    // an edge held back while the byte waits for its handshake
time_t stray_at;
uint8_t stray_bit;
// Set by the data-line interrupt when a handshake ended: the keyboard starts
// a new transmission with its next clock edge.
bool_t handshake_seen;
bool_t kdat_low;         // the data line as the data-line interrupt last saw it
time_t kdat_low_since;

// The key byte before this one, for the keyboard's "last key code bad".
uint8_t last_code = NO_KEY;
uint8_t last_entry;

bool_t modifiers_held() {
    return (keymap[AMIGA_KEY_CTRL] & keymap[AMIGA_KEY_LALT] & AMIGA_KEY_DOWN) != 0;
}

bool_t kbdat_is_low() { return !(gpiob->idr & stm32::bit(PIN_KBDAT)); }

void kbdat_pull_low() { gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_OUT_OD_2MHZ_LOW); }

// Lets go of the data line.  The edges the board made itself are no
// handshake: their pending request goes, and the watch restarts from the
// level the other ends leave.
void kbdat_let_go() {
    gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_IN_PULL_UP);
    exti->pr = LINE_KBDAT;
    kdat_low = kbdat_is_low();
    kdat_low_since = time_now();
}

// Waits (at most 40 us) for the clock to rise after the last bit.
void wait_clock_high() {
    time_t t0 = time_now();
    while (!(gpiob->idr & stm32::bit(PIN_KBCLK)) && time_diff(time_now(), t0) < HANDSHAKE_CLK_WAIT) {
    }
}

// The data line held low through this clock pulse: the computer shifts in
// a 1.  Let go once the clock has risen.
void force_one_bit() {
    kbdat_pull_low();
    wait_clock_high();
    kbdat_let_go();
}

// End-of-byte acknowledge: a 100 us low pulse on the data line once the
// clock has risen after the last bit.  A computer still holding the line
// when the board lets go acknowledges too: it has the acknowledge back.
void handshake() {
    wait_clock_high();
    delay_us(HANDSHAKE_SETUP_US);
    kbdat_pull_low();
    delay_us(HANDSHAKE_PULSE_US);
    kbdat_let_go();
    if (kdat_low) computer_acks = TRUE;
    awaiting_ack = FALSE;
    computer_bits = 0;
    unanswered = 0;
}

// The byte started with a clock edge that the bit period puts outside it:
// a stray pulse just before the keyboard began.  The keyboard's bits are
// even; here the first interval is more than twice the second or less than
// half of it.
bool_t started_by_stray() {
    int32_t first = time_diff(second_edge, first_edge);
    int32_t second = time_diff(third_edge, second_edge);
    return first > 2 * second || 2 * first < second;
}

void key_state(uint8_t code, bool_t down) {
    last_code = code;
    last_entry = keymap[code];
    if (down) {
        if (code == AMIGA_KEY_RETURN && modifiers_held()) keyboard_held = !keyboard_held;
        keymap[code] = AMIGA_KEY_DOWN | AMIGA_KEY_LATCHED;
    } else {
        keymap[code] = keymap[code] & AMIGA_KEY_LATCHED;
    }
}

// One falling edge of the keyboard clock.
void IRQ_amikbd_clk() {
    time_t t = time_now();
    uint8_t bit = (gpiob->idr >> PIN_KBDAT) & 1;  // 1 = high = a 0 bit
    (void)tim3->ccr1;                             // the capture value is not used

    if (!in_step) {
        clock_edge = t;
        // Wait for a gap between bytes; from there the keyboard, the
        // computer and the board all count bytes from the same edge.
        // Unsigned: a line left idle for minutes still counts as idle.
        bool_t idle = uint32_t(t - timestamp) > uint32_t(BIT_TIMEOUT_TICKS);
        timestamp = t;
        if (!idle) return;
        in_step = TRUE;
        bitpos = 0;
        resync = 0;
        computer_bits = 0;
        handshake_seen = FALSE;
    }

    if (clock_held_low) {  // the computer's reset ended with that edge's rise
        clock_held_low = FALSE;
        computer_bits = 0;
    }
    if (handshake_seen) {
        // Acknowledged: whatever was counted, the keyboard starts afresh.
        handshake_seen = FALSE;
        bitpos = 0;
        resync = 0;
    }
    if (awaiting_ack && time_diff(t, byte_end) < ACK_WAIT_TICKS) {
        if (!stray_pending || time_diff(t, stray_at) > STRAY_WINDOW_TICKS) {
            // While the byte waits for its handshake the keyboard sends
            // nothing: this is noise, unless another edge follows at once.
            // The computer shifts it in unless it is handshaking (line low).
            stray_pending = TRUE;
            stray_at = t;
            stray_bit = bit;
            if (bit) wait_strays++;
            return;
        }
        // A byte under way: its first edge was the one held back, and the
        // computer's handshake before it went unseen.
        bitpos = 1;
        keycode = stray_bit;
        first_edge = timestamp = stray_at;
        computer_bits = 1;
        resync = 0;
        unanswered = 0;
    }
    awaiting_ack = FALSE;
    stray_pending = FALSE;
    clock_edge = t;

    if (time_diff(t, timestamp) > BIT_TIMEOUT_TICKS && bitpos != 0) {
        // A byte stopped half way, or a single pulse (noise, or the keyboard
        // clocking out a resync bit): drop it.  The computer kept those bits.
        bitpos = 0;
        if (computer_acks) {
            // The keyboard is resyncing: the computer answers once it holds
            // eight bits.  When it never does, nobody is there to answer.
            if (++unanswered > UNANSWERED_LIMIT) {
                computer_acks = FALSE;
                computer_slow = FALSE;
                handshake();
                return;
            }
        } else if (resync++) {
            resync = 0;
            handshake();
            return;
        }
    } else {
        resync = 0;
    }

    timestamp = t;
    if (bitpos == 0) first_edge = t, realigned = FALSE;
    if (bitpos == 1) second_edge = t;
    if (bitpos == 2) third_edge = t;
    bitpos = (bitpos + 1) & 7;
    keycode = (uint8_t)((keycode << 1) | bit);
    bool_t computer_full = ++computer_bits == 8;
    if (computer_full) computer_bits = 0;
    if (bitpos == 0 && !realigned && started_by_stray()) {
        bitpos = 7;  // the stray's bit drops off the top with the next
        realigned = TRUE;
    }
    if (bitpos != 0) {
        // The computer completes a byte inside the keyboard's: let it be a
        // release, so that no key stays down there.
        if (computer_full) force_one_bit();
        return;
    }

    // Eighth bit, the key-up flag, on the wire now: high means key down.
    // Decoded bits are inverted and rotated: 6,5,4,3,2,1,0 then up.
    uint8_t code = (uint8_t)((keycode >> 1) ^ 0x7F);
    bool_t down = bit;
    // Withhold a key press while the board owns the keyboard: holding the
    // data line low through this clock pulse turns it into a release.
    // Decided on the state before this byte, so the chord keys themselves
    // pass.  Only real keys: the special codes (reset warning) pass intact.
    bool_t withhold = down && code < AMIGA_NR_KEYS && (modifiers_held() || keyboard_held);
    if (withhold) kbdat_pull_low();

    uint8_t key = down ? code : (uint8_t)(code | KEY_UP);
    if (code < AMIGA_NR_KEYS) {
        key_state(code, down);
    } else {
        if (key == KEY_LOST_SYNC && last_code != NO_KEY) keymap[last_code] = last_entry;  // resent next
        last_code = NO_KEY;
    }
    keycode = key;
    if (key == AMIGA_POWERUP_STREAM) {
        for (unsigned i = 0; i < AMIGA_NR_KEYS; i++) keymap[i] = 0;
    }
    if (key == KEY_OVERFLOW) {  // releases may be among the lost codes
        for (unsigned i = 0; i < AMIGA_NR_KEYS; i++) keymap[i] = keymap[i] & AMIGA_KEY_LATCHED;
    }

    if (!computer_acks) {
        handshake();
        return;
    }
    if (withhold) {
        wait_clock_high();
        kbdat_let_go();
    }
    awaiting_ack = TRUE;
    byte_end = t;
    out_of_step = computer_bits != 0;
    wait_strays = 0;
}

// No handshake yet for the last byte.  From a computer in step (no stray
// bits) that is silence: the board answers and keeps answering until the
// computer shows up again.  From one out of step the keyboard's own resync
// is what brings it back, so the board waits.
void check_ack_deadline() {
    if (!awaiting_ack || out_of_step || wait_strays != 0) return;
    if (computer_slow || time_diff(time_now(), byte_end) < ACK_DEADLINE_TICKS) return;
    computer_acks = FALSE;
    handshake();
    deadline_ack_at = time_now();
}

}  // namespace

// The data line changed.  A low that ends well after the last clock edge is
// a handshake, the computer's (the board's own edges are cleared as it
// lets go).
extern "C" void IRQ_kbdat() {
    exti->pr = LINE_KBDAT;
    time_t t = time_now();
    if (kbdat_is_low()) {
        if (!kdat_low) kdat_low = TRUE, kdat_low_since = t;
        return;
    }
    if (!kdat_low) return;
    kdat_low = FALSE;
    time_t from = time_diff(kdat_low_since, clock_edge) > 0 ? kdat_low_since : clock_edge;
    if (time_diff(t, clock_edge) < ACK_MIN_END_TICKS || time_diff(t, from) < ACK_MIN_LOW_TICKS) return;
    // The keyboard starts a new transmission with its next edge.  The
    // computer has just read a byte: its shift register holds only the
    // noise since.
    handshake_seen = TRUE;
    if (computer_acks) {
        // The keyboard is still waiting: give it the 85 us it needs.
        time_t released = clock_edge + KEYBOARD_RELEASE_TICKS;
        if (time_diff(kdat_low_since, released) > 0) released = kdat_low_since;
        if (time_diff(t, released) < KEYBOARD_ACK_TICKS) {
            kbdat_pull_low();
            delay_us(HANDSHAKE_PULSE_US);
            kbdat_let_go();
        }
    } else if (time_diff(t, deadline_ack_at) < SLOW_ANSWER_TICKS) {
        computer_slow = TRUE;
    }
    computer_acks = TRUE;
    computer_bits = awaiting_ack ? wait_strays : 0;
    if (awaiting_ack) last_code = NO_KEY;  // that byte arrived
    awaiting_ack = FALSE;
    stray_pending = FALSE;
    unanswered = 0;
}

void amiga_init() {
    in_step = FALSE;
    timestamp = time_now();
    clock_edge = timestamp;
    bitpos = 0;
    resync = 0;
    computer_acks = TRUE;
    computer_slow = FALSE;
    unanswered = 0;
    computer_bits = 0;
    handshake_seen = FALSE;
    awaiting_ack = FALSE;
    stray_pending = FALSE;
    last_code = NO_KEY;
    gpio_configure_pin(gpiob, PIN_KBDAT, GPIO_IN_PULL_UP);
    gpio_configure_pin(gpiob, PIN_KBCLK, GPIO_IN_PULL_UP);
    kdat_low = kbdat_is_low();
    kdat_low_since = timestamp;
    tim3->ccmr1 = TIM3_CCMR1_KBCLK;
    tim3->ccer = TIM3_CCER_KBCLK;
    tim3->dier = tim3->dier | TIM_DIER_CC1IE;  // keep the timers' update enable
    afio->exticr[0] = (afio->exticr[0] & ~EXTICR1_EXTI3_MASK) | EXTICR1_EXTI3_PB;
    exti->rtsr = exti->rtsr | LINE_KBDAT;
    exti->ftsr = exti->ftsr | LINE_KBDAT;
    exti->pr = LINE_KBDAT;
    exti->imr = exti->imr | LINE_KBDAT;
    nvic_set_priority(IRQ_NR_EXTI3, IRQ_PRI_KEYBOARD);
    nvic_enable(IRQ_NR_EXTI3);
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
    tim3->sr = ~sr & TIM_SR_FLAGS;  // write-0-to-clear: exactly the flags seen
    if (sr & TIM_SR_CC1IF) IRQ_amikbd_clk();
    if (sr & TIM_SR_UIF) {
        // The ticks come at least every 5 ms: a clock low for longer is the
        // keyboard resetting the computer.
        if (!(gpiob->idr & stm32::bit(PIN_KBCLK)) && time_diff(time_now(), clock_edge) > BIT_TIMEOUT_TICKS)
            clock_held_low = TRUE;
        check_ack_deadline();
        nvic_set_pending(IRQ_NR_TIMERS);
    }
}

extern "C" void IRQ_29() __attribute__((alias("IRQ_TIM3_demux")));
extern "C" void IRQ_9() __attribute__((alias("IRQ_kbdat")));
