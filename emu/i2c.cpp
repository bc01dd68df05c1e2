#include "i2c.h"

#include "rcc.h"

namespace emu {

I2c::I2c(Scheduler &sched, Pins *pins, const Rcc &rcc) : sched_(sched), pins_(pins), rcc_(rcc) {}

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
    update();
}

// The current transfer ends for this slave: lines released, unsent data gone.
void I2c::drop_transfer() {
    addressed_ = tx_started_ = tx_done_ = false;
    tra_ = gencall_ = dualf_ = false;
    shift_rx_full_ = shift_tx_full_ = false;
    dr_tx_full_ = false;
    sr1_ &= ~(ADDR | BTF | TXE);
}

void I2c::pe_off() {
    sr1_ = 0;
    drop_transfer();
}

bool I2c::sees_bus() const {
    if (!clocked() || !(cr1_ & PE) || (cr1_ & SWRST)) return false;
    uint32_t freq = cr2_ & 0x3F;
    if (freq < 2 || freq > 36) return false;
    if (!pins_) return true;
    bool remap = remapped && remapped();
    int scl = pin_id('B', remap ? 8 : 6), sda = pin_id('B', remap ? 9 : 7);
    auto af_od = [this](int p) {
        uint8_t c = pins_->config(p);
        return (c >> 2) == 3 && (c & 3) != 0;
    };
    return af_od(scl) && af_od(sda);
}

bool I2c::stretching() const {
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
    bool s = stretching();
    if (was_stretching_ && !s) {
        was_stretching_ = false;
        if (on_release) on_release();
    }
    was_stretching_ = s;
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
                ack_ = cr1_ & ACK;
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

void I2c::bus_start() {
    if (addressed_) drop_transfer();  // repeated start: wait for an address again
    gencall_ = dualf_ = false;
    busy_ = sees_bus() || busy_;
    sr1_ &= ~TXE;
    update();
}

bool I2c::bus_address(uint8_t addr7, bool rd) {
    if (!sees_bus()) return false;
    bool own1 = !(oar1_ & 0x8000) && ((oar1_ >> 1) & 0x7F) == addr7;
    bool own2 = (oar2_ & 1) && ((oar2_ >> 1) & 0x7F) == addr7;
    bool gc = addr7 == 0 && !rd && (cr1_ & ENGC);
    if (!(own1 || own2 || gc) || !(cr1_ & ACK)) return false;
    addressed_ = true;
    tra_ = rd;
    tx_started_ = tx_done_ = false;
    shift_tx_full_ = false;
    gencall_ = gc;
    dualf_ = own2 && !own1;
    sr1_ |= ADDR;
    update();
    return true;
}

void I2c::bus_write_byte(uint8_t b) {
    ack_ = false;
    if (!addressed_ || tra_ || !sees_bus()) return;
    if (!(sr1_ & RXNE)) {
        dr_rx_ = b;
        sr1_ |= RXNE;
        ack_ = cr1_ & ACK;
    } else if (cr1_ & NOSTRETCH) {
        sr1_ |= OVR;  // the byte is lost
        ack_ = cr1_ & ACK;
    } else {
        shift_rx_ = b, shift_rx_full_ = true;
        sr1_ |= BTF;  // acknowledge decided when DR is read
    }
    update();
}

uint8_t I2c::bus_read_byte() {
    if (!addressed_ || !tra_ || tx_done_ || !sees_bus()) return 0xFF;
    if (!shift_tx_full_) {  // only without stretching: underrun
        sr1_ |= OVR;
        update();
        return 0xFF;
    }
    return shift_tx_;
}

void I2c::bus_read_ack(bool ack) {
    if (!addressed_ || !tra_ || tx_done_) return;
    shift_tx_full_ = false;
    if (!ack) {
        tx_done_ = true;
        sr1_ |= AF;
    } else if (dr_tx_full_) {
        shift_tx_ = dr_tx_, shift_tx_full_ = true, dr_tx_full_ = false;
        sr1_ |= TXE;
    } else {
        sr1_ |= TXE | BTF;
    }
    update();
}

void I2c::bus_stop() {
    if (addressed_ && !tx_done_) sr1_ |= STOPF;
    drop_transfer();
    busy_ = false;
    update();
}

void I2c::bus_error() {
    if (sees_bus()) sr1_ |= BERR;
    drop_transfer();
    busy_ = false;
    update();
}

void I2c::bus_arbitration_lost() {
    if (sees_bus()) sr1_ |= ARLO;
    drop_transfer();
    update();
}

}  // namespace emu
