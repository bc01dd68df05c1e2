/*
 * Plays knob turns and button presses onto three pins as timed, bouncing contact changes. A call
 * queues all its flips with the scheduler at once through edge(), and the callbacks drive the pins
 * later. pending_ keeps the event ids so settle() can cancel what is still to come; busy_until_
 * lets one turn queue behind another.
 */
#include "world/encoder.h"

#include <algorithm>

namespace emu {

Encoder::Encoder(Scheduler &sched, Pins &pins, int a, int b, int select) : sched_(sched), pins_(pins) {
    driver_[A] = pins_.attach(a);
    driver_[B] = pins_.attach(b);
    driver_[SEL] = pins_.attach(select);
}

void Encoder::set(Contact c, bool closed) { pins_.drive(driver_[c], closed ? Drive::Low : Drive::Z); }

// With BOUNCES at 3 the new level comes at 0, 200, 400 and finally 600 us, the old one at 100, 300
// and 500 us.
void Encoder::edge(Contact c, bool closed, Cycles t) {
    for (int i = 0; i < BOUNCES; i++) {
        pending_.push_back(sched_.at(t + Cycles(2 * i) * BOUNCE, [this, c, closed] { set(c, closed); }));
        pending_.push_back(sched_.at(t + Cycles(2 * i + 1) * BOUNCE, [this, c, closed] { set(c, !closed); }));
    }
    pending_.push_back(sched_.at(t + Cycles(2 * BOUNCES) * BOUNCE, [this, c, closed] { set(c, closed); }));
}

void Encoder::turn(bool right, int detents) {
    // Forget events that have already run.
    std::erase_if(pending_, [this](Scheduler::Id id) { return !sched_.pending(id); });
    // The extra PHASE holds the rest state before the next turn's first edge.
    Cycles t = busy_until_ > sched_.now() ? busy_until_ + PHASE : sched_.now();
    const Contact lead = right ? A : B, lag = right ? B : A;
    for (int d = 0; d < detents; d++) {
        edge(lead, true, t);
        edge(lag, true, t + PHASE);
        edge(lead, false, t + 2 * PHASE);
        edge(lag, false, t + 3 * PHASE);
        busy_until_ = t + 3 * PHASE + Cycles(2 * BOUNCES) * BOUNCE;
        t += 4 * PHASE;
    }
}

void Encoder::select(bool pressed) {
    Cycles t = sched_.now();
    edge(SEL, pressed, t);
    busy_until_ = std::max(busy_until_, t + Cycles(2 * BOUNCES) * BOUNCE);
}

void Encoder::settle() {
    for (Scheduler::Id &id : pending_) sched_.cancel(id);
    pending_.clear();
    for (int c = 0; c < N; c++) set(Contact(c), false);
    busy_until_ = sched_.now();
}

}  // namespace emu
