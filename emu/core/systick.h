// SysTick: the 24-bit down-counter of the Cortex-M3, clocked by HCLK or, on
// this chip, HCLK/8.  The counter is never stepped: its value is computed
// from the virtual time it was last (re)started at.
#pragma once
#include <cstdint>
#include <functional>

#include "core/sim.h"

namespace emu {

class Nvic;

class SysTick {
public:
    // Register offsets from 0xE000E000.
    enum : uint32_t { CTRL = 0x10, LOAD = 0x14, VAL = 0x18, CALIB = 0x1C, FIRST = 0x10, END = 0x20 };
    enum : uint32_t {
        CTRL_ENABLE = 1u << 0, CTRL_TICKINT = 1u << 1, CTRL_CLKSOURCE = 1u << 2, CTRL_COUNTFLAG = 1u << 16,
        CTRL_MASK = CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE,
    };
    enum : uint32_t { LOAD_MASK = 0xFFFFFF };
    static constexpr uint32_t CALIB_1MS = 9000;  // 1 ms at 9 MHz (HCLK/8 with a 72 MHz HCLK)

    SysTick(Scheduler &s, Nvic &n) : sched_(s), nvic_(n) {}
    void reset();
    // The registers by offset (word aligned).
    uint32_t read(uint32_t off) {
        if (off != VAL) return read_other(off);
        uint64_t k = ticks_since_base();
        if (k <= val_) return uint32_t(val_ - k);
        rebase();  // past a reload: fold the ticks in, so later reads are a subtraction again
        return val_;
    }
    // VAL as a read at time `t` (not before the last access) would give it,
    // when the counter reaches no reload by then: true and `v` set.  No
    // state changes.
    bool value_before_reload(Cycles t, uint32_t &v) const {
        uint64_t k = ticks_at(t);
        if (k > val_) return false;
        v = uint32_t(val_ - k);
        return true;
    }
    void write(uint32_t off, uint32_t value);
    // HCLK changed: the counter keeps its value and goes on at the new rate.
    void set_hclk(uint64_t hz);
    // Stop mode: HCLK stops, the counter holds its value (and the part of a
    // tick it had counted) until HCLK runs again.
    void set_clock_stopped(bool stopped);

public:
    bool enabled() const { return ctrl_ & CTRL_ENABLE; }

private:
    uint64_t tick_hz() const { return ctrl_ & CTRL_CLKSOURCE ? hclk_ : hclk_ / 8; }
    void update_rate();  // after CTRL or HCLK changed: the tick's length in cycles
    uint32_t read_other(uint32_t off);
    uint64_t ticks_since_base() const { return ticks_at(sched_.now()); }
    uint64_t ticks_at(Cycles now) const {
        if (!(ctrl_ & CTRL_ENABLE) || stopped_) return 0;
        if (now <= base_) return 0;
        if (tick_shift_ >= 0) return (now - base_) >> tick_shift_;
        return ticks_since_base_slow(now - base_);
    }
    uint64_t ticks_since_base_slow(uint64_t cycles) const;
    uint32_t value_after(uint64_t ticks) const {
        return ticks <= val_ ? uint32_t(val_ - ticks) : value_after_reload(ticks);
    }
    uint32_t value_after_reload(uint64_t ticks) const;
    uint64_t zeros_within(uint64_t ticks) const;  // times the counter reached 0 in (base, base+ticks]
    void rebase();    // fold elapsed ticks into val_ and the flag; base := now
    void schedule();  // the next interrupt, when TICKINT is set

    Scheduler &sched_;
    Nvic &nvic_;
    uint64_t hclk_ = 8'000'000;
    uint32_t ctrl_ = 0, load_ = 0, val_ = 0;
    bool flag_ = false;
    bool stopped_ = false;
    Cycles base_ = 0, stopped_part_ = 0;  // stopped_part_: the cycles of the tick under way when HCLK stopped
    // A whole number of cycles per tick as a shift (a power of two, as at
    // 72 MHz over 8) or a divisor; 0 when the tick is no whole number.
    int tick_shift_ = -1;
    uint64_t tick_cycles_ = 0;
    Scheduler::Id event_ = 0;
};

}  // namespace emu
