// The OSD board's world: what sits on the chip's pins besides the console
// (the rotary encoder, the host's I2C master, the video signal and the
// monitor's view of the overlay, the Amiga keyboard cable), and the board's
// parts: the STM32F103C8 (64 KB, LQFP48) with an 8 MHz crystal, no LSE
// crystal, the console on USART1; which pin carries what is OSD_PINS.
#include "world/amiga_keyboard.h"
#include "board/board.h"
#include "world/encoder.h"
#include "world/grabber.h"
#include "world/i2c_host.h"
#include "world/serial_terminal.h"

namespace emu {

namespace {

// In pin order: VCD's default probes follow it.
constexpr BoardPin OSD_PINS[] = {
    {"ENC_A", pin_id('A', 0), "rotary encoder contact A, to ground (the chip's pull-up)"},
    {"ENC_B", pin_id('A', 1), "rotary encoder contact B, to ground"},
    {"SELECT", pin_id('A', 2), "select button, to ground"},
    {"SCK1", pin_id('A', 5), "SPI1's clock: not wired, a probe point for the pixel stream"},
    {"PIXEL1", pin_id('A', 7), "pixel output to the mixer from SPI1"},
    {"CSYNC", pin_id('A', 8), "composite sync (hsync at 31 kHz) from the video input"},
    {"TX", pin_id('A', 9), "console: USART1 TX to the terminal"},
    {"RX", pin_id('A', 10), "console: USART1 RX from the terminal"},
    {"DISPEN", pin_id('A', 15), "display enable to the mixer"},
    {"KDAT", pin_id('B', 3), "Amiga keyboard data, on the cable to the computer"},
    {"KCLK", pin_id('B', 4), "Amiga keyboard clock, on the cable to the computer"},
    {"SCL", pin_id('B', 6), "the host's I2C clock, with its pull-up"},
    {"SDA", pin_id('B', 7), "the host's I2C data, with its pull-up"},
    {"USER0", pin_id('B', 8), "user output 0"},
    {"USER1", pin_id('B', 9), "user output 1"},
    {"USER2", pin_id('B', 10), "user output 2"},
    {"SCK2", pin_id('B', 13), "SPI2's clock: not wired, a probe point for the pixel stream"},
    {"VSYNC", pin_id('B', 14), "vertical sync from the video input"},
    {"PIXEL2", pin_id('B', 15), "pixel output to the mixer from SPI2"},
};

constexpr BoardJumper OSD_JUMPERS[] = {
    {"A0-A1", pin_id('A', 0), pin_id('A', 1), "host protocol: the OSD commands at 0x10, not the LCD at 0x27"},
    {"A1-A2", pin_id('A', 1), pin_id('A', 2), "factory settings at power-up"},
};

// A signal of the table, looked up when the emulator is built.
consteval int osd_pin(std::string_view signal) {
    int p = pin_of(OSD_PINS, signal);
    if (p < 0) throw "no such signal on the OSD board";
    return p;
}

}  // namespace

const BoardSpec OSD_BOARD = {
    BoardKind::Osd, "osd", "STM32F103C8T6", 64 * 1024, false, false, false,
    OSD_PINS,       OSD_JUMPERS, {"USER0", "USER1", "USER2", "DISPEN"},
};

void Board::build_osd_world(Pins &world) {
    encoder_ = std::make_unique<Encoder>(sched, world, osd_pin("ENC_A"), osd_pin("ENC_B"), osd_pin("SELECT"));
    i2c_host_ = std::make_unique<I2cHost>(sched, world, osd_pin("SCL"), osd_pin("SDA"));  // with the bus pull-ups
    video_ = std::make_unique<VideoSource>(sched, world, osd_pin("CSYNC"), osd_pin("VSYNC"));
    grabber_ = std::make_unique<Grabber>(sched, world, *video_, osd_pin("DISPEN"),
                                         Grabber::DataPin{osd_pin("PIXEL1"), chip_->spi(1)},
                                         Grabber::DataPin{osd_pin("PIXEL2"), chip_->spi(2)});
    std::vector<uint8_t> glyphs;
    if (Grabber::font_from_image(image_, glyphs).empty()) grabber_->set_font(glyphs);
    probes_->watch_csync(*video_, *grabber_);
    // The keyboard cable: the computer and the keyboard on KCLK and KDAT.
    computer_ = std::make_unique<AmigaComputer>(sched, world, osd_pin("KCLK"), osd_pin("KDAT"));
    keyboard_ = std::make_unique<AmigaKeyboard>(sched, world, osd_pin("KCLK"), osd_pin("KDAT"));
}


}  // namespace emu
