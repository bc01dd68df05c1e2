// Power control (PWR, 0x40007000): the backup-domain write protection (DBP)
// the BKP and RTC models obey, the wake-up and standby flags, the WKUP pin
// enable, the PVD output (the board's supply is always above the threshold),
// and which deep sleep a SLEEPDEEP WFI or WFE enters: Standby with PDDS,
// else Stop (LPDS only changes the wake-up time, not modelled).  The board
// carries out Stop and Standby.
#pragma once
#include <cstdint>
#include <functional>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Pwr : public Device {
public:
    static constexpr uint32_t BASE = 0x40007000;
    enum : uint32_t { CR = 0x00, CSR = 0x04 };
    enum : uint32_t { LPDS = 1u << 0, PDDS = 1u << 1, CWUF = 1u << 2, CSBF = 1u << 3, DBP = 1u << 8 };

    explicit Pwr(const Rcc &rcc) : rcc_(rcc) {}
    const char *name() const override { return "PWR"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override {
        cr_ = csr_ = 0;
        if (on_wakeup_pin) on_wakeup_pin(false);
    }
    enum : uint32_t { WUF = 1u << 0, SBF = 1u << 1, EWUP = 1u << 8 };

    bool backup_writable() const { return cr_ & DBP; }
    bool standby_selected() const { return cr_ & PDDS; }
    bool wakeup_pin_enabled() const { return csr_ & EWUP; }
    uint32_t csr() const { return csr_; }
    // The way out of Standby: CR resets, CSR keeps its flags and gains these.
    void standby_exit(uint32_t csr, uint32_t flags) {
        cr_ = 0, csr_ = csr | flags;
        if (on_wakeup_pin) on_wakeup_pin(csr_ & EWUP);
    }
    // EWUP changed: the WKUP pin (PA0) is forced to an input with pull-down while set.
    std::function<void(bool enabled)> on_wakeup_pin;

private:
    const Rcc &rcc_;
    uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace emu
