// Window watchdog (WWDG, 0x40002C00): the 7-bit down-counter T[6:0] clocked
// at PCLK1 / 4096 / 2^WDGTB while WWDGEN is set (it runs whether or not the
// watchdog is active), the early wakeup flag when it reaches 0x40, and,
// once WDGA is set, a reset when T6 clears (0x40 -> 0x3F) or when CR is
// written while the counter is above the window W.
#pragma once
#include <cstdint>
#include <functional>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Wwdg : public Device {
public:
    static constexpr uint32_t BASE = 0x40002C00;
    enum : uint32_t { CR = 0x00, CFR = 0x04, SR = 0x08 };
    enum : uint32_t { WDGA = 1u << 7, EWI = 1u << 9, EWIF = 1u << 0 };

    Wwdg(Scheduler &s, Rcc &rcc);
    const char *name() const override { return "WWDG"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    std::function<void()> on_timeout;  // the board performs the reset
    IrqLine irq;                       // early wakeup (0)
    uint32_t counter() const;          // T[6:0]

private:
    Cycles tick() const;  // one counter step, in cycles (NEVER with the clock off)
    void fold();          // the counter value now becomes the base
    void reschedule();

    Scheduler &sched_;
    Rcc &rcc_;
    uint32_t cr_ = 0x7F, cfr_ = 0x7F, sr_ = 0;
    uint32_t base_ = 0x7F;
    Cycles base_time_ = 0;
    Scheduler::Id ev_ = 0;
};

}  // namespace emu
