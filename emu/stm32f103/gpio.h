// General-purpose I/O port (GPIOA..C at 0x40010800 + 0x400 * port): the
// CNF/MODE fields of CRL/CRH, input data from the pins, output data with the
// atomic set/reset registers, and the configuration lock.
#pragma once
#include <cstdint>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Gpio : public Device {
public:
    static constexpr uint32_t BASE_A = 0x40010800;
    enum : uint32_t { CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18 };

    Gpio(Scheduler &s, Pins &pins, const Rcc &rcc, int port);  // port 0 = A, 1 = B, 2 = C
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    uint32_t base() const { return BASE_A + 0x400u * uint32_t(port_); }
    uint16_t odr() const { return odr_; }
    uint8_t field(int pin) const { return uint8_t((pin < 8 ? crl_ >> (4 * pin) : crh_ >> (4 * (pin - 8))) & 0xF); }
    bool locked() const { return lckk_; }

private:
    uint32_t idr() const;
    void apply();  // hand every pin's field and output bit to the pins
    void write_cr(uint32_t &reg, uint32_t value, int first_pin);
    void write_lckr(uint32_t value);

    [[maybe_unused]] Scheduler &sched_;
    Pins &pins_;
    const Rcc &rcc_;
    int port_;
    char name_[6] = "GPIOx";
    uint32_t crl_ = 0, crh_ = 0;
    uint16_t odr_ = 0;
    uint16_t lck_ = 0;  // LCK[15:0] as written
    bool lckk_ = false;  // lock active until reset
    int lock_stage_ = 0;  // progress of the write 1, write 0, write 1, read sequence
};

}  // namespace emu
