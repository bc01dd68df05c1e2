// Video overlay engine.
//
// The main loop composes a frame into display_dat once per completed video
// frame.  The sync interrupts count lines from the vertical interval and arm
// TIM1 on each window line; the trailing sync edge then starts TIM2 and TIM4,
// which switch the display enable on (DMA channel 7) and start the pixel DMA
// (channel 2 writes its control word), and TIM1 compare 3 switches the enable
// off again (channel 6), whose completion moves the pixel DMA to the next line.
#include "video.h"

#include "font.h"
#include "host_link.h"
#include "intrinsics.h"
#include "lcd.h"
#include "stm32f10x.h"
#include "stm32f10x_regs.h"

// The sync and pipeline handlers run from RAM: no flash wait states on
// their way to arming a line within the sync pulse.
#if defined(__arm__)
#define VIDEO_HOT __attribute__((section(".ramfunc"), noinline))
#else
#define VIDEO_HOT
#endif

// ---- Register bits -----------------------------------------------------
namespace {
constexpr uint32_t LINE_CSYNC = exti_line(8);   // PA8, external line 8
constexpr uint32_t LINE_VSYNC = exti_line(14);  // PB14, external line 14
constexpr uint32_t SYNC_LINES = LINE_CSYNC | LINE_VSYNC;

// TIM1 reset by TI1FP1 (the trailing sync edge) as master/slave; at a
// window's start, triggered from TIM2 (ITR1).
constexpr uint32_t TIM1_SMCR_LINE = TIM_SMCR_MSM | TIM_SMCR_TS_TI1FP1 | TIM_SMCR_SMS_RESET;
constexpr uint32_t TIM1_SMCR_START = TIM_SMCR_TS_ITR1 | TIM_SMCR_SMS_TRIGGER;
constexpr uint32_t TIM1_CR1_INIT = TIM_CR1_ARPE | TIM_CR1_OPM;
constexpr uint32_t SLAVE_CR1 = TIM_CR1_ARPE | TIM_CR1_OPM | TIM_CR1_URS;
constexpr uint32_t SLAVE_SMCR = TIM_SMCR_TS_ITR0 | TIM_SMCR_SMS_TRIGGER;  // from TIM1
static_assert(TIM1_SMCR_LINE == 0xD4 && TIM1_SMCR_START == 0x16 && TIM1_CR1_INIT == 0x88);
static_assert(SLAVE_CR1 == 0x8C && SLAVE_SMCR == 6);

// Channels 2, 7 and 6 each write one word to a register, once per request.
constexpr uint32_t DMA_CCR_ONE_WORD = DMA_CCR_EN | DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_PSIZE_32 | DMA_CCR_PL_VERY_HIGH;
constexpr uint32_t DMA_CCR_CH2 = DMA_CCR_ONE_WORD | DMA_CCR_MSIZE_16;
constexpr uint32_t DMA_CCR_CH7 = DMA_CCR_ONE_WORD | DMA_CCR_MSIZE_32;
constexpr uint32_t DMA_CCR_CH6 = DMA_CCR_ONE_WORD | DMA_CCR_MSIZE_32 | DMA_CCR_TCIE;
// The pixel channel, as channel 2 starts it: a line of half-words to the SPI.
constexpr uint32_t DMA_CCR_PIXELS =
    DMA_CCR_EN | DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_PSIZE_16 | DMA_CCR_MSIZE_16 | DMA_CCR_PL_VERY_HIGH;
constexpr uint32_t DMA_IFCR_CGIF6 = dma_ifcr_cgif(6);
static_assert(DMA_CCR_CH2 == 0x3631 && DMA_CCR_CH7 == 0x3A31 && DMA_CCR_CH6 == 0x3A33 && DMA_CCR_PIXELS == 0x3591);

// Master, 16-bit frames, clock idle low and data taken on its falling edge,
// software slave select held inactive.
constexpr uint32_t SPI_CR1_PIXELS = SPI_CR1_DFF | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_MSTR | SPI_CR1_CPHA;
constexpr uint32_t SPI1_CR1_15KHZ = SPI_CR1_PIXELS | SPI_CR1_BR_DIV8;  // 72 MHz / 8
constexpr uint32_t SPI2_CR1_15KHZ = SPI_CR1_PIXELS | SPI_CR1_BR_DIV4;  // 36 MHz / 4
constexpr uint32_t SPI_CR1_VGA = SPI_CR1_PIXELS | SPI_CR1_BR_DIV2;     // bus clock / 2
static_assert(SPI1_CR1_15KHZ == 0x0B55 && SPI2_CR1_15KHZ == 0x0B4D && SPI_CR1_VGA == 0x0B45);

// EXTI line 14 on port B (line 8 stays on port A, the reset value).
constexpr uint32_t EXTICR4_EXTI14_MASK = afio_exticr_mask(14);
constexpr uint32_t EXTICR4_EXTI14_PB = afio_exticr_port(14, AFIO_EXTI_PB);
static_assert(EXTICR4_EXTI14_MASK == 0x0F00 && EXTICR4_EXTI14_PB == 0x0100);

constexpr int MAX_ROWS = 4;
constexpr unsigned MAX_COLS = 40;
constexpr unsigned TIM_TICKS_PER_US = 72;      // video timers
constexpr unsigned MIN_HSTART = 73;        // keeps every derived timer value >= 0

// Line-period log: the first pulses of a frame are not ordinary lines (the
// first period spans the gap since the previous frame, and at 15 kHz the
// equalising pulses after the broad ones come at half-line spacing, up to
// pulse 7 of NTSC), so only periods ending at pulse 10 or later are logged.
constexpr int LOG_FIRST_PULSE = 10;

// Sync noise.  A badly terminated cable rings: each edge crosses the
// threshold again within about 1 us.  A glitch inverts the line for 50 to
// 300 ns.  The handlers read PA8 late enough that a glitch which raised the
// request is over.  While measuring, a level counts once it differs from
// the last one taken and that edge is older than the hold-off (ringing).
// While counting, a pulse counts only if the line still shows the sync
// level and the pulse is no echo of the last one: before the window it comes
// at least MIN_PULSE_GAP after the last pulse (less than half of the
// shortest line, a 31 kHz one; the 15 kHz equalising pulses come at
// half-line spacing); on a window line TIM1 must no longer be armed, which
// it stays until the line's trailing edge has started its pixel timers.
constexpr time_t EDGE_HOLD_OFF = time_us(1);
constexpr time_t MIN_PULSE_GAP = time_us(12);
constexpr time_t MAX_LINE_PULSE_TICKS = time_us(10);  // longer: a broad pulse
// A pulse longer than this was not watched throughout (the count ran, or the
// signal was away): neither a broad pulse nor a line pulse.  A plain
// vertical pulse is about 200 us.
constexpr time_t MAX_BROAD_TICKS = time_ms(1);
// A period over 1.5 lines lost pulses: up to this many in a row are
// counted.  Never for two periods in a row, so that a new signal of half the
// line rate takes its own line period at once.
constexpr unsigned MAX_LOST_PULSES = 3;

// Duty measurement.  A level longer than any level of a line (a 15 kHz line
// is 64 us) means the edges were not being watched (a frame was counted, or
// there was no signal): such an interval belongs to neither sum.  A sync
// pulse is short and the gap between pulses long in both directions: at
// least 4:1 (VGA 7.3:1, 15 kHz about 12:1), while the vertical interval's
// broad pulses bring the ratio of what is measured near the frame's end no
// lower than about 2:1 the other way.
constexpr time_t MAX_LEVEL_TICKS = time_us(100);
constexpr int32_t DUTY_RATIO = 4;

// Frame length.  The window must end before the next vertical interval.
// The pulse that starts it (the first broad pulse, or the line with the
// vsync edge) is counted as the frame goes by; the window ends at least
// VI_MARGIN pulses before it (the equalising pulses ahead of the broad ones,
// up to 6, the broad pulse and a spare line).  Until a frame has been
// measured, the shortest frame of the timing in force is assumed: NTSC's
// first broad pulse is pulse 266, 640x480's vsync comes with pulse 526.
constexpr unsigned VI_MARGIN = 8;
constexpr unsigned VI_PULSE_15KHZ = 266;
constexpr unsigned VI_PULSE_VGA = 526;
// A measurement counts only if it spans one frame: 40 to 90 Hz, 200 to 700
// pulses.
constexpr time_t FRAME_MIN_TICKS = TICKS_PER_S / 90;
constexpr time_t FRAME_MAX_TICKS = TICKS_PER_S / 40;
constexpr unsigned VI_PULSE_MIN = 200, VI_PULSE_MAX = 700;

inline uint32_t addr32(const volatile void *p) { return (uint32_t)(uintptr_t)p; }
}  // namespace

// ---- Shared state ------------------------------------------------------
uint16_t display_dat[DISPLAY_LINES][DISPLAY_LINE_HW] __attribute__((aligned(4)));
volatile uint16_t display_height;
const display *cur_display = &i2c_display;

volatile int hline;
volatile int frame;
volatile unsigned int vstart;
volatile int32_t sync_log[20];
volatile int sync_log_ptr;
static volatile int32_t sync_sum_high, sync_sum_low;
static volatile int sync_sum_ptr;
volatile uint16_t detected_polarity = SYNC_LOW;

// The polarity the sync edges are told apart with since the last frame
// start (set_polarity).
static uint16_t edge_polarity;

// Frame length bookkeeping (sync interrupts only).
static time_t frame_start_time;  // when the frame's count started
static unsigned vi_pulse;        // pulse of the last vertical interval; 0: not measured

// What the line count reads on every pulse, in one record so that the
// handler reaches it all from one address.
struct line_count {
    volatile unsigned window_limit;  // the pulse at which a frame ends at the latest (set with vstart)
    unsigned window_stop;            // the pulse that ends this frame's window
    uint32_t sync_level_xor;         // PA8's IDR bit at the sync level is 0 after this XOR
    uint32_t last_pulse_val;         // SysTick's count at the last pulse counted
    unsigned frame_end_pulse;        // pulse that ended the last window
    unsigned idle_pulses;            // pulses seen since then
};
static line_count lc = {VI_PULSE_15KHZ - VI_MARGIN, 0, 0, 0, 0, 0};

// Line counting against noise (sync interrupts only).
static time_t line_ticks;        // the last period of one whole line; 0: none yet
static bool_t pulse_restored;    // the last period counted lost pulses
static unsigned measured_level;  // PA8 after the last edge the measurement took
// A vsync edge was taken (at vsync_time) and no csync edge since: with
// separate syncs the line pulse that came with it may go by whole while
// IRQ_vsync runs.
static bool_t vsync_first;
static time_t vsync_time;

uint16_t startup_display_spi;
uint16_t startup_dispctl_mode;
uint16_t running_polarity;
uint16_t running_display_timing;

bool_t osd_on = TRUE;
static const display no_display = {};

// Pipeline targets, fixed at start-up.
static stm32::dma_chn *display_dma;  // DMA1 channel 3 (SPI1) or 5 (SPI2)
static volatile uint32_t *dispctl_reg;
uint32_t dispctl_on, dispctl_off;
static uint16_t dma_display_ccr = DMA_CCR_PIXELS;
// What each window line sends, from the frame's composition: half-words per
// line and whether each buffer line is shown twice.
static volatile uint16_t line_halfwords = 1;
static volatile uint16_t line_doubled;

// ---- Frame composition -------------------------------------------------
// Bounds of a record, whatever its writer left in it.
static inline int rows_of(const display *d) { return d->rows < 0 ? 0 : d->rows > MAX_ROWS ? MAX_ROWS : d->rows; }
static inline unsigned cols_of(const display *d) {
    unsigned c = (unsigned)d->cols;
    return c > MAX_COLS ? MAX_COLS : c;
}

// The LCD's blinking block: shown in every other 409.6 ms of a free-running
// clock, as the module's oscillator runs whatever the host does.
static time_t blink_from;     // start of the current half-period
static bool_t blink_block_on; // the block shows in it

static void blink_advance(time_t now) {
    time_t gone = now - blink_from;
    if (gone < LCD_BLINK_TICKS) return;
    time_t periods = gone / LCD_BLINK_TICKS;
    blink_from += periods * LCD_BLINK_TICKS;
    if (periods & 1) blink_block_on = !blink_block_on;
}

// Codes 32-127 from the font; with an LCD, codes 0-15 from its character
// generator (8-15 repeat 0-7); anything else blank.
__attribute__((always_inline)) static inline unsigned glyph_bits(unsigned c, const uint8_t *font_line, const lcd_screen *lcd, int g) {
    unsigned i = c - FONT_FIRST;
    if (__builtin_expect(i < FONT_GLYPHS, 1)) return font_line[i * 8];
    if (lcd && c < 2 * LCD_GLYPHS) return lcd->glyphs[c & (LCD_GLYPHS - 1)][g];
    return 0;
}

// Two columns per half-word, the even one in the high byte; the line was
// cleared, so each half-word is written once.  The LCD's cursor: the
// blinking block replaces the cell, the underline fills its bottom row.
static void draw_row(uint16_t *line, const display *d, int row, int g) {
    unsigned cols = cols_of(d);
    const uint8_t *text = (const uint8_t *)d->text[row];
    const uint8_t *font_line = font + g;
    const lcd_screen *lcd = d->lcd;
    unsigned x = 0;
    for (; x + 1 < cols; x += 2)
        line[x / 2] = (uint16_t)(glyph_bits(text[x], font_line, lcd, g) << 8 | glyph_bits(text[x + 1], font_line, lcd, g));
    if (x < cols) line[x / 2] = (uint16_t)(glyph_bits(text[x], font_line, lcd, g) << 8);
    if (lcd && lcd->cursor_row == row && (unsigned)lcd->cursor_col < cols) {
        unsigned x = (unsigned)lcd->cursor_col;
        bool block = (lcd->cursor & LCD_CURSOR_BLINK) && blink_block_on;
        bool underline = (lcd->cursor & LCD_CURSOR_UNDERLINE) && g == 7;
        if (block || underline) line[x / 2] |= (uint16_t)((x & 1) ? 0x00FF : 0xFF00);
    }
}

void render_line(int y, const display *d) {
    if (y < 0 || y >= (int)DISPLAY_LINES) return;
    uint16_t *line = display_dat[y];
    for (unsigned i = 0; i < DISPLAY_LINE_HW; i++) line[i] = 0;
    y -= 2;  // two blank lines on top
    int rows = rows_of(d);
    for (int row = 0; row < rows; row++) {
        int nr = (d->heights >> row) & 1 ? 16 : 8;
        if (y < 0) return;
        if (y < nr) {
            draw_row(line, d, row, nr == 16 ? y / 2 : y);
            return;
        }
        y -= nr + 2;  // the row and the two blank lines under it
    }
}

static uint16_t frame_height(const display *d) {
    int rows = rows_of(d);
    unsigned height = rows * 10 + 2;
    for (int r = 0; r < rows; r++)
        if ((d->heights >> r) & 1) height += 8;
    return height >= DISPLAY_LINES ? DISPLAY_LINES : (uint16_t)height;
}

// Window width in TIM1 ticks: 8 pixels per column at the SPI bit rate.
static uint32_t window_width(unsigned cols) {
    if (running_display_timing == DISP_VGA) return startup_display_spi == 1 ? cols * 16 + 36 : cols * 32 + 54;
    return cols * 64 + 80;
}

static void window_replace();
static void line_timers_update();

void video_compose_frame() {
    const display *d = config_active ? &config_display : osd_on ? &i2c_display : &no_display;
    cur_display = d;
    notify_expire();
    blink_advance(time_now());
    if (notify.on) {
        d = &notify;
        cur_display = d;
    }

    uint16_t height = frame_height(d);
    for (int y = 0; y < height; y++) render_line(y, d);
    // The record may change before the window is out: the line interrupt
    // takes the line length and the doubling from here, never from it.
    line_halfwords = uint16_t(cols_of(d) / 2 + 1);
    line_doubled = config.display_2Y ? 1 : 0;

    if (d->on) {
        uint32_t width = window_width(cols_of(d));
        bool wider = width > tim1->ccr3;
        tim1->ccr3 = width;
        tim1->ccr4 = tim1->ccr3 - TIM_TICKS_PER_US;
        // Between windows: a wider window may have to start earlier.
        if (wider) line_timers_update();
        display_height = config.display_2Y ? height * 2 : height;
        window_replace();
    } else {
        display_height = 0;
    }
}

// ---- Timing ------------------------------------------------------------
void setup_spi1() {
    spi1->cr2 = SPI_CR2_TXDMAEN;
    spi1->cr1 = running_display_timing == DISP_VGA ? SPI_CR1_VGA : SPI1_CR1_15KHZ;
}

void setup_spi2() {
    spi2->cr2 = SPI_CR2_TXDMAEN;
    spi2->cr1 = running_display_timing == DISP_VGA ? SPI_CR1_VGA : SPI2_CR1_15KHZ;
}

void setup_spi(uint16_t video_mode) {
    running_display_timing = video_mode == DISP_VGA ? DISP_VGA : DISP_15KHZ;
    if (startup_display_spi == 1) setup_spi1();
    else setup_spi2();
    slave_arr_update();
}

// The window starts at the line V.Off asks for, but never so low that it
// would reach the next vertical interval: near the bottom of the frame it
// stays where its last line is the frame's last usable one.
static unsigned window_limit_now() {
    unsigned limit = vi_pulse ? vi_pulse : running_display_timing == DISP_VGA ? VI_PULSE_VGA : VI_PULSE_15KHZ;
    return limit - VI_MARGIN;
}
static unsigned window_first(unsigned limit) {
    unsigned first = running_display_timing == DISP_VGA ? 2u * config.v_off : config.v_off;
    unsigned height = display_height;
    if (height > limit) height = limit;
    return first + height > limit ? limit - height : first;
}

// A new window height during a frame that has not reached its window yet:
// place this frame's window for it now, not only from the next frame on.
// vstart moves only while the count is well short of both places.
static void window_replace() {
    constexpr unsigned LINES_AHEAD = 8;
    unsigned first = window_first(lc.window_limit);
    int h = hline;
    if (h > 0 && (unsigned)h + LINES_AHEAD < first && (unsigned)h + LINES_AHEAD < vstart) vstart = first;
}

// The pixel start from H.Off.  The window (TIM1 compare 3 from the pixel
// start) must also close before the next line's sync pulse, with 2 us to
// spare for the end-of-line handlers: a wide window stays where it ends
// there.  Shortest lines: 63.4 us less a 4.7 us pulse at 15 kHz, 31.78 us
// less 3.81 us in VGA.
static void line_timers_update() {
    constexpr unsigned LAST_END_15KHZ = 4082, LAST_END_VGA = 1869;  // TIM ticks after the sync
    unsigned hstart, enable_lead, last_end;
    if (running_display_timing == DISP_VGA) {
        hstart = 7u * config.h_off;
        enable_lead = startup_display_spi == 1 ? 12 : 24;
        last_end = LAST_END_VGA;
    } else {
        hstart = 20u * config.h_off;
        enable_lead = 49;
        last_end = LAST_END_15KHZ;
    }
    unsigned width = tim1->ccr3;
    if (hstart + width > last_end) hstart = width < last_end ? last_end - width : 0;
    // Tiny offsets would wrap the timer values; start the pixels a little
    // later instead.
    if (hstart < MIN_HSTART) hstart = MIN_HSTART;
    tim4->arr = hstart - enable_lead;
    tim2->arr = hstart - 1;
    tim2->ccr1 = hstart - TIM_TICKS_PER_US;
}

void slave_arr_update() {
    unsigned limit = window_limit_now();
    lc.window_limit = limit;
    vstart = window_first(limit);
    line_timers_update();
}

void display_off() {
    display_height = 0;
    lc.window_stop = 0;  // a window in progress ends at its next line
    delay_us(500);
}

// ---- Sync --------------------------------------------------------------
static VIDEO_HOT void set_edge_polarity(uint16_t pol) {
    edge_polarity = pol;
    lc.sync_level_xor = pol ? LINE_CSYNC : 0;
}

void set_polarity() {
    set_edge_polarity(running_polarity);
    // Between pulses (a frame's count starts after a trailing edge).
    measured_level = running_polarity ? 0 : 1;
    if (running_polarity) {  // high-going pulses
        exti->rtsr |= SYNC_LINES;
        exti->ftsr &= ~SYNC_LINES;
        tim1->ccer |= TIM_CCER_CC1P;
    } else {
        exti->ftsr |= SYNC_LINES;
        exti->rtsr &= ~SYNC_LINES;
        tim1->ccer &= ~TIM_CCER_CC1P;
    }
}

// The vertical interval has begun at pulse `pulse` of the frame counted
// since frame_start_time; kept only if that spans one frame.
static VIDEO_HOT void vertical_interval_at(unsigned pulse, time_t t) {
    time_t frame_ticks = t - frame_start_time;
    bool_t one_frame = frame_ticks >= FRAME_MIN_TICKS && frame_ticks <= FRAME_MAX_TICKS && pulse >= VI_PULSE_MIN &&
                       pulse <= VI_PULSE_MAX;
    vi_pulse = one_frame ? pulse : 0;
}

// A frame counted with the polarity in force before the last change had
// its start told apart the wrong way: it is dropped, and the count waits
// for the next vertical interval.
static VIDEO_HOT bool_t polarity_changed() {
    if (running_polarity == edge_polarity) return FALSE;
    tim1->smcr = 0;
    hline = -1;
    return TRUE;
}

extern "C" VIDEO_HOT void IRQ_vsync() {
    exti->pr = LINE_VSYNC;
    if (hline > 0 && polarity_changed()) return;
    // While measuring both edges are seen: only the leading one starts the
    // vertical interval.
    if (((gpiob->idr >> 14) & 1) != running_polarity) return;
    tim1->smcr = 0;
    time_t t = time_now();
    int h = hline;
    if (h < 0) {
        vertical_interval_at(lc.frame_end_pulse + lc.idle_pulses, t);
    } else if (h > 0) {
        // The frame ran into the vertical interval (it had been measured
        // longer than it is): the next window is placed to fit.
        vertical_interval_at((unsigned)h, t);
    }
    hline = 0;
    vsync_first = TRUE;
    vsync_time = t;
}

// Where the coming window ends: with its last line, and at the latest at
// the limit that keeps it clear of the next vertical interval.  Renewed on
// every line before the window, so it follows the frame composition.
static VIDEO_HOT void window_stop_update(unsigned vs) {
    unsigned stop = vs + display_height, limit = lc.window_limit;
    lc.window_stop = stop > limit ? limit : stop;
}

// The first line pulse after the vertical interval ended at t: count the
// frame's lines from here.  With automatic polarity, while the duty
// measurement says the signal is of the other polarity, what looks like a
// line pulse after a broad one may be the gap between two broad pulses: no
// frame starts until the new polarity is in force.
static VIDEO_HOT void count_from(time_t t) {
    if (config.polarity == SYNC_AUTO && detected_polarity != running_polarity) return;
    hline = 1;
    frame_start_time = t;
    lc.last_pulse_val = ~t;  // time_now()'s low 24 bits are SysTick's, complemented
    pulse_restored = FALSE;
    // The window's first line starts at display_dat's.
    display_dma->cmar = addr32(display_dat);
    slave_arr_update();
    window_stop_update(vstart);
    set_polarity();
}

static inline __attribute__((always_inline)) void sync_log_put(time_t period) {
    int i = sync_log_ptr;
    sync_log[i] = (int32_t)period;
    sync_log_ptr = i >= 19 ? 0 : i + 1;
}

// The first lines after the window: the period since the previous pulse's
// leading edge (idle pulse `prev`) is logged when both pulses are ordinary
// lines of the frame (short of the vertical interval's pulses).  So the line
// rate is known whatever V.Off leaves before the window; a log's worth of
// lines a frame is enough.
static inline __attribute__((always_inline)) void idle_line_log(time_t period, unsigned prev) {
    unsigned k = lc.idle_pulses;
    if (k - 2 >= ARRAY_SIZE(sync_log) || prev + 1 != k) return;
    unsigned n = lc.frame_end_pulse + k;
    if (n - 1 < (unsigned)LOG_FIRST_PULSE || n >= lc.window_limit) return;
    sync_log_put(period);
}

// Between frames: measure the duty cycle and the pulse widths on both edges
// and find the vertical interval and the first line after it.  An edge is
// taken when the level differs from the one the last edge taken left and
// that edge is older than the hold-off.
static VIDEO_HOT void csync_measure(int h) {
    static time_t last_polarity_time, p, last_edge_time;
    static unsigned lead_pulse; // idle pulse whose leading edge p is; 0: none
    time_t t = time_now();
    // Read after the time: a glitch that raised the request is over.
    unsigned csync_now = (gpioa->idr >> 8) & 1;
    exti->rtsr |= SYNC_LINES;
    exti->ftsr |= SYNC_LINES;
    if (csync_now == measured_level) {
        // A glitch, or ringing back where it was.  Or, within a line pulse's
        // width of a vsync edge, a whole line pulse that went by while
        // IRQ_vsync ran: the frame's first line.
        if (vsync_first && h == 0 && t - vsync_time <= MAX_LINE_PULSE_TICKS && csync_now != running_polarity &&
            running_polarity == edge_polarity) {
            vsync_first = FALSE;
            count_from(t);
        }
        return;
    }
    if (t - last_edge_time < EDGE_HOLD_OFF) return;  // the last edge ringing
    measured_level = csync_now;
    last_edge_time = t;
    vsync_first = FALSE;

    uint32_t dt = t - last_polarity_time;
    last_polarity_time = t;
    if (dt <= MAX_LEVEL_TICKS) {
        if (csync_now) sync_sum_low += (int32_t)dt;
        else sync_sum_high += (int32_t)dt;
    }

    if (sync_sum_ptr++ >= 1000) {
        int32_t high = sync_sum_high, low = sync_sum_low;  // at most 1001 x 100 us each
        if (low > DUTY_RATIO * high) detected_polarity = SYNC_HIGH;
        if (high > DUTY_RATIO * low) detected_polarity = SYNC_LOW;
        sync_sum_ptr = 0;
        sync_sum_high = 0;
        sync_sum_low = 0;
    }

    uint16_t pol = running_polarity;
    if (pol != edge_polarity) {
        // New polarity: the pulse widths and any vertical interval seen so
        // far were told apart the other way.  Wait for the next vertical
        // interval, so that no frame starts on a line that merely looked like
        // its first one.
        set_edge_polarity(pol);
        p = t;
        lead_pulse = 0;
        hline = -1;
        h = -1;
    }
    if (csync_now == pol) {  // leading edge
        if (h < 0) {
            lc.idle_pulses++;
            idle_line_log(t - p, lead_pulse);
            lead_pulse = lc.idle_pulses;
        }
        p = t;
        return;
    }
    // The pulse that ended the window: its leading edge was counted, not
    // measured, so its width is unknown.
    if (h < 0 && lc.idle_pulses == 0) return;
    time_t width = t - p;
    if (width >= MAX_BROAD_TICKS) return;  // its leading edge was not watched
    if (width > MAX_LINE_PULSE_TICKS) {  // broad pulse: vertical interval
        if (h < 0) vertical_interval_at(lc.frame_end_pulse + lc.idle_pulses, t);
        hline = 0;
        return;
    }
    if (h != 0) {
        // A vsync edge that came during this pulse waits behind this
        // handler: take it now, or its line would be the frame's first.
        if (!(exti->pr & LINE_VSYNC)) return;
        exti->pr = LINE_VSYNC;  // the request first, then what it pended
        nvic_clear_pending(IRQ_NR_EXTI15_10);
        IRQ_vsync();
        if (hline != 0) return;
    }
    count_from(t);
}

// PA8 at the sync level.  Read late in the handler: a glitch that raised
// the request is over by then.
static inline __attribute__((always_inline)) bool_t at_sync_level() {
    return !((gpioa->idr ^ lc.sync_level_xor) & LINE_CSYNC);
}

// Ticks since the last pulse counted, from SysTick (24 bits, counting down):
// quicker than time_now().
static inline __attribute__((always_inline)) time_t since_last_pulse(uint32_t now_val) {
    return (lc.last_pulse_val - now_val) & STK_VAL_CURRENT;
}

// The last line's pixels started but TIM1 never did (IRQ_osd_pre_start came
// too late, held up by a glitch's interrupt): nothing would close the
// window, so it is closed here, as IRQ_osd_end does.
static VIDEO_HOT void window_close_now() {
    *dispctl_reg = dispctl_off;
    stm32::dma_chn *ch = display_dma;
    ch->ccr = 0;
    ch->cndtr = line_halfwords;
}

// Pulse h ends the frame, its window over.  Out of line, so that the window
// lines' path needs no registers saved.
static VIDEO_HOT void window_end(int h) {
    stm32::tim *t1 = tim1;
    // A line whose pixel start is still to come (TIM2 running, TIM1
    // waiting for it) is let run: its end closes the window.
    if (!(tim2->cr1 & TIM_CR1_CEN)) {
        t1->smcr = 0;
        if (!(t1->cr1 & TIM_CR1_CEN) && (display_dma->ccr & DMA_CCR_EN)) window_close_now();
    }
    hline = -1;
    frame = frame + 1;
    lc.frame_end_pulse = (unsigned)h;
    lc.idle_pulses = 0;
    // The measurement goes on from this pulse's leading edge, taken here
    // (its ringing is no new pulse), on both edges.
    measured_level = edge_polarity;
    exti->rtsr |= SYNC_LINES;
    exti->ftsr |= SYNC_LINES;
}

// A counted pulse h from the window's first line on: arm the line, or end
// the frame once its window is over.
static inline __attribute__((always_inline)) void window_pulse(int h, unsigned stop) {
    if ((unsigned)h >= stop) {
        window_end(h);
        return;
    }
    hline = h;
    tim1->smcr = TIM1_SMCR_LINE;
}

// A pulse before the window, at least MIN_PULSE_GAP after the last one:
// count it, with the pulses lost before it (the line period is known), and
// log its period.  Out of line, so that the window lines' path needs no
// registers saved.
static VIDEO_HOT void csync_early(int h, unsigned vs) {
    uint32_t now = stk->val;
    time_t period = since_last_pulse(now);
    if (period < MIN_PULSE_GAP || !at_sync_level()) return;
    if (polarity_changed()) return;
    lc.last_pulse_val = now;
    window_stop_update(vs);
    // Pulses come at most one line apart (the equalising ones half a line):
    // a longer period lost pulses.  The line period is taken from whole
    // lines only.
    time_t line = line_ticks;
    unsigned lines = line && !pulse_restored && period > line + line / 2 ? (period + line / 2) / line : 1;
    if (lines > 1 && lines <= MAX_LOST_PULSES + 1 && (unsigned)h + lines - 1 < vs) {
        h += (int)lines - 1;
        period /= lines;
        pulse_restored = TRUE;
    } else {
        pulse_restored = FALSE;
        if (h >= LOG_FIRST_PULSE) line_ticks = period;
    }
    if (h >= LOG_FIRST_PULSE) sync_log_put(period);
    hline = h;
}

extern "C" VIDEO_HOT void IRQ_csync() {
    exti->pr = LINE_CSYNC;
    int h = hline;
    if (h <= 0) {
        csync_measure(h);
        return;
    }
    h++;
    unsigned vs = vstart;
    if ((unsigned)h < vs) {
        csync_early(h, vs);
        return;
    }
    // A window line.  The first one comes at least MIN_PULSE_GAP after the
    // last pulse before the window.  On the others, TIM1 still armed means
    // this line's trailing edge has not come yet: this is its ringing or a
    // glitch in it.
    if ((unsigned)h == vs) {
        if (since_last_pulse(stk->val) < MIN_PULSE_GAP) return;
    } else {
        if (tim1->smcr == TIM1_SMCR_LINE) return;
    }
    if (!at_sync_level()) return;
    window_pulse(h, lc.window_stop);
}

// ---- Pipeline handlers ---------------------------------------------------
extern "C" VIDEO_HOT void IRQ_osd_pre_start() {
    tim1->smcr = TIM1_SMCR_START;
    tim2->sr = 0;
    // Held up past the pixel start (by a glitch's interrupt): the pixels
    // have started, TIM2's trigger has gone by and TIM1 waits for nothing.
    // Started here, it still closes the window within the line.
    if (!(tim2->cr1 & TIM_CR1_CEN) && (display_dma->ccr & DMA_CCR_EN) && !(tim1->cr1 & TIM_CR1_CEN))
        tim1->cr1 |= TIM_CR1_CEN;
    delay_us(1);
}

extern "C" VIDEO_HOT void IRQ_osd_pre_end() {
    tim1->sr = 0;
    delay_us(1);
}

extern "C" VIDEO_HOT void IRQ_osd_end() {
    dma1->ifcr = DMA_IFCR_CGIF6;
    tim1->cr1 &= ~TIM_CR1_CEN;
    stm32::dma_chn *ch = display_dma;
    ch->ccr = 0;
    ch->cndtr = line_halfwords;
    if (!(line_doubled && !((hline - vstart) & 1))) ch->cmar += sizeof display_dat[0];
}

// Vector slots.
extern "C" {
void IRQ_16() noexcept __attribute__((alias("IRQ_osd_end")));
void IRQ_23() noexcept __attribute__((alias("IRQ_csync")));
void IRQ_27() noexcept __attribute__((alias("IRQ_osd_pre_end")));
void IRQ_28() noexcept __attribute__((alias("IRQ_osd_pre_start")));
void IRQ_40() noexcept __attribute__((alias("IRQ_vsync")));
}

// ---- Start-up set-up -----------------------------------------------------
static void setup_slave_timer(stm32::tim *tim) {
    tim->psc = 0;
    tim->egr = TIM_EGR_UG;
    tim->cr2 = 0;
    tim->dier = TIM_DIER_UDE;
    tim->cr1 = SLAVE_CR1;
    tim->smcr = SLAVE_SMCR;
}

static void setup_dispctl_mode() {
    bool spi1_out = startup_display_spi == 1;
    stm32::gpio *port = spi1_out ? gpioa : gpiob;
    unsigned clk = spi1_out ? 5 : 13, dat = spi1_out ? 7 : 15;
    gpio_configure_pin(port, clk, GPIO_AF_PP_50MHZ);
    gpio_configure_pin(port, dat, GPIO_AF_PP_50MHZ);

    switch (startup_dispctl_mode) {
    case DISPCTL_enable_high:
        gpio_configure_pin(gpioa, 15, GPIO_OUT_PP_50MHZ_LOW);
        dispctl_reg = &gpioa->bsrr;
        dispctl_on = gpio_bsrr_bs(15);
        dispctl_off = gpio_bsrr_br(15);
        break;
    case DISPCTL_enable_low:
        gpio_configure_pin(gpioa, 15, GPIO_OUT_PP_50MHZ_HIGH);
        dispctl_reg = &gpioa->bsrr;
        dispctl_on = gpio_bsrr_br(15);
        dispctl_off = gpio_bsrr_bs(15);
        break;
    default:  // tristate, also for a mode this firmware never stores
        dispctl_reg = spi1_out ? &gpioa->crl : &gpiob->crh;
        dispctl_on = *dispctl_reg;
        gpio_configure_pin(port, dat, GPIO_IN_FLOATING);
        dispctl_off = *dispctl_reg;
        break;
    }
}

void video_init() {
    vi_pulse = 0;  // the frame length is measured anew
    // Pixel DMA on the chosen SPI's transmit request.
    display_dma = startup_display_spi == 1 ? &dma1->ch3 : &dma1->ch5;
    display_dma->cpar = addr32(startup_display_spi == 1 ? &spi1->dr : &spi2->dr);
    setup_spi(config.display_timing == DISP_VGA ? DISP_VGA : DISP_15KHZ);

    // Sync inputs: line 8 on port A, line 14 on port B.
    afio->exticr[3] = (afio->exticr[3] & ~EXTICR4_EXTI14_MASK) | EXTICR4_EXTI14_PB;
    exti->imr |= SYNC_LINES;

    // Channel 2: TIM2 update starts the pixel channel.
    dma1->ch2.cpar = addr32(&display_dma->ccr);
    dma1->ch2.cmar = addr32(&dma_display_ccr);
    dma1->ch2.cndtr = 1;
    dma1->ch2.ccr = DMA_CCR_CH2;
    setup_slave_timer(tim2);
    setup_dispctl_mode();

    // Channel 7: TIM4 update switches the display enable on.
    dma1->ch7.cpar = addr32(dispctl_reg);
    dma1->ch7.cmar = addr32(&dispctl_on);
    dma1->ch7.cndtr = 1;
    dma1->ch7.ccr = DMA_CCR_CH7;
    setup_slave_timer(tim4);

    tim2->ccmr1 = 0;
    tim2->dier |= TIM_DIER_CC1IE;

    // TIM1: line master, reset by the trailing sync edge on TI1.
    tim1->psc = 0;
    tim1->arr = 0xFFFF;
    tim1->ccmr1 = TIM_CCMR1_CC1S_TI1;
    tim1->cr2 = TIM_CR2_MMS_UPDATE;
    tim1->cr1 = TIM1_CR1_INIT;
    tim1->ccer = TIM_CCER_CC1E;

    // Channel 6: TIM1 compare 3 switches the display enable off.
    dma1->ch6.cpar = addr32(dispctl_reg);
    dma1->ch6.cmar = addr32(&dispctl_off);
    dma1->ch6.cndtr = 1;
    dma1->ch6.ccr = DMA_CCR_CH6;

    tim1->ccmr2 = 0;
    tim1->dier = TIM_DIER_CC3DE;
    tim2->cr2 = TIM_CR2_MMS_UPDATE;
    tim1->dier |= TIM_DIER_CC4IE;

    set_polarity();
    // No vertical interval seen yet: no frame is counted before one.
    hline = -1;
}

// TIM1 leaves the sync and the count waits for a vertical interval; the
// sync interrupts are held off meanwhile.
void video_sync_lost() {
    irq_disable();
    tim1->smcr = 0;
    hline = -1;
    irq_enable();
}

// ---- Automatic selection -------------------------------------------------
bool_t do_autosync() {
    if (config.display_timing != DISP_AUTO) return FALSE;

    // One snapshot, so the mean and the spread test see the same entries.
    int32_t log[ARRAY_SIZE(sync_log)];
    uint32_t sum = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(sync_log); i++) {
        log[i] = sync_log[i];
        sum += (uint32_t)log[i];
    }
    time_t avg_sync_time = sum / ARRAY_SIZE(sync_log);
    bool_t valid_sync_data = avg_sync_time != 0;
    for (unsigned i = 0; i < ARRAY_SIZE(sync_log); i++) {
        int diff = (int32_t)((uint32_t)log[i] - avg_sync_time);
        if (diff < -10 || diff > 10) valid_sync_data = FALSE;
    }
    if (!valid_sync_data) return FALSE;

    unsigned int avg_hz = 9000000u / avg_sync_time;
    if (avg_hz > 19999) {
        if (running_display_timing != DISP_VGA) setup_spi(DISP_VGA);
    } else {
        if (running_display_timing != DISP_15KHZ) setup_spi(DISP_15KHZ);
    }
    return TRUE;
}

bool_t do_polarity_autosync() {
    if (config.polarity != SYNC_AUTO) return FALSE;
    if (detected_polarity == running_polarity) return FALSE;
    running_polarity = detected_polarity;
    return TRUE;
}
