#include "stm32f103/timer.h"

#include <algorithm>
#include <cstdio>

#include "stm32f103/rcc.h"
#include "core/unmodelled.h"

namespace emu {

namespace {
using u128 = unsigned __int128;
// Channel x's bits (1..4).
constexpr uint32_t ccif(int x) { return Timer::SR_CC1IF << (x - 1); }
constexpr uint32_t ccof(int x) { return Timer::SR_CC1OF << (x - 1); }
constexpr uint32_t ccde(int x) { return Timer::DIER_CC1DE << (x - 1); }
constexpr uint32_t ccg(int x) { return Timer::EGR_CC1G << (x - 1); }
constexpr uint32_t cce(int x) { return Timer::CCER_CCE << Timer::ccer_shift(x); }
constexpr uint32_t ccp(int x) { return Timer::CCER_CCP << Timer::ccer_shift(x); }
constexpr uint32_t ccne(int x) { return Timer::CCER_CCNE << Timer::ccer_shift(x); }
constexpr uint32_t ccnp(int x) { return Timer::CCER_CCNP << Timer::ccer_shift(x); }
constexpr uint32_t ois(int x) { return Timer::CR2_OIS1 << (2 * (x - 1)); }
constexpr uint32_t oisn(int x) { return Timer::CR2_OIS1N << (2 * (x - 1)); }
static_assert(ccif(4) == 1u << 4 && ccof(1) == 1u << 9 && ccde(4) == 1u << 12 && cce(4) == 1u << 12 && ccnp(3) == 1u << 11);
static_assert(ois(4) == 1u << 14 && oisn(3) == 1u << 13);
constexpr uint64_t NONE = ~uint64_t{0};
}  // namespace

uint32_t Timer::base_of(int n) {
    switch (n) {
    case 1: return 0x40012C00;
    case 2: return 0x40000000;
    case 3: return 0x40000400;
    default: return 0x40000800;
    }
}

Timer::Timer(Scheduler &sched, const Rcc &rcc, int number)
    : sched_(sched), rcc_(rcc), number_(number), advanced_(number == 1), base_(base_of(number)) {
    std::snprintf(name_, sizeof name_, "TIM%d", number);
    clk_ = clk();
    const_cast<Rcc &>(rcc_).add_clock_listener([this] {
        uint64_t c = clk();
        if (c == clk_) return;
        freeze();
        clk_ = c;
        reschedule();
    });
}

uint64_t Timer::clk() const {
    uint64_t c = rcc_.tim_clk_hz(advanced_ ? 2 : 1);
    return c ? c : 8'000'000;
}

// Counter ticks since base_time_ (the prescaler restarted there).
uint64_t Timer::ticks_at(Cycles t) const {
    if (!running_ || t <= base_time_) return 0;
    return uint64_t(u128(t - base_time_) * clk_ / (u128(CPU_HZ) * (psc_a_ + 1)));
}

Cycles Timer::time_of(uint64_t k) const {
    u128 num = u128(k) * (psc_a_ + 1) * CPU_HZ;
    return base_time_ + Cycles((num + clk_ - 1) / clk_);
}

// Above ARR (ARR lowered without preload) the counter runs on to 0xFFFF and
// wraps; that wrap counts as an overflow.
uint32_t Timer::ticks_to_overflow(uint32_t c) const {
    uint32_t t = top();
    return c <= t ? t - c + 1 : 0x10000 - c;
}

// Centre-aligned: the update at the top (CNT = ARR) as well as at the wrap.
uint32_t Timer::ticks_to_update(uint32_t c) const {
    return centre() && c < arr_a_ ? arr_a_ - c : ticks_to_overflow(c);
}

uint64_t Timer::ticks_to_value(uint32_t c, uint32_t v) const {
    uint32_t t = top();
    if (v > c && (c > t || v <= t)) return v - c;
    if (v > t) return NONE;
    return uint64_t(ticks_to_overflow(c)) + v;
}

uint32_t Timer::pos(uint32_t c0, uint64_t n) const {
    uint64_t ov = ticks_to_overflow(c0);
    if (n < ov) return uint32_t(c0 + n);
    return uint32_t((n - ov) % (uint64_t(top()) + 1));
}

uint32_t Timer::phase_now() const { return running_ ? pos(base_cnt_, ticks_at(sched_.now())) : base_cnt_; }
uint16_t Timer::counter() const { return uint16_t(real(phase_now())); }

// Down counting (DIR, edge-aligned) runs the same internal count up: the
// counter is ARR minus it, so the wrap is the underflow and a compare value
// v is met at ARR - v.
bool Timer::down() const { return (cr1_ & CR1_DIR) && !(cr1_ & CR1_CMS) && !encoder_mode(); }
// Centre-aligned counting runs the internal count from 0 to 2 ARR - 1: up to
// ARR, then the counter is 2 ARR minus it on the way down to 1.
bool Timer::centre() const { return (cr1_ & CR1_CMS) && !encoder_mode(); }
uint32_t Timer::top() const {
    if (!centre()) return arr_a_;
    return arr_a_ ? 2 * arr_a_ - 1 : 0;
}
bool Timer::centre_down(uint32_t u) const { return centre() && arr_a_ && u >= arr_a_ && u <= top(); }
uint32_t Timer::real(uint32_t u) const {
    if (centre()) return centre_down(u) ? 2 * arr_a_ - u : u;
    return down() && u <= arr_a_ ? arr_a_ - u : u;
}
// `falling`: where the counter goes in centre-aligned mode (a counter above
// ARR on the way down comes back at ARR).
uint32_t Timer::internal(uint32_t v, bool falling) const {
    if (centre()) return falling && v && arr_a_ ? 2 * arr_a_ - std::min(v, arr_a_) : v;
    return down() && v <= arr_a_ ? arr_a_ - v : v;
}
uint32_t Timer::cmp_value(int x) const {
    if (!down()) return ccr_a_[x];
    return ccr_a_[x] <= arr_a_ ? arr_a_ - ccr_a_[x] : 0x10000;  // above ARR: never met
}

// Centre-aligned: CCRx is met on the way up (CCRx in 1..ARR) and on the way
// down (CCRx in 0..ARR-1); CMS picks the direction whose match sets CCxIF.
// Returns bit 0 for a match at internal count c, bit 1 if it sets the flag.
int Timer::match_at(int x, uint32_t c) const {
    if (!output_mode(x)) return 0;
    if (!centre()) return cmp_value(x) == c ? 3 : 0;
    uint32_t v = ccr_a_[x], a = arr_a_, dirs = centre_mode();
    if (v >= 1 && v <= a && c == v) return dirs & 2 ? 3 : 1;
    if (v < a && c == (v ? 2 * a - v : 0)) return dirs & 1 ? 3 : 1;
    return 0;
}

uint64_t Timer::ticks_to_match(int x, uint32_t c, bool flagged_only) const {
    if (!centre()) return ticks_to_value(c, cmp_value(x));
    uint32_t v = ccr_a_[x], a = arr_a_, dirs = centre_mode();
    uint64_t best = NONE;
    if (v >= 1 && v <= a && (!flagged_only || (dirs & 2))) best = ticks_to_value(c, v);
    if (v < a && (!flagged_only || (dirs & 1))) best = std::min(best, ticks_to_value(c, v ? 2 * a - v : 0));
    return best;
}

// PWM mode 1 in centre-aligned mode: active while CNT < CCRx counting up,
// while CNT <= CCRx counting down (DIR turns at ARR and at 0).
bool Timer::centre_active(int x) const {
    uint32_t u = phase_now(), r = real(u);
    return centre_down(u) ? r <= ccr_a_[x] : r < ccr_a_[x];
}

bool Timer::should_count() const {
    unsigned sms = slave_mode();
    if (!(cr1_ & CR1_CEN) || arr_a_ == 0 || clock_stopped_ || sms == SMS_EXT || (smcr_ & SMCR_ECE) || encoder_mode()) return false;
    return sms != SMS_GATED || trgi_;
}

// Moves the base to the last counter tick, keeping the prescaler phase.
void Timer::freeze() {
    sync_flags();
    if (!running_) return;
    uint64_t k = ticks_at(sched_.now());
    base_cnt_ = pos(base_cnt_, k);
    base_time_ = time_of(k);
}

void Timer::set_running() {
    bool run = should_count();
    if (run == running_) return;
    freeze();
    running_ = run;
    base_time_ = sync_time_ = sched_.now();  // the prescaler starts with the counter
    update_trgo();
}

// Flags of overflows and compare matches no event was scheduled for.
void Timer::sync_flags() {
    Cycles now = sched_.now();
    if (running_ && now > sync_time_) {
        uint64_t k0 = ticks_at(sync_time_), n = ticks_at(now) - k0;
        if (n) {
            uint32_t c0 = pos(base_cnt_, k0);
            if (!(cr1_ & CR1_UDIS) && rep_ == 0 && ticks_to_update(c0) <= n) sr_ |= SR_UIF;
            for (int x = 1; x <= 4; x++)
                if (output_mode(x) && ticks_to_match(x, c0, true) <= n) sr_ |= ccif(x);
        }
    }
    sync_time_ = now;
}

bool Timer::update_visible() const {
    unsigned mms = master_mode();
    bool ref_pwm = mms >= MMS_OC1REF && oc_mode(int(mms - MMS_OC1REF) + 1) >= OCM_PWM1;
    for (int x = 1; x <= 4; x++) ref_pwm |= any_output_on(x) && oc_mode(x) >= OCM_PWM1;
    if (cr1_ & CR1_UDIS) return ref_pwm;
    if ((dier_ & (1u | DIER_UDE)) || (cr1_ & CR1_OPM) || ref_pwm) return true;
    if (mms == MMS_UPDATE && !trgo_listeners.empty()) return true;
    if ((cr2_ & CR2_CCDS) && (dier_ & DIER_CCDE_ALL)) return true;
    if (psc_ != psc_a_ || arr_ != arr_a_ || rep_ || rcr_) return true;
    for (int x = 1; x <= 4; x++)
        if (ccr_[x] != ccr_a_[x] && output_mode(x)) return true;
    return false;
}

bool Timer::match_visible(int x) const {
    if (!output_mode(x)) return false;
    if ((dier_ & ccif(x)) || (cc_watch_ >> x & 1)) return true;
    if ((dier_ & ccde(x)) && !(cr2_ & CR2_CCDS)) return true;
    unsigned mms = master_mode();
    if (mms == MMS_PULSE && x == 1) return true;
    unsigned m = oc_mode(x);
    bool changes_ref = m == OCM_ACTIVE || m == OCM_INACTIVE || m == OCM_TOGGLE || m >= OCM_PWM1;
    return changes_ref && (mms == MMS_OC1REF + unsigned(x - 1) || any_output_on(x));
}

void Timer::reschedule() {
    // An event due now stays: the counter already shows the value it was
    // set for, so a recount from here would find the next one instead, and
    // a register access in the cycle of a compare match or an overflow would
    // lose it.  It reschedules itself when it has run.
    if (ev_ && running_ && ev_due_ <= sched_.now()) return;
    sched_.cancel(ev_);
    ev_ = 0;
    if (!running_) return;
    uint64_t k = ticks_at(sched_.now());
    uint32_t c = pos(base_cnt_, k);
    uint64_t best = update_visible() ? ticks_to_update(c) : NONE;
    for (int x = 1; x <= 4; x++)
        if (match_visible(x)) best = std::min(best, ticks_to_match(x, c, false));
    if (best != NONE) {
        ev_due_ = time_of(k + best);
        ev_ = sched_.at(ev_due_, [this] { on_tick(); });
    }
}

void Timer::on_tick() {
    ev_ = 0;
    sync_flags();
    uint64_t k = ticks_at(sched_.now());
    if (k == 0) {
        // The counter was frozen in this very cycle: it stands on the value
        // this event came for.
        for (int x = 1; x <= 4; x++)
            if (int m = match_at(x, base_cnt_)) match(x, m & 2);
        reschedule();
        update_irqs();
        return;
    }
    uint32_t prev = pos(base_cnt_, k - 1), c = pos(base_cnt_, k);
    if (ticks_to_overflow(prev) == 1) {
        base_cnt_ = 0;
        base_time_ = sched_.now();
        overflow();
        c = base_cnt_;
    } else if (centre() && c == arr_a_) {  // the top: an overflow too
        base_cnt_ = c;
        base_time_ = sched_.now();
        overflow();
        c = base_cnt_;
    }
    for (int x = 1; x <= 4; x++)
        if (int m = match_at(x, c)) match(x, m & 2);
    reschedule();
    update_irqs();
}

// Counter wrap (the counter is already 0 here).
void Timer::overflow() {
    // Without an update event the references still restart with the period.
    if (cr1_ & CR1_UDIS) {
        refresh_refs(true);
        update_trgo();
        return;
    }
    if (rep_) {
        rep_--;
        refresh_refs(true);
        update_trgo();
        return;
    }
    update_event(Cause::Overflow);
}

void Timer::update_event(Cause cause) {
    // Centre-aligned, the overflow at the top loads the new ARR into the
    // counter, which counts down from there.
    bool top = cause == Cause::Overflow && centre_down(base_cnt_);
    psc_a_ = psc_;
    arr_a_ = arr_;
    for (int x = 1; x <= 4; x++)
        if (output_mode(x)) ccr_a_[x] = ccr_[x];
    rep_ = advanced_ ? rcr_ : 0;
    ext_psc_ = 0;
    base_time_ = sync_time_ = sched_.now();
    base_cnt_ = top ? arr_a_ : 0;
    if (advanced_ && (bdtr_ & BDTR_AOE) && !(bdtr_ & BDTR_MOE) && !break_active()) bdtr_ |= BDTR_MOE;
    if (!(cause != Cause::Overflow && (cr1_ & CR1_URS))) {
        sr_ |= SR_UIF;
        if (dier_ & DIER_UDE) dma_request(dma_up);
        if (cr2_ & CR2_CCDS)
            for (int x = 1; x <= 4; x++)
                if (dier_ & ccde(x)) dma_request(dma_cc[x]);
    }
    refresh_refs(true);
    if (master_mode() == MMS_UPDATE) pulse_trgo();
    if (cause == Cause::Overflow && (cr1_ & CR1_OPM)) cr1_ &= ~CR1_CEN;
    set_running();
    update_trgo();
}

// UG or a slave-mode reset: counter and prescaler start again, with an update
// event unless UDIS.
void Timer::reinit(Cause cause) {
    freeze();
    base_cnt_ = 0;
    base_time_ = sync_time_ = sched_.now();
    if (!(cr1_ & CR1_UDIS)) {
        update_event(cause);
    } else {
        refresh_refs(true);
        update_trgo();
    }
    if (master_mode() == MMS_RESET) pulse_trgo();
}

void Timer::set_clock_stopped(bool stopped) {
    if (stopped == clock_stopped_) return;
    sync_flags();
    clock_stopped_ = stopped;
    set_running();
    reschedule();
}

// A DMA request pulse.  With DCR.DBL set it starts a burst: each access to
// DMAR reaches the register DBA + n (n counting the accesses from 0) and
// asks for the next transfer until DBL + 1 are done.
void Timer::dma_request(DmaLine &line) {
    if (dcr_ & DCR_DBL) burst_line_ = &line, burst_n_ = 0;
    line.set(true), line.set(false);
}

// The register the next DMAR access reaches (an offset; ~0 past the block).
uint32_t Timer::dmar_next() {
    uint32_t t = (field_of(dcr_, DCR_DBA) + burst_n_) * 4;
    if (burst_n_ < field_of(dcr_, DCR_DBL)) {
        burst_n_++;
        if (burst_line_) burst_line_->set(true), burst_line_->set(false);
    } else {
        burst_n_ = 0;
        burst_line_ = nullptr;
    }
    return t < DMAR ? t : ~0u;
}

void Timer::set_cc_watch(unsigned mask) {
    if (mask == cc_watch_) return;
    cc_watch_ = mask;
    reschedule();
}

// `flag`: the match sets CCxIF (centre-aligned, only in CMS's directions);
// the reference changes at every match.
void Timer::match(int x, bool flag) {
    if (flag) {
        sr_ |= ccif(x);
        if ((cc_watch_ >> x & 1) && on_cc_event) on_cc_event(x);
        if ((dier_ & ccde(x)) && !(cr2_ & CR2_CCDS)) dma_request(dma_cc[x]);
    }
    switch (oc_mode(x)) {
    case OCM_ACTIVE: ocref_[x] = true; break;
    case OCM_INACTIVE: ocref_[x] = false; break;
    case OCM_TOGGLE: ocref_[x] = !ocref_[x]; break;
    case OCM_PWM1: ocref_[x] = centre() ? centre_active(x) : down(); break;  // PWM 1: inactive from CCR up, active from CCR down
    case OCM_PWM2: ocref_[x] = centre() ? !centre_active(x) : !down(); break;
    default: break;
    }
    if (etr_cleared_[x]) ocref_[x] = false;
    if (flag && x == 1 && master_mode() == MMS_PULSE) pulse_trgo();
    update_trgo();
}

void Timer::refresh_refs(bool at_update) {
    uint32_t c = counter();
    for (int x = 1; x <= 4; x++) {
        if (!output_mode(x)) continue;
        switch (oc_mode(x)) {
        case OCM_FORCE_LOW: ocref_[x] = false; break;
        case OCM_FORCE_HIGH: ocref_[x] = true; break;
        case OCM_PWM1: ocref_[x] = centre() ? centre_active(x) : down() ? c <= ccr_a_[x] : c < ccr_a_[x]; break;
        case OCM_PWM2: ocref_[x] = !(centre() ? centre_active(x) : down() ? c <= ccr_a_[x] : c < ccr_a_[x]); break;
        default: break;
        }
        // OCxCE: cleared by ETRF high until an update finds ETRF low.
        if (at_update) etr_cleared_[x] = ti_f_[0] && oc_clear(x);
        if (etr_cleared_[x]) ocref_[x] = false;
    }
}

// OCxCE in the compare and PWM modes (not the forced ones).
bool Timer::oc_clear(int x) const {
    unsigned m = oc_mode(x);
    return output_mode(x) && (ccmr_ch(x) & CCMR_OCCE) && m != 4 && m != 5;
}

void Timer::update_trgo() {
    update_outputs();
    unsigned mms = master_mode();
    if (mms == MMS_ENABLE) set_trgo((cr1_ & CR1_CEN) || (slave_mode() == SMS_GATED && trgi_));
    else if (mms >= MMS_OC1REF) set_trgo(ocref_[mms - MMS_OC1REF + 1]);
    else set_trgo(false);
}

void Timer::set_trgo(bool level) {
    if (level == trgo_level_) return;
    trgo_level_ = level;
    for (auto &fn : trgo_listeners) fn(level);
}

void Timer::pulse_trgo() {
    if (trgo_level_) return;
    for (auto &fn : trgo_listeners) fn(true);
    for (auto &fn : trgo_listeners) fn(false);
}

void Timer::connect_trgo(Timer &slave, int n) {
    trgo_listeners.push_back([&slave, n](bool level) { slave.itr(n, level); });
}

// ---- slave mode controller ----

bool Timer::source_level() const {
    unsigned ts = trigger_sel();
    if (ts < TS_TI1F_ED) return itr_[ts];
    if (ts == TS_TI1FP1) return ti_f_[1] != bool(ccer_ & ccp(1));
    if (ts == TS_TI2FP2) return ti_f_[2] != bool(ccer_ & ccp(2));
    if (ts == TS_ETRF) return ti_f_[0];
    return false;
}

void Timer::trigger_flag() {
    sr_ |= SR_TIF;
    if (dier_ & DIER_TDE) dma_request(dma_trig);
}

void Timer::trgi(bool level) {
    if (level == trgi_) return;
    trgi_ = level;
    // CCxS = 11: the capture input is TRC, the trigger input.
    if (level)
        for (int x = 1; x <= 4; x++)
            if (cc_sel(x) == CCS_TRC) capture_edge(x);
    unsigned sms = slave_mode();
    if (sms == SMS_GATED) {
        trigger_flag();
        set_running();
    } else if (level) {
        trigger_edge();
    }
    reschedule();
    update_irqs();
}

void Timer::trigger_edge() {
    switch (slave_mode()) {
    case SMS_RESET:
        trigger_flag();
        reinit(Cause::Slave);
        break;
    case SMS_TRIGGER:
        trigger_flag();
        cr1_ |= CR1_CEN;
        set_running();
        break;
    case SMS_EXT:
        trigger_flag();
        ext_clock();
        break;
    default: break;
    }
}

// An edge of the external clock (TRGI in external clock mode 1, ETRF in
// mode 2) goes through the prescaler to the counter.
void Timer::ext_clock() {
    if (!(cr1_ & CR1_CEN) || arr_a_ == 0 || clock_stopped_) return;
    if ((smcr_ & SMCR_ECE) && slave_mode() == SMS_GATED && !trgi_) return;
    if (ext_psc_ < psc_a_) {
        ext_psc_++;
        return;
    }
    ext_psc_ = 0;
    external_tick();
    refresh_refs(false);
    update_trgo();
}

void Timer::external_tick() {
    if (!(cr1_ & CR1_CEN) || arr_a_ == 0 || clock_stopped_) return;
    uint32_t c = base_cnt_;
    if (ticks_to_overflow(c) == 1) {
        base_cnt_ = 0;
        overflow();
    } else {
        base_cnt_ = c + 1;
        if (centre() && base_cnt_ == arr_a_) overflow();
    }
    for (int x = 1; x <= 4; x++)
        if (int m = match_at(x, base_cnt_)) match(x, m & 2);
}

void Timer::itr(int n, bool level) {
    if (n < 0 || n > 3) return;
    itr_[n] = level;
    if (trigger_sel() == unsigned(n)) trgi(level);
}

// ---- channel inputs ----

// Input filter: N consecutive samples at the sampling clock (ICxF).
// Channel 0: ETF, the external trigger's filter.
Cycles Timer::filter_delay(int ch) const {
    if (ch && output_mode(ch)) return 0;
    unsigned f = ch ? field_of(ccmr_ch(ch), CCMR_ICF) : field_of(smcr_, SMCR_ETF);
    static constexpr uint8_t n[16] = {0, 2, 4, 8, 6, 8, 6, 8, 6, 8, 5, 6, 8, 5, 6, 8};
    static constexpr uint8_t div[16] = {1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 16, 16, 16, 32, 32, 32};
    if (f == 0) return 0;
    unsigned ckd = field_of(cr1_, CR1_CKD);
    uint64_t dts = f <= 3 ? 1 : (ckd == 0 ? 1 : ckd == 1 ? 2 : 4);
    uint64_t clocks = uint64_t(n[f]) * div[f] * dts;
    return Cycles((u128(clocks) * CPU_HZ + clk_ - 1) / clk_);
}

void Timer::set_ti(int ch, bool level) {
    if (ch < 0 || ch > 4) return;
    ti_raw_[ch] = level;
    if (ch == 0) {  // an ETR edge the divider swallows leaves a change being filtered alone
        bool before = etrp_;
        etr_prescale();
        if (etrp_ != before) filter_input(0, etrp_);
        return;
    }
    if (ch == 1 || ((cr2_ & CR2_TI1S) && (ch == 2 || ch == 3))) filter_input(1, filter_in(1));
    if (ch != 1) filter_input(ch, filter_in(ch));
}

// What enters channel ch's filter: TI1 is CH1's pin or, with TI1S, the XOR
// of CH1..CH3; the external trigger after ETP and the ETPS divider (ETRP).
bool Timer::filter_in(int ch) const {
    if (ch == 0) return etrp_;
    if (ch == 1 && (cr2_ & CR2_TI1S)) return ti_raw_[1] ^ ti_raw_[2] ^ ti_raw_[3];
    return ti_raw_[ch];
}

// ETPS divides the rising edges of ETR (after ETP) by 1, 2, 4 or 8: ETRP
// toggles every half of that many.
void Timer::etr_prescale() {
    bool pol = ti_raw_[0] != bool(smcr_ & SMCR_ETP);
    if (pol == etr_pol_) return;
    etr_pol_ = pol;
    unsigned div = 1u << field_of(smcr_, SMCR_ETPS);
    if (div == 1) {
        etrp_ = pol;
        return;
    }
    if (pol && ++etr_div_ >= div / 2) etr_div_ = 0, etrp_ = !etrp_;
}

void Timer::filter_input(int ch, bool level) {
    sched_.cancel(filt_ev_[ch]);
    if (level == ti_f_[ch]) return;  // a glitch shorter than the filter
    Cycles d = filter_delay(ch);
    if (d == 0) apply_ti(ch, level);
    else filt_ev_[ch] = sched_.after(d, [this, ch, level] {
        filt_ev_[ch] = 0;
        apply_ti(ch, level);
    });
}

void Timer::apply_ti(int ch, bool level) {
    if (ch == 0) {
        apply_etrf(level);
        return;
    }
    bool before1 = ti_f_[1] != bool(ccer_ & ccp(1)), before2 = ti_f_[2] != bool(ccer_ & ccp(2));
    ti_f_[ch] = level;
    if (encoder_mode() && (ch == 1 || ch == 2)) encoder_edge(ch, before1, before2);
    // Captures first: a capture and a reset on the same edge latch the count before the reset.
    for (int x = 1; x <= 4; x++) {
        unsigned s = cc_sel(x);
        int src = s == CCS_TI_OWN ? x : s == CCS_TI_PAIR ? ((x - 1) ^ 1) + 1 : 0;
        if (src == ch && (level != bool(ccer_ & ccp(x)))) capture_edge(x);
    }
    unsigned ts = trigger_sel();
    if (ch == 1 && ts == TS_TI1F_ED) {  // both edges
        trgi(true);
        trgi(false);
    } else if ((ch == 1 && ts == TS_TI1FP1) || (ch == 2 && ts == TS_TI2FP2)) {
        trgi(source_level());
    }
    reschedule();
    update_irqs();
}

// ETRF: with ECE each rising edge clocks the counter (external clock mode
// 2); with TS = 111 it is TRGI, for external clock mode 1 (counting the
// same edges once when ECE is set too) or the other slave modes.
void Timer::apply_etrf(bool level) {
    ti_f_[0] = level;
    bool cleared = false;
    for (int x = 1; x <= 4; x++)
        if (level && oc_clear(x)) etr_cleared_[x] = cleared = true, ocref_[x] = false;
    if (cleared) update_trgo();
    unsigned ts = trigger_sel();
    if (level && (smcr_ & SMCR_ECE)) ext_clock();
    if (ts == TS_ETRF) {
        if ((smcr_ & SMCR_ECE) && slave_mode() == SMS_EXT) {
            trgi_ = level;
            if (level) trigger_flag();
        } else {
            trgi(level);
        }
    }
    reschedule();
    update_irqs();
}

// Channel x's capture input after the selection (CCxS) and polarity (CCxP).
bool Timer::ic_level(int x) const {
    unsigned sel = cc_sel(x);
    int src = sel == CCS_TI_OWN ? x : sel == CCS_TI_PAIR ? ((x - 1) ^ 1) + 1 : 0;
    return src && (ti_f_[src] != bool(ccer_ & ccp(x)));
}

// Where a running capture stands: -1 not capturing (output, or CCxE clear),
// else the level of its input.
int Timer::input_state(int x) const { return (output_mode(x) || !(ccer_ & cce(x))) ? -1 : ic_level(x); }

// After a change of CCMR or CCER: the inputs follow at once.  An enabled
// capture whose input becomes active (a new polarity or input selection) sees
// an active edge; the trigger input takes its new level; a new filter
// setting applies to a change still being filtered.
void Timer::inputs_changed(const int (&before)[5], const Cycles (&filter_before)[5]) {
    for (int ch = 1; ch <= 4; ch++)
        if (filter_delay(ch) != filter_before[ch] && (filt_ev_[ch] || filter_in(ch) != ti_f_[ch])) filter_input(ch, filter_in(ch));
    for (int x = 1; x <= 4; x++)
        if (before[x] == 0 && input_state(x) == 1) capture_edge(x);
    unsigned ts = trigger_sel();
    if (ts == TS_TI1FP1 || ts == TS_TI2FP2) trgi(source_level());
}

void Timer::capture_edge(int x) {
    if (!(ccer_ & cce(x)) || clock_stopped_) return;
    unsigned psc = 1u << field_of(ccmr_ch(x), CCMR_ICPSC);
    if (++ic_count_[x] % psc) return;
    capture(x);
}

void Timer::capture(int x) {
    sync_flags();
    ccr_[x] = ccr_a_[x] = counter();
    if (sr_ & ccif(x)) sr_ |= ccof(x);
    sr_ |= ccif(x);
    if ((cc_watch_ >> x & 1) && on_cc_event) on_cc_event(x);
    if ((dier_ & ccde(x)) && !(cr2_ & CR2_CCDS)) dma_request(dma_cc[x]);
    if (x == 1 && master_mode() == MMS_PULSE) pulse_trgo();
}

bool Timer::ti_in_use(int ch) const {
    if (ch == 0) {
        for (int x = 1; x <= 4; x++)
            if (oc_clear(x)) return true;
        return (smcr_ & SMCR_ECE) || (slave_mode() && trigger_sel() == TS_ETRF);
    }
    return ti_used(ch) || ((cr2_ & CR2_TI1S) && (ch == 2 || ch == 3) && ti_used(1));
}

bool Timer::ti_used(int ch) const {
    for (int x = 1; x <= 4; x++) {
        unsigned sel = cc_sel(x);
        int src = sel == CCS_TI_OWN ? x : sel == CCS_TI_PAIR ? ((x - 1) ^ 1) + 1 : 0;
        if (src == ch && (ccer_ & cce(x))) return true;
    }
    unsigned sms = slave_mode(), ts = trigger_sel();
    if (sms && ((ch == 1 && (ts == TS_TI1F_ED || ts == TS_TI1FP1)) || (ch == 2 && ts == TS_TI2FP2))) return true;
    return encoder_mode() && ch <= 2;
}

// ---- encoder interface ----

// An edge of TI1FP1 (ch 1) or TI2FP2 (ch 2); the other input's level gives
// the direction (RM0008's counting direction table).
void Timer::encoder_edge(int ch, bool before1, bool before2) {
    unsigned sms = slave_mode();
    if (!(cr1_ & CR1_CEN) || clock_stopped_ || (sms != SMS_ENCODER3 && sms != (ch == 1 ? SMS_ENCODER2 : SMS_ENCODER1))) return;
    bool fp1 = ti_f_[1] != bool(ccer_ & ccp(1)), fp2 = ti_f_[2] != bool(ccer_ & ccp(2));
    if (ch == 1 && fp1 == before1) return;
    if (ch == 2 && fp2 == before2) return;
    bool down = ch == 1 ? (fp1 == fp2) : (fp1 != fp2);
    enc_down_ = down;
    if (ext_psc_ < psc_a_) {  // the encoder clocks the prescaler
        ext_psc_++;
        return;
    }
    ext_psc_ = 0;
    encoder_step(down);
}

void Timer::encoder_step(bool down) {
    sync_flags();
    enc_down_ = down;
    if (!down) {
        if (base_cnt_ >= arr_a_) {
            base_cnt_ = 0;
            overflow();
        } else {
            base_cnt_++;
        }
    } else if (base_cnt_ == 0) {
        overflow();
        base_cnt_ = arr_a_;
    } else {
        base_cnt_--;
    }
    for (int x = 1; x <= 4; x++)
        if (int m = match_at(x, base_cnt_)) match(x, m & 2);
    refresh_refs(false);
    update_trgo();
    update_irqs();
}

// ---- compare outputs on pins ----

void Timer::set_output_pins(Pins *pins, const int (&pin)[5]) {
    pins_ = pins;
    for (int x = 1; x <= 4; x++)
        if (out_pin_[x] != pin[x]) out_pin_[x] = pin[x], out_level_[x] = -1;
    update_outputs();
}

bool Timer::output_on(int x) const {
    if (!pins_ || out_pin_[x] < 0 || !output_mode(x) || !(ccer_ & cce(x))) return false;
    return !advanced_ || (bdtr_ & BDTR_MOE);
}

bool Timer::any_output_on(int x) const {
    if (output_on(x)) return true;
    return advanced_ && x <= 3 && pins_ && out_n_pin_[x] >= 0 && output_mode(x) && (ccer_ & ccne(x)) && (bdtr_ & BDTR_MOE);
}

// DTG: the dead time in steps of tDTS (CKD: 1, 2 or 4 timer clocks).
Cycles Timer::dead_time_cycles() const {
    uint32_t dtg = bdtr_ & BDTR_DTG;
    uint64_t steps = dtg < 0x80 ? dtg : dtg < 0xC0 ? (64 + (dtg & 0x3F)) * 2 : dtg < 0xE0 ? (32 + (dtg & 0x1F)) * 8 : (32 + (dtg & 0x1F)) * 16;
    uint64_t clocks = steps << std::min(2u, field_of(cr1_, CR1_CKD));
    return clk_ ? Cycles((u128(clocks) * CPU_HZ + clk_ - 1) / clk_) : 0;
}

// A change of OCxREF: the output going low follows at once, the other one
// rises after the dead time (unless OCxREF changes back before).
void Timer::dead_time(int x) {
    bool ref = ocref_[x];
    if (ref == dt_in_[x]) return;
    dt_in_[x] = ref;
    sched_.cancel(dt_ev_[x]);
    bool &falls = ref ? ocn_dt_[x] : oc_dt_[x], &rises = ref ? oc_dt_[x] : ocn_dt_[x];
    falls = false;
    Cycles d = dead_time_cycles();
    if (d == 0) {
        rises = true;
        return;
    }
    dt_ev_[x] = sched_.after(d, [this, x, &rises] {
        dt_ev_[x] = 0;
        rises = true;
        update_outputs();
    });
}

bool Timer::break_active() const { return (bdtr_ & BDTR_BKE) && bkin_ == bool(bdtr_ & BDTR_BKP); }

void Timer::brk() {
    idle_without_dead_time();
    bdtr_ &= ~BDTR_MOE;
    sr_ |= SR_BIF;
    update_outputs();
    update_irqs();
}

void Timer::set_break_input(bool level) {
    if (!advanced_) return;
    bkin_ = level;
    if (break_active()) brk();
}

void Timer::set_complementary_pins(const int (&pin)[4]) {
    for (int x = 1; x <= 3; x++)
        if (out_n_pin_[x] != pin[x]) out_n_pin_[x] = pin[x], out_n_level_[x] = -1;
    update_outputs();
}

// A disabled output is 0; a pin that never had an enabled output is left to
// whatever else drives its alternate function.
void Timer::update_outputs() {
    if (!pins_) return;
    auto put = [this](int pin, int8_t &last, bool on, bool level) {
        if (pin < 0 || (!on && last < 0)) return;
        level = on && level;
        if (last == int8_t(level)) return;
        last = int8_t(level);
        pins_->set_af(pin, level);
    };
    bool moe = bdtr_ & BDTR_MOE, idle = advanced_ && !moe && (bdtr_ & BDTR_OSSI);
    for (int x = 1; x <= 4; x++) {
        bool comp = advanced_ && x <= 3;
        if (comp) dead_time(x);
        bool both = comp && (ccer_ & cce(x)) && (ccer_ & ccne(x));
        bool ref = both ? oc_dt_[x] : ocref_[x];
        // OSSR: in run mode an output disabled beside its enabled complement
        // is driven at its inactive level.
        bool off_state = comp && moe && (bdtr_ & BDTR_OSSR) && output_mode(x);
        if (idle && output_mode(x) && (ccer_ & cce(x)) && out_pin_[x] >= 0)
            put(out_pin_[x], out_level_[x], true, cr2_ & ois(x));
        else if (off_state && !(ccer_ & cce(x)) && (ccer_ & ccne(x)))
            put(out_pin_[x], out_level_[x], true, ccer_ & ccp(x));
        else
            put(out_pin_[x], out_level_[x], output_on(x), ref != bool(ccer_ & ccp(x)));
        if (!comp) continue;
        bool n_on = output_mode(x) && (ccer_ & ccne(x));
        bool nref = both ? ocn_dt_[x] : ocref_[x];
        if (idle && n_on) put(out_n_pin_[x], out_n_level_[x], true, cr2_ & oisn(x));
        else if (off_state && (ccer_ & cce(x)) && !n_on) put(out_n_pin_[x], out_n_level_[x], true, ccer_ & ccnp(x));
        else put(out_n_pin_[x], out_n_level_[x], n_on && moe, nref != bool(ccer_ & ccnp(x)));
    }
}

// ---- what the model does not do ----

void Timer::report_modes() {
    auto say = [this](const char *what) { notice_once(std::string(name_) + ": " + what + " is not modelled"); };
    if (number_ == 3 && ti_in_use(0)) say("the external trigger input on PD2 (ETR; port D has no model)");
}

// MOE falling with OSSI and a dead time: the chip inserts the dead time
// before the idle levels, the model goes to them at once.
void Timer::idle_without_dead_time() {
    if (!(bdtr_ & BDTR_MOE) || !(bdtr_ & BDTR_OSSI) || !(bdtr_ & BDTR_DTG)) return;
    for (int x = 1; x <= 3; x++)
        if (output_mode(x) && (ccer_ & cce(x)) && (ccer_ & ccne(x)))
            notice_once(std::string(name_) + ": the dead time on the way into the idle levels is not modelled");
}

// Centre-aligned, a counter above ARR is taken as ARR on the way down and as
// its mirror image on the way up.
void Timer::centre_above_arr(uint32_t count) {
    if (centre() && count > arr_a_) notice_once(std::string(name_) + ": a counter above ARR in centre-aligned mode is not modelled");
}

// ---- registers ----

// TIM1's LOCK level (BDTR, set by its first write after reset): the bits a
// write leaves alone.  Level 1: DTG, BKE, BKP, AOE and CR2's OISx/OISxN;
// 2: also OSSR, OSSI and the polarities (CCxP, CCxNP) of the output
// channels; 3: also the output channels' OCxM and OCxPE.
uint32_t Timer::locked_bits(uint32_t offset) const {
    unsigned lock = advanced_ && bdtr_written_ ? field_of(bdtr_, BDTR_LOCK) : 0;
    if (!lock) return offset == BDTR && bdtr_written_ ? BDTR_LOCK : 0;
    uint32_t m = 0;
    switch (offset) {
    case CR2: m = CR2_OIS_ALL; break;
    case BDTR: m = BDTR_LOCK | BDTR_DTG | BDTR_BKE | BDTR_BKP | BDTR_AOE | (lock >= 2 ? BDTR_OSSR | BDTR_OSSI : 0); break;
    case CCER:
        if (lock >= 2)
            for (int x = 1; x <= 4; x++)
                if (output_mode(x)) m |= ccp(x) | (x <= 3 ? ccnp(x) : 0);
        break;
    case CCMR1: case CCMR2:
        if (lock >= 3)
            for (int x = 1; x <= 4; x++)
                if (output_mode(x) && offset == ccmr_of(x)) m |= (CCMR_OCM | CCMR_OCPE) << ccmr_shift(x);
        break;
    default: break;
    }
    return m;
}

void Timer::update_irqs() {
    uint32_t f = sr_ & dier_ & SR_IRQ_FLAGS;
    if (advanced_) {
        irq_up.set(f & SR_UIF);
        irq_cc.set(f & SR_CCIF_ALL);
        irq_trg.set(f & (SR_COMIF | SR_TIF));
        irq_brk.set(f & SR_BIF);
    } else {
        irq.set(f != 0);
    }
}

uint32_t Timer::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(base_)) return 0;
    uint32_t at = offset;
    offset &= ~3u;
    sync_flags();
    uint32_t v = 0;
    switch (offset) {
    case CR1:
        if (encoder_mode()) v = (cr1_ & ~CR1_DIR) | (enc_down_ ? CR1_DIR : 0);
        else if (centre()) v = (cr1_ & ~CR1_DIR) | (centre_down(phase_now()) ? CR1_DIR : 0);
        else v = cr1_;
        break;
    case CR2: v = cr2_; break;
    case SMCR: v = smcr_; break;
    case DIER: v = dier_; break;
    case SR: v = sr_; break;
    case CCMR1: v = ccmr_[0]; break;
    case CCMR2: v = ccmr_[1]; break;
    case CCER: v = ccer_; break;
    case CNT: v = counter(); break;
    case PSC: v = psc_; break;
    case ARR: v = arr_; break;
    case RCR: v = advanced_ ? rcr_ : 0; break;
    case CCR1: case CCR2: case CCR3: case CCR4: {
        int x = int(offset - CCR1) / 4 + 1;
        v = ccr_[x];
        if (!output_mode(x)) sr_ &= ~ccif(x);  // reading a capture clears its flag
        update_irqs();
        break;
    }
    case BDTR: v = advanced_ ? bdtr_ : 0; break;
    case DCR: v = dcr_; break;
    case DMAR: {
        uint32_t t = dmar_next();
        v = t == ~0u ? 0 : read(t, 4);
        break;
    }
    default: break;
    }
    return read_lanes(v, at, size);
}

void Timer::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(base_)) return;
    write_lanes(value, offset, size);  // the register's other lanes are written as 0
    offset &= ~3u;
    value &= REG_MASK;  // every register is 16 bits
    if (uint32_t keep = advanced_ ? locked_bits(offset) : 0) {
        uint32_t old = offset == CR2 ? cr2_ : offset == CCER ? ccer_ : offset == BDTR ? bdtr_ : ccmr_[(offset - CCMR1) / 4];
        value = (value & ~keep) | (old & keep);
    }
    sync_flags();
    switch (offset) {
    case CR1: {
        freeze();
        uint32_t r = real(base_cnt_);  // the counter stays where it is when DIR or CMS changes
        bool falling = centre_down(base_cnt_);
        cr1_ = value & CR1_MASK;
        base_cnt_ = internal(r, falling);
        centre_above_arr(r);
        report_modes();
        set_running();
        update_trgo();
        break;
    }
    case CR2:
        cr2_ = value & (advanced_ ? CR2_MASK_ADV : CR2_MASK_GP);
        report_modes();
        update_trgo();
        if (filter_in(1) != ti_f_[1] || filt_ev_[1]) filter_input(1, filter_in(1));
        break;
    case SMCR: {
        freeze();
        Cycles etf_before = filter_delay(0);
        smcr_ = value & SMCR_MASK;
        report_modes();
        etr_prescale();
        if (filter_delay(0) != etf_before || filter_in(0) != ti_f_[0] || filt_ev_[0]) filter_input(0, filter_in(0));
        trgi_ = source_level();
        set_running();
        break;
    }
    case DIER: dier_ = value & (advanced_ ? DIER_MASK_ADV : DIER_MASK_GP); break;
    case SR: sr_ &= value | ~uint32_t(SR_MASK); break;
    case EGR:
        if (value & EGR_UG) reinit(Cause::Ug);
        for (int x = 1; x <= 4; x++)
            if (value & ccg(x)) {
                if (output_mode(x)) match(x);
                else capture(x);
            }
        if (value & EGR_TG) trigger_flag();
        if (advanced_ && (value & EGR_BG)) brk();
        break;
    case CCMR1:
    case CCMR2: {
        int before[5];
        Cycles filter_before[5];
        for (int x = 1; x <= 4; x++) before[x] = input_state(x), filter_before[x] = filter_delay(x);
        ccmr_[(offset - CCMR1) / 4] = value;
        report_modes();
        refresh_refs(false);
        update_trgo();
        inputs_changed(before, filter_before);
        break;
    }
    case CCER: {
        int before[5];
        Cycles filter_before[5];
        for (int x = 1; x <= 4; x++) before[x] = input_state(x), filter_before[x] = filter_delay(x);
        ccer_ = value & (advanced_ ? CCER_MASK_ADV : CCER_MASK_GP);
        for (int x = 1; x <= 4; x++)
            if (!(ccer_ & cce(x))) ic_count_[x] = 0;
        report_modes();
        inputs_changed(before, filter_before);
        update_outputs();
        break;
    }
    case CNT:
        freeze();
        base_cnt_ = internal(value, centre_down(base_cnt_));
        centre_above_arr(value);
        refresh_refs(false);
        update_trgo();
        break;
    case PSC: psc_ = value; break;
    case ARR:
        arr_ = value;
        if (!(cr1_ & CR1_ARPE)) {
            freeze();
            uint32_t r = real(base_cnt_);
            bool falling = centre_down(base_cnt_);
            arr_a_ = value;
            base_cnt_ = internal(r, falling);
            centre_above_arr(r);
            set_running();
        }
        break;
    case RCR:
        if (advanced_) rcr_ = value & RCR_MASK;
        break;
    case CCR1: case CCR2: case CCR3: case CCR4: {
        int x = int(offset - CCR1) / 4 + 1;
        if (!output_mode(x)) break;  // read-only while capturing
        ccr_[x] = value;
        bool preload = ccmr_ch(x) & CCMR_OCPE;
        if (!preload) ccr_a_[x] = value;
        refresh_refs(false);
        update_trgo();
        break;
    }
    case BDTR:
        if (advanced_ && !(value & BDTR_MOE)) idle_without_dead_time();
        if (advanced_) bdtr_ = value & REG_MASK, bdtr_written_ = true;
        if (advanced_ && break_active()) bdtr_ &= ~BDTR_MOE;  // MOE cannot be set while the break is active
        report_modes();
        update_outputs();
        break;
    case DCR: dcr_ = value & DCR_MASK; break;
    case DMAR: {
        uint32_t t = dmar_next();
        if (t != ~0u) write(t, value, 4);
        return;
    }
    default: break;
    }
    if ((offset == CR2 || offset == SMCR || offset == CCMR1 || offset == CCMR2 || offset == CCER) && on_input_use) on_input_use();
    reschedule();
    update_irqs();
}

void Timer::reset() {
    sched_.cancel(ev_);
    for (auto &id : filt_ev_) sched_.cancel(id);
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = psc_ = arr_ = rcr_ = bdtr_ = dcr_ = 0;
    ccmr_[0] = ccmr_[1] = 0;
    burst_n_ = 0;
    burst_line_ = nullptr;
    psc_a_ = arr_a_ = rep_ = 0;
    for (int x = 0; x < 5; x++) {
        ccr_[x] = ccr_a_[x] = 0;
        ic_count_[x] = 0;
        ocref_[x] = etr_cleared_[x] = false;
        ti_f_[x] = ti_raw_[x];  // the pins keep their levels
    }
    etr_pol_ = etrp_ = ti_f_[0] = ti_raw_[0];
    etr_div_ = ext_psc_ = 0;
    running_ = clock_stopped_ = bdtr_written_ = false;
    base_time_ = sync_time_ = sched_.now();
    base_cnt_ = 0;
    clk_ = clk();
    trgi_ = source_level();
    enc_down_ = false;
    for (auto &l : out_level_) l = -1;  // the pins' alternate-function levels are the reset's business
    for (int x = 0; x < 4; x++) {
        sched_.cancel(dt_ev_[x]);
        out_n_level_[x] = -1;
        dt_in_[x] = oc_dt_[x] = false, ocn_dt_[x] = true;
    }
    set_trgo(false);
    update_irqs();
    if (on_input_use) on_input_use();
}

}  // namespace emu
