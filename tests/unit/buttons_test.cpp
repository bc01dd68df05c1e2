// The board button sampler: select debounce, encoder decoding, the tick
// marker, the 5 ms pacing and the hand-over to the main loop.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host_chip.h"

#include "amiga.h"
#include "buttons.h"
#include "config.h"
#include "host_link.h"
#include "soft_timer.h"
#include "stm32f10x_regs.h"
#include "time.h"
#include "util.h"

// ---- Stand-ins ---------------------------------------------------------

static time_t now_ticks;
static std::vector<std::string> calls;

time_t time_now() { return now_ticks; }
void timer_init(timer *t, void (*fn)(void *), void *dat) {
    calls.push_back("init");
    t->cb_fn = fn, t->cb_dat = dat, t->next = TIMER_IDLE;
}
void timer_set(timer *t, time_t deadline) {
    calls.push_back("set " + std::to_string(deadline));
    t->deadline = deadline;
}
// The host link's protocol choice; its module is not linked here.
bool_t i2c_osd_protocol;
// The live settings, and a keyboard whose keys report as pressed while in
// `keys_down` (the chord and the latch are the keyboard module's business).
struct config config;
static std::set<uint8_t> keys_down;
static unsigned key_queries;
bool_t amiga_key_pressed(uint8_t keycode) {
    key_queries++;
    return keys_down.count(keycode) ? TRUE : FALSE;
}

// ---- Helpers -----------------------------------------------------------

// Encoder state as PA1:PA0 (1 = open contact); select released unless told.
static void pins(unsigned ab, bool select_down = false) { gpioa->idr = (ab & 3) | (select_down ? 0 : 4) | 0xFFF8; }

// One timer run; returns the bits it added.
static uint8_t tick() {
    buttons = 0;
    button_timer_fn(nullptr);
    return buttons;
}

static bool fresh = true;  // no sample taken yet in this process

class Buttons : public ::testing::Test {
protected:
    void SetUp() override {
        host_chip_reset();
        i2c_osd_protocol = FALSE;
        calls.clear();
        now_ticks = 1000;
        keys_down.clear();
        pins(3);
        buttons_init();
        was_fresh = fresh;
        fresh = false;
    }
    // Fills the select history with released samples.
    void settle() {
        for (int i = 0; i < 16; i++) tick();
        buttons = 0;
        calls.clear();
    }
    bool was_fresh = false;
};

// ---- Tests -------------------------------------------------------------

TEST_F(Buttons, SelectHeldFromPowerUpIsSeenAtOnce) {
    if (!was_fresh) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    pins(3, true);
    EXPECT_EQ(tick(), B_TICK | B_SELECT);
}

TEST_F(Buttons, StartUpArmsTheFirstTickAtOnce) {
    pins(1);
    calls.clear();
    now_ticks = 0x12345;
    buttons_init();
    EXPECT_EQ(rotary, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "set " + std::to_string(0x12345)}));
    EXPECT_EQ(button_timer.cb_fn, &button_timer_fn);
    EXPECT_EQ(button_timer.cb_dat, nullptr);
    // The first sample sees no encoder change.
    EXPECT_EQ(tick() & (B_LEFT | B_RIGHT), 0);
}

TEST_F(Buttons, RearmsFromThePreviousDeadline) {
    settle();
    button_timer.deadline = 0xFFFFFFF0;  // late run across the wrap: pacing from the deadline
    now_ticks = 0xFFFFFFF0 + 30000;
    EXPECT_EQ(tick(), B_TICK);
    EXPECT_EQ(calls, std::vector<std::string>{"set " + std::to_string(uint32_t(0xFFFFFFF0u + 45000u))});
}

TEST_F(Buttons, EncoderTransitions) {
    struct {
        const char *what;
        unsigned start;
        std::vector<unsigned> states;
        std::vector<uint8_t> want;  // step bits of each sample
    } const cases[] = {
        {"detent, PA1 first", 3, {1, 0, 2, 3}, {0, B_LEFT, 0, 0}},
        {"detent, PA0 first", 3, {2, 0, 1, 3}, {B_RIGHT, 0, 0, 0}},
        {"two detents left", 3, {1, 0, 2, 3, 1, 0, 2, 3}, {0, B_LEFT, 0, 0, 0, B_LEFT, 0, 0}},
        {"PA0 chatter", 3, {2, 3, 2, 3, 2}, {B_RIGHT, 0, B_RIGHT, 0, B_RIGHT}},
        {"PA1 chatter", 1, {0, 1, 0, 1}, {B_LEFT, 0, B_LEFT, 0}},
        {"both at once", 3, {0, 3, 1, 2, 1}, {0, 0, 0, 0, 0}},
        {"no change", 3, {3, 3, 3}, {0, 0, 0}},
        {"half way and back", 3, {1, 3, 2, 3}, {0, 0, B_RIGHT, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pins(c.start);
        tick();
        ASSERT_EQ(c.states.size(), c.want.size());
        unsigned prev = c.start;
        for (size_t i = 0; i < c.states.size(); i++) {
            pins(c.states[i]);
            EXPECT_EQ(tick() & ~B_SELECT, B_TICK | c.want[i]) << "sample " << i;
            EXPECT_EQ(rotary, (prev << 2) | c.states[i]);
            prev = c.states[i];
        }
    }
}

TEST_F(Buttons, SelectNeedsSixteenLowSamples) {
    settle();
    pins(3, true);
    for (int i = 1; i < 16; i++) EXPECT_EQ(tick(), B_TICK) << "sample " << i;
    EXPECT_EQ(tick(), B_TICK | B_SELECT);
    EXPECT_EQ(tick(), B_TICK | B_SELECT);  // held
    pins(3, false);                        // one bounce up releases it at once
    EXPECT_EQ(tick(), B_TICK);
    pins(3, true);
    for (int i = 1; i < 16; i++) EXPECT_EQ(tick(), B_TICK) << "again " << i;
    EXPECT_EQ(tick(), B_TICK | B_SELECT);
}

TEST_F(Buttons, OsdProtocolSamplesNothing) {
    settle();
    i2c_osd_protocol = TRUE;
    uint8_t before = rotary;
    for (unsigned s : {2u, 0u, 1u, 3u, 0u}) {
        pins(s, true);
        for (int i = 0; i < 20; i++) EXPECT_EQ(tick(), B_TICK);
    }
    EXPECT_EQ(rotary, before);
}

TEST_F(Buttons, TicksAccumulateUntilTaken) {
    settle();
    buttons = 0;
    pins(2);
    button_timer_fn(nullptr);  // right
    pins(3);
    button_timer_fn(nullptr);
    pins(1);
    button_timer_fn(nullptr);
    pins(0);
    button_timer_fn(nullptr);  // left
    host_cpu::basepri = 0x40;  // a caller that already masks more
    EXPECT_EQ(buttons_take(), B_TICK | B_LEFT | B_RIGHT);
    EXPECT_EQ(host_cpu::basepri, 0x40u);
    EXPECT_EQ(buttons, 0);
    host_cpu::basepri = 0;
    EXPECT_EQ(buttons_take(), 0);
    EXPECT_EQ(host_cpu::basepri, 0u);
}

// ---- Keyboard position keys --------------------------------------------

// Runs ticks until the position keys have been asked once more; returns
// the number of ticks that took.
static int until_keys_asked() {
    unsigned before = key_queries;
    int n = 0;
    while (key_queries == before && n < 100) tick(), n++;
    return n;
}

TEST_F(Buttons, PositionKeysRunEvery21stTick) {
    until_keys_asked();  // line up with the pacing
    for (int run = 0; run < 3; run++) {
        unsigned before = key_queries;
        EXPECT_EQ(until_keys_asked(), 21) << "run " << run;
        EXPECT_EQ(key_queries - before, 4u) << "all four keys asked every time";
    }
}

TEST_F(Buttons, PositionKeysMoveTheOverlayWithinLimits) {
    struct {
        const char *what;
        std::set<uint8_t> down;
        uint16_t h, v;        // before
        uint16_t want_h, want_v;
    } const cases[] = {
        {"W up", {AMIGA_KEY_W}, 42, 50, 42, 49},
        {"S down", {AMIGA_KEY_S}, 42, 50, 42, 51},
        {"A left", {AMIGA_KEY_A}, 42, 50, 41, 50},
        {"D right", {AMIGA_KEY_D}, 42, 50, 43, 50},
        {"W at the top", {AMIGA_KEY_W}, 42, 2, 42, 2},
        {"S at the bottom", {AMIGA_KEY_S}, 42, 299, 42, 299},
        {"A at the left edge", {AMIGA_KEY_A}, 1, 50, 1, 50},
        {"D at the right edge", {AMIGA_KEY_D}, 199, 50, 199, 50},
        {"W and S cancel", {AMIGA_KEY_W, AMIGA_KEY_S}, 42, 50, 42, 50},
        {"A and D cancel", {AMIGA_KEY_A, AMIGA_KEY_D}, 42, 50, 42, 50},
        {"W and D", {AMIGA_KEY_W, AMIGA_KEY_D}, 42, 50, 43, 49},
        {"other keys", {AMIGA_KEY_RETURN, AMIGA_KEY_CURSOR_UP}, 42, 50, 42, 50},
    };
    until_keys_asked();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        config.h_off = c.h, config.v_off = c.v;
        keys_down = c.down;
        until_keys_asked();
        EXPECT_EQ(config.h_off, c.want_h);
        EXPECT_EQ(config.v_off, c.want_v);
    }
}

TEST_F(Buttons, HeldKeyRepeatsOneStepPerRun) {
    config.v_off = 4;
    keys_down = {AMIGA_KEY_W};
    until_keys_asked();
    for (int i = 0; i < 20; i++) tick();  // not yet the next run
    EXPECT_EQ(config.v_off, 3);
    tick();
    EXPECT_EQ(config.v_off, 2);
    for (int i = 0; i < 3 * 21; i++) tick();
    EXPECT_EQ(config.v_off, 2);  // stops at the limit
}

TEST_F(Buttons, PositionKeysAlsoRunInOsdProtocolMode) {
    i2c_osd_protocol = TRUE;
    config.h_off = 100;
    keys_down = {AMIGA_KEY_D};
    until_keys_asked();
    EXPECT_EQ(config.h_off, 101);
}
