#include "stm32f103/gpio.h"

namespace emu {

Gpio::Gpio(Scheduler &s, Pins &pins, const Rcc &rcc, int port) : sched_(s), pins_(pins), rcc_(rcc), port_(port) {
    name_[4] = char('A' + port);
    reset();
}

void Gpio::reset() {
    crl_ = crh_ = 0x44444444;  // floating inputs
    odr_ = 0;
    lck_ = 0;
    lckk_ = false;
    lock_stage_ = 0;
    apply();
}

void Gpio::apply() {
    for (int i = 0; i < 16; i++) pins_.set_config(port_ * 16 + i, field(i), (odr_ >> i) & 1);
}

// Analog inputs have their Schmitt trigger off and read 0.
uint32_t Gpio::idr() const {
    uint32_t v = 0;
    for (int i = 0; i < 16; i++)
        if (field(i) != 0 && pins_.level(port_ * 16 + i)) v |= 1u << i;
    return v;
}

uint32_t Gpio::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(base())) return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CRL: v = crl_; break;
    case CRH: v = crh_; break;
    case IDR: v = idr(); break;
    case ODR: v = odr_; break;
    case LCKR:
        v = lck_ | (lckk_ ? 1u << 16 : 0);
        // The read that ends the sequence returns LCKK = 0 and activates
        // the lock; a second read, optional, confirms it.
        if (size == 4 && (offset & 3) == 0 && lock_stage_ == 3) {
            lock_stage_ = 0;
            lckk_ = true;
        }
        break;
    default: break;  // BSRR and BRR are write-only
    }
    return read_lanes(v, offset, size);
}

void Gpio::write_cr(uint32_t &reg, uint32_t value, int first_pin) {
    uint32_t keep = 0;
    if (lckk_)
        for (int i = 0; i < 8; i++)
            if ((lck_ >> (first_pin + i)) & 1) keep |= 0xFu << (4 * i);
    reg = (reg & keep) | (value & ~keep);
}

// LCKR: write LCKK=1, LCKK=0, LCKK=1 with the same LCK bits, then read.
void Gpio::write_lckr(uint32_t value) {
    if (lckk_) return;
    bool k = value & (1u << 16);
    uint16_t bits = uint16_t(value);
    bool same = bits == lck_;
    lck_ = bits;
    if (k && lock_stage_ == 0) lock_stage_ = 1;
    else if (!k && lock_stage_ == 1 && same) lock_stage_ = 2;
    else if (k && lock_stage_ == 2 && same) lock_stage_ = 3;
    else lock_stage_ = k ? 1 : 0;
}

void Gpio::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(base())) return;
    uint32_t mask = write_lanes(value, offset, size);
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & ~3u) {
    case CRL: write_cr(crl_, merge(crl_), 0); break;
    case CRH: write_cr(crh_, merge(crh_), 8); break;
    case ODR: odr_ = uint16_t(merge(odr_)); break;
    case BSRR: {
        uint32_t v = value & mask;
        uint16_t set = uint16_t(v), clr = uint16_t(v >> 16);
        odr_ = uint16_t((odr_ & ~clr) | set);  // set wins when both are given
        break;
    }
    case BRR: odr_ = uint16_t(odr_ & ~(value & mask)); break;
    case LCKR:
        if (size == 4 && (offset & 3) == 0) write_lckr(value);
        return;
    default: return;
    }
    apply();
}

}  // namespace emu
