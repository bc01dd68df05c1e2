// A board around the STM32F103: the core and every peripheral model wired as
// the chip wires them (board.cpp), and the world the board puts around it
// (one file per board): the OSD board (board_osd.cpp: its 8 MHz crystal,
// the jumpers, the console on USART1, the video, keyboard, encoder and I2C
// host) or a NUCLEO-F103RB (board_nucleo.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "board/image.h"
#include "core/sim.h"
#include "world/video_source.h"

namespace emu {

class Rcc;
class FlashCtl;
class Iwdg;
class Gpio;
class Afio;
class Usart;
class Dma;
class Timer;
class Exti;
class Spi;
class AmigaKeyboard;
class AmigaComputer;
class Encoder;
class I2c;
class I2cHost;
class Grabber;
class SerialTerminal;
class Pwr;
class Bkp;
class Rtc;
class Mco;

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
    int console_tx, console_rx;  // the chip's pins the console's terminal sits on
    std::vector<int> report_pins;  // what the `pins` action shows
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
    enum class Reset { PowerOn, Watchdog, Software, WindowWatchdog, Pin };  // Pin: NRST pulled low (the reset button)

    Board(const Image &image, Options opt);
    ~Board();

    Scheduler sched;
    Pins pins;
    Bus bus;

    Cpu &cpu() { return *cpu_; }
    const Image &image() const { return image_; }
    const BoardSpec &spec() const { return spec_; }
    bool osd_world() const { return spec_.kind == BoardKind::Osd; }  // video, keyboard, encoder, I2C host, jumpers
    uint8_t *flash();  // the whole array (spec().flash_size bytes)
    // Writes the image's segments into flash (the rest is left alone).
    void program_image();
    void load_flash(const uint8_t *bytes);  // the whole array, as a flash file holds it

    void power_on();     // cold start: RAM and every peripheral cleared
    void power_cycle();  // power off and on now
    void system_reset(Reset why);
    void reset_soon(Reset why);  // from inside a register access: once it is over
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
    void button(bool pressed);  // the user button (NUCLEO: B1 on PC13)
    // The OSD board's world.  Another board has none of it: these models
    // then sit on nets no pin of the chip reaches.
    Encoder &encoder() { return *encoder_; }  // PA0/PA1 encoder, PA2 select
    I2cHost &i2c_host() { return *i2c_host_; }  // the host master on PB6/PB7
    VideoSource &video() { return *video_; }  // PA8 csync/hsync, PB14 vsync
    Grabber &grabber() { return *grabber_; }  // the monitor's view of PA7/PB15 and PA15
    AmigaKeyboard &keyboard() { return *keyboard_; }  // KCLK on PB4, KDAT on PB3
    AmigaComputer &computer() { return *computer_; }  // the far end of the keyboard cable
    std::function<void(uint8_t)> on_console;  // a byte the console's terminal read from PA9
    std::function<void(const std::string &)> report;  // one "@<ms> action: result" line
    std::function<void(const std::string &)> failure;  // something asked for failed (a file not written)
    int awaiting = 0;  // reports of actions still under way (a frame, a transaction)

    // Statistics.
    unsigned resets(Reset why) const { return resets_[int(why)]; }
    // Video: the most cycles IRQ_csync took on a line that carried the window;
    // the frames in a row, up to the last one, that had a window, and the
    // fewest and most window lines among them.
    Cycles csync_window_max() const { return csync_window_max_; }
    uint64_t window_streak() const { return streak_; }
    int streak_lines_min() const { return streak_min_; }
    int streak_lines_max() const { return streak_max_; }
    // Deepest use of the stack between the two symbols, in bytes (0 if unknown).
    uint32_t stack_high_water(bool thread);

private:
    void wire();
    void wire_io();  // ports, AFIO, EXTI, USART1, SPI
    void build_osd_world(Pins &world);  // on `pins`, or on nets the chip does not reach
    void build_nucleo_world();
    void wire_backup_and_rest();
    void wire_low_power();  // Stop and Standby
    void standby_exit(uint32_t pwr_flags);  // Standby ends: the chip's power reset, the backup domain kept
    uint32_t afio_mapr() const;
    void reset_models();
    void scan_stacks();

    const Image &image_;
    Options opt_;
    const BoardSpec &spec_;
    Pins elsewhere_;  // nets no pin of the chip is on (another board's world models)
    int button_driver_ = -1;
    int wkup_pull_ = -1;  // PA0's pull-down while PWR_CSR.EWUP makes it the WKUP pin
    std::vector<uint8_t> own_flash_;
    std::unique_ptr<Cpu> cpu_;
    std::vector<std::unique_ptr<Device>> owned_;  // every peripheral model
    std::vector<Device *> devices_;               // reset order
    Rcc *rcc_ = nullptr;
    FlashCtl *flashctl_ = nullptr;
    Iwdg *iwdg_ = nullptr;
    Gpio *gpio_[3] = {};
    Afio *afio_ = nullptr;
    Usart *usart1_ = nullptr;
    Pwr *pwr_ = nullptr;
    Bkp *bkp_ = nullptr;
    Rtc *rtc_ = nullptr;
    Dma *dma1_ = nullptr;
    Timer *tim_[5] = {};  // 1..4
    Exti *exti_ = nullptr;
    Spi *spi_[3] = {};  // 1, 2
    std::unique_ptr<Encoder> encoder_;
    I2c *i2c1_ = nullptr;
    std::unique_ptr<I2cHost> i2c_host_;
    std::unique_ptr<VideoSource> video_;
    std::unique_ptr<Grabber> grabber_;
    Cycles line_start_ = 0, line_csync_max_ = 0, csync_window_max_ = 0;
    uint64_t seen_window_lines_ = 0, seen_frames_ = 0, streak_ = 0;
    int streak_min_ = 0, streak_max_ = 0;
    std::unique_ptr<AmigaComputer> computer_;
    std::unique_ptr<AmigaKeyboard> keyboard_;
    template <class T, class... A> T *add(uint32_t base, uint32_t size, A &&...args);

    std::unique_ptr<SerialTerminal> console_;
    std::unique_ptr<Mco> mco_;  // RCC's clock output on PA8
    std::map<int, int> pin_drivers_;  // drive_pin's external driver by pin
    int pin_driver(int pin);
    // Per timer input: its timer, and what updates its pin's edge demand.
    std::vector<std::pair<Timer *, std::function<void()>>> input_use_;
    unsigned resets_[5] = {};
    uint32_t stack_bounds_[4] = {};  // irq bottom, irq top, thread bottom, thread top
    uint32_t high_water_[2] = {};
    bool reset_pending_ = false;
    bool powered_ = false;
};

}  // namespace emu
