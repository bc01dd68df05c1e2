// Power control (PWR, 0x40007000): the backup-domain write protection (DBP)
// the BKP and RTC models obey, the wake-up and standby flags, and the PVD
// output (the board's supply is always above the threshold).  Stop and
// Standby are not modelled: setting LPDS or PDDS says so once.
#pragma once
#include <cstdint>

#include "rcc.h"
#include "sim.h"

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
    void reset() override { cr_ = csr_ = 0; }

    bool backup_writable() const { return cr_ & DBP; }

private:
    const Rcc &rcc_;
    uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace emu
