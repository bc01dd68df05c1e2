// Reset and clock control (RCC, 0x40021000): the oscillators with their
// start-up times, the PLL with its lock time, the system clock switch, the
// bus prescalers, the peripheral clock enables and resets, and the reset flags.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "core/sim.h"

namespace emu {

class Rcc : public Device {
public:
    static constexpr uint32_t BASE = 0x40021000;
    enum : uint32_t {
        CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
        AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24,
    };
    // CSR reset flags.
    enum : uint32_t {
        RMVF = 1u << 24, PINRSTF = 1u << 26, PORRSTF = 1u << 27, SFTRSTF = 1u << 28,
        IWDGRSTF = 1u << 29, WWDGRSTF = 1u << 30, LPWRRSTF = 1u << 31,
        RESET_FLAGS = 0xFD000000u & ~RMVF,
    };

    explicit Rcc(Scheduler &s);
    const char *name() const override { return "RCC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // System reset: everything but the CSR reset flags, which only a power-on
    // reset clears (power_on()).
    void reset() override;
    void power_on();                     // power-on reset: PORRSTF and PINRSTF set, others clear
    void set_reset_flags(uint32_t bits);  // the board records the cause of a system reset

    // Clock tree.
    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    uint32_t tim_clk_hz(int bus) const;  // bus 1 or 2; twice pclk when that prescaler is not 1
    uint32_t adc_clk_hz() const;
    uint32_t rtc_clk_hz() const;  // RTCCLK: 0 unless RTCEN and the selected source runs
    int sysclk_source() const { return int(cfgr_ >> 2) & 3; }  // SWS: 0 HSI, 1 HSE, 2 PLL
    // The clock CFGR.MCO selects for the MCO pin (SYSCLK, HSI, HSE or PLL/2),
    // 0 when none is selected or the selected one does not run.
    uint32_t mco_hz() const;

    // Clock enable of the block containing base_address; blocks without an
    // enable bit (flash interface, IWDG, RCC, EXTI, ...) always run.
    bool enabled(uint32_t base_address) const;
    // Enabled and not held in reset by its APB1RSTR / APB2RSTR bit: a block
    // held in reset keeps its reset values and ignores writes.
    bool writable(uint32_t base_address) const;
    bool hsi_on() const { return cr_ & CR_HSIRDY; }
    bool hse_ready() const { return cr_ & CR_HSERDY; }
    bool pll_ready() const { return cr_ & CR_PLLRDY; }

    // The world: a dead crystal (or a missing clock) never starts, and a running one stops.
    void set_crystal_dead(bool dead);
    // Stop ends: HSI runs and is the system clock, HSE and the PLL are off.
    void stop_exit();
    void add_clock_listener(std::function<void()> fn) { clock_listeners_.push_back(std::move(fn)); }
    // Called when software sets a bit in APB2RSTR / APB1RSTR, with the base
    // address of the block that is reset (once per block, on the 0 -> 1 edge).
    std::function<void(uint32_t base_address)> on_peripheral_reset;
    // BDCR.BDRST set: the backup domain (BKP registers, RTC core) is reset.
    std::function<void()> on_backup_reset;
    // PWR_CR.DBP: BDCR's backup-domain bits are writable (unset: always).
    std::function<bool()> backup_writable;
    // Clock security system: HSE failure while it feeds the system clock.
    std::function<void()> on_css_failure;  // the NMI
    IrqLine irq;  // RCC global interrupt (ready flags)
    // Called after CFGR writes and oscillator changes (mco_hz() may differ).
    std::function<void()> on_mco_change;
    // Called when rtc_clk_hz() may have changed.
    std::function<void()> on_rtc_clock_change;

    // Settings (the board's components).
    uint32_t hse_hz = 8'000'000;
    bool hse_external_clock = false;  // OSC_IN driven by a clock (bypass mode), not a crystal
    uint32_t hsi_hz = 8'000'000;
    Cycles hse_startup = from_us(1500);  // crystal start-up
    Cycles hse_bypass_startup = from_us(1);
    Cycles hsi_startup = from_us(2);
    Cycles pll_lock = from_us(200);
    Cycles lsi_startup = from_us(85);
    uint32_t lsi_hz = 40'000;
    bool lse_fitted = false;  // no 32.768 kHz crystal: LSERDY never sets
    Cycles lse_startup = from_ms(1000);

    enum : uint32_t {
        CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSEON = 1u << 16, CR_HSERDY = 1u << 17,
        CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19, CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25,
    };

private:
    void osc_changed();  // re-evaluate every oscillator after an on/off or readiness change
    void start_or_stop(uint32_t on_bit, uint32_t rdy_bit, bool can_run, Cycles delay, Scheduler::Id &ev, uint32_t cir_flag);
    void try_switch();
    bool source_ready(int sw) const;
    void ready_flag(uint32_t cir_flag);
    void update_irq();
    void notify_clocks();
    uint32_t pll_hz() const;
    void write_rstr(uint32_t &reg, uint32_t value, bool apb2);

    Scheduler &sched_;
    uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    bool crystal_dead_ = false;
    Scheduler::Id hsi_ev_ = 0, hse_ev_ = 0, pll_ev_ = 0, lsi_ev_ = 0, lse_ev_ = 0;
    uint32_t last_clocks_[4] = {};
    std::vector<std::function<void()>> clock_listeners_;
};

}  // namespace emu
