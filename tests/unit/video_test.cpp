// Pixel pipeline set-up, line timers, sync edge handling, line counting and
// the per-line handlers, against register blocks in RAM.
#include <gtest/gtest.h>

#include <string>

#include "host_chip.h"

#include "stm32f10x.h"
#include "video.h"

// ---- Stand-ins ---------------------------------------------------------
static time_t now = 0xFFFFF000u;  // only ever moves on, across the wrap
static std::string delays;
time_t time_now() { return now; }
void delay_us(unsigned int us) { delays += "us" + std::to_string(us) + " "; }
void delay_ms(unsigned int ms) { delays += "ms" + std::to_string(ms) + " "; }
// Sets the pin's mode nibble and output bit, as the chip's primitive does.
__attribute__((weak)) void gpio_configure_pin(stm32::gpio *gpio, unsigned int pin, unsigned int mode) {
    volatile uint32_t *cr = pin < 8 ? &gpio->crl : &gpio->crh;
    unsigned sh = (pin & 7) * 4;
    *cr = (*cr & ~(0xFu << sh)) | ((mode & 0xFu) << sh);
    gpio->odr = (mode & 0x10) ? gpio->odr | 1u << pin : gpio->odr & ~(1u << pin);
}
__attribute__((weak)) struct config config;
__attribute__((weak)) struct display i2c_display;
__attribute__((weak)) struct display config_display;
__attribute__((weak)) bool_t config_active;

namespace {

constexpr uint32_t SYNC_LINES = exti_line(8) | exti_line(14);
// SPI: master, 16-bit frames, CPHA, software slave select; the rate apart.
constexpr uint32_t SPI_PIXELS = SPI_CR1_DFF | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_MSTR | SPI_CR1_CPHA;
// DMA channels 2, 7 and 6: one word to a register per request, circular.
constexpr uint32_t DMA_ONE_WORD = DMA_CCR_PL_VERY_HIGH | DMA_CCR_PSIZE_32 | DMA_CCR_CIRC | DMA_CCR_DIR | DMA_CCR_EN;
uint32_t addr(const volatile void *p) { return (uint32_t)(uintptr_t)p; }
unsigned nibble(uint32_t reg, unsigned pin) { return (reg >> ((pin & 7) * 4)) & 0xF; }

class Video : public ::testing::Test {
  protected:
    void SetUp() override {
        host_chip_reset();
        config = {};
        config.h_off = 42;
        config.v_off = 30;
        config.display_timing = DISP_15KHZ;
        i2c_display = {};
        cur_display = &i2c_display;
        delays.clear();
        now += 72000000;  // a second on: no frame an earlier test began spans into this one
        for (auto &v : sync_log) v = 0;
        sync_log_ptr = 0;
    }
    void init(uint16_t spi, uint16_t mode, uint16_t polarity = SYNC_LOW) {
        startup_display_spi = spi;
        startup_dispctl_mode = mode;
        running_polarity = polarity;
        video_init();
    }
    // One csync edge: PA8 at `level`, `dt` ticks after the previous one.
    // SysTick counts down, time_now() is its complement.  A line armed
    // before has had its pixel start: TIM1 waits for TIM2 (what
    // IRQ_osd_pre_start leaves).
    static void edge(unsigned level, time_t dt) {
        GPIOA.idr = level << 8;
        now += dt;
        STK.val = ~now & 0xFFFFFF;
        if (TIM1.smcr == 0xD4) TIM1.smcr = 0x16;
        IRQ_csync();
    }
    // A line sync pulse `width` ticks wide, `period` after the previous
    // one, with low-going sync.
    static void pulse(time_t period, time_t width = 40) {
        edge(0, period - width);
        edge(1, width);
    }
};

}  // namespace

TEST_F(Video, SetUpWithSpi2AndActiveLowEnable) {
    config.display_timing = DISP_AUTO;  // starts in 15 kHz timing
    init(0, DISPCTL_enable_low);

    EXPECT_EQ(DMA1.ch5.cpar, addr(&SPI2.dr));
    EXPECT_EQ(SPI2.cr2, SPI_CR2_TXDMAEN);
    EXPECT_EQ(SPI2.cr1, SPI_PIXELS | SPI_CR1_BR_DIV4);
    EXPECT_EQ(running_display_timing, DISP_15KHZ);
    EXPECT_EQ(AFIO.exticr[3] & afio_exticr_mask(14), afio_exticr_port(14, AFIO_EXTI_PB));
    EXPECT_EQ(AFIO.exticr[2] & afio_exticr_mask(8), afio_exticr_port(8, AFIO_EXTI_PA));
    EXPECT_EQ(EXTI.imr & SYNC_LINES, SYNC_LINES);

    EXPECT_EQ(DMA1.ch2.cpar, addr(&DMA1.ch5.ccr));
    EXPECT_EQ(DMA1.ch2.cndtr, 1u);
    EXPECT_EQ(DMA1.ch2.ccr, DMA_ONE_WORD | DMA_CCR_MSIZE_16);
    EXPECT_EQ(DMA1.ch7.cpar, addr(&GPIOA.bsrr));
    EXPECT_EQ(DMA1.ch7.cmar, addr(&dispctl_on));
    EXPECT_EQ(DMA1.ch7.ccr, DMA_ONE_WORD | DMA_CCR_MSIZE_32);
    EXPECT_EQ(DMA1.ch6.cpar, addr(&GPIOA.bsrr));
    EXPECT_EQ(DMA1.ch6.cmar, addr(&dispctl_off));
    EXPECT_EQ(DMA1.ch6.ccr, DMA_ONE_WORD | DMA_CCR_MSIZE_32 | DMA_CCR_TCIE);
    EXPECT_EQ(dispctl_on, gpio_bsrr_br(15));
    EXPECT_EQ(dispctl_off, gpio_bsrr_bs(15));
    EXPECT_EQ(nibble(GPIOA.crh, 15), GPIO_CR_CNF_OUTPUT_PP | GPIO_CR_MODE_OUTPUT_50MHZ);  // PA15, idling high
    EXPECT_TRUE(GPIOA.odr & (1u << 15));
    EXPECT_EQ(nibble(GPIOB.crh, 13), GPIO_CR_CNF_AF_PP | GPIO_CR_MODE_OUTPUT_50MHZ);
    EXPECT_EQ(nibble(GPIOB.crh, 15), GPIO_CR_CNF_AF_PP | GPIO_CR_MODE_OUTPUT_50MHZ);

    for (stm32::tim *t : {&TIM2, &TIM4}) {
        EXPECT_EQ(t->cr1, TIM_CR1_ARPE | TIM_CR1_OPM | TIM_CR1_URS);
        EXPECT_EQ(t->smcr, TIM_SMCR_TS_ITR0 | TIM_SMCR_SMS_TRIGGER);
        EXPECT_EQ(t->psc, 0u);
        EXPECT_EQ(t->egr, TIM_EGR_UG);
    }
    EXPECT_EQ(TIM4.dier, TIM_DIER_UDE);
    EXPECT_EQ(TIM4.cr2, 0u);
    EXPECT_EQ(TIM2.dier, TIM_DIER_UDE | TIM_DIER_CC1IE);
    EXPECT_EQ(TIM2.cr2, TIM_CR2_MMS_UPDATE);
    EXPECT_EQ(TIM2.ccmr1, 0u);
    EXPECT_EQ(TIM1.arr, 0xFFFFu);
    EXPECT_EQ(TIM1.ccmr1, TIM_CCMR1_CC1S_TI1);
    EXPECT_EQ(TIM1.ccmr2, 0u);
    EXPECT_EQ(TIM1.cr2, TIM_CR2_MMS_UPDATE);
    EXPECT_EQ(TIM1.cr1, TIM_CR1_ARPE | TIM_CR1_OPM);
    EXPECT_EQ(TIM1.ccer, TIM_CCER_CC1E);  // CC1P clear: TIM1 restarts on the rising trailing edge
    EXPECT_EQ(TIM1.dier, TIM_DIER_CC3DE | TIM_DIER_CC4IE);
    EXPECT_EQ(EXTI.ftsr & SYNC_LINES, SYNC_LINES);
    EXPECT_EQ(EXTI.rtsr & SYNC_LINES, 0u);

    EXPECT_EQ(vstart, 30u);
    EXPECT_EQ(TIM2.arr, 839u);
    EXPECT_EQ(TIM2.ccr1, 768u);
    EXPECT_EQ(TIM4.arr, 791u);
}

TEST_F(Video, DisplayEnableModes) {
    init(1, DISPCTL_enable_high, SYNC_HIGH);
    EXPECT_EQ(DMA1.ch3.cpar, addr(&SPI1.dr));
    EXPECT_EQ(DMA1.ch2.cpar, addr(&DMA1.ch3.ccr));
    EXPECT_EQ(SPI1.cr1, SPI_PIXELS | SPI_CR1_BR_DIV8);
    EXPECT_EQ(dispctl_on, gpio_bsrr_bs(15));
    EXPECT_EQ(dispctl_off, gpio_bsrr_br(15));
    EXPECT_FALSE(GPIOA.odr & (1u << 15));
    EXPECT_EQ(TIM1.ccer, TIM_CCER_CC1E | TIM_CCER_CC1P);  // CC1P set for high-going sync
    EXPECT_EQ(EXTI.rtsr & SYNC_LINES, SYNC_LINES);
    EXPECT_EQ(EXTI.ftsr & SYNC_LINES, 0u);

    // Tristate: the data pin's whole configuration register is rewritten.
    for (uint16_t mode : {uint16_t(DISPCTL_tristate), uint16_t(7)}) {  // 7: never stored; treated as tristate
        host_chip_reset();
        GPIOA.crl = 0x44444444;
        init(1, mode);
        EXPECT_EQ(DMA1.ch7.cpar, addr(&GPIOA.crl));
        EXPECT_EQ(DMA1.ch6.cpar, addr(&GPIOA.crl));
        EXPECT_EQ(dispctl_on, 0xB4B44444u);   // PA7, PA5 alternate function
        EXPECT_EQ(dispctl_off, 0x44B44444u);  // PA7 floating
        EXPECT_EQ(GPIOA.crl, dispctl_off);
        EXPECT_EQ(GPIOA.crh, 0u);  // PA15 untouched
    }
    host_chip_reset();
    init(0, DISPCTL_tristate);
    EXPECT_EQ(DMA1.ch7.cpar, addr(&GPIOB.crh));
    EXPECT_EQ(nibble(dispctl_on, 15), 0xBu);
    EXPECT_EQ(nibble(dispctl_off, 15), 0x4u);
}

TEST_F(Video, LineTimersFromTheOffsets) {
    struct {
        uint16_t timing, spi, h_off, v_off;
        uint32_t vstart, tim2_arr, tim2_ccr1, tim4_arr, spi_cr1;
    } cases[] = {
        {DISP_15KHZ, 0, 42, 30, 30, 839, 768, 791, SPI_PIXELS | SPI_CR1_BR_DIV4},  // 36 MHz APB1
        {DISP_15KHZ, 1, 42, 30, 30, 839, 768, 791, SPI_PIXELS | SPI_CR1_BR_DIV8},  // 72 MHz APB2
        {DISP_VGA, 0, 42, 30, 60, 293, 222, 270, SPI_PIXELS | SPI_CR1_BR_DIV2},
        {DISP_VGA, 1, 42, 30, 60, 293, 222, 282, SPI_PIXELS | SPI_CR1_BR_DIV2},
        // Offsets too small for the pre-start compare: the pixels start at 73 ticks.
        {DISP_15KHZ, 0, 3, 2, 2, 72, 1, 24, SPI_PIXELS | SPI_CR1_BR_DIV4},
        {DISP_VGA, 0, 10, 2, 4, 72, 1, 49, SPI_PIXELS | SPI_CR1_BR_DIV2},
        {DISP_VGA, 1, 11, 2, 4, 76, 5, 65, SPI_PIXELS | SPI_CR1_BR_DIV2},
    };
    for (auto &c : cases) {
        startup_display_spi = c.spi;
        config.h_off = c.h_off;
        config.v_off = c.v_off;
        setup_spi(c.timing);
        EXPECT_EQ(running_display_timing, c.timing);
        EXPECT_EQ(vstart, c.vstart);
        EXPECT_EQ(TIM2.arr, c.tim2_arr) << c.h_off;
        EXPECT_EQ(TIM2.ccr1, c.tim2_ccr1) << c.h_off;
        EXPECT_EQ(TIM4.arr, c.tim4_arr) << c.h_off;
        EXPECT_EQ((c.spi == 1 ? SPI1 : SPI2).cr1, c.spi_cr1);
    }
    setup_spi(DISP_AUTO);  // not a timing in force: 15 kHz
    EXPECT_EQ(running_display_timing, DISP_15KHZ);
}

TEST_F(Video, OneFrameFromTheVerticalIntervalToTheWindowEnd) {
    config.v_off = 5;
    init(1, DISPCTL_enable_high);
    display_height = 3;
    frame = 0;

    TIM1.smcr = 0xD4;
    IRQ_vsync();
    EXPECT_EQ(EXTI.pr, 1u << 14);
    EXPECT_EQ(TIM1.smcr, 0u);
    EXPECT_EQ(hline, 0);

    config.v_off = 12;  // the frame start takes the offsets in force
    DMA1.ch3.cmar = 0;
    pulse(576);
    EXPECT_EQ(EXTI.pr & (1u << 8), 1u << 8);
    EXPECT_EQ(hline, 1);
    EXPECT_EQ(DMA1.ch3.cmar, addr(display_dat));  // where the window's first line starts
    EXPECT_EQ(vstart, 12u);
    EXPECT_EQ(EXTI.ftsr & SYNC_LINES, SYNC_LINES);  // back to leading edges only
    EXPECT_EQ(EXTI.rtsr & SYNC_LINES, 0u);

    // Pulse 2 ends the gap since the previous frame, and the equalising
    // pulses after the broad ones come at half-line spacing: the periods up
    // to pulse 9 are not logged, those of pulses 10 and 11 are.
    for (int v : sync_log) EXPECT_EQ(v, 0);
    int ptr = sync_log_ptr;
    edge(0, 100000);
    for (int n = 3; n <= 7; n++) edge(0, 288);
    edge(0, 577);
    edge(0, 576);
    EXPECT_EQ(sync_log_ptr, ptr);
    edge(0, 575);
    edge(0, 578);
    EXPECT_EQ(hline, 11);
    EXPECT_EQ(sync_log_ptr, (ptr + 2) % 20);
    EXPECT_EQ(sync_log[ptr], 575);
    EXPECT_EQ(sync_log[(ptr + 1) % 20], 578);
    EXPECT_EQ(TIM1.smcr, 0u);

    DMA1.ch3.cmar = 0;
    for (int n = 12; n <= 14; n++) {
        edge(0, 576);
        EXPECT_EQ(hline, n);
        EXPECT_EQ(TIM1.smcr, 0xD4u);
    }
    edge(0, 576);
    EXPECT_EQ(hline, -1);
    EXPECT_EQ(TIM1.smcr, 0u);
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(DMA1.ch3.cmar, 0u);
}

TEST_F(Video, NoWindowStillCompletesTheFrame) {
    init(1, DISPCTL_enable_high);
    display_height = 0;
    frame = 0;
    IRQ_vsync();
    pulse(576);
    for (int n = 2; n < 30; n++) edge(0, 576);
    EXPECT_EQ(hline, 29);
    edge(0, 576);
    EXPECT_EQ(hline, -1);
    EXPECT_EQ(frame, 1);
}

TEST_F(Video, BroadPulsesFindTheVerticalInterval) {
    init(1, DISPCTL_enable_high);
    struct {
        int before;
        time_t width;
        int after;
    } cases[] = {
        {-1, 91, 0},  // broad pulse
        {-1, 90, -1}, // a line pulse while idle is ignored
        {0, 300, 0},  // broad pulses keep the count waiting
        {0, 90, 1},   // the first line pulse starts the count
    };
    for (auto &c : cases) {
        hline = c.before;
        pulse(2000, c.width);
        EXPECT_EQ(hline, c.after) << c.before << " " << c.width;
    }
}

TEST_F(Video, OppositePolarityNeverStartsAFrame) {
    init(1, DISPCTL_enable_high, SYNC_LOW);
    IRQ_vsync();
    for (int i = 0; i < 50; i++) {  // high-going 4.7 us pulses
        edge(1, 576 - 42);
        edge(0, 42);
    }
    EXPECT_EQ(hline, 0);
    EXPECT_EQ(EXTI.rtsr & SYNC_LINES, SYNC_LINES);  // measuring on both edges
    EXPECT_EQ(EXTI.ftsr & SYNC_LINES, SYNC_LINES);
}

TEST_F(Video, DutyCycleDecidesThePolarity) {
    init(1, DISPCTL_enable_high, SYNC_LOW);
    // Idle edges, each after the level that just ended: (high, low) ticks.
    auto run = [](time_t high, time_t low) {
        for (int i = 0; i < 1100; i++) {
            hline = -1;
            edge(1, low);   // rising: low ended
            hline = -1;
            edge(0, high);  // falling: high ended
        }
    };
    struct {
        time_t high, low;
        uint16_t from, want;
    } cases[] = {
        {44, 532, SYNC_LOW, SYNC_HIGH},   // high 1/13 of the line (15 kHz)
        {532, 44, SYNC_HIGH, SYNC_LOW},
        {34, 252, SYNC_LOW, SYNC_HIGH},   // VGA: 96 of 800 pixels, 7.3:1
        {252, 34, SYNC_HIGH, SYNC_LOW},
        {72, 504, SYNC_LOW, SYNC_HIGH},   // 1/8
        {504, 72, SYNC_HIGH, SYNC_LOW},
        {144, 432, SYNC_LOW, SYNC_LOW},   // 1/4 (3:1): neither ratio holds
        {144, 432, SYNC_HIGH, SYNC_HIGH},
        {432, 144, SYNC_LOW, SYNC_LOW},
        {432, 144, SYNC_HIGH, SYNC_HIGH},
        {192, 384, SYNC_LOW, SYNC_LOW},   // the vertical interval's broad pulses: 2:1
        {384, 192, SYNC_HIGH, SYNC_HIGH},
    };
    for (auto &c : cases) {
        detected_polarity = c.from;
        run(c.high, c.low);
        EXPECT_EQ(detected_polarity, c.want) << c.high << "/" << c.low;
    }
}

// A level longer than any line (edges not watched while a frame is counted,
// or an input idling at one level while unplugged) counts for neither level,
// even when it falls in the pulses' level: the verdict keeps to the signal.
TEST_F(Video, LongLevelsCountForNeitherSum) {
    init(1, DISPCTL_enable_high, SYNC_LOW);
    for (uint16_t polarity : {SYNC_LOW, SYNC_HIGH}) {
        detected_polarity = polarity;
        for (int i = 0; i < 1100; i++) {
            time_t pulse = i % 4 == 0 ? 200000 : 44, space = 532;
            hline = -1;
            if (polarity == SYNC_LOW) {
                edge(1, pulse);  // low ended
                hline = -1;
                edge(0, space);  // high ended
            } else {
                edge(1, space);
                hline = -1;
                edge(0, pulse);
            }
        }
        EXPECT_EQ(detected_polarity, polarity);
    }
}

// The line length and the doubling come from the frame's composition: the
// record and the setting may change before the window is out.
TEST_F(Video, EndOfLineMovesThePixelChannel) {
    init(0, DISPCTL_enable_high);
    struct {
        int cols;
        uint16_t display_2Y;
        int line;  // hline - vstart
        uint32_t count, advance;
    } cases[] = {
        {16, 0, 0, 9, 42}, {17, 0, 1, 9, 42}, {0, 0, 0, 1, 42},  {40, 0, 0, 21, 42},
        {99, 0, 0, 21, 42},  // never past the line
        {16, 1, 0, 9, 0},  {16, 1, 1, 9, 42}, {16, 1, 2, 9, 0},
    };
    for (auto &c : cases) {
        i2c_display = {};
        i2c_display.rows = 1, i2c_display.cols = c.cols, i2c_display.on = 1;
        config.display_2Y = c.display_2Y;
        video_compose_frame();
        i2c_display.cols = 4;  // after the composition: not for this frame
        config.display_2Y = !c.display_2Y;
        hline = int(vstart) + c.line;
        DMA1.ch5.ccr = 0x3591;
        DMA1.ch5.cmar = 0x20000100;
        TIM1.cr1 = 0x89;
        DMA1.ifcr = 0;
        IRQ_osd_end();
        EXPECT_EQ(DMA1.ifcr, 1u << 20);
        EXPECT_EQ(TIM1.cr1, 0x88u);
        EXPECT_EQ(DMA1.ch5.ccr, 0u);
        EXPECT_EQ(DMA1.ch5.cndtr, c.count) << c.cols;
        EXPECT_EQ(DMA1.ch5.cmar, 0x20000100 + c.advance) << c.display_2Y << " " << c.line;
    }
}

TEST_F(Video, PreHandlersAndDisplayOff) {
    init(0, DISPCTL_enable_high);
    TIM2.sr = 0x1F;
    IRQ_osd_pre_start();
    EXPECT_EQ(TIM1.smcr, 0x16u);
    EXPECT_EQ(TIM2.sr, 0u);
    TIM1.sr = 0x1F;
    IRQ_osd_pre_end();
    EXPECT_EQ(TIM1.sr, 0u);
    EXPECT_EQ(delays, "us1 us1 ");

    display_height = 42;
    display_off();
    EXPECT_EQ(display_height, 0);
    EXPECT_EQ(delays, "us1 us1 us500 ");
}

// After a change of polarity (as the automatic selection makes it) the count
// waits for a vertical interval seen with the new polarity: the vertical
// interval found the other way round was only the wrong edges.
TEST_F(Video, NewPolarityWaitsForTheNextVerticalInterval) {
    init(1, DISPCTL_enable_high, SYNC_LOW);
    auto high_pulse = [](time_t width) {
        edge(1, 576 - width);  // rising: the line's low level ended
        edge(0, width);        // falling: the pulse ended
    };
    IRQ_vsync();
    for (int i = 0; i < 20; i++) high_pulse(42);  // every gap looks broad
    EXPECT_EQ(hline, 0);

    running_polarity = SYNC_HIGH;
    for (int i = 0; i < 20; i++) {
        high_pulse(42);
        EXPECT_EQ(hline, -1) << "no frame starts on line " << i;
    }
    high_pulse(250);  // a broad pulse: the vertical interval
    EXPECT_EQ(hline, 0);
    high_pulse(42);
    EXPECT_EQ(hline, 1);
    EXPECT_EQ(EXTI.rtsr & SYNC_LINES, SYNC_LINES);  // leading edges are rising now
    EXPECT_EQ(EXTI.ftsr & SYNC_LINES, 0u);
}

// While the edges are measured both edges of vsync interrupt: only the
// leading one (vsync at its active level) begins the vertical interval.
TEST_F(Video, OnlyTheLeadingVsyncEdgeBeginsTheVerticalInterval) {
    struct {
        uint16_t polarity;
        unsigned level;
        int hline;
    } cases[] = {{SYNC_LOW, 0, 0}, {SYNC_LOW, 1, -1}, {SYNC_HIGH, 1, 0}, {SYNC_HIGH, 0, -1}};
    for (auto &c : cases) {
        init(1, DISPCTL_enable_high, c.polarity);
        hline = -1;
        GPIOB.idr = c.level << 14;
        IRQ_vsync();
        EXPECT_EQ(hline, c.hline) << c.polarity << " " << c.level;
        EXPECT_EQ(EXTI.pr & (1u << 14), 1u << 14);
    }
}

// The window never reaches the next vertical interval: V.Off places it,
// but no lower than where its last line ends a margin of pulses before the
// frame's vertical interval; until a frame has been measured, the shortest
// frame of the timing (NTSC, 640x480) is assumed.
TEST_F(Video, WindowStaysClearOfTheNextVerticalInterval) {
    init(0, DISPCTL_enable_high);
    struct {
        uint16_t timing, v_off, height;
        unsigned vstart;
    } cases[] = {
        {DISP_15KHZ, 50, 22, 50},   {DISP_15KHZ, 236, 22, 236}, {DISP_15KHZ, 237, 22, 236},
        {DISP_15KHZ, 299, 22, 236}, {DISP_15KHZ, 299, 104, 154}, {DISP_VGA, 248, 22, 496},
        {DISP_VGA, 255, 22, 496},   {DISP_VGA, 299, 84, 434},    {DISP_VGA, 2, 104, 4},
    };
    for (auto &c : cases) {
        config.v_off = c.v_off;
        display_height = c.height;
        setup_spi(c.timing);
        EXPECT_EQ(vstart, c.vstart) << c.timing << " " << c.v_off << " " << c.height;
    }
}

// The frame's own length places the window: counted up to its vertical
// interval (the broad pulse or the vsync edge), also when the window ran
// into it; a count that does not span one frame is not used.
TEST_F(Video, FrameLengthIsMeasured) {
    init(0, DISPCTL_enable_high);
    config.v_off = 299;
    display_height = 22;
    GPIOB.idr = 0;
    // One frame of 576-tick lines whose vertical interval begins at pulse
    // `vi`; returns the vstart of the frame started right after it.
    auto frame_with_vi = [](int vi, time_t line = 576) {
        IRQ_vsync();
        pulse(line);  // pulse 1: the frame starts
        for (int n = 2; n < vi; n++) {
            if (hline <= 0) {
                pulse(line);
                continue;
            }
            edge(0, line);  // counted: leading edges only
            if (hline < 0) edge(1, 40);  // the window's end: both edges from here
        }
        edge(0, hline > 0 ? line : line - 40);  // pulse vi's leading edge
        IRQ_vsync();
        edge(1, 40);  // next frame's first pulse
        EXPECT_EQ(hline, 1);
        return vstart;
    };
    setup_spi(DISP_15KHZ);
    EXPECT_EQ(vstart, 236u);
    EXPECT_EQ(frame_with_vi(315), 315u - 8 - 22);  // PAL
    EXPECT_EQ(frame_with_vi(315), 315u - 8 - 22);
    EXPECT_EQ(frame_with_vi(266), 266u - 8 - 22);  // NTSC: the window ran into it
    EXPECT_EQ(frame_with_vi(266), 266u - 8 - 22);
    EXPECT_EQ(frame_with_vi(315, 100), 236u);  // 3.5 ms: not a frame
    config.v_off = 100;
    EXPECT_EQ(frame_with_vi(315), 100u);
}

// The pulse that ends the window hands its leading edge to the measurement,
// which takes both edges from there: that edge ringing is no new pulse, so
// the lines after the window log whole line periods and the frame's length
// counts the pulse once.
TEST_F(Video, RingingOfTheWindowsEndIsNoPulse) {
    init(0, DISPCTL_enable_high);
    config.v_off = 100;
    display_height = 22;
    GPIOB.idr = 0;
    IRQ_vsync();
    pulse(576);
    int n = 1;
    while (hline > 0 && n < 300) n++, edge(0, 576);
    ASSERT_EQ(n, 100 + 22);
    EXPECT_EQ(EXTI.ftsr & SYNC_LINES, SYNC_LINES);
    EXPECT_EQ(EXTI.rtsr & SYNC_LINES, SYNC_LINES);
    edge(0, 5);  // the ending pulse's leading edge again
    edge(1, 35);
    for (n++; n < 315; n++) pulse(576);
    for (int v : sync_log) EXPECT_EQ(v, 576);
    edge(0, 536);  // pulse 315
    IRQ_vsync();
    config.v_off = 299;  // the next window ends where the frame lets it
    edge(1, 40);
    EXPECT_EQ(hline, 1);
    EXPECT_EQ(vstart, 315u - 8 - 22);
}

// A window taller than the frame leaves at its limit, also when the height
// grew after the frame had started.
TEST_F(Video, WindowEndsAtTheLimit) {
    init(0, DISPCTL_enable_high);
    config.v_off = 236;
    display_height = 22;
    frame = 0;
    IRQ_vsync();
    pulse(576);
    EXPECT_EQ(vstart, 236u);
    display_height = 52;
    int last = 0;
    while (hline > 0 && hline < 300) last = hline, edge(0, 576);
    EXPECT_EQ(hline, -1);
    EXPECT_EQ(last, 257) << "the last line that may carry the window";
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(DMA1.ch5.cmar, addr(display_dat));
}

// A window that would still be open at the next line's sync starts earlier:
// it closes 2 us before the shortest line's next pulse (15 kHz 4082 ticks,
// VGA 1869 ticks after the trailing edge).
TEST_F(Video, WideWindowClosesBeforeTheNextLine) {
    struct {
        uint16_t timing, spi, h_off;
        uint32_t width;  // TIM1 compare 3, from the composition
        uint32_t tim2_arr;
    } cases[] = {
        {DISP_15KHZ, 0, 42, 40 * 64 + 80, 839},          // fits
        {DISP_15KHZ, 0, 199, 40 * 64 + 80, 4082 - 2640 - 1},
        {DISP_15KHZ, 0, 199, 16 * 64 + 80, 4082 - 1104 - 1},
        {DISP_VGA, 0, 199, 40 * 32 + 54, 1869 - 1334 - 1},
        {DISP_VGA, 1, 199, 40 * 16 + 36, 1869 - 676 - 1},
        {DISP_VGA, 1, 100, 40 * 16 + 36, 699},           // fits
    };
    for (auto &c : cases) {
        startup_display_spi = c.spi;
        config.h_off = c.h_off;
        TIM1.ccr3 = c.width;
        setup_spi(c.timing);
        EXPECT_EQ(TIM2.arr, c.tim2_arr) << c.h_off << " " << c.width;
        EXPECT_EQ(TIM2.ccr1, c.tim2_arr + 1 - 72);
    }
}

// A frame being counted when the polarity changes was told apart the old
// way: the next line before its window, or a vsync edge, drops it.  And with
// automatic polarity no frame starts while the duty verdict disagrees with
// the polarity in force.
TEST_F(Video, FramesOnlyWithThePolarityThatHolds) {
    for (bool by_vsync : {false, true}) {
        init(1, DISPCTL_enable_high, SYNC_LOW);
        IRQ_vsync();
        pulse(576);
        edge(0, 576);
        EXPECT_EQ(hline, 2);
        running_polarity = SYNC_HIGH;
        if (by_vsync) {
            GPIOB.idr = 1u << 14;
            IRQ_vsync();
            GPIOB.idr = 0;
        } else {
            edge(0, 576);
        }
        EXPECT_EQ(hline, -1) << by_vsync;
        EXPECT_EQ(TIM1.smcr, 0u);
    }
    struct {
        uint16_t setting, detected;
        int hline;
    } cases[] = {
        {SYNC_AUTO, SYNC_LOW, 1}, {SYNC_AUTO, SYNC_HIGH, 0}, {SYNC_LOW, SYNC_HIGH, 1}, {SYNC_HIGH, SYNC_HIGH, 1},
    };
    for (auto &c : cases) {
        config.polarity = c.setting;
        init(1, DISPCTL_enable_high, SYNC_LOW);
        detected_polarity = c.detected;
        IRQ_vsync();
        pulse(576);
        EXPECT_EQ(hline, c.hline) << c.setting << " " << c.detected;
    }
    config.polarity = SYNC_LOW;
    detected_polarity = SYNC_LOW;
}

// Noise while counting: a pulse counts only at the sync level, no echo of
// the last one (before the window at least 12 us after it, on a window line
// once TIM1 no longer waits for the line's trailing edge); a period of two
// or three lines before the window counts the lines whose pulses went
// missing, once, not for two periods in a row.
TEST_F(Video, NoiseOnTheSyncLineWhileCounting) {
    config.v_off = 40;
    init(1, DISPCTL_enable_high);
    display_height = 3;
    IRQ_vsync();
    pulse(576);
    for (int n = 2; n <= 20; n++) edge(0, 576);
    ASSERT_EQ(hline, 20);
    struct Case {
        const char *what;
        unsigned level;
        time_t dt;
        int hline;
    } before_window[] = {
        {"ringing: the edge again 0.5 us later", 0, 5, 20},
        {"a pulse 11 us after the last", 0, 94, 20},
        {"a glitch, over when PA8 is read", 1, 200, 20},
        {"the next line", 0, 576 - 299, 21},
        {"one pulse missing", 0, 1152, 23},
        {"three periods at once: not again", 0, 1728, 24},
        {"back to whole lines", 0, 576, 25},
        {"two missing", 0, 1728, 28},
    };
    for (const Case &c : before_window) {
        edge(c.level, c.dt);
        EXPECT_EQ(hline, c.hline) << c.what;
    }
    EXPECT_EQ(sync_log[(sync_log_ptr + 19) % 20], 576) << "a restored period is logged per line";
    for (int n = 29; n < 40; n++) edge(0, 576);
    ASSERT_EQ(hline, 39);
    edge(0, 9);  // the last pulse before the window, ringing
    EXPECT_EQ(hline, 39);
    edge(0, 567);
    EXPECT_EQ(hline, 40);  // the window's first line
    EXPECT_EQ(TIM1.smcr, 0xD4u);
    GPIOA.idr = 0;
    IRQ_csync();  // again while still armed
    EXPECT_EQ(hline, 40);
    edge(0, 576);
    EXPECT_EQ(hline, 41);
}

// A line whose pixels started while TIM1 was not yet waiting for them (its
// pre-start handler held up past the pixel start) has TIM1 started by that
// handler; a frame that ends with such a line stalled closes its window.
TEST_F(Video, StalledLastLineStillEndsItsWindow) {
    init(1, DISPCTL_enable_high);
    DMA1.ch3.ccr = 0x3591;  // the pixel stream started, TIM2 has stopped
    TIM1.cr1 = 0x88;
    IRQ_osd_pre_start();
    EXPECT_EQ(TIM1.cr1, 0x89u);
    TIM1.cr1 = 0x88;
    TIM2.cr1 |= 1;  // in time: TIM2's update will start TIM1
    IRQ_osd_pre_start();
    EXPECT_EQ(TIM1.cr1, 0x88u);

    config.v_off = 5;
    display_height = 2;
    IRQ_vsync();
    pulse(576);
    for (int n = 2; n <= 6; n++) edge(0, 576);
    ASSERT_EQ(hline, 6);
    TIM2.cr1 &= ~1u;
    DMA1.ch3.ccr = 0x3591;
    GPIOA.bsrr = 0;
    edge(0, 576);  // the frame's end, TIM1 never started
    EXPECT_EQ(hline, -1);
    EXPECT_EQ(GPIOA.bsrr, dispctl_off);
    EXPECT_EQ(DMA1.ch3.ccr, 0u);
}
