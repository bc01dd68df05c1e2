/*
 * Holds the AFIO register words and tells the rest of the chip when pin routing may have changed.
 * Bus writes are merged by byte lane, masked, stored and then announced through changed(), whose
 * listeners read the new state back through the accessors. Both bus paths depend on RCC's gate for
 * this block.
 */
#include "stm32f103/afio.h"

#include "core/unmodelled.h"

namespace emu {

namespace {
constexpr uint32_t MAPR_RW = 0x001FFFFF;  // the readable remap bits
constexpr uint32_t MAPR2_RW = 0x000007E0;
}  // namespace

Afio::Afio(Scheduler &s, const Rcc &rcc) : sched_(s), rcc_(rcc) { reset(); }

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = 0;
    for (uint32_t &r : exticr_) r = 0;
    // The constructor also gets here, while the listener list is still empty.
    changed();
}

void Afio::changed() {
    for (auto &fn : listeners_) fn();
}

int Afio::exti_port(int line) const {
    if (line < 0 || line > 15) return 0;
    return int(exticr_[line / 4] >> (4 * (line % 4))) & 0xF;
}

uint32_t Afio::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case EVCR: v = evcr_; break;
    case MAPR: v = mapr_ & MAPR_RW; break;  // SWJ_CFG is write-only
    case EXTICR1:
    case EXTICR1 + 4:
    case EXTICR1 + 8:
    case EXTICR1 + 12: v = exticr_[((offset & ~3u) - EXTICR1) / 4]; break;
    case MAPR2: v = mapr2_; break;
    default: break;
    }
    return read_lanes(v, offset, size);
}

void Afio::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(BASE)) return;
    uint32_t mask = write_lanes(value, offset, size);
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & ~3u) {
    case EVCR:
        evcr_ = merge(evcr_) & 0xFF;
        if (evcr_ & 0x80) notice_once("AFIO: the Cortex event output (EVOE) is not modelled");
        return;
    case MAPR: {
        // SWJ_CFG reads as 0, so a read-modify-write of the low bytes leaves it alone.
        uint32_t v = merge(mapr_ & MAPR_RW);
        // A word write replaces the field, even with 0; a halfword write at offset 4 has no mask
        // bits there and keeps it.
        uint32_t swj = (mask & SWJ_CFG) ? v & SWJ_CFG : mapr_ & SWJ_CFG;
        mapr_ = (v & MAPR_RW) | swj;
        break;
    }
    case EXTICR1:
    case EXTICR1 + 4:
    case EXTICR1 + 8:
    case EXTICR1 + 12: {
        uint32_t &r = exticr_[((offset & ~3u) - EXTICR1) / 4];
        r = merge(r) & 0xFFFF;
        break;
    }
    case MAPR2: mapr2_ = merge(mapr2_) & MAPR2_RW; break;
    default: return;
    }
    changed();
}

}  // namespace emu
