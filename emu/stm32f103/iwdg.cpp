/*
 * Models the down-counter without ticking it: count_ holds the value at time anchor_, and
 * counter() works out the present value from the cycles since then. One scheduled event stands for
 * the time-out, so code that changes the count, the rate or the running state calls reschedule()
 * afterwards. A rate change also needs anchor() first, while the old rate still holds.
 */
#include "stm32f103/iwdg.h"

namespace emu {

Iwdg::Iwdg(Scheduler &s) : sched_(s) { reset(); }

void Iwdg::reset() {
    for (Scheduler::Id *id : {&timeout_ev_, &pvu_ev_, &rvu_ev_}) sched_.cancel(*id);
    running_ = access_ = false;
    pr_ = pr_eff_ = 0;
    rlr_ = rlr_eff_ = 0xFFF;
    sr_ = 0;
    count_ = 0xFFF;
    anchor_ = sched_.now();
    deadline_ = NEVER;
}

// Codes 0 to 6 give 4 to 256, and 7 gives 256 as well.
unsigned Iwdg::divider() const { return 4u << (pr_eff_ > 6 ? 6 : pr_eff_); }

Cycles Iwdg::ticks_to_cycles(uint64_t ticks) const { return ticks * divider() * CPU_HZ / lsi_hz_; }

uint32_t Iwdg::counter() const {
    if (!running_) return count_;
    uint64_t ticks = (sched_.now() - anchor_) * lsi_hz_ / (uint64_t(divider()) * CPU_HZ);
    return ticks >= count_ ? 0 : count_ - uint32_t(ticks);
}

void Iwdg::anchor() {
    if (!running_) {
        anchor_ = sched_.now();
        return;
    }
    uint64_t ticks = (sched_.now() - anchor_) * lsi_hz_ / (uint64_t(divider()) * CPU_HZ);
    // A late event can leave more ticks elapsed than count_ holds. The clamp keeps the subtraction
    // from wrapping and leaves the anchor at the moment zero was reached.
    if (ticks >= count_) ticks = count_;
    anchor_ += ticks_to_cycles(ticks);  // keep the prescaler's phase
    count_ -= uint32_t(ticks);
}

// The counter stays at zero for one prescaled period: the reset comes with
// the tick that would take it below zero, (count + 1) periods after the
// anchor, so RLR gives a time-out of (RLR + 1) periods.
void Iwdg::reschedule() {
    sched_.cancel(timeout_ev_);
    if (!running_) {
        deadline_ = NEVER;
        return;
    }
    // With count_ 0xFFF, divider 4 and the LSI at 40 kHz this is 4096 * 4 * 1800 = 29,491,200
    // cycles, about 410 ms at 72 MHz.
    deadline_ = anchor_ + ticks_to_cycles(uint64_t(count_) + 1);
    timeout_ev_ = sched_.at(deadline_, [this] {
        timeout_ev_ = 0;
        running_ = false;
        count_ = 0;
        deadline_ = NEVER;
        if (on_timeout) on_timeout();
    });
}

void Iwdg::set_lsi_hz(uint32_t hz) {
    // A zero rate would make ticks_to_cycles() divide by zero.
    if (!hz) return;
    anchor();
    lsi_hz_ = hz;
    reschedule();
}

uint32_t Iwdg::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case PR: v = pr_; break;
    case RLR: v = rlr_; break;
    case SR: v = sr_; break;
    default: break;  // KR is write-only
    }
    return read_lanes(v, offset, size);
}

void Iwdg::write(uint32_t offset, uint32_t value, unsigned size) {
    if (offset & 3) return;  // 16- and 32-bit registers; byte lanes above bit 7 not modelled
    value &= write_lanes(value, offset, size);
    Cycles update = UPDATE_LSI_CYCLES * CPU_HZ / lsi_hz_;
    switch (offset) {
    case KR:
        switch (value & 0xFFFF) {
        case KR_UNLOCK: access_ = true; break;
        case KR_RELOAD:
            access_ = false;
            if (running_) {
                // An RLR value still on its way is not used: the reload takes the one in force.
                count_ = rlr_eff_;
                anchor_ = sched_.now();
                reschedule();
            }
            break;
        case KR_START:
            access_ = false;
            if (!running_) {
                running_ = true;
                count_ = 0xFFF;  // starts from the reset value, not RLR
                anchor_ = sched_.now();
                reschedule();
            }
            break;
        default: access_ = false; break;
        }
        break;
    case PR:
        // Ignored while locked or while the last update is pending, so pvu_ev_ tracks one event at
        // a time.
        if (!access_ || (sr_ & SR_PVU)) break;
        pr_ = value & 7;
        sr_ |= SR_PVU;
        pvu_ev_ = sched_.after(update, [this] {
            pvu_ev_ = 0;
            sr_ &= ~SR_PVU;
            // Ticks so far must be counted at the old divider, before pr_eff_ changes.
            anchor();
            pr_eff_ = pr_;
            reschedule();
        });
        break;
    case RLR:
        if (!access_ || (sr_ & SR_RVU)) break;
        rlr_ = value & 0xFFF;
        sr_ |= SR_RVU;
        rvu_ev_ = sched_.after(update, [this] {
            rvu_ev_ = 0;
            sr_ &= ~SR_RVU;
            // The running count is left alone: the new value takes effect at the next reload key.
            rlr_eff_ = rlr_;
        });
        break;
    default: break;
    }
}

}  // namespace emu
