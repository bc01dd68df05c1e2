#include "stm32f103/adc.h"

#include <algorithm>
#include <string>

#include "core/unmodelled.h"

namespace emu {

namespace {
constexpr uint32_t SR_MASK = 0x1F;
constexpr uint16_t FULL_SCALE = 4095;
constexpr uint16_t volts(double v) { return uint16_t(v / 3.3 * 4096.0 + 0.5); }
// Sample times in ADC clocks (SMPx), plus 12.5 for the conversion itself:
// kept in half clocks.
constexpr unsigned SAMPLE_HALVES[8] = {3, 15, 27, 57, 83, 111, 143, 479};
}  // namespace

void Adc::reset() {
    for (Scheduler::Id *id : {&cal_ev_, &reg_ev_, &inj_ev_, &slow_ev_}) sched_.cancel(*id);
    sr_ = cr1_ = cr2_ = htr_ = ltr_ = jsqr_ = dr_ = 0;
    htr_ = 0xFFF;
    for (auto *a : {smpr_, sqr_}) a[0] = a[1] = 0;
    sqr_[2] = 0;
    for (int i = 0; i < 4; i++) jofr_[i] = jdr_[i] = 0;
    powered_at_ = NEVER;
    regular_busy_ = injected_busy_ = false;
    seq_pos_ = inj_pos_ = disc_left_ = 0;
    alt_adc2_next_ = slow_adc1_next_ = false;
    update_lines();
}

Cycles Adc::adc_cycles(uint64_t halves) const {
    uint64_t hz = rcc_.adc_clk_hz();
    if (!hz) hz = 1;
    return Cycles((halves * CPU_HZ + 2 * hz - 1) / (2 * hz));
}

Cycles Adc::conversion_time(int ch) const {
    if (ch > 17) ch = 17;  // channels 18..31 do not exist; SMP17 is the last field
    unsigned smp = ch >= 10 ? (smpr_[0] >> (3 * (ch - 10))) & 7 : (smpr_[1] >> (3 * ch)) & 7;
    return adc_cycles(SAMPLE_HALVES[smp] + 25);  // + 12.5 clocks
}

uint16_t Adc::sample(int ch) const {
    auto at = [this](int pin) { return uint16_t(std::min<double>(FULL_SCALE, pins_.analog(pin) / 3.3 * 4096.0)); };
    if (ch <= 7) return at(pin_id('A', ch));
    if (ch <= 9) return at(pin_id('B', ch - 8));
    if (ch <= 15) return port_c_channels ? at(pin_id('C', ch - 10)) : 0;  // PC0..PC5 on 64-pin packages
    if (master_) return 0;  // ADC2: 16 and 17 on VSS
    if (ch == 16) return (cr2_ & TSVREFE) ? volts(1.43) : 0;
    if (ch == 17) return (cr2_ & TSVREFE) ? volts(1.20) : 0;
    return 0;
}

uint16_t Adc::aligned(uint32_t v, bool injected) const {
    if (!(cr2_ & ALIGN)) return uint16_t(v);
    // Left: bits 15..4; an injected value with its offset keeps the sign in bit 15.
    return uint16_t(injected ? (v << 3) : (v << 4));
}

bool Adc::irq_request() const {
    return ((sr_ & EOC) && (cr1_ & (1u << 5))) || ((sr_ & JEOC) && (cr1_ & (1u << 7))) ||
           ((sr_ & AWD) && (cr1_ & (1u << 6)));
}

void Adc::update_lines() {
    if (master_) {  // ADC2: the shared line is ADC1's; no DMA of its own
        master_->update_lines();
        return;
    }
    irq.set(irq_request() || (slave_ && slave_->irq_request()));
    dma.set((cr2_ & DMA) && (sr_ & EOC));
}

unsigned Adc::dual_mode() const { return master_ ? master_->dual_mode() : (cr1_ >> 16) & 0xF; }
// DUALMOD 0001 and 0010 combine regular simultaneous, 0001, 0011 and 0100
// injected simultaneous, with another mode.
bool Adc::regular_simultaneous() const {
    unsigned m = dual_mode();
    return m == 1 || m == 2 || m == 6;
}
bool Adc::injected_simultaneous() const {
    unsigned m = dual_mode();
    return m == 1 || m == 3 || m == 4 || m == 5;
}

Cycles Adc::ready_at() const {
    return std::max(sched_.now(), powered_at_ == NEVER ? sched_.now() : powered_at_ + POWER_UP);
}

// One ADC clock between the groups, two when ADCCLK is PCLK2/2.
Cycles Adc::switch_delay() const {
    uint32_t hz = rcc_.adc_clk_hz();
    return adc_cycles(hz && rcc_.pclk2_hz() / hz == 2 ? 4 : 2);
}

namespace {
bool fast_interleaved(unsigned m) { return m == 3 || m == 7; }
bool slow_interleaved(unsigned m) { return m == 4 || m == 8; }
bool alternate_trigger(unsigned m) { return m == 2 || m == 9; }
}  // namespace

void Adc::start_regular() {
    if (!(cr2_ & ADON)) return;
    unsigned m = slave_ ? dual_mode() : 0;
    if (fast_interleaved(m)) {
        slave_->begin_regular(0);
        begin_regular(adc_cycles(2 * 7));
    } else if (slow_interleaved(m)) {
        if (!slow_ev_) {
            slow_adc1_next_ = false;
            slow_step();
        }
    } else if (begin_regular(0) && slave_ && regular_simultaneous()) {
        slave_->begin_regular(0);
    }
}

void Adc::slow_step() {
    slow_ev_ = 0;
    if (!(cr2_ & ADON) || !slow_interleaved(dual_mode())) return;
    (slow_adc1_next_ ? *this : *slave_).begin_regular(0);
    slow_adc1_next_ = !slow_adc1_next_;
    slow_ev_ = sched_.after(adc_cycles(2 * 14), [this] { slow_step(); });
}

bool Adc::begin_regular(Cycles delay) {
    if (regular_busy_ || !(cr2_ & ADON)) return false;
    regular_busy_ = true;
    if (!(cr1_ & DISCEN)) seq_pos_ = 0;  // discontinuous: on from where the last subgroup ended
    disc_left_ = ((cr1_ >> 13) & 7) + 1;
    sr_ |= STRT;
    if (!injected_busy_) convert_next(delay);  // else after the injected group
    return true;
}

void Adc::restart_regular(Cycles delay) {
    begin_regular(delay);
    if (slave_ && regular_simultaneous()) slave_->begin_regular(delay);
}

// One conversion of the regular sequence: DR at each, EOC at the end of the
// sequence, or at each conversion with DMA (whose request follows EOC).
void Adc::convert_next(Cycles delay) {
    unsigned pos = seq_pos_;
    int ch = int((sqr_[2 - pos / 6] >> (5 * (pos % 6))) & 0x1F);
    reg_ev_ = sched_.at(ready_at() + delay + conversion_time(ch), [this, ch] {
        reg_ev_ = 0;
        unsigned length = (cr1_ & SCAN) ? ((sqr_[0] >> 20) & 0xF) + 1 : 1;
        uint16_t raw = sample(ch);
        watch(ch, raw, false);
        dr_ = aligned(raw, false);
        bool last = ++seq_pos_ >= length;
        if (last || (cr2_ & DMA)) sr_ |= EOC;  // with DMA, a request for each conversion
        if (last) seq_pos_ = 0;
        if (cr1_ & DISCEN) {
            if (!last && --disc_left_) convert_next();
            else regular_busy_ = false;
        } else if (!last) {
            convert_next();
        } else if (cr1_ & JAUTO) {
            regular_busy_ = false;
            begin_injected(switch_delay());
        } else if (cr2_ & CONT) {
            regular_busy_ = false;
            restart_regular(0);
        } else {
            regular_busy_ = false;
        }
        update_lines();
    });
}

// The analog watchdog: the 12-bit result of a guarded channel above HTR or
// below LTR sets AWD (AWDEN regular, JAWDEN injected; AWDSGL: AWDCH only).
void Adc::watch(int ch, uint16_t raw, bool injected) {
    if (!(cr1_ & (injected ? JAWDEN : AWDEN))) return;
    if ((cr1_ & AWDSGL) && int(cr1_ & 0x1F) != ch) return;
    if (raw > htr_ || raw < ltr_) sr_ |= AWD;
}

void Adc::start_injected() {
    if (!(cr2_ & ADON)) return;
    unsigned m = slave_ ? dual_mode() : 0;
    if (alternate_trigger(m)) {
        if ((alt_adc2_next_ ? *slave_ : *this).begin_injected(0)) alt_adc2_next_ = !alt_adc2_next_;
    } else if (begin_injected(0) && slave_ && injected_simultaneous()) {
        slave_->begin_injected(0);
    }
}

// The injected group, or its next channel with JDISCEN; a regular
// conversion under way is dropped and done again after it.
bool Adc::begin_injected(Cycles delay) {
    if (injected_busy_ || !(cr2_ & ADON)) return false;
    injected_busy_ = true;
    sr_ |= JSTRT;
    sched_.cancel(reg_ev_);
    if (!(cr1_ & JDISCEN)) inj_pos_ = 0;
    convert_next_injected(delay);
    return true;
}

// JSQ entries fill from the top: with L channels, JSQ(4-L+1)..JSQ4; the
// result of the i-th goes to JDRi with JOFRi taken off.
void Adc::convert_next_injected(Cycles delay) {
    unsigned length = ((jsqr_ >> 20) & 3) + 1, pos = std::min(inj_pos_, length - 1);
    int ch = int((jsqr_ >> (5 * (4 - length + pos))) & 0x1F);
    inj_ev_ = sched_.at(ready_at() + delay + conversion_time(ch), [this, ch, pos, length] {
        inj_ev_ = 0;
        uint16_t raw = sample(ch);
        watch(ch, raw, true);
        jdr_[pos] = aligned(uint32_t(int32_t(raw) - int32_t(jofr_[pos])) & 0xFFFF, true);
        bool last = pos + 1 >= length;
        inj_pos_ = last ? 0 : pos + 1;
        if (!last && !(cr1_ & JDISCEN)) {
            convert_next_injected();
            return;
        }
        injected_busy_ = false;
        if (last) sr_ |= JEOC;
        if (regular_busy_) convert_next();  // the interrupted or waiting regular conversion
        else if (last && (cr1_ & JAUTO) && (cr2_ & CONT)) restart_regular(switch_delay());
        update_lines();
    });
}

void Adc::trigger(int source, bool injected) {
    if (!rcc_.enabled(base_) || !(cr2_ & ADON)) return;
    if (injected ? int(injected_source()) != source : int(regular_source()) != source) return;
    if (injected) start_injected();
    else start_regular();
    update_lines();
}

// What the reference manual forbids: done as the model does it, said once.
void Adc::report_modes() {
    auto say = [this](const char *what) { notice_once(std::string(name_) + ": " + what + " is not modelled"); };
    if ((cr1_ & DISCEN) && (cr1_ & JDISCEN)) say("discontinuous mode on both groups (DISCEN and JDISCEN)");
    if ((cr1_ & JAUTO) && (cr1_ & (DISCEN | JDISCEN))) say("JAUTO with discontinuous mode");
    if ((cr1_ & JAUTO) && (cr2_ & JEXTTRIG) && injected_source() != 7) say("JAUTO with an injected external trigger");
    if ((cr1_ & DISCEN) && (cr2_ & CONT)) say("CONT with DISCEN");
    unsigned dual = dual_mode();
    if (slow_interleaved(dual) && (cr2_ & CONT)) say("CONT in the slow interleaved dual mode");
    if (!master_ && dual > 9) say("a reserved dual mode (DUALMOD)");
}

uint32_t Adc::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(base_)) return 0;
    uint32_t o = offset & ~3u, v = 0;
    switch (o) {
    case SR: v = sr_; break;
    case CR1: v = cr1_; break;
    case CR2: v = cr2_; break;
    case SMPR1: v = smpr_[0]; break;
    case SMPR2: v = smpr_[1]; break;
    case HTR: v = htr_; break;
    case LTR: v = ltr_; break;
    case SQR1: v = sqr_[0]; break;
    case SQR2: v = sqr_[1]; break;
    case SQR3: v = sqr_[2]; break;
    case JSQR: v = jsqr_; break;
    case DR:
        v = dr_;
        if (slave_ && dual_mode()) v |= slave_->dr_ << 16;  // ADC2's regular data
        sr_ &= ~EOC;
        update_lines();
        break;
    default:
        if (o >= JOFR1 && o < JOFR1 + 16) v = jofr_[(o - JOFR1) / 4];
        else if (o >= JDR1 && o < JDR1 + 16) v = jdr_[(o - JDR1) / 4];
        break;
    }
    return read_lanes(v, offset, size);
}

void Adc::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(base_)) return;
    uint32_t mask = write_lanes(value, offset, size);
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    uint32_t o = offset & ~3u;
    switch (o) {
    case SR: sr_ &= merge(sr_) | ~SR_MASK; break;  // flags clear by writing 0
    case CR1:
        cr1_ = merge(cr1_) & (master_ ? 0x00C0FFFF : 0x00CFFFFF);  // DUALMOD only in ADC1
        if (!slow_interleaved(dual_mode())) sched_.cancel(slow_ev_);
        if (!alternate_trigger(dual_mode())) alt_adc2_next_ = false;
        report_modes();
        break;
    case CR2: {
        uint32_t v = merge(cr2_) & 0x00FEF90F;
        bool was_on = cr2_ & ADON;
        bool only_adon = (v & ~uint32_t(SWSTART | JSWSTART)) == cr2_;
        // CAL and RSTCAL start on a written 1 and only the hardware clears them.
        uint32_t started = v & ~cr2_ & (CAL | RSTCAL);
        cr2_ = (v & ~(SWSTART | JSWSTART | CAL | RSTCAL)) | (cr2_ & (CAL | RSTCAL)) | started;
        if (!(cr2_ & ADON)) {
            // Power down: conversions stop.
            for (Scheduler::Id *id : {&reg_ev_, &inj_ev_, &slow_ev_}) sched_.cancel(*id);
            regular_busy_ = injected_busy_ = false;
            seq_pos_ = inj_pos_ = 0;
            powered_at_ = NEVER;
        } else if (!was_on) {
            powered_at_ = sched_.now();
        } else if (only_adon && (v & ADON) && !(v & (CAL | RSTCAL))) {
            start_regular();  // ADON written again: a conversion starts
        }
        if (started & RSTCAL) {
            sched_.cancel(cal_ev_);
            cal_ev_ = sched_.after(adc_cycles(2 * 2), [this] {
                cal_ev_ = 0;
                cr2_ &= ~RSTCAL;
            });
        }
        if ((started & CAL) && (cr2_ & ADON)) {
            sched_.cancel(cal_ev_);
            cal_ev_ = sched_.after(adc_cycles(2 * 83), [this] {  // tCAL: 83 ADC clocks
                cal_ev_ = 0;
                cr2_ &= ~CAL;
            });
        }
        if (on_trigger_change) on_trigger_change();
        if ((v & SWSTART) && (cr2_ & EXTTRIG) && ((cr2_ >> 17) & 7) == 7) start_regular();
        if ((v & JSWSTART) && (cr2_ & JEXTTRIG) && ((cr2_ >> 12) & 7) == 7) start_injected();
        report_modes();
        break;
    }
    case SMPR1: smpr_[0] = merge(smpr_[0]) & 0x00FFFFFF; break;
    case SMPR2: smpr_[1] = merge(smpr_[1]) & 0x3FFFFFFF; break;
    case HTR: htr_ = merge(htr_) & 0xFFF; break;
    case LTR: ltr_ = merge(ltr_) & 0xFFF; break;
    case SQR1: sqr_[0] = merge(sqr_[0]) & 0x00FFFFFF; break;
    case SQR2: sqr_[1] = merge(sqr_[1]) & 0x3FFFFFFF; break;
    case SQR3: sqr_[2] = merge(sqr_[2]) & 0x3FFFFFFF; break;
    case JSQR: jsqr_ = merge(jsqr_) & 0x003FFFFF; break;
    default:
        if (o >= JOFR1 && o < JOFR1 + 16) jofr_[(o - JOFR1) / 4] = merge(jofr_[(o - JOFR1) / 4]) & 0xFFF;
        break;
    }
    update_lines();
}

}  // namespace emu
