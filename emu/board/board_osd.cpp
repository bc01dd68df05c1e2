// The OSD board's world: what sits on the chip's pins besides the console
// (the rotary encoder, the host's I2C master, the video signal and the
// monitor's view of the overlay, the Amiga keyboard cable), and the board's
// parts: the STM32F103C8 (64 KB, LQFP48) with an 8 MHz crystal, no LSE
// crystal, the console on USART1 (PA9/PA10).
#include <algorithm>

#include "world/amiga_keyboard.h"
#include "board/board.h"
#include "world/encoder.h"
#include "world/grabber.h"
#include "world/i2c_host.h"
#include "world/serial_terminal.h"

namespace emu {

const BoardSpec OSD_BOARD = {
    BoardKind::Osd, "osd", "STM32F103C8T6", 64 * 1024, false, false, false, pin_id('A', 9), pin_id('A', 10),
    {pin_id('B', 8), pin_id('B', 9), pin_id('B', 10), pin_id('A', 15)},
};

void Board::build_osd_world(Pins &world) {
    encoder_ = std::make_unique<Encoder>(sched, world, pin_id('A', 0), pin_id('A', 1), pin_id('A', 2));
    i2c_host_ = std::make_unique<I2cHost>(sched, world, pin_id('B', 6), pin_id('B', 7));  // with the bus pull-ups
    video_ = std::make_unique<VideoSource>(sched, world, pin_id('A', 8), pin_id('B', 14));
    grabber_ = std::make_unique<Grabber>(sched, world, *video_, pin_id('A', 15), Grabber::DataPin{pin_id('A', 7), spi_[1]},
                                         Grabber::DataPin{pin_id('B', 15), spi_[2]});
    std::vector<uint8_t> glyphs;
    if (Grabber::font_from_image(image_, glyphs).empty()) grabber_->set_font(glyphs);
    // Per-line figures for the statistics: IRQ_csync (interrupt 23) on lines
    // the grabber saw a window on, and the run of frames with a window.
    cpu_->on_exc_return = [this](int exc, Cycles start, Cycles own) {
        if (exc == 16 + 23 && start >= line_start_) line_csync_max_ = std::max(line_csync_max_, own);
    };
    video_->listen_line([this](const VideoSource::Line &l) {
        if (grabber_->window_lines() != seen_window_lines_) {
            seen_window_lines_ = grabber_->window_lines();
            csync_window_max_ = std::max(csync_window_max_, line_csync_max_);
        }
        line_csync_max_ = 0, line_start_ = l.start;
        if (grabber_->frames() != seen_frames_) {
            seen_frames_ = grabber_->frames();
            int n = grabber_->last_frame_window_lines();
            if (n == 0) streak_ = 0;
            else if (streak_++ == 0) streak_min_ = streak_max_ = n;
            else streak_min_ = std::min(streak_min_, n), streak_max_ = std::max(streak_max_, n);
        }
    });
    // The keyboard cable: the computer and the keyboard on KCLK (PB4) and KDAT (PB3).
    computer_ = std::make_unique<AmigaComputer>(sched, world, pin_id('B', 4), pin_id('B', 3));
    keyboard_ = std::make_unique<AmigaKeyboard>(sched, world, pin_id('B', 4), pin_id('B', 3));
}


}  // namespace emu
