// The microcontroller clock output (MCO): the clock RCC_CFGR.MCO selects, as
// a square wave on its pin (PA8) when the pin is an alternate-function
// output.  The wave is a Waveform on the pin, read when someone looks; only
// a listener that wants every edge (an EXTI line, a timer input) makes the
// model set the pin at each edge.  Edges closer than one 72 MHz cycle
// (SYSCLK at 72 MHz) cannot be given one by one: that is said on stderr.
#pragma once
#include <cstdint>

#include "stm32f103/rcc.h"
#include "core/sim.h"

namespace emu {

class Mco : public Waveform {
public:
    Mco(Scheduler &s, Pins &pins, Rcc &rcc, int pin);
    ~Mco() override;
    uint32_t hz() const { return hz_; }
    void update();  // after a change of the selection or of an oscillator

    bool level_now() const override { return level_at(sched_.now()); }
    bool level_at(Cycles t) const override;
    void changes(Cycles a, Cycles b, std::vector<Cycles> &out) const override;

private:
    uint64_t half_periods(Cycles t) const;  // whole half-periods since the wave started
    Cycles edge_time(uint64_t k) const;     // the start of half-period k
    void drive_edges();

    Scheduler &sched_;
    Pins &pins_;
    Rcc &rcc_;
    int pin_;
    uint32_t hz_ = 0;
    Cycles start_ = 0;
    uint64_t next_edge_ = 0;  // the half-period the next edge event starts (0: from now)
    Scheduler::Id edge_ev_ = 0;
};

}  // namespace emu
