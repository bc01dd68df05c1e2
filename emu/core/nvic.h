// Exception state of the Cortex-M3: the NVIC's 68 interrupt inputs and the
// system exceptions, with enable, pending, active and priority per exception
// number (1..15 system, 16.. interrupts).  The chip implements the upper four
// bits of each priority byte.
#pragma once
#include <cstdint>
#include <functional>

#include "core/sim.h"

namespace emu {

class Nvic : public IrqSink {
public:
    static constexpr int IRQS = 68;
    static constexpr int EXCS = 16 + IRQS;
    static constexpr int NO_EXC = 0;
    static constexpr int THREAD_PRIO = 256;  // execution priority with nothing active
    enum : int { NMI = 2, HARD_FAULT = 3, MEM_MANAGE = 4, BUS_FAULT = 5, USAGE_FAULT = 6,
                 SVCALL = 11, PENDSV = 14, SYSTICK = 15 };

    Nvic() { reset(); }
    void reset();

    // Peripheral inputs: level-sensitive, a high level pends the interrupt.
    void irq_level(int irq, bool level) override;
    bool irq_input(int irq) const { return input_[irq]; }

    void set_pending(int exc, bool on = true);
    bool pending(int exc) const { return pending_[exc]; }
    bool active(int exc) const { return active_[exc]; }
    bool enabled(int exc) const { return enabled_[exc]; }
    void set_enabled(int exc, bool on);  // for the configurable faults (SHCSR)
    // Priority as stored: -3 reset, -2 NMI, -1 hard fault, else the byte
    // with the unimplemented low bits read as zero.
    int priority(int exc) const { return prio_[exc]; }
    void set_priority(int exc, uint8_t v);
    unsigned prigroup() const { return prigroup_; }
    void set_prigroup(unsigned g) { prigroup_ = g & 7, changed(); }
    int group(int prio) const;  // the preemption part of a priority

    // For the core.
    int best_pending() const;     // the pending enabled exception to take next, 0 if none
    int active_priority() const;  // group priority of the active exceptions, THREAD_PRIO if none
    int active_count() const;
    void activate(int exc);    // exception entry
    void deactivate(int exc);  // exception return
    bool any_irq_pending() const;
    // Transitions of any exception from not pending to pending, ever (for
    // SCR.SEVONPEND).
    uint64_t pends() const { return pends_; }

    // NVIC registers, offsets from 0xE000E000 (0x004, 0x100..0x4EF, 0xF00).
    uint32_t read(uint32_t off, unsigned size);
    void write(uint32_t off, uint32_t value, unsigned size);

    // Called whenever something changed that may let an exception in.
    std::function<void()> on_change;

private:
    // Every change of enable, pending, active or priority state comes here:
    // the best pending exception and the active priority are worked out
    // again on the next question, not on every one.
    void changed() {
        dirty_ = true;
        if (on_change) on_change();
    }
    void update() const;
    mutable bool dirty_ = true;
    mutable int best_ = 0, active_prio_ = THREAD_PRIO;
    static constexpr int FLAGS = (EXCS + 7) / 8 * 8;  // whole groups of eight, the rest false
    bool enabled_[FLAGS] = {};
    bool pending_[FLAGS] = {};
    bool active_[FLAGS] = {};
    bool input_[EXCS];
    int prio_[EXCS];
    unsigned prigroup_ = 0;
    uint64_t pends_ = 0;
};

}  // namespace emu
