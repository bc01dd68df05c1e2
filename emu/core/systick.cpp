#include "core/systick.h"

#include "core/nvic.h"

namespace emu {

void SysTick::reset() {
    sched_.cancel(event_);
    ctrl_ = load_ = val_ = 0;
    flag_ = stopped_ = false;
    base_ = sched_.now();
    update_rate();
}

void SysTick::update_rate() {
    uint64_t hz = tick_hz();
    tick_cycles_ = hz && CPU_HZ % hz == 0 ? CPU_HZ / hz : 0;
    tick_shift_ = -1;
    for (int s = 0; s < 32; s++)
        if (tick_cycles_ == uint64_t(1) << s) tick_shift_ = s;
}

// The floor of elapsed ticks in cheaper arithmetic where it is exact: a
// whole number of cycles per tick, or a product that fits.
uint64_t SysTick::ticks_since_base_slow(uint64_t d) const {
    if (tick_cycles_) return d / tick_cycles_;
    uint64_t hz = tick_hz();
    if (d < (uint64_t(1) << 32) && hz < (uint64_t(1) << 32)) return d * hz / CPU_HZ;
    return uint64_t((unsigned __int128)d * hz / CPU_HZ);
}

// The counter steps once per tick: from v down to 0, then reloads LOAD on
// the following tick.  A LOAD of 0 stops it at 0.
uint32_t SysTick::value_after_reload(uint64_t k) const {
    if (load_ == 0) return 0;
    uint64_t past = k - val_ - 1;  // ticks after the first reload
    return uint32_t(load_ - past % (uint64_t(load_) + 1));
}

uint64_t SysTick::zeros_within(uint64_t k) const {
    if (k == 0) return 0;
    uint64_t first = val_ ? val_ : uint64_t(load_) + 1;  // tick of the first arrival at 0
    if (val_ == 0 && load_ == 0) return 0;
    if (k < first) return 0;
    return 1 + (load_ ? (k - first) / (uint64_t(load_) + 1) : 0);
}

void SysTick::rebase() {
    uint64_t k = ticks_since_base();
    if (k) {
        flag_ |= zeros_within(k) > 0;
        val_ = value_after(k);
        // Keep the sub-tick remainder: the new base is the time of the last tick.
        base_ += Cycles((unsigned __int128)k * CPU_HZ / tick_hz());
    } else if (!(ctrl_ & CTRL_ENABLE)) {
        base_ = sched_.now();
    }
}

void SysTick::schedule() {
    sched_.cancel(event_);
    if ((ctrl_ & (CTRL_ENABLE | CTRL_TICKINT)) != (CTRL_ENABLE | CTRL_TICKINT) || tick_hz() == 0 || stopped_) return;
    uint64_t first = val_ ? val_ : uint64_t(load_) + 1;
    if (val_ == 0 && load_ == 0) return;
    uint64_t k = ticks_since_base();
    uint64_t target = first;
    if (k >= first && load_) target = first + ((k - first) / (uint64_t(load_) + 1) + 1) * (uint64_t(load_) + 1);
    else if (k >= first) return;
    Cycles when = base_ + Cycles(((unsigned __int128)target * CPU_HZ + tick_hz() - 1) / tick_hz());
    event_ = sched_.at(when, [this] {
        event_ = 0;
        nvic_.set_pending(Nvic::SYSTICK);
        schedule();
    });
}

uint32_t SysTick::read_other(uint32_t off) {
    switch (off) {
    case CTRL: {
        rebase();
        uint32_t v = ctrl_ | (flag_ ? CTRL_COUNTFLAG : 0);
        flag_ = false;  // reading CTRL clears COUNTFLAG
        return v;
    }
    case LOAD: return load_;
    case VAL: return value_after(ticks_since_base());
    case CALIB: return CALIB_1MS;
    }
    return 0;
}

void SysTick::write(uint32_t off, uint32_t value) {
    rebase();
    switch (off) {
    case CTRL:
        ctrl_ = value & CTRL_MASK;
        base_ = sched_.now();
        update_rate();
        break;
    case LOAD: load_ = value & LOAD_MASK; break;
    case VAL:
        val_ = 0;  // any write clears the counter and COUNTFLAG
        flag_ = false;
        base_ = sched_.now();
        break;
    }
    schedule();
}

void SysTick::set_clock_stopped(bool stopped) {
    if (stopped == stopped_) return;
    if (stopped) {
        rebase();
        stopped_part_ = sched_.now() > base_ ? sched_.now() - base_ : 0;
        stopped_ = true;
        sched_.cancel(event_);
        event_ = 0;
        return;
    }
    stopped_ = false;
    base_ = sched_.now() - stopped_part_;
    schedule();
}

void SysTick::set_hclk(uint64_t hz) {
    if (hz == hclk_) return;
    rebase();
    base_ = sched_.now();
    hclk_ = hz;
    update_rate();
    schedule();
}

}  // namespace emu
