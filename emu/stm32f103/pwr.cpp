/*
 * Keeps CR and CSR behind the RCC's gate, reading 0 without a clock and dropping writes without a
 * clock or under reset, and passes EWUP to on_wakeup_pin at CSR writes.
 */
#include "stm32f103/pwr.h"


namespace emu {

uint32_t Pwr::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    uint32_t v = (offset & ~3u) == CR ? cr_ : (offset & ~3u) == CSR ? csr_ : 0;
    return read_lanes(v, offset, size);
}

void Pwr::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(BASE)) return;
    uint32_t mask = write_lanes(value, offset, size);
    value &= mask;
    switch (offset & ~3u) {
    case CR: {
        uint32_t v = (cr_ & ~mask) | value;
        if (v & CWUF) csr_ &= ~1u;  // WUF
        if (v & CSBF) csr_ &= ~2u;  // SBF
        cr_ = v & 0x1F3;            // CWUF and CSBF read as 0
        break;
    }
    case CSR:
        // Only EWUP is writable here; WUF and SBF are cleared through CR.
        csr_ = (csr_ & ~(mask & EWUP)) | (value & EWUP);
        if (on_wakeup_pin) on_wakeup_pin(csr_ & EWUP);
        break;
    default: break;
    }
}

}  // namespace emu
