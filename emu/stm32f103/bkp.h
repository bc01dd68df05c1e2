// Backup registers (BKP, 0x40006C00) of a medium-density part: DR1..DR10,
// the RTC clock calibration register and the tamper control.  They keep
// their contents over system resets; a power-on (the board has no backup
// battery) or a backup-domain reset (RCC BDCR.BDRST) clears them.  Writes
// take effect only while PWR_CR.DBP is set.  The tamper pin is not driven
// by the world: TEF never sets.
#pragma once
#include <cstdint>

#include "stm32f103/pwr.h"
#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Bkp : public Device {
public:
    static constexpr uint32_t BASE = 0x40006C00;
    enum : uint32_t { DR1 = 0x04, DR10 = 0x28, RTCCR = 0x2C, CR = 0x30, CSR = 0x34 };

    Bkp(const Rcc &rcc, const Pwr &pwr) : rcc_(rcc), pwr_(pwr) {}
    const char *name() const override { return "BKP"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override {}  // the backup domain outlives a system reset
    void backup_reset();      // power-on and BDRST

    uint16_t dr(int n) const { return dr_[n - 1]; }  // 1..10

private:
    const Rcc &rcc_;
    const Pwr &pwr_;
    uint16_t dr_[10] = {};
    uint16_t rtccr_ = 0, cr_ = 0, csr_ = 0;
};

}  // namespace emu
