// A board: the STM32F103 (stm32f103/chip.h), the firmware image, the probes
// that read the firmware's statistics (probes.h), and the world the board
// puts around the chip (one file per board): the OSD board (board_osd.cpp:
// its 8 MHz crystal, the jumpers, the console on USART1, the video,
// keyboard, encoder and I2C host) or a NUCLEO-F103RB (board_nucleo.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/image.h"
#include "board/pins.h"
#include "board/probes.h"
#include "core/cpu.h"
#include "core/sim.h"
#include "stm32f103/chip.h"
#include "world/video_source.h"

namespace emu {

class AmigaKeyboard;
class AmigaComputer;
class Encoder;
class I2cHost;
class Grabber;
class SerialTerminal;

enum class BoardKind : uint8_t { Osd, NucleoF103rb };

// What a board fits around the chip.
struct BoardSpec {
    BoardKind kind;
    const char *name;        // as --board takes it
    const char *part;        // the chip's order code
    uint32_t flash_size;     // bytes
    bool all_of_port_c;      // a 64-pin package: PC0..PC15 (else PC13..PC15 only)
    bool hse_clock;          // HSE is an external clock (bypass mode), not a crystal
    bool lse;                // a 32.768 kHz crystal
    std::span<const BoardPin> pins;  // what the board wires to the chip's pins (the console on TX and RX)
    std::span<const BoardJumper> jumpers;
    std::vector<const char *> report;  // the signals the `pins` action shows
    int pin(std::string_view signal) const { return pin_of(pins, signal); }  // -1: none
};
const BoardSpec &board_spec(BoardKind k);
bool parse_board(const std::string &name, BoardKind &k);  // false: no such board
extern const BoardSpec OSD_BOARD, NUCLEO_F103RB_BOARD;

class Board {
public:
    struct Options {
        BoardKind board = BoardKind::Osd;
        bool dead_crystal = false;
        bool lse = false;  // a 32.768 kHz crystal on OSC32_IN/OSC32_OUT (PC14/PC15)
        Cycles poll_quantum = 0;  // busy-wait skipping off: the board's own timing
        bool fast_delays = true;  // SysTick delay loops run by the core itself (the same result, faster)
        VideoMode video = VideoMode::PalP;  // the signal from power-on
        SyncPolarity sync_polarity = SyncPolarity::Low;
        CustomTiming custom;  // for VideoMode::Custom
        VsyncForm vsync_form = VsyncForm::Serrated;
        SyncDisturbance disturbance;
    };
    using Reset = Chip::Reset;

    Board(const Image &image, Options opt);
    ~Board();

    Scheduler sched;
    Pins pins;
    Bus bus;

    Cpu &cpu() { return chip_->cpu(); }
    const Image &image() const { return image_; }
    const BoardSpec &spec() const { return spec_; }
    bool osd_world() const { return spec_.kind == BoardKind::Osd; }  // video, keyboard, encoder, I2C host, jumpers
    Chip &chip() { return *chip_; }
    uint8_t *flash() { return chip_->flash(); }  // the whole array (spec().flash_size bytes)
    // Writes the image's segments into flash (the rest is left alone).
    void program_image();
    void load_flash(const uint8_t *bytes);  // the whole array, as a flash file holds it

    void power_on();     // cold start: RAM and every peripheral cleared
    void power_cycle();  // power off and on now
    void system_reset(Reset why) { chip_->system_reset(why); }
    void reset_soon(Reset why) { chip_->reset_soon(why); }  // from inside a register access: once it is over
    Cpu::Exit run_until(Cycles t);

    // The world.
    void type(const std::string &bytes);  // console input at 115200 baud 8N1
    void jumper(int a, int b, bool on);
    bool has_pin(int pin) const;  // the package has it (a wire or a driver may go there)
    void wire_pins(int a, int b);  // a wire joining the two pins' nets
    void pull(int pin, Drive d);  // an external resistor (PullUp or PullDown) on the pin
    // The pin driven from outside: Z, Low or High, or an analog voltage.
    void drive_pin(int pin, Drive d);
    void drive_pin_analog(int pin, double volts);
    void poke(uint32_t addr, uint32_t value);
    void button(bool pressed);  // the user button (NUCLEO: B1)
    // The OSD board's world.  Another board has none of it: these models
    // then sit on nets no pin of the chip reaches.
    Encoder &encoder() { return *encoder_; }  // on ENC_A, ENC_B and SELECT
    I2cHost &i2c_host() { return *i2c_host_; }  // the host master on SCL/SDA
    VideoSource &video() { return *video_; }  // on CSYNC and VSYNC
    Grabber &grabber() { return *grabber_; }  // the monitor's view of PIXEL1/PIXEL2 and DISPEN
    AmigaKeyboard &keyboard() { return *keyboard_; }  // on KCLK and KDAT
    AmigaComputer &computer() { return *computer_; }  // the far end of the keyboard cable
    std::function<void(uint8_t)> on_console;  // a byte the console's terminal read from TX
    std::function<void(const std::string &)> report;  // one "@<ms> action: result" line
    std::function<void(const std::string &)> failure;  // something asked for failed (a file not written)
    int awaiting = 0;  // reports of actions still under way (a frame, a transaction)

    // Statistics.
    unsigned resets(Reset why) const { return chip_->resets(why); }
    // Video: the most cycles IRQ_csync took on a line that carried the window;
    // the frames in a row, up to the last one, that had a window, and the
    // fewest and most window lines among them.
    Cycles csync_window_max() const { return probes_->csync_window_max(); }
    uint64_t window_streak() const { return probes_->window_streak(); }
    int streak_lines_min() const { return probes_->streak_lines_min(); }
    int streak_lines_max() const { return probes_->streak_lines_max(); }
    // Deepest use of the stack between the two symbols, in bytes (0 if unknown).
    uint32_t stack_high_water(bool thread) { return probes_->stack_high_water(thread); }
    Probes &probes() { return *probes_; }

private:
    void build_osd_world(Pins &world);  // on `pins`, or on nets the chip does not reach
    void build_nucleo_world();

    const Image &image_;
    Options opt_;
    const BoardSpec &spec_;
    std::unique_ptr<Chip> chip_;
    std::unique_ptr<Probes> probes_;
    Pins elsewhere_;  // nets no pin of the chip is on (another board's world models)
    int button_driver_ = -1;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<I2cHost> i2c_host_;
    std::unique_ptr<VideoSource> video_;
    std::unique_ptr<Grabber> grabber_;
    std::unique_ptr<AmigaComputer> computer_;
    std::unique_ptr<AmigaKeyboard> keyboard_;
    std::unique_ptr<SerialTerminal> console_;
    std::map<int, int> pin_drivers_;  // drive_pin's external driver by pin
    int pin_driver(int pin);
    bool powered_ = false;
};

}  // namespace emu
