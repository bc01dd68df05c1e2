// CRC calculation unit (CRC, AHB 0x40023000): each 32-bit word written to
// DR enters the CRC-32 (polynomial 0x04C11DB7, MSB first, no reflection or
// final inversion) of DR's current value; CR.RESET puts DR back to
// 0xFFFFFFFF; IDR is an 8-bit scratch register.  Writes of a byte or half
// word are treated as the word they complete.
#pragma once
#include <cstdint>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Crc : public Device {
public:
    static constexpr uint32_t BASE = 0x40023000;
    enum : uint32_t { DR = 0x00, IDR = 0x04, CR = 0x08 };
    enum : uint32_t { CR_RESET = 1u << 0, IDR_MASK = 0xFF };
    static constexpr uint32_t DR_RESET = 0xFFFFFFFF, POLY = 0x04C11DB7;

    explicit Crc(const Rcc &rcc) : rcc_(rcc) {}
    const char *name() const override { return "CRC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override { dr_ = DR_RESET, idr_ = 0; }

    static uint32_t step(uint32_t crc, uint32_t word);

private:
    const Rcc &rcc_;
    uint32_t dr_ = DR_RESET, idr_ = 0;
};

}  // namespace emu
