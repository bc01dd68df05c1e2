// The OSD board's world: what sits on the chip's pins besides the console
// (the rotary encoder, the host's I2C master, the video signal and the
// monitor's view of the overlay, the Amiga keyboard cable), and the board's
// parts: the STM32F103C8 (64 KB, LQFP48) with an 8 MHz crystal, no LSE
// crystal, the console on USART1 (PA9/PA10).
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
    grabber_ = std::make_unique<Grabber>(sched, world, *video_, pin_id('A', 15), Grabber::DataPin{pin_id('A', 7), chip_->spi(1)},
                                         Grabber::DataPin{pin_id('B', 15), chip_->spi(2)});
    std::vector<uint8_t> glyphs;
    if (Grabber::font_from_image(image_, glyphs).empty()) grabber_->set_font(glyphs);
    probes_->watch_csync(*video_, *grabber_);
    // The keyboard cable: the computer and the keyboard on KCLK (PB4) and KDAT (PB3).
    computer_ = std::make_unique<AmigaComputer>(sched, world, pin_id('B', 4), pin_id('B', 3));
    keyboard_ = std::make_unique<AmigaKeyboard>(sched, world, pin_id('B', 4), pin_id('B', 3));
}


}  // namespace emu
