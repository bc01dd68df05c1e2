#include "stm32f103/wwdg.h"

#include <algorithm>

namespace emu {

Wwdg::Wwdg(Scheduler &s, Rcc &rcc) : sched_(s), rcc_(rcc) {
    rcc_.add_clock_listener([this] {
        fold();
        reschedule();
    });
    reset();
}

void Wwdg::reset() {
    sched_.cancel(ev_);
    cr_ = base_ = 0x7F;
    cfr_ = 0x7F;
    sr_ = 0;
    base_time_ = sched_.now();
    irq.set(false);
    reschedule();
}

Cycles Wwdg::tick() const {
    uint64_t pclk = rcc_.pclk1_hz();
    if (!rcc_.enabled(BASE) || !pclk) return NEVER;
    uint64_t div = 4096ull << ((cfr_ >> 7) & 3);
    return Cycles((div * CPU_HZ + pclk - 1) / pclk);
}

uint32_t Wwdg::counter() const {
    Cycles t = tick();
    if (t == NEVER) return base_;
    return uint32_t(base_ - (sched_.now() - base_time_) / t) & 0x7F;
}

void Wwdg::fold() {
    Cycles t = tick();
    uint64_t steps = t == NEVER ? 0 : (sched_.now() - base_time_) / t;
    base_ = uint32_t(base_ - steps) & 0x7F;
    base_time_ += t == NEVER ? sched_.now() - base_time_ : steps * t;
}

// The next moment something happens: the counter reaching 0x40 (early
// wakeup) or 0x3F (T6 clear: the reset, once active).
void Wwdg::reschedule() {
    sched_.cancel(ev_);
    Cycles t = tick();
    if (t == NEVER) return;
    bool active = cr_ & WDGA, early = (cfr_ & EWI) && !(sr_ & EWIF);
    if (!active && !early) return;
    Cycles now = sched_.now();
    uint32_t c = counter();
    Cycles next_step = base_time_ + ((now - base_time_) / t + 1) * t;
    auto reach = [&](uint32_t v) {  // the next step that leaves the counter at v
        uint64_t k = (c - v) & 0x7F;
        return next_step + ((k ? k : 0x80) - 1) * t;
    };
    Cycles when = NEVER;
    if (early) when = reach(0x40);
    if (active) when = std::min(when, reach(0x3F));
    ev_ = sched_.at(when, [this] {
        ev_ = 0;
        uint32_t c2 = counter();
        if (c2 == 0x40 && (cfr_ & EWI)) {
            sr_ |= EWIF;
            irq.set(true);
        }
        if (c2 == 0x3F && (cr_ & WDGA)) {
            if (on_timeout) on_timeout();
            return;
        }
        reschedule();
    });
}

uint32_t Wwdg::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CR: v = (cr_ & WDGA) | counter(); break;
    case CFR: v = cfr_; break;
    case SR: v = sr_; break;
    default: break;
    }
    return read_lanes(v, offset, size);
}

void Wwdg::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(BASE)) return;
    write_lanes(value, offset, size);  // the register's other lanes are written as 0
    switch (offset & ~3u) {
    case CR: {
        // A refresh while the counter is above the window resets the chip.
        if ((cr_ & WDGA) && counter() > (cfr_ & 0x7F)) {
            if (on_timeout) on_timeout();
            return;
        }
        cr_ = (cr_ & WDGA) | (value & (WDGA | 0x7F));  // WDGA: set only
        base_ = value & 0x7F;
        base_time_ = sched_.now();
        // Written with T6 clear and WDGA set: the reset follows at once.
        if ((cr_ & WDGA) && !(base_ & 0x40)) {
            if (on_timeout) on_timeout();
            return;
        }
        break;
    }
    case CFR:
        fold();
        cfr_ = (cfr_ & EWI) | (value & (EWI | 0x1FF));  // EWI: set only
        break;
    case SR:
        sr_ &= value & EWIF;
        irq.set(sr_ & EWIF);
        break;
    default: break;
    }
    reschedule();
}

}  // namespace emu
