// The STM32F103 itself: the Cortex-M3 core and every peripheral model at
// its address, wired as the chip wires them (interrupt numbers, DMA1
// request channels, the timers' trigger links and the ADC's external
// triggers, the AFIO remaps, the debug port's pins, the clocks Stop and
// Standby hold), and the blocks of the map without a model.  The board
// (board/board.h) puts the world around it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/sim.h"

namespace emu {

class Rcc;
class FlashCtl;
class Iwdg;
class Gpio;
class Afio;
class Usart;
enum class Route : uint8_t;
class Dma;
class Timer;
class Exti;
class Spi;
class I2c;
class Pwr;
class Bkp;
class Rtc;
class Mco;

// What the part and its package decide, and the oscillators the board fits.
struct ChipOptions {
    uint32_t flash_size;  // bytes
    bool all_of_port_c;   // a 64-pin package: PC0..PC15 (else PC13..PC15 only)
    bool hse_clock;       // HSE is an external clock (bypass mode), not a crystal
    bool lse;             // a 32.768 kHz crystal
    bool dead_crystal;    // the HSE crystal does not start
};

// The chip's blocks in the peripheral map that have no model: name, base.
struct UnmodelledBlock {
    const char *name;
    uint32_t base;
};
constexpr UnmodelledBlock UNMODELLED_BLOCKS[] = {
    {"USB", 0x40005C00},  {"USB/CAN SRAM", 0x40006000},
    {"bxCAN", 0x40006400}, {"GPIOD", 0x40011400}, {"GPIOE", 0x40011800},
};

class Chip {
public:
    // The interrupt numbers (the vector table's positions 16 on).
    enum Irq : int {
        WWDG, PVD, TAMPER, RTC, FLASH, RCC, EXTI0, EXTI1, EXTI2, EXTI3, EXTI4,
        DMA1_CHANNEL1, DMA1_CHANNEL2, DMA1_CHANNEL3, DMA1_CHANNEL4, DMA1_CHANNEL5, DMA1_CHANNEL6, DMA1_CHANNEL7,
        ADC1_2, USB_HP_CAN_TX, USB_LP_CAN_RX0, CAN_RX1, CAN_SCE, EXTI9_5,
        TIM1_BRK, TIM1_UP, TIM1_TRG_COM, TIM1_CC, TIM2, TIM3, TIM4,
        I2C1_EV, I2C1_ER, I2C2_EV, I2C2_ER, SPI1, SPI2, USART1, USART2, USART3,
        EXTI15_10, RTCALARM, USBWAKEUP,
    };
    static_assert(EXTI9_5 == 23 && USBWAKEUP == 42);
    enum class Reset { PowerOn, Watchdog, Software, WindowWatchdog, Pin };  // Pin: NRST pulled low (the reset button)

    Chip(Scheduler &sched, Pins &pins, Bus &bus, const ChipOptions &opt);
    ~Chip();

    Cpu &cpu() { return *cpu_; }
    uint8_t *flash();  // the whole array
    FlashCtl &flash_ctl() { return *flashctl_; }
    Spi *spi(int n) { return spi_[n]; }  // 1, 2

    // What losing power does: RAM cleared, the flash interface's and the
    // clocks' power-on state, the backup domain lost (no backup battery).
    // reset_models() then brings every register to its reset value.
    void power_loss();
    void reset_models();
    void system_reset(Reset why);
    void reset_soon(Reset why);  // from inside a register access: once it is over
    unsigned resets(Reset why) const { return resets_[int(why)]; }

private:
    void wire();
    void wire_io();  // AFIO, EXTI, SPI, USART, the ports, I2C
    void wire_backup_and_rest();
    void wire_low_power();  // Stop and Standby
    void standby_exit(uint32_t pwr_flags);  // Standby ends: the chip's power reset, the backup domain kept
    uint32_t afio_mapr() const;
    // The pin the route reaches with this MAPR on the package; -1: none.
    int routed(Route r, uint32_t mapr) const;
    bool on_package(int pin) const;
    void route_usarts();
    template <class T, class... A> T *add(uint32_t base, uint32_t size, A &&...args);

    Scheduler &sched;
    Pins &pins;
    Bus &bus;
    ChipOptions opt_;
    int wkup_pull_ = -1;  // PA0's pull-down while PWR_CSR.EWUP makes it the WKUP pin
    std::unique_ptr<Cpu> cpu_;
    std::vector<std::unique_ptr<Device>> owned_;  // every peripheral model
    std::vector<Device *> devices_;               // reset order
    Rcc *rcc_ = nullptr;
    FlashCtl *flashctl_ = nullptr;
    Iwdg *iwdg_ = nullptr;
    Gpio *gpio_[3] = {};
    Afio *afio_ = nullptr;
    Usart *usart_[4] = {};  // 1..3
    Pwr *pwr_ = nullptr;
    Bkp *bkp_ = nullptr;
    Rtc *rtc_ = nullptr;
    Dma *dma1_ = nullptr;
    Timer *tim_[5] = {};  // 1..4
    Exti *exti_ = nullptr;
    Spi *spi_[3] = {};  // 1, 2
    I2c *i2c1_ = nullptr;
    std::unique_ptr<Mco> mco_;  // RCC's clock output on PA8
    // Per timer input: its timer, and what updates its pin's edge demand.
    std::vector<std::pair<Timer *, std::function<void()>>> input_use_;
    unsigned resets_[5] = {};
    bool reset_pending_ = false;
};

}  // namespace emu
