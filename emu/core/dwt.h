// The data watchpoint and trace unit's cycle counter (DWT, 0xE0001000) and
// the debug exception and monitor control register DEMCR (0xE000EDFC) whose
// TRCENA bit powers it.  CYCCNT counts core clock (HCLK) cycles while
// TRCENA and CYCCNTENA are set, wrapping at 2^32.  The other DWT counters,
// the PC sampler and the comparators are not modelled: enabling one says so
// once.  DWT_CTRL reports four comparators, as the Cortex-M3 has.
#pragma once
#include <cstdint>

#include <functional>
#include "core/sim.h"

namespace emu {

class Dwt : public Device {
public:
    static constexpr uint32_t BASE = 0xE0001000, DEMCR_ADDR = 0xE000EDFC;
    enum : uint32_t { CTRL = 0x00, CYCCNT = 0x04, COMP0 = 0x20 };
    enum : uint32_t {
        CTRL_CYCCNTENA = 1u << 0,
        CTRL_RW = 0x007F1FFF,  // the enables and tap settings
        CTRL_OTHER_ENABLES = 0x007F1000,  // PC sampling, exception trace, the event counters
        CTRL_NUMCOMP_4 = 4u << 28,
    };
    // DEMCR: the vector catches, the debug monitor bits, TRCENA.
    enum : uint32_t { DEMCR_TRCENA = 1u << 24, DEMCR_RW = 0x010F07F1 };

    // hclk_hz: the core clock now; clock_changed() when it may have changed.
    Dwt(Scheduler &s, std::function<uint32_t()> hclk_hz);
    void clock_changed();
    const char *name() const override { return "DWT"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // DEMCR, mapped on its own.
    struct Demcr : Device {
        Dwt &dwt;
        explicit Demcr(Dwt &d) : dwt(d) {}
        const char *name() const override { return "DEMCR"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;
        void reset() override {}
    } demcr{*this};

    uint32_t cyccnt() const;

private:
    bool counting() const { return (demcr_ & DEMCR_TRCENA) && (ctrl_ & CTRL_CYCCNTENA); }
    void fold();  // brings base_ up to now

    Scheduler &sched_;
    std::function<uint32_t()> hclk_hz_;
    uint32_t demcr_ = 0, ctrl_ = 0;
    uint32_t base_ = 0;
    Cycles base_time_ = 0;
    uint64_t hclk_ = 0;
};

}  // namespace emu
