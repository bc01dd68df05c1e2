#include "i2c.h"

#include "rcc.h"

namespace emu {

I2c::I2c(Scheduler &sched, Pins *pins, const Rcc &rcc) : sched_(sched), pins_(pins), rcc_(rcc) {
    if (!pins_) return;
    for (int scl : {pin_id('B', 6), pin_id('B', 8)}) {
        pins_->listen(scl, [this, scl](bool high) { scl_edge(scl, high); });
        pins_->listen(scl + 1, [this, scl](bool high) { sda_edge(scl, high); });
        // A port reconfiguration decides whether the outputs reach the wire.
        pins_->listen_change(scl, [this] { drive(); });
        pins_->listen_change(scl + 1, [this] { drive(); });
    }
}

bool I2c::clocked() const { return rcc_.enabled(BASE); }

void I2c::reset() {
    cr1_ = cr2_ = oar1_ = oar2_ = ccr_ = 0;
    trise_ = 2;
    sr1_ = 0;
    busy_ = false;
    drop_transfer();
    dr_rx_ = dr_tx_ = 0;
    dr_tx_full_ = false;
    sr1_seen_ = 0;
    phase_ = Phase::Idle;
    bit_ = 0;
    update();
}

// The current transfer ends for this slave: lines released, unsent data gone.
void I2c::drop_transfer() {
    addressed_ = tx_started_ = tx_done_ = false;
    tra_ = gencall_ = dualf_ = false;
    shift_rx_full_ = shift_tx_full_ = false;
    dr_tx_full_ = false;
    ack_ready_ = hold_scl_ = false;
    sr1_ &= ~(ADDR | BTF | TXE);
}

void I2c::pe_off() {
    sr1_ = 0;
    drop_transfer();
}

int I2c::scl_pin() const { return pin_id('B', remapped && remapped() ? 8 : 6); }

bool I2c::sees_bus() const {
    if (!clocked() || !(cr1_ & PE) || (cr1_ & SWRST)) return false;
    uint32_t freq = cr2_ & 0x3F;
    if (freq < 2 || freq > 36) return false;
    if (!pins_) return false;
    auto af_od = [this](int p) {
        uint8_t c = pins_->config(p);
        return (c >> 2) == 3 && (c & 3) != 0;
    };
    return af_od(scl_pin()) && af_od(sda_pin());
}

bool I2c::needs_stretch() const {
    if (!addressed_ || (cr1_ & NOSTRETCH)) return false;
    if (sr1_ & ADDR) return true;
    if (!tra_) return sr1_ & BTF;
    return !tx_done_ && !shift_tx_full_;
}

uint32_t I2c::sr2() const {
    return (busy_ ? uint32_t(BUSY) : 0u) | (tra_ ? uint32_t(TRA) : 0u) | (gencall_ ? uint32_t(GENCALL) : 0u) |
           (dualf_ ? uint32_t(DUALF) : 0u);
}

void I2c::update() {
    bool ev = (cr2_ & ITEVTEN) && ((sr1_ & (SB | ADDR | ADD10 | STOPF | BTF)) || ((cr2_ & ITBUFEN) && (sr1_ & (RXNE | TXE))));
    bool er = (cr2_ & ITERREN) && (sr1_ & ERRORS);
    irq_ev.set(ev);
    irq_er.set(er);
    if (hold_scl_ && !needs_stretch()) hold_scl_ = false;
    drive();
}

uint32_t I2c::read(uint32_t offset, unsigned) {
    if (!clocked()) return 0;
    uint32_t v = 0;
    switch (offset) {
    case CR1: v = cr1_; break;
    case CR2: v = cr2_; break;
    case OAR1: v = oar1_; break;
    case OAR2: v = oar2_; break;
    case CCR: v = ccr_; break;
    case TRISE: v = trise_; break;
    case SR1:
        v = sr1_;
        sr1_seen_ = sr1_ & (ADDR | STOPF);
        break;
    case SR2:
        v = sr2();
        if ((sr1_seen_ & ADDR) && (sr1_ & ADDR)) {
            sr1_ &= ~ADDR;
            if (tra_) {
                tx_started_ = true;
                sr1_ |= TXE;
                if (dr_tx_full_) {  // written during the address phase
                    shift_tx_ = dr_tx_, shift_tx_full_ = true, dr_tx_full_ = false;
                }
            }
        }
        sr1_seen_ &= ~ADDR;
        break;
    case DR:
        if (tra_) {
            v = dr_tx_;
            break;
        }
        v = dr_rx_;
        if (sr1_ & RXNE) {
            if (shift_rx_full_) {
                dr_rx_ = shift_rx_, shift_rx_full_ = false;
                sr1_ &= ~BTF;
                ack_ = cr1_ & ACK, ack_ready_ = true;
            } else {
                sr1_ &= ~RXNE;
            }
        }
        break;
    default: break;
    }
    update();
    return v & 0xFFFF;
}

void I2c::write(uint32_t offset, uint32_t value, unsigned) {
    if (!clocked()) return;
    value &= 0xFFFF;
    switch (offset) {
    case CR1: {
        if (value & SWRST) {
            reset();
            cr1_ = SWRST;
            break;
        }
        bool was_on = cr1_ & PE;
        cr1_ = value & ~STOP;
        if (sr1_seen_ & STOPF) sr1_ &= ~STOPF;
        sr1_seen_ &= ~STOPF;
        if (!(cr1_ & PE)) {
            if (was_on || sr1_) pe_off();
        } else if ((value & STOP) && addressed_) {
            drop_transfer();  // slave mode: release the lines
        }
        break;
    }
    case CR2: cr2_ = value & 0x1F3F; break;
    case OAR1: oar1_ = value & 0xC3FF; break;
    case OAR2: oar2_ = value & 0xFF; break;
    case CCR: ccr_ = value & 0xCFFF; break;
    case TRISE: trise_ = value & 0x3F; break;
    case SR1: sr1_ &= ~(ERRORS & ~value); break;
    case DR: {
        bool active = addressed_ && tra_ && !tx_done_;
        if (active && tx_started_ && !shift_tx_full_) {
            shift_tx_ = uint8_t(value), shift_tx_full_ = true;
            sr1_ |= TXE;
            sr1_ &= ~BTF;
        } else {
            dr_tx_ = uint8_t(value), dr_tx_full_ = true;
            sr1_ &= ~TXE;
        }
        break;
    }
    default: break;
    }
    update();
}

// ---- the bus on the pins ----

// The level the slave presents on SDA: the acknowledge of an address or of
// a received byte, or the current bit of the byte it sends.
bool I2c::sda_out() const {
    if (!addressed_) return true;
    if (phase_ == Phase::Address) return bit_ != 8;
    if (phase_ != Phase::Data) return true;
    if (!tra_) return !(bit_ == 8 && ack_ready_ && ack_);
    if (tx_done_ || bit_ >= 8 || !shift_tx_full_) return true;
    return (shift_tx_ >> (7 - bit_)) & 1;
}

// SDA first: a clock released after a stretch finds the data bit set.  The
// alternate-function levels are touched only to pull low and to let go, so
// another function mapped to the pin keeps its own.
void I2c::drive() {
    if (!pins_) return;
    int scl = scl_pin();
    bool on = sees_bus();
    bool sda_low = on && !sda_out(), scl_low = on && hold_scl_;
    if (driven_scl_ != scl) {  // remapped: let go of the old pair
        if (driven_scl_ >= 0 && out_sda_low_) pins_->set_af(driven_scl_ + 1, true);
        if (driven_scl_ >= 0 && out_scl_low_) pins_->set_af(driven_scl_, true);
        out_sda_low_ = out_scl_low_ = false;
        driven_scl_ = scl;
    }
    if (sda_low != out_sda_low_) out_sda_low_ = sda_low, pins_->set_af(scl + 1, !sda_low);
    if (scl_low != out_scl_low_) out_scl_low_ = scl_low, pins_->set_af(scl, !scl_low);
}

void I2c::sda_edge(int scl, bool high) {
    if (scl != scl_pin() || !pins_->level(scl)) return;  // data changes while SCL is low
    if (!sees_bus()) {
        if (high) busy_ = false;
        phase_ = Phase::Idle;
        return;
    }
    if (high) stop_condition();
    else start_condition();
}

void I2c::scl_edge(int scl, bool high) {
    if (scl != scl_pin() || phase_ == Phase::Idle) return;
    if (!sees_bus()) {
        phase_ = Phase::Idle;
        return;
    }
    if (high) {
        sampled_ = pins_->level(scl + 1), clocked_in_ = true;
        // A 1 the slave sends that reads back as 0: another driver won SDA.
        bool sending = phase_ == Phase::Data && addressed_ && tra_ && !tx_done_ && shift_tx_full_ && bit_ < 8;
        if (sending && sda_out() && !sampled_) {
            sr1_ |= ARLO;
            drop_transfer();
            phase_ = Phase::Other;
            update();
        }
        return;
    }
    if (!clocked_in_) return;  // the falling edge that follows a start
    clocked_in_ = false;
    if (bit_ < 8) {
        shift_in_ = uint8_t(shift_in_ << 1 | sampled_);
        if (++bit_ == 8) byte_received(shift_in_);
    } else {
        bit_ = 0;
        ack_clock_done();
    }
    update();
}

void I2c::start_condition() {
    if (phase_ != Phase::Idle && bit_ != 0) sr1_ |= BERR;  // inside a byte: a restart all the same
    if (addressed_) drop_transfer();  // repeated start: wait for an address again
    gencall_ = dualf_ = false;
    busy_ = true;
    sr1_ &= ~TXE;
    phase_ = Phase::Address;
    bit_ = 0;
    clocked_in_ = false;
    update();
}

void I2c::stop_condition() {
    if (phase_ != Phase::Idle && bit_ != 0) sr1_ |= BERR;
    else if (addressed_ && !tx_done_) sr1_ |= STOPF;
    drop_transfer();
    busy_ = false;
    phase_ = Phase::Idle;
    bit_ = 0;
    update();
}

// The falling edge of the eighth clock: the byte is in.
void I2c::byte_received(uint8_t b) {
    if (phase_ == Phase::Address) {
        uint8_t addr7 = b >> 1;
        bool rd = b & 1;
        bool own1 = !(oar1_ & 0x8000) && ((oar1_ >> 1) & 0x7F) == addr7;
        bool own2 = (oar2_ & 1) && ((oar2_ >> 1) & 0x7F) == addr7;
        bool gc = addr7 == 0 && !rd && (cr1_ & ENGC);
        if (!(own1 || own2 || gc) || !(cr1_ & ACK)) {
            phase_ = Phase::Other;
            return;
        }
        addressed_ = true;
        tra_ = rd;
        tx_started_ = tx_done_ = false;
        shift_tx_full_ = false;
        gencall_ = gc;
        dualf_ = own2 && !own1;
        sr1_ |= ADDR;
        return;
    }
    if (phase_ != Phase::Data || !addressed_ || tra_) return;
    if (!(sr1_ & RXNE)) {
        dr_rx_ = b;
        sr1_ |= RXNE;
        ack_ = cr1_ & ACK, ack_ready_ = true;
    } else if (cr1_ & NOSTRETCH) {
        sr1_ |= OVR;  // the byte is lost
        ack_ = cr1_ & ACK, ack_ready_ = true;
    } else {
        shift_rx_ = b, shift_rx_full_ = true;
        sr1_ |= BTF;  // acknowledge decided when DR is read
        ack_ready_ = false;
        hold_scl_ = true;
    }
}

// The falling edge of the ninth clock: the acknowledge is over.
void I2c::ack_clock_done() {
    if (phase_ == Phase::Address) {
        if (!addressed_) return;
        phase_ = Phase::Data;
    } else if (phase_ != Phase::Data || !addressed_) {
        return;
    } else if (!tra_) {
        ack_ready_ = false;
    } else if (!tx_done_) {
        shift_tx_full_ = false;
        if (sampled_) {  // the master's NACK
            tx_done_ = true;
            sr1_ |= AF;
        } else if (dr_tx_full_) {
            shift_tx_ = dr_tx_, shift_tx_full_ = true, dr_tx_full_ = false;
            sr1_ |= TXE;
        } else {
            sr1_ |= TXE | BTF;
            if (cr1_ & NOSTRETCH) {  // underrun: the last byte goes again
                sr1_ |= OVR;
                shift_tx_full_ = true;
            }
        }
    }
    hold_scl_ = needs_stretch();
}

}  // namespace emu
