#include "stm32f103/rtc.h"

#include <algorithm>

namespace emu {

namespace {
using u128 = unsigned __int128;
}

void Rtc::backup_reset() {
    hz_ = rcc_.rtc_clk_hz();
    base_time_ = sched_.now();
    done_ = 0;
    // RM0008's reset values: a 32.768 kHz clock divided to 1 Hz, no alarm.
    prl_ = div_ = 0x8000;
    cnt_ = 0;
    alr_ = 0xFFFFFFFF;
    written_ = 0;
    reset();
}

// The flags are worked out when read; an (empty) event at the moment one
// changes keeps anything that waits for the next event from running past it.
void Rtc::mark(Scheduler::Id &id, Cycles t) {
    sched_.cancel(id);
    if (t != NEVER) id = sched_.at(t, [&id] { id = 0; });
}

void Rtc::reset() {
    crh_ = 0;
    crl_ = 0;
    write_pending_ = false;
    // RSF reads 0 after a reset of the APB interface until the next update.
    rsf_cleared_ = true;
    rsf_clear_at_ = sched_.now();
    mark(rsf_ev_, edge_after(rsf_clear_at_));
    update_outputs();
}

uint64_t Rtc::ticks(Cycles t) const {
    if (!hz_ || t <= base_time_) return 0;
    return uint64_t(u128(t - base_time_) * hz_ / CPU_HZ);
}

Cycles Rtc::tick_time(uint64_t k) const { return base_time_ + Cycles((u128(k) * CPU_HZ + hz_ - 1) / hz_); }

Cycles Rtc::edge_after(Cycles t) const { return hz_ ? tick_time(ticks(t) + 1) : NEVER; }

// The next second (SECIE), the alarm (always: it feeds EXTI line 17) and the
// overflow (OWIE), counted in RTCCLK edges from now.
void Rtc::update_outputs() {
    irq.set(crl_ & crh_ & (SECF | ALRF | OWF));
    bool alarm = crl_ & ALRF;
    if (alarm != alarm_level_) {
        alarm_level_ = alarm;
        if (on_alarm) on_alarm(alarm);
    }
    sched_.cancel(flag_ev_);
    if (!hz_) return;
    uint64_t period = uint64_t(prl_) + 1, first = done_ + div_ + 1;  // the next counter step
    auto after = [&](uint64_t steps) { return first + (steps - 1) * period; };
    uint64_t best = ~uint64_t{0};
    if (crh_ & SECF) best = first;
    uint32_t to_alarm = alr_ - cnt_;
    best = std::min(best, after(to_alarm ? to_alarm : 1ull << 32));
    if (crh_ & OWF) best = std::min(best, after((1ull << 32) - cnt_));
    flag_ev_ = sched_.at(tick_time(best), [this] {
        flag_ev_ = 0;
        advance();
        update_outputs();
    });
}

// Counts the RTCCLK edges up to t: DIV down from PRL, CNT up at each reload.
void Rtc::advance_to(Cycles t) {
    uint64_t n = ticks(t) - done_;
    done_ += n;
    if (!n) return;
    if (n <= div_) {
        div_ -= uint32_t(n);
        return;
    }
    uint64_t after = n - div_ - 1, period = uint64_t(prl_) + 1;
    uint64_t k = 1 + after / period;
    div_ = uint32_t(prl_ - after % period);
    uint32_t old = cnt_;
    crl_ |= SECF;
    uint32_t to_alarm = alr_ - old;
    if (to_alarm >= 1 && to_alarm <= k) crl_ |= ALRF;
    if (uint64_t(old) + k > 0xFFFFFFFFull) crl_ |= OWF;
    cnt_ = uint32_t(old + k);
}

void Rtc::advance() {
    Cycles now = sched_.now();
    bool moved = false;  // new values or a new clock move the next flag times
    if (write_pending_ && write_done_at_ <= now) {
        advance_to(write_done_at_);
        complete_write();
        moved = true;
    }
    advance_to(now);
    uint32_t hz = rcc_.rtc_clk_hz();
    if (hz != hz_) {  // the clock changed: count on from here at the new rate
        hz_ = hz;
        base_time_ = now;
        done_ = 0;
        moved = true;
    }
    if (rsf_cleared_ && edge_after(rsf_clear_at_) <= now) rsf_cleared_ = false;
    if (moved) update_outputs();
}

void Rtc::complete_write() {
    write_pending_ = false;
    if (written_ & 1) prl_ = new_prl_;
    if (written_ & 2) cnt_ = new_cnt_;
    if (written_ & 4) alr_ = new_alr_;
    written_ = 0;
}

uint32_t Rtc::counter() {
    advance();
    return cnt_;
}

uint32_t Rtc::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(BASE)) return 0;
    advance();
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CRH: v = crh_; break;
    case CRL:
        v = (crl_ & (SECF | ALRF | OWF | CNF)) | (rsf_cleared_ ? 0 : RSF) | (write_pending_ ? 0 : RTOFF);
        break;
    case DIVH: v = div_ >> 16; break;
    case DIVL: v = div_ & 0xFFFF; break;
    case CNTH: v = cnt_ >> 16; break;
    case CNTL: v = cnt_ & 0xFFFF; break;
    default: break;  // PRL and ALR are write-only
    }
    return read_lanes(v, offset, size);
}

void Rtc::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(BASE) || (pwr_ && !pwr_->backup_writable())) return;
    advance();
    write_lanes(value, offset, size);  // the register's other lanes are written as 0
    value &= 0xFFFF;
    auto half = [&](uint32_t &r, bool high) {
        r = high ? (r & 0xFFFF) | value << 16 : (r & 0xFFFF0000u) | value;
    };
    bool cnf = crl_ & CNF;
    switch (offset & ~3u) {
    case CRH:
        crh_ = value & 7;
        break;
    case CRL: {
        // SECF, ALRF, OWF and RSF clear by writing 0.
        uint32_t keep = crl_ & (SECF | ALRF | OWF) & value;
        if (!(value & RSF) && !rsf_cleared_) {
            rsf_cleared_ = true, rsf_clear_at_ = sched_.now();
            mark(rsf_ev_, edge_after(rsf_clear_at_));
        }
        crl_ = keep | (value & CNF);
        if (cnf && !(value & CNF)) {
            // Leaving configuration mode starts the write: three RTCCLK cycles.
            write_pending_ = true;
            Cycles first = edge_after(sched_.now());
            write_done_at_ = first == NEVER ? NEVER : first + Cycles((u128(2) * CPU_HZ + hz_ - 1) / hz_);
            mark(write_ev_, write_done_at_);
        }
        break;
    }
    case PRLH:
    case PRLL:
        if (!cnf) break;
        if (!(written_ & 1)) new_prl_ = prl_;
        value &= (offset & ~3u) == PRLH ? 0xF : 0xFFFF;
        half(new_prl_, (offset & ~3u) == PRLH);
        written_ |= 1;
        break;
    case CNTH:
    case CNTL:
        if (!cnf) break;
        if (!(written_ & 2)) new_cnt_ = cnt_;
        half(new_cnt_, (offset & ~3u) == CNTH);
        written_ |= 2;
        break;
    case ALRH:
    case ALRL:
        if (!cnf) break;
        if (!(written_ & 4)) new_alr_ = alr_;
        half(new_alr_, (offset & ~3u) == ALRH);
        written_ |= 4;
        break;
    default: break;
    }
    update_outputs();
}

}  // namespace emu
