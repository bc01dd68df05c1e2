#include "stm32f103/mco.h"

#include <string>

#include "core/unmodelled.h"

namespace emu {

Mco::Mco(Scheduler &s, Pins &pins, Rcc &rcc, int pin) : sched_(s), pins_(pins), rcc_(rcc), pin_(pin) {
    pins_.listen_want(pin_, [this] {
        if (hz_ && pins_.edges_wanted(pin_) && !sched_.pending(edge_ev_)) drive_edges();
    });
    update();
}

Mco::~Mco() { sched_.cancel(edge_ev_); }

// Half-period k starts at 72e6 * k / (2 f) cycles, rounded up: the level is
// high in even half-periods.
uint64_t Mco::half_periods(Cycles t) const {
    if (!hz_ || t < start_) return 0;
    return uint64_t((unsigned __int128)(t - start_) * (2 * uint64_t(hz_)) / CPU_HZ);
}

Cycles Mco::edge_time(uint64_t k) const {
    return start_ + Cycles(((unsigned __int128)k * CPU_HZ + 2 * uint64_t(hz_) - 1) / (2 * uint64_t(hz_)));
}

bool Mco::level_at(Cycles t) const { return hz_ && !(half_periods(t) & 1); }

void Mco::changes(Cycles a, Cycles b, std::vector<Cycles> &out) const {
    if (!hz_ || b <= a) return;
    for (uint64_t k = half_periods(a) + 1;; k++) {
        Cycles t = edge_time(k);
        if (t < a) continue;
        if (t >= b) break;
        out.push_back(t);
    }
}

void Mco::update() {
    uint32_t hz = rcc_.mco_hz();
    if (hz == hz_) return;
    hz_ = hz;
    start_ = sched_.now();
    next_edge_ = 0;
    sched_.cancel(edge_ev_);
    if (hz_ > CPU_HZ / 2 && pins_.edges_wanted(pin_))
        notice_once("MCO: a " + std::to_string(hz_ / 1000000) + " MHz clock on " + pin_name(pin_) +
                    " is faster than the time step; its edges are not given one by one");
    pins_.set_af(pin_, hz_ != 0);
    pins_.set_af_wave(pin_, hz_ ? this : nullptr);
    if (hz_ && pins_.edges_wanted(pin_)) drive_edges();
}

// Someone wants every edge: the pin is set at each one.
// An event may run a little after its time (the core reaches a block
// boundary): each edge is still given, in order, none skipped.
void Mco::drive_edges() {
    edge_ev_ = 0;
    if (!hz_ || !pins_.edges_wanted(pin_) || hz_ > CPU_HZ / 2) return;
    if (!next_edge_ || edge_time(next_edge_) > sched_.now() + 1) next_edge_ = half_periods(sched_.now());
    pins_.set_af(pin_, !(next_edge_ & 1));
    next_edge_++;
    edge_ev_ = sched_.at(edge_time(next_edge_), [this] { drive_edges(); });
}

}  // namespace emu
