#include "board/board.h"

#include <cstring>

#include "stm32f103/flash.h"
#include "world/amiga_keyboard.h"
#include "world/encoder.h"
#include "world/grabber.h"
#include "world/i2c_host.h"
#include "world/serial_terminal.h"

namespace emu {

// ---- the boards ----

const BoardSpec &board_spec(BoardKind k) { return k == BoardKind::NucleoF103rb ? NUCLEO_F103RB_BOARD : OSD_BOARD; }

bool parse_board(const std::string &name, BoardKind &k) {
    for (const BoardSpec *b : {&OSD_BOARD, &NUCLEO_F103RB_BOARD})
        if (name == b->name) return k = b->kind, true;
    return false;
}

void Board::button(bool pressed) {
    if (button_driver_ >= 0) pins.drive(button_driver_, pressed ? Drive::Low : Drive::Z);
}

// ---- the board ----

Board::Board(const Image &image, Options opt) : image_(image), opt_(opt), spec_(board_spec(opt.board)) {
    if (!osd_world()) opt_.video = VideoMode::None;  // the OSD board's video source has nothing to drive
    chip_ = std::make_unique<Chip>(sched, pins, bus,
                                   ChipOptions{spec_.flash_size, spec_.all_of_port_c, spec_.hse_clock,
                                               opt_.lse || spec_.lse, opt_.dead_crystal});
    probes_ = std::make_unique<Probes>(image_, chip_->cpu());
    // The console cable: a terminal at 115200 8N1 on the chip's TX and RX.
    console_ = std::make_unique<SerialTerminal>(sched, pins, spec_.pin("TX"), spec_.pin("RX"));
    console_->on_byte = [this](uint8_t c) {
        if (on_console) on_console(c);
    };
    if (osd_world()) {
        build_osd_world(pins);
    } else {
        build_osd_world(elsewhere_);
        build_nucleo_world();
    }
    cpu().set_poll_quantum(opt.poll_quantum);
    cpu().set_delay_loops(opt.fast_delays);
}

Board::~Board() = default;

void Board::program_image() {
    for (const Image::Segment &s : image_.segments) chip_->flash_ctl().load_image(s.bytes.data(), s.bytes.size(), s.addr);
}

void Board::load_flash(const uint8_t *bytes) { chip_->flash_ctl().load_image(bytes, spec_.flash_size, 0); }

void Board::power_on() {
    if (powered_) probes_->power_off();
    // The video source is outside the chip: it starts with the first power-on
    // and runs on through power cycles and resets.
    if (!powered_) {
        video_->set_vsync_form(opt_.vsync_form);
        video_->set_disturbance(opt_.disturbance);
        video_->set_mode(opt_.video, opt_.sync_polarity, opt_.custom);
    }
    powered_ = true;
    chip_->power_loss();
    probes_->fill_stacks();
    encoder_->settle();  // the switches start at rest; a turn does not outlast the power cycle
    chip_->reset_models();
}

void Board::power_cycle() { power_on(); }

Cpu::Exit Board::run_until(Cycles t) { return cpu().run(t); }

void Board::type(const std::string &bytes) { console_->send(bytes); }

void Board::jumper(int a, int b, bool on) {
    if (on) pins.join(a, b);
    else pins.split(a, b);
}

// Ports A and B whole; of port C, PC13 to PC15 in the 48-pin package.
bool Board::has_pin(int pin) const {
    return pin >= 0 && pin < Pins::COUNT && (spec_.all_of_port_c || pin < pin_id('C', 0) || pin >= pin_id('C', 13));
}

void Board::wire_pins(int a, int b) { pins.join(a, b); }

void Board::pull(int pin, Drive d) { pins.drive(pins.attach(pin), d); }

int Board::pin_driver(int pin) {
    auto it = pin_drivers_.find(pin);
    if (it == pin_drivers_.end()) it = pin_drivers_.emplace(pin, pins.attach(pin)).first;
    return it->second;
}

void Board::drive_pin(int pin, Drive d) { pins.drive(pin_driver(pin), d); }

void Board::drive_pin_analog(int pin, double volts) { pins.drive_analog(pin_driver(pin), volts); }

void Board::poke(uint32_t addr, uint32_t value) { std::memcpy(cpu().ram() + (addr - Cpu::SRAM_BASE), &value, 4); }

}  // namespace emu
