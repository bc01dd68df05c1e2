// Keyboard-driven controls: navigation keys, the overlay on/off key,
// hotkeys on the user pins, and the emulated drive buttons, on top of the
// real key map and its chord / hold-mode gate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_chip.h"

#include "amiga.h"
#include "config.h"
#include "host_link.h"
#include "keys.h"
#include "stm32f10x_regs.h"
#include "time.h"
#include "video.h"

// ---- Stand-ins ---------------------------------------------------------

static time_t now = 1000;
// Time stands still unless a test assigns to now, so every check of a duration is exact.
time_t time_now() { return now; }
#include "settings_pages.h"

namespace {

// ---- Helpers -----------------------------------------------------------

void chord(bool on) { keymap[AMIGA_KEY_CTRL] = keymap[AMIGA_KEY_LALT] = on ? AMIGA_KEY_DOWN : 0; }
// Sets the state bit and the latch together, as a press does. up() clears only the state and keeps
// the latch, so a key released before the next pass can still be noticed there.
void down(uint8_t code) { keymap[code] = AMIGA_KEY_DOWN | AMIGA_KEY_LATCHED; }
void up(uint8_t code) { keymap[code] = uint8_t(keymap[code] & AMIGA_KEY_LATCHED); }
// Leaves the key with AMIGA_KEY_LATCHED alone, which is how a press and release between two passes
// looks to the code under test.
void tap(uint8_t code) { down(code), up(code); }

// One main-loop pass of the keyboard steps.
void pass() {
    // The order matters: the tests expect a key pressed before a pass to show in both keys and
    // drive() after that one pass.
    update_amiga_keys();
    emulate_drive_buttons();
}

uint8_t drive() { return i2c_osd_info.buttons; }
// A row that fills its whole width may have no terminating zero, so the length is bounded by the
// row's size.
std::string row(int r) { return std::string(notify.text[r], strnlen(notify.text[r], sizeof notify.text[r])); }

// With len 0 the text ends at the first zero byte. Text of several lines has zeros inside it and
// needs an explicit len, which must not exceed the size of h.str because the copy is unchecked.
// The rest of h.str is zeroed first, so no text from an earlier use of the slot remains.
void hotkey(unsigned i, uint8_t mod, uint8_t high, uint16_t flags, const char *str = "", size_t len = 0) {
    config_hotkey &h = config.hotkey[i];
    h.pin_mod = mod, h.pin_high = high, h.flags = flags;
    memset(h.str, 0, sizeof h.str);
    memcpy(h.str, str, len ? len : strlen(str));
}

class Keys : public ::testing::Test {
protected:
    // The module under test keeps its state from one test to the next, so clearing the shared
    // variables is not enough. The set-up also runs passes with no key down and the clock moved
    // on, and only then wipes what those passes may have written.
    void SetUp() override {
        host_chip_reset();
        for (auto &k : keymap) k = 0;
        keyboard_held = FALSE;
        config_active = FALSE;
        memset(&config, 0, sizeof config);
        // Bring the module's own state to rest: every key seen released,
        // every drive button's 200 ms over, drive buttons enabled.
        for (unsigned i = 0; i < CONFIG_NR_HOTKEYS; i++) hotkey(i, 1, 0, 0);
        // Moves on from whatever time the last test left behind; 1000 ms is well past the 200 ms
        // minimum of a drive button press.
        now += time_ms(1000);
        pass();
        pass();
        memset(config.hotkey, 0, sizeof config.hotkey);
        // The passes above ran with hotkeys configured and may have written the port, so the
        // register is cleared after them, not before.
        gpiob->bsrr = 0;
        memset(&notify, 0, sizeof notify);
        osd_on = TRUE;
        // Stops the test here if the state is not at rest, since later failures would then be
        // misleading.
        ASSERT_EQ(keys, 0);
        ASSERT_EQ(drive(), 0);
    }
};

// ---- Navigation keys ---------------------------------------------------

TEST_F(Keys, NavigationKeysNeedTheChordOrHoldMode) {
    // An array, so that the "all four" case can fill its vector from the pointer pair all, all +
    // 4.
    const uint8_t all[] = {AMIGA_KEY_CURSOR_LEFT, AMIGA_KEY_CURSOR_RIGHT, AMIGA_KEY_CURSOR_UP, AMIGA_KEY_HELP};
    struct {
        const char *what;
        bool ctrl, lalt, held;
        std::vector<uint8_t> down;
        uint8_t want;
    } const cases[] = {
        {"cursor left", true, true, false, {AMIGA_KEY_CURSOR_LEFT}, 0x01},
        {"cursor right", true, true, false, {AMIGA_KEY_CURSOR_RIGHT}, 0x02},
        {"cursor up", true, true, false, {AMIGA_KEY_CURSOR_UP}, 0x04},
        {"help", true, true, false, {AMIGA_KEY_HELP}, 0x08},
        {"all four", true, true, false, {all, all + 4}, 0x0F},
        {"cursor down is no navigation key", true, true, false, {0x4D}, 0},
        {"no modifiers", false, false, false, {AMIGA_KEY_CURSOR_LEFT, AMIGA_KEY_HELP}, 0},
        {"ctrl only", true, false, false, {AMIGA_KEY_CURSOR_LEFT}, 0},
        {"left alt only", false, true, false, {AMIGA_KEY_CURSOR_LEFT}, 0},
        {"hold mode", false, false, true, {AMIGA_KEY_CURSOR_RIGHT, AMIGA_KEY_HELP}, 0x0A},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the latch bits too, so a key from the previous case cannot leak into this one.
        for (auto &k : keymap) k = 0;
        keymap[AMIGA_KEY_CTRL] = c.ctrl ? AMIGA_KEY_DOWN : 0;
        keymap[AMIGA_KEY_LALT] = c.lalt ? AMIGA_KEY_DOWN : 0;
        keyboard_held = c.held;
        for (uint8_t k : c.down) down(k);
        pass();
        EXPECT_EQ(keys, c.want);
        pass();  // still down: still seen
        EXPECT_EQ(keys, c.want);
        for (uint8_t k : c.down) up(k);
        pass();
        // up() keeps the latch bit, so a zero here also shows that the earlier passes consumed it.
        EXPECT_EQ(keys, 0) << "released keys drop out of the next pass";
    }
}

TEST_F(Keys, TapBetweenPassesCountsOnceAndOnlyWithTheChord) {
    chord(true);
    tap(AMIGA_KEY_CURSOR_UP);
    pass();
    EXPECT_EQ(keys, 0x04);
    pass();
    EXPECT_EQ(keys, 0);
    // A tap without the chord is consumed and not reported later either.
    chord(false);
    tap(AMIGA_KEY_CURSOR_UP);
    pass();
    EXPECT_EQ(keys, 0);
    chord(true);
    pass();
    // If the pass without the chord had left the latch set, the tap would show up here.
    EXPECT_EQ(keys, 0);
}

// ---- Del: overlay on/off -----------------------------------------------

TEST_F(Keys, DelTogglesTheOverlayWithANotification) {
    chord(true);
    down(AMIGA_KEY_DEL);
    // An unusual value, so that a match in notify_time can only come from this pass.
    now = 0x7654321;
    pass();
    EXPECT_FALSE(osd_on);
    EXPECT_EQ(row(0), "OSD Off");
    EXPECT_EQ(notify.cols, 7);
    EXPECT_EQ(notify.rows, 1);
    EXPECT_TRUE(notify.on);
    EXPECT_EQ(notify_time, 0x7654321u);
    for (int i = 0; i < 5; i++) pass();  // held: no further toggle
    EXPECT_FALSE(osd_on);
    up(AMIGA_KEY_DEL);
    pass();
    EXPECT_FALSE(osd_on);

    // Cleared by hand, so that finding it set again proves the second toggle raised its own
    // notification.
    notify.on = 0;
    tap(AMIGA_KEY_DEL);  // a tap between two passes toggles once too
    pass();
    EXPECT_TRUE(osd_on);
    EXPECT_EQ(row(0), "OSD On");
    EXPECT_EQ(notify.cols, 6);
    EXPECT_TRUE(notify.on);
    pass();
    EXPECT_TRUE(osd_on);
}

TEST_F(Keys, DelWithoutTheChordDoesNothing) {
    down(AMIGA_KEY_DEL);
    pass();
    pass();
    EXPECT_TRUE(osd_on);
    EXPECT_FALSE(notify.on);
    // Chord added while Del is already down: that is the press edge.
    chord(true);
    // The edge is taken on the key as seen through the chord, not on the raw key, which has been
    // down for two passes.
    pass();
    EXPECT_FALSE(osd_on);
}

// ---- Hotkeys -----------------------------------------------------------

TEST_F(Keys, HotkeysDriveTheUserPins) {
    constexpr auto bs = gpio_bsrr_bs, br = gpio_bsrr_br;
    struct {
        const char *what;
        uint8_t mod, high;
        uint16_t flags;
        uint32_t on_press, on_release;  // port B set/reset writes, 0: none
    } const cases[] = {
        {"PB8 high, PB10 low, momentary", 0x05, 0x01, 1, bs(8) | br(10), br(8) | bs(10)},
        {"same, latching", 0x05, 0x01, 0, bs(8) | br(10), 0},
        {"all low, momentary", 0x07, 0x00, 1, br(8) | br(9) | br(10), bs(8) | bs(9) | bs(10)},
        {"PB9 high", 0x02, 0x02, 0, bs(9), 0},
        {"pins beyond the three user pins are ignored", 0xFF, 0xF2, 1, bs(9) | br(8) | br(10), br(9) | bs(8) | bs(10)},
        {"high outside pin_mod is ignored", 0x01, 0x06, 1, br(8), bs(8)},
    };
    chord(true);
    for (unsigned i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.what);
        // Wraps the slot, so the table may grow beyond the number of hotkeys.
        unsigned slot = i % CONFIG_NR_HOTKEYS;
        hotkey(slot, c.mod, c.high, c.flags);
        // The register is plain RAM here and keeps the last value written. It is zeroed before
        // each step so that a new write can be told from an old one.
        gpiob->bsrr = 0;
        down(uint8_t(AMIGA_KEY_F1 + slot));
        pass();
        // First case: pin_mod 0x05 has bits 0 and 2, so it selects PB8 and PB10. pin_high 0x01 has
        // only bit 0, so PB8 is set and PB10 reset. With flag 1 the release writes the opposite;
        // with flag 0 it writes nothing.
        EXPECT_EQ(gpiob->bsrr, c.on_press);
        gpiob->bsrr = 0;
        pass();  // held: no new write
        EXPECT_EQ(gpiob->bsrr, 0u);
        up(uint8_t(AMIGA_KEY_F1 + slot));
        pass();
        EXPECT_EQ(gpiob->bsrr, c.on_release);
        gpiob->bsrr = 0;
        pass();
        EXPECT_EQ(gpiob->bsrr, 0u);
    }
}

TEST_F(Keys, EachFunctionKeyFiresItsOwnHotkey) {
    chord(true);
    hotkey(0, 0x01, 0x01, 0);
    hotkey(9, 0x04, 0x04, 0);
    down(AMIGA_KEY_F1 + 9);  // F10
    pass();
    EXPECT_EQ(gpiob->bsrr, gpio_bsrr_bs(10));
    gpiob->bsrr = 0;
    down(AMIGA_KEY_F1 + 4);  // F5: no hotkey there
    pass();
    // F10 is still down, so zero also shows that a second key does not fire the first one again.
    EXPECT_EQ(gpiob->bsrr, 0u);
}

TEST_F(Keys, DisabledHotkeyDoesNothing) {
    chord(true);
    // A pin_mod of 0 disables the slot, even with levels, flags and text filled in.
    hotkey(3, 0, 0x01, 1, "Hello");
    down(AMIGA_KEY_F1 + 3);
    pass();
    up(AMIGA_KEY_F1 + 3);
    pass();
    EXPECT_EQ(gpiob->bsrr, 0u);
    EXPECT_FALSE(notify.on);
}

TEST_F(Keys, HotkeyTextFillsTheNotification) {
    chord(true);
    static const char two[] = "Hello\0Second line!\0";  // 5 and 12 characters
    // sizeof passes all 20 bytes, including the zero between the lines; strlen would stop after
    // "Hello".
    hotkey(1, 0x01, 0x01, 1, two, sizeof two);
    memset(notify.text, 'x', sizeof notify.text);  // stale text is cleared
    now = 0x1234;
    down(AMIGA_KEY_F1 + 1);
    pass();
    EXPECT_TRUE(notify.on);
    EXPECT_EQ(notify.rows, 2);
    // The width is that of the longest line: the larger of 5 and 12.
    EXPECT_EQ(notify.cols, 12);
    EXPECT_EQ(row(0), "Hello");
    EXPECT_EQ(row(1), "Second line!");
    EXPECT_EQ(row(2), "");
    EXPECT_EQ(row(3), "");
    EXPECT_EQ(notify_time, 0x1234u);
    up(AMIGA_KEY_F1 + 1);
    pass();
    EXPECT_FALSE(notify.on) << "a momentary hotkey takes its text away on release";
}

TEST_F(Keys, HotkeyTextLimits) {
    struct {
        const char *what;
        std::string str;  // the 30 bytes
        int rows, cols;
    } const cases[] = {
        {"four lines", std::string("a\0bb\0ccc\0dddd\0", 14), 4, 4},
        {"a fifth line is not shown", std::string("a\0b\0c\0d\0eeeeee\0", 15), 4, 1},
        {"no end marker: stops at the 30 bytes", std::string(30, 'y'), 1, 30},
        {"longest line that fits", std::string(28, 'z'), 1, 28},
    };
    chord(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The size is passed explicitly because the strings contain zeros. In the second case the
        // fifth line's six characters must not widen the box, so cols stays 1.
        hotkey(2, 0x01, 0x01, 1, c.str.data(), c.str.size());
        notify.on = 0;
        down(AMIGA_KEY_F1 + 2);
        pass();
        EXPECT_TRUE(notify.on);
        EXPECT_EQ(notify.rows, c.rows);
        EXPECT_EQ(notify.cols, c.cols);
        up(AMIGA_KEY_F1 + 2);
        pass();
    }
    // Release only switches the notification off; its text stays. The case before wrote 30
    // characters to this row, so a leftover "yy" would show here.
    EXPECT_EQ(row(0), std::string(28, 'z'));
}

TEST_F(Keys, HotkeyWithoutTextLeavesTheNotificationAlone) {
    chord(true);
    hotkey(0, 0x01, 0x01, 0);
    snprintf(notify.text[0], sizeof notify.text[0], "OSD On");
    notify.rows = 1, notify.cols = 6, notify.on = 1;
    down(AMIGA_KEY_F1);
    pass();
    EXPECT_EQ(gpiob->bsrr, 0x100u);
    EXPECT_TRUE(notify.on);
    EXPECT_EQ(row(0), "OSD On");
}

TEST_F(Keys, ReleasingTheChordReleasesAMomentaryHotkey) {
    chord(true);
    hotkey(0, 0x01, 0x01, 1, "On");
    down(AMIGA_KEY_F1);
    pass();
    EXPECT_EQ(gpiob->bsrr, 0x100u);
    chord(false);  // F1 still down
    pass();
    // Bit 24 is 16 + 8, the reset half of the register for PB8; the press wrote bit 8, the set
    // half.
    EXPECT_EQ(gpiob->bsrr, 0x1000000u);
    EXPECT_FALSE(notify.on);
}

TEST_F(Keys, HoldModeFiresHotkeysWithoutModifiers) {
    keyboard_held = TRUE;
    hotkey(0, 0x02, 0x02, 0);
    down(AMIGA_KEY_F1);
    pass();
    EXPECT_EQ(gpiob->bsrr, 0x200u);
}

// ---- Drive buttons -----------------------------------------------------

TEST_F(Keys, DriveButtonPressLastsAtLeast200ms) {
    const struct {
        uint8_t key, bit;
    } buttons[] = {{AMIGA_KEY_CURSOR_LEFT, 0x01}, {AMIGA_KEY_CURSOR_RIGHT, 0x02}, {AMIGA_KEY_CURSOR_UP, 0x04}};
    chord(true);
    for (const auto &b : buttons) {
        SCOPED_TRACE(b.bit);
        now = 0xFFFFFF00;  // across the wrap of the tick count
        time_t t0 = now;
        // The key is already up when the pass runs, so only the minimum time keeps the button
        // pressed.
        tap(b.key);
        pass();
        EXPECT_EQ(drive(), b.bit);
        now = t0 + time_ms(100);
        pass();
        EXPECT_EQ(drive(), b.bit);
        now = t0 + time_ms(200);
        pass();
        EXPECT_EQ(drive(), b.bit) << "200 ms are not over yet";
        // The limit is exclusive: at exactly 200 ms the button still holds, and one tick later it
        // is released.
        now = t0 + time_ms(200) + 1;
        pass();
        EXPECT_EQ(drive(), 0);
    }
}

TEST_F(Keys, HeldDriveButtonStaysPressedAndHelpIsNoDriveButton) {
    chord(true);
    down(AMIGA_KEY_CURSOR_RIGHT);
    down(AMIGA_KEY_HELP);
    pass();
    now += time_ms(5000);
    pass();
    EXPECT_EQ(drive(), 0x02);
    up(AMIGA_KEY_CURSOR_RIGHT);
    pass();  // pressed for long enough: released at once
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(keys, KEYS_HELP);
}

TEST_F(Keys, NoDriveButtonsWhileTheMenuIsOpenNorUntilKeysAreReleased) {
    chord(true);
    config_active = TRUE;
    down(AMIGA_KEY_CURSOR_LEFT);
    pass();
    EXPECT_EQ(keys, 0x01) << "the keys still drive the menu";
    EXPECT_EQ(drive(), 0);
    config_active = FALSE;  // menu closed with the key still held
    // Each step is longer than the 200 ms minimum, so the button stays off because of the held key
    // and not because of timing.
    for (int i = 0; i < 3; i++) {
        now += time_ms(300);
        pass();
        EXPECT_EQ(drive(), 0);
    }
    down(AMIGA_KEY_CURSOR_UP);  // another key joins: still inert
    pass();
    EXPECT_EQ(drive(), 0);
    up(AMIGA_KEY_CURSOR_LEFT);
    up(AMIGA_KEY_CURSOR_UP);
    // One pass with no navigation key down enables the drive buttons again; the next press counts.
    pass();
    EXPECT_EQ(drive(), 0);
    down(AMIGA_KEY_CURSOR_UP);
    pass();
    EXPECT_EQ(drive(), 0x04);
}

TEST_F(Keys, OpeningTheMenuEndsAPressAfterItsMinimum) {
    chord(true);
    time_t t0 = now;
    down(AMIGA_KEY_CURSOR_LEFT);
    pass();
    EXPECT_EQ(drive(), 0x01);
    // The key stays down from here on. Without the menu it would hold the button for as long as it
    // is down; now the button lasts through 150 ms and is gone at 250 ms.
    config_active = TRUE;
    now = t0 + time_ms(150);
    pass();
    EXPECT_EQ(drive(), 0x01);
    now = t0 + time_ms(250);
    pass();
    EXPECT_EQ(drive(), 0);
}

}  // namespace
