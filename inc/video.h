// Video overlay engine: frame composition, sync counting, the pixel and
// display-enable pipeline, and the automatic timing/polarity selection.
#pragma once
#include <cstdint>

#include "time.h"
#include "config.h"
#include "menu.h"  // config_active, config_display
#include "notify.h"
#include "util.h"

// Line buffer: one row of half-words per window line; column x sits in
// half-word x / 2 (even x high byte), bit 15 is the leftmost pixel.
constexpr unsigned DISPLAY_LINES = 52;
constexpr unsigned DISPLAY_LINE_HW = 21;
extern uint16_t display_dat[DISPLAY_LINES][DISPLAY_LINE_HW];
// Window height in video lines; 0: no window.
extern volatile uint16_t display_height;
// The record on screen (read by the end-of-line interrupt for its width).
extern const display *cur_display;

// Sync counting state.
extern volatile int hline;            // -1 idle, 0 vertical interval, >= 1 pulse number
extern volatile int frame;            // completed frames not yet handled
extern volatile unsigned int vstart;  // first window line
extern volatile int32_t sync_log[20]; // recent line periods, ticks
extern volatile int sync_log_ptr;
extern volatile uint16_t detected_polarity;

// Settings in force.  Start-up copies change only with a reset.
extern uint16_t startup_display_spi;   // 1: SPI1/PA7, otherwise SPI2/PB15
extern uint16_t startup_dispctl_mode;  // dispen
extern uint16_t running_polarity;      // SYNC_LOW or SYNC_HIGH
extern uint16_t running_display_timing; // DISP_15KHZ or DISP_VGA

// Words the enable DMA channels write at the window start and end.
extern uint32_t dispctl_on, dispctl_off;

// Overlay switch.
extern bool_t osd_on;

// Renders window line y (0..51) of d into display_dat[y].
void render_line(int y, const display *d);
// Picks the record to show, renders it and sets the window size.  Run by
// the main loop once per completed frame.
void video_compose_frame();
// TRUE from three lines before the overlay window until the next vertical
// interval (hline is -1 there): the main loop keeps out of the way then.
inline bool video_near_window() { return (unsigned)hline >= vstart - 3u; }
// A frame completed since the main loop last handled one; handling it
// clears the count.
inline bool video_frame_pending() { return frame != 0; }
inline void video_frame_handled() { frame = 0; }
// No frame for a while: the line counter idles until the next vertical
// interval.
void video_sync_lost();

// Makes video_mode (DISP_15KHZ or DISP_VGA) the pixel timing in force.
void setup_spi(uint16_t video_mode);
void setup_spi1();
void setup_spi2();
// Recomputes vstart and the line timers from the timing in force.
void slave_arr_update();
// Programs the sync edges from running_polarity.
void set_polarity();
// Blanks the overlay; within 500 us no line of pixels is in progress.
void display_off();
// Start-up set-up of the whole pipeline (SPI, DMA, timers, sync lines).
void video_init();

// Automatic selection, run once a second: TRUE when the line-period log was
// valid / when the running polarity changed.
bool_t do_autosync();
bool_t do_polarity_autosync();

// The five video interrupts (slots 23, 40, 16, 27, 28).
extern "C" {
void IRQ_csync();
void IRQ_vsync();
void IRQ_osd_end();
void IRQ_osd_pre_end();
void IRQ_osd_pre_start();
}
