/*
 * Derives the cycle count on demand from a saved count and the scheduler time it was saved at, so
 * nothing runs per cycle. Register writes and clock changes first fold the elapsed time into that
 * pair, then alter the state the calculation depends on.
 */
#include "core/dwt.h"

#include "core/unmodelled.h"

namespace emu {

Dwt::Dwt(Scheduler &s, std::function<uint32_t()> hclk_hz) : sched_(s), hclk_hz_(std::move(hclk_hz)) { hclk_ = hclk_hz_(); }

void Dwt::clock_changed() {
    // Must precede the new rate, or time already elapsed would be rescaled to it.
    fold();
    hclk_ = hclk_hz_();
}

// A system reset leaves the debug logic alone (only a power-on clears it),
// but this board has no debugger: it starts cleared either way.
void Dwt::reset() {
    demcr_ = ctrl_ = base_ = 0;
    base_time_ = sched_.now();
    hclk_ = hclk_hz_();
}

void Dwt::fold() {
    base_ = cyccnt();
    // Moves even while stopped, so a later enable doesn't count the stopped time.
    base_time_ = sched_.now();
}

uint32_t Dwt::cyccnt() const {
    if (!counting()) return base_;
    Cycles d = sched_.now() - base_time_;
    // The 128-bit product can't overflow; at half CPU_HZ, 1000 elapsed units add 500, and the cast
    // wraps the sum.
    return uint32_t(base_ + uint64_t((unsigned __int128)d * hclk_ / CPU_HZ));
}

uint32_t Dwt::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CTRL: v = ctrl_ | CTRL_NUMCOMP_4; break;
    case CYCCNT: v = cyccnt(); break;
    default: break;
    }
    return read_lanes(v, offset, size);
}

void Dwt::write(uint32_t offset, uint32_t value, unsigned size) {
    write_lanes(value, offset, size);  // the register's other lanes are written as 0
    switch (offset & ~3u) {
    case CTRL:
        fold();
        ctrl_ = value & CTRL_RW;
        if (ctrl_ & CTRL_OTHER_ENABLES) notice_once("DWT: only the cycle counter is modelled");
        break;
    case CYCCNT:
        base_ = value;
        base_time_ = sched_.now();
        break;
    default:
        if ((offset & ~3u) >= COMP0) notice_once("DWT: the comparators are not modelled");
        break;
    }
}

uint32_t Dwt::Demcr::read(uint32_t offset, unsigned size) { return read_lanes(dwt.demcr_, offset, size); }

void Dwt::Demcr::write(uint32_t offset, uint32_t value, unsigned size) {
    uint32_t mask = write_lanes(value, offset, size);
    // Settles the count under the old TRCENA before it can change.
    dwt.fold();
    dwt.demcr_ = ((dwt.demcr_ & ~mask) | (value & mask)) & DEMCR_RW;
}

}  // namespace emu
