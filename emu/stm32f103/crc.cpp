/*
 * Keeps a running CRC in dr_, advanced by step() on each DR write; with the unit's RCC clock off,
 * reads give 0 and writes do nothing.
 */
#include "stm32f103/crc.h"

namespace emu {

uint32_t Crc::step(uint32_t crc, uint32_t word) {
    crc ^= word;
    // The top bit is tested before the shift drops it: 0x80000000 becomes POLY, 0x40000000 becomes
    // 0x80000000.
    for (int i = 0; i < 32; i++) crc = (crc & 0x80000000u) ? (crc << 1) ^ POLY : crc << 1;
    return crc;
}

uint32_t Crc::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    uint32_t v = (offset & ~3u) == DR ? dr_ : (offset & ~3u) == IDR ? idr_ : 0;
    return read_lanes(v, offset, size);
}

void Crc::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.enabled(BASE)) return;
    write_lanes(value, offset, size);  // the word a narrow write completes: its other lanes 0
    switch (offset & ~3u) {
    case DR: dr_ = step(dr_, value); break;
    case IDR: idr_ = value & IDR_MASK; break;
    case CR:
        if (value & CR_RESET) dr_ = DR_RESET;
        break;
    default: break;
    }
}

}  // namespace emu
