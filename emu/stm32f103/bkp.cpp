/*
 * Keeps the backup registers as 16-bit values; reads need RCC's gate open, writes also need PWR's
 * backup write enable and are otherwise dropped.
 */
#include "stm32f103/bkp.h"

namespace emu {

void Bkp::backup_reset() {
    for (uint16_t &d : dr_) d = 0;
    rtccr_ = cr_ = csr_ = 0;
}

uint32_t Bkp::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    uint32_t o = offset & ~3u, v = 0;
    // DR10 gives index (0x28 - 0x04) / 4 = 9; offset 0 matches no branch and reads 0.
    if (o >= DR1 && o <= DR10) v = dr_[(o - DR1) / 4];
    else if (o == RTCCR) v = rtccr_;
    else if (o == CR) v = cr_;
    else if (o == CSR) v = csr_;
    return read_lanes(v, offset, size);
}

void Bkp::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(BASE) || !pwr_.backup_writable()) return;
    uint32_t mask = write_lanes(value, offset, size);
    auto merge = [&](uint16_t old) { return uint16_t((old & ~mask) | (value & mask)); };
    uint32_t o = offset & ~3u;
    if (o >= DR1 && o <= DR10) dr_[(o - DR1) / 4] = merge(dr_[(o - DR1) / 4]);
    else if (o == RTCCR) rtccr_ = merge(rtccr_) & 0x3FF;
    else if (o == CR) cr_ = merge(cr_) & 0x3;
    else if (o == CSR) {
        // Only bit 2 is taken from the write; bits 8 and 9 keep their stored value.
        uint16_t v = merge(csr_);
        // CTE and CTI clear the (never set) tamper flags and read as 0.
        csr_ = uint16_t((csr_ & 0x300) | (v & 0x4));
    }
}

}  // namespace emu
