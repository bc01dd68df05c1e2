/*
 * Models the interrupt controller's per-exception flags and priorities, and works out which
 * exception is ready to run and at what priority the core is executing. Input lines, register
 * writes and exception entry and return change the flags and call changed(); the two getters rerun
 * the scan only when `dirty_` is set. Arrays are indexed by exception number, so IRQ n sits at 16
 * + n. Input levels are kept apart from pending flags because a line still high must pend again.
 */
#include "core/nvic.h"

#include <algorithm>
#include <cstring>

namespace emu {

void Nvic::reset() {
    for (int e = 0; e < EXCS; e++) {
        enabled_[e] = pending_[e] = active_[e] = input_[e] = false;
        prio_[e] = 0;
    }
    // Negative values outrank every configurable priority; set_priority() refuses these
    // exceptions, so they stay fixed.
    prio_[1] = -3, prio_[NMI] = -2, prio_[HARD_FAULT] = -1;
    // Exceptions that cannot be disabled.
    for (int e : {int(NMI), int(HARD_FAULT), int(SVCALL), 12, int(PENDSV), int(SYSTICK)}) enabled_[e] = true;
    prigroup_ = 0;
    changed();
}

void Nvic::irq_level(int irq, bool level) {
    int e = 16 + irq;
    if (irq < 0 || irq >= IRQS) return;
    input_[e] = level;
    // Only a change to pending counts in `pends_`. Lowering the line does not withdraw an
    // interrupt already pending.
    if (level && !pending_[e]) {
        pending_[e] = true;
        pends_++;
        changed();
    }
}

void Nvic::set_pending(int exc, bool on) {
    if (exc <= 0 || exc >= EXCS) return;
    if (!on && exc >= 16 && input_[exc] && !active_[exc]) on = true;  // line still asserted
    if (pending_[exc] == on) return;
    pending_[exc] = on;
    pends_ += on;
    changed();
}

void Nvic::set_enabled(int exc, bool on) {
    if (enabled_[exc] == on) return;
    enabled_[exc] = on;
    changed();
}

void Nvic::set_priority(int exc, uint8_t v) {
    if (exc < 4 || exc >= EXCS) return;
    // Only the top four bits are kept: 0xFF is stored as 0xF0.
    prio_[exc] = v & 0xF0;
    changed();
}

// Drops the subpriority bits, leaving the part that decides preemption. With `prigroup_` 5 the
// shift is 6, so 0xB0 becomes 0x80. Negative priorities pass through unchanged.
int Nvic::group(int prio) const {
    if (prio < 0) return prio;
    unsigned shift = prigroup_ + 1;
    return int((unsigned(prio) >> shift) << shift);
}

namespace {
// Eight flags at once: nonzero if any of flags[at..at+7] is set.
uint64_t eight(const bool *flags, int at) {
    uint64_t v;
    std::memcpy(&v, flags + at, 8);
    return v;
}
}  // namespace

// Eight flags (bytes of 0 or 1) packed into the low eight bits, flag k in
// bit k.
unsigned packed(uint64_t flags) { return unsigned((flags * 0x0102040810204080ull) >> 56); }

// Groups of eight exceptions with nothing pending-and-enabled or active are
// skipped whole; within a group only the set flags are visited.
void Nvic::update() const {
    dirty_ = false;
    int best = 0, best_prio = 1 << 10, p = THREAD_PRIO;
    for (int at = 0; at < FLAGS; at += 8) {
        // The flags are bytes of 0 or 1, so one AND combines eight pairs.
        uint64_t ready = eight(pending_, at) & eight(enabled_, at), act = eight(active_, at);
        if (!(ready | act)) continue;
        unsigned valid = at == 0 ? 0xFCu : 0xFFu;  // exception numbers from 2 on
        for (unsigned bits = packed(ready) & valid; bits; bits &= bits - 1) {
            int e = at + __builtin_ctz(bits);
            // Strictly less, so on equal priority the lowest exception number wins. The full
            // priority is compared here, subpriority included, while active exceptions below count
            // by group only. `best` stays 0 when nothing is ready.
            if (prio_[e] < best_prio) best = e, best_prio = prio_[e];
        }
        for (unsigned bits = packed(act) & valid; bits; bits &= bits - 1) {
            int e = at + __builtin_ctz(bits);
            if (group(prio_[e]) < p) p = group(prio_[e]);
        }
    }
    best_ = best, active_prio_ = p;
}

int Nvic::best_pending() const {
    if (dirty_) update();
    return best_;
}

int Nvic::active_priority() const {
    if (dirty_) update();
    return active_prio_;
}

int Nvic::active_count() const {
    int n = 0;
    for (int e = 2; e < EXCS; e++) n += active_[e];
    return n;
}

bool Nvic::any_irq_pending() const {
    for (int e = 16; e < EXCS; e++)
        if (pending_[e]) return true;
    return false;
}

void Nvic::activate(int exc) {
    pending_[exc] = false;
    active_[exc] = true;
    changed();
}

void Nvic::deactivate(int exc) {
    active_[exc] = false;
    // The active flag is cleared first, and a handler that returns without quieting its device is
    // therefore entered again.
    if (exc >= 16 && input_[exc] && !pending_[exc]) pending_[exc] = true, pends_++;  // level still high: pend again
    changed();
}

uint32_t Nvic::read(uint32_t off, unsigned size) {
    if (off == 0x004) return (IRQS + 31) / 32 - 1;  // ICTR
    if (off >= 0x100 && off < 0x380) {
        // Each kind of register fills 0x80 bytes, 32 interrupts to a word. Offset 0x184 gives kind
        // 1, bank 1: the enable flags of exceptions 48 to 79.
        unsigned bank = (off & 0x7F) / 4, kind = (off - 0x100) / 0x80;
        uint32_t v = 0;
        for (int b = 0; b < 32; b++) {
            int e = 16 + int(bank) * 32 + b;
            if (e >= EXCS) break;
            // The set and clear registers of a pair read back the same flags; kind 4 is the active
            // state.
            bool bit = kind == 0 || kind == 1 ? enabled_[e] : kind == 2 || kind == 3 ? pending_[e] : active_[e];
            v |= uint32_t(bit) << b;
        }
        return read_lanes(v, off, size);
    }
    if (off >= 0x400 && off < 0x400 + IRQS) {
        uint32_t v = 0;
        // One byte per interrupt, lowest address in the low byte; bytes past the last interrupt
        // read as 0.
        for (unsigned i = 0; i < size && off + i < 0x400 + IRQS; i++) v |= uint32_t(prio_[16 + off - 0x400 + i]) << (8 * i);
        return v;
    }
    return 0;
}

void Nvic::write(uint32_t off, uint32_t value, unsigned size) {
    if (off >= 0x100 && off < 0x300) {
        value &= write_lanes(value, off, size);
        off &= ~3u;
        unsigned bank = (off & 0x7F) / 4, kind = (off - 0x100) / 0x80;
        for (int b = 0; b < 32; b++) {
            // Zero bits change nothing, so software can set or clear one interrupt without reading
            // the others.
            if (!(value >> b & 1)) continue;
            int e = 16 + int(bank) * 32 + b;
            if (e >= EXCS) break;
            switch (kind) {
            case 0: enabled_[e] = true; break;
            case 1: enabled_[e] = false; break;
            case 2:
                pends_ += !pending_[e];
                pending_[e] = true;
                break;
            // Clearing has no effect while the line is high and the handler is not active, the
            // same rule as in set_pending().
            case 3: pending_[e] = input_[e] && !active_[e]; break;
            }
        }
        changed();
        return;
    }
    if (off >= 0x400 && off < 0x400 + IRQS) {
        for (unsigned i = 0; i < size && off + i < 0x400 + IRQS; i++) prio_[16 + off - 0x400 + i] = (value >> (8 * i)) & 0xF0;
        changed();
        return;
    }
    // The low nine bits hold an interrupt number; set_pending() ignores those beyond the table.
    if (off == 0xF00) set_pending(16 + int(value & 0x1FF));  // STIR
}

}  // namespace emu
