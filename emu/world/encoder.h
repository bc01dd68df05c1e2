// A rotary encoder (contacts A and B) and a select button, each on the pin
// the board gives it.  Each contact is a switch to ground; open, the pin is
// pulled up by the chip's own input pull-up.
//
// Full-step encoder: resting between detents both contacts are open (B:A
// = 11).  One detent to the right closes A, then B, opens A, then B
// (11, 10, 00, 01, 11); to the left B leads (11, 01, 00, 10, 11).  The four
// states of a detent are PHASE apart, longer than the firmware's 5 ms
// sampling period, so each one is seen.
//
// Contact bounce: every edge of a contact or the button first flips to its
// new level and back BOUNCES times, BOUNCE apart, then settles; all of it
// within 6 * BOUNCE = 0.6 ms after the edge, well inside one sampling period,
// so a sample taken during bounce reads either the old or the new level.
#pragma once
#include <vector>

#include "core/sim.h"

namespace emu {

class Encoder {
public:
    static constexpr Cycles PHASE = from_ms(12);
    static constexpr Cycles BOUNCE = from_us(100);
    static constexpr int BOUNCES = 3;

    Encoder(Scheduler &sched, Pins &pins, int a, int b, int select);  // the contacts' pins

    // Turns `detents` steps, starting now or, while an earlier turn is still
    // in progress, right after it.
    void turn(bool right, int detents);
    // Presses (true) or releases the select button, with bounce.
    void select(bool pressed);
    // Time the last scheduled contact change has happened.
    Cycles idle_at() const { return busy_until_; }
    // Drops every pending change and opens all contacts (the world at rest).
    void settle();

private:
    enum Contact { A, B, SEL, N };
    void edge(Contact c, bool closed, Cycles t);
    void set(Contact c, bool closed);

    Scheduler &sched_;
    Pins &pins_;
    int driver_[N];
    std::vector<Scheduler::Id> pending_;
    Cycles busy_until_ = 0;
};

}  // namespace emu
