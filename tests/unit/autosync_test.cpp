// Automatic pixel timing and sync polarity: decisions from crafted line
// period logs and duty-cycle verdicts.
#include <gtest/gtest.h>

#include <initializer_list>

#include "host_chip.h"

#include "video.h"

// ---- Stand-ins ---------------------------------------------------------
time_t time_now() { return 0; }
#include "video_stand_ins.h"

namespace {

// Marker value preset in SPI2.cr1; finding it still there after a call shows that the SPI was not
// set up again.
constexpr uint32_t UNTOUCHED = 0xDEAD;

// Puts the pipeline in automatic timing with known offsets. It leaves the running timing and
// polarity alone, so each test sets those it checks.
class Autosync : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        config = {};
        config.display_timing = DISP_AUTO;
        config.h_off = 42;
        config.v_off = 30;
        // Keeps the display on SPI2, the port whose cr1 the tests inspect.
        startup_display_spi = 0;  // SPI2
        fill(0);
        SPI2.cr1 = UNTOUCHED;
    }
    static void fill(int32_t v) {
        for (auto &e : sync_log) e = v;
    }
};

}  // namespace

TEST_F(Autosync, LineRateSelectsTheTiming) {
    struct {
        // In 9 MHz ticks: 9000000 / 576 = 15625 Hz. The limit of 20000 Hz, 450 ticks, still counts
        // as VGA.
        int32_t period;
        uint16_t running, want;
        uint32_t cr1;  // UNTOUCHED: setup_spi not called
    } cases[] = {
        {576, DISP_VGA, DISP_15KHZ, 0x0B4D},   // 15625 Hz
        {286, DISP_15KHZ, DISP_VGA, 0x0B45},   // 31468 Hz
        {450, DISP_15KHZ, DISP_VGA, 0x0B45},   // exactly 20000 Hz
        {451, DISP_VGA, DISP_15KHZ, 0x0B4D},   // 19955 Hz
        {576, DISP_15KHZ, DISP_15KHZ, UNTOUCHED},
        {286, DISP_VGA, DISP_VGA, UNTOUCHED},
    };
    for (auto &c : cases) {
        fill(c.period);
        running_display_timing = c.running;
        // Marked again for each case, since an earlier switch leaves its own value here.
        SPI2.cr1 = UNTOUCHED;
        // TRUE means the log gave a usable rate, not that the timing changed: the last two cases
        // keep theirs and still return it.
        EXPECT_EQ(do_autosync(), TRUE) << c.period;
        EXPECT_EQ(running_display_timing, c.want) << c.period;
        EXPECT_EQ(SPI2.cr1, c.cr1) << c.period;
    }
    // A switch also moves the line timers to the new timing.
    fill(286);
    // The last case left VGA running, so without this the 286-tick log would cause no switch.
    running_display_timing = DISP_15KHZ;
    do_autosync();
    EXPECT_EQ(vstart, 60u);
    EXPECT_EQ(TIM2.arr, 293u);
}

// An entry may lie up to 10 ticks from the rounded-down mean. With 582 and 567 the sum is 3 short,
// the mean becomes 575, and they are 7 and 8 off.
TEST_F(Autosync, LogMustHoldOneSteadyRate) {
    struct {
        std::initializer_list<int32_t> head;  // first entries; the rest are 576
        bool_t valid;
    } cases[] = {
        {{576 + 10}, TRUE},   // mean 576, 10 ticks off
        {{576 + 11}, FALSE},  // mean still 576, 11 ticks off
        {{576 - 11}, TRUE},   // mean 575 (rounded down), 10 ticks off
        {{576 - 12}, FALSE},  // mean 575, 11 ticks off
        {{576 + 6, 576 - 9}, TRUE},
        {{100000}, FALSE},    // the long first period of a frame
    };
    for (auto &c : cases) {
        fill(576);
        int i = 0;
        for (int32_t v : c.head) sync_log[i++] = v;
        // Starting from VGA makes an accepted log visible as a change to 15 kHz.
        running_display_timing = DISP_VGA;
        EXPECT_EQ(do_autosync(), c.valid) << *c.head.begin();
        EXPECT_EQ(running_display_timing, c.valid ? DISP_15KHZ : DISP_VGA);
    }
}

TEST_F(Autosync, EmptyOrOverflowingLogIsRejected) {
    running_display_timing = DISP_VGA;
    for (int32_t v : {0, 1, 0x7FFFFFFF, -1}) {
        fill(v);
        if (v == 1) sync_log[19] = 19;  // mean 1, one entry 18 ticks off
        EXPECT_EQ(do_autosync(), FALSE) << v;
        EXPECT_EQ(running_display_timing, DISP_VGA);
        // The marker is set only in SetUp, so a write during any of the values would show.
        EXPECT_EQ(SPI2.cr1, UNTOUCHED);
    }
}

TEST_F(Autosync, FixedTimingIgnoresTheLog) {
    for (uint16_t t : {DISP_15KHZ, DISP_VGA}) {
        config.display_timing = t;
        // In automatic mode this log would switch 15 kHz to VGA.
        fill(286);
        running_display_timing = DISP_15KHZ;
        EXPECT_EQ(do_autosync(), FALSE);
        EXPECT_EQ(running_display_timing, DISP_15KHZ);
        EXPECT_EQ(SPI2.cr1, UNTOUCHED);
    }
}

TEST_F(Autosync, PolarityFollowsTheDutyVerdictOnlyInAuto) {
    struct {
        uint16_t setting, detected, running;
        bool_t changed;
        uint16_t after;
    } cases[] = {
        {SYNC_AUTO, SYNC_HIGH, SYNC_LOW, TRUE, SYNC_HIGH},
        {SYNC_AUTO, SYNC_LOW, SYNC_HIGH, TRUE, SYNC_LOW},
        {SYNC_AUTO, SYNC_HIGH, SYNC_HIGH, FALSE, SYNC_HIGH},
        {SYNC_LOW, SYNC_HIGH, SYNC_LOW, FALSE, SYNC_LOW},
        {SYNC_HIGH, SYNC_LOW, SYNC_HIGH, FALSE, SYNC_HIGH},
    };
    for (auto &c : cases) {
        config.polarity = c.setting;
        detected_polarity = c.detected;
        running_polarity = c.running;
        // Unlike do_autosync, this returns TRUE only when the running value changes.
        EXPECT_EQ(do_polarity_autosync(), c.changed);
        EXPECT_EQ(running_polarity, c.after);
    }
}
