/*
 * Turns edges on pins and internal lines into pending bits and event pulses. Pin listeners and
 * set_line() both lead to edge(), which filters by the trigger and mask registers; SWIER writes
 * bypass the trigger selection. update_irqs() derives the interrupt levels from pr_ and imr_, so
 * it has to follow a change to either. Separately, update_demand() keeps Pins informed of which
 * pins need their edges reported.
 */
#include "stm32f103/exti.h"

#include "stm32f103/afio.h"

namespace emu {

namespace {
constexpr uint32_t MASK = (1u << Exti::LINES) - 1;
}

Exti::Exti(Scheduler &, Pins &pins, const Afio &afio) : pins_(pins), afio_(afio) {
    for (int p = 0; p < Pins::COUNT; p++)
        pins_.listen_input(p, [this, p](bool level) {
            int line = p % 16;
            if (afio_.exti_port(line) == p / 16) edge(line, level);
        });
}

void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    update_irqs();
    update_demand();
}

void Exti::update_demand() {
    // A line needs edges only if it has both an enabled trigger and an unmasked output.
    uint32_t active = (imr_ | emr_) & (rtsr_ | ftsr_);
    uint64_t wanted = 0;
    for (int line = 0; line < 16; line++) {
        int pin = afio_.exti_port(line) * 16 + line;
        if (((active >> line) & 1) && pin < Pins::COUNT) wanted |= uint64_t(1) << pin;
    }
    for (uint64_t changed = wanted ^ demand_; changed; changed &= changed - 1) {
        int pin = __builtin_ctzll(changed);
        pins_.want_edges(pin, this, (wanted >> pin) & 1);
    }
    demand_ = wanted;
}

void Exti::set_demand_reg(uint32_t &reg, uint32_t value) {
    if (reg == value) return;
    reg = value;
    update_demand();
}

void Exti::set_line(int line, bool level) {
    if (line < 16 || line >= LINES || ext_level_[line] == level) return;
    ext_level_[line] = level;
    edge(line, level);
}

void Exti::edge(int line, bool rising) {
    uint32_t bit = 1u << line;
    if (!((rising ? rtsr_ : ftsr_) & bit)) return;
    if (imr_ & bit) {
        pr_ |= bit;
        update_irqs();
    }
    if ((emr_ & bit) && on_event) on_event(line);
}

uint32_t Exti::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case IMR: v = imr_; break;
    case EMR: v = emr_; break;
    case RTSR: v = rtsr_; break;
    case FTSR: v = ftsr_; break;
    case SWIER: v = swier_; break;
    case PR: v = pr_; break;
    default: break;
    }
    return read_lanes(v, offset, size);
}

void Exti::write(uint32_t offset, uint32_t value, unsigned size) {
    uint32_t mask = write_lanes(value, offset, size) & MASK;
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & ~3u) {
    // The edge demand follows these four; the firmware rewrites them often
    // with the same value.
    case IMR: set_demand_reg(imr_, merge(imr_)); break;
    case EMR: set_demand_reg(emr_, merge(emr_)); break;
    case RTSR: set_demand_reg(rtsr_, merge(rtsr_)); break;
    case FTSR: set_demand_reg(ftsr_, merge(ftsr_)); break;
    case SWIER: {
        // Writing 1 again while the bit is still set triggers nothing; clearing the line through
        // PR rearms it.
        uint32_t set = value & mask & ~swier_;  // a 1 written over a 0
        swier_ |= set;
        pr_ |= set & imr_;
        for (int l = 0; l < LINES; l++)
            if ((set & emr_ & (1u << l)) && on_event) on_event(l);
        break;
    }
    case PR: {
        uint32_t clr = value & mask;  // write 1 to clear; SWIER goes with it
        pr_ &= ~clr;
        swier_ &= ~clr;
        break;
    }
    default: break;
    }
    update_irqs();
}

void Exti::update_irqs() {
    uint32_t act = pr_ & imr_;
    for (int l = 0; l < 5; l++) irq[l].set(act & (1u << l));
    irq[5].set(act & 0x3E0);
    irq[6].set(act & 0xFC00);
    irq[7].set(act & (1u << 16));
    irq[8].set(act & (1u << 17));
    irq[9].set(act & (1u << 18));
}

}  // namespace emu
