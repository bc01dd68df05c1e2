#include "stm32f103/i2c.h"

#include <algorithm>

#include "stm32f103/rcc.h"
#include "core/unmodelled.h"

namespace emu {

namespace {
constexpr uint32_t DMAEN = 1u << 11, LAST = 1u << 12;  // CR2
constexpr uint32_t FS = 1u << 15, DUTY = 1u << 14;  // CCR
constexpr uint32_t ADDMODE = 1u << 15;  // OAR1: 10-bit slave address
constexpr uint32_t SMBUS = 1u << 1, ENPEC = 1u << 5, PEC = 1u << 12;  // CR1
// CRC-8, polynomial x^8 + x^2 + x + 1, MSB first: the PEC over one more byte.
constexpr uint8_t crc8(uint8_t crc, uint8_t b) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}
// The first byte of a 10-bit address: 11110, address bits 9:8, R/W.
constexpr bool ten_bit_header(uint8_t b) { return (b & 0xF8) == 0xF0; }
}  // namespace

I2c::I2c(Scheduler &sched, Pins *pins, const Rcc &rcc, uint32_t base, int scl_at, int scl_remapped, const char *name)
    : sched_(sched), pins_(pins), rcc_(rcc), base_(base), scl_(scl_at), scl_remapped_(scl_remapped), name_(name) {
    if (!pins_) return;
    for (int scl : {scl_at, scl_remapped}) {
        if (scl < 0) continue;
        pins_->listen(scl, [this, scl](bool high) {
            scl_edge(scl, high);
            if (high && m_wait_high_ && scl == scl_pin()) m_wait_high_ = false, m_after(half_high());
        });
        pins_->listen(scl + 1, [this, scl](bool high) { sda_edge(scl, high); });
        // A port reconfiguration decides whether the outputs reach the wire.
        pins_->listen_change(scl, [this] { drive(); });
        pins_->listen_change(scl + 1, [this] { drive(); });
    }
}

bool I2c::clocked() const { return rcc_.enabled(base_); }

void I2c::reset() {
    cr1_ = cr2_ = oar1_ = oar2_ = ccr_ = 0;
    trise_ = 2;
    sr1_ = 0;
    pec_ = 0;
    busy_ = false;
    drop_transfer();
    ten_bit_matched_ = false;
    dr_rx_ = dr_tx_ = 0;
    dr_tx_full_ = false;
    sr1_seen_ = 0;
    phase_ = Phase::Idle;
    bit_ = 0;
    m_off();
    update();
}

// The current transfer ends for this slave: lines released, unsent data gone.
void I2c::drop_transfer() {
    addressed_ = tx_started_ = tx_done_ = false;
    tra_ = gencall_ = dualf_ = false;
    shift_rx_full_ = shift_tx_full_ = false;
    dr_tx_full_ = false;
    ack_ready_ = hold_scl_ = header_acked_ = false;
    sr1_ &= ~(ADDR | BTF | TXE);
}

void I2c::pe_off() {
    sr1_ = 0;
    drop_transfer();
    ten_bit_matched_ = false;
}

int I2c::scl_pin() const { return routed_scl ? routed_scl() : scl_; }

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
    bool tra = msl_ ? m_tra_ : tra_;
    return (busy_ ? uint32_t(BUSY) : 0u) | (tra ? uint32_t(TRA) : 0u) | (msl_ ? uint32_t(MSL) : 0u) |
           (gencall_ ? uint32_t(GENCALL) : 0u) | (dualf_ ? uint32_t(DUALF) : 0u) |
           ((cr1_ & ENPEC) ? uint32_t(pec_) << 8 : 0u);
}

void I2c::update() {
    bool ev = (cr2_ & ITEVTEN) && ((sr1_ & (SB | ADDR | ADD10 | STOPF | BTF)) || ((cr2_ & ITBUFEN) && (sr1_ & (RXNE | TXE))));
    bool er = (cr2_ & ITERREN) && (sr1_ & ERRORS);
    irq_ev.set(ev);
    irq_er.set(er);
    bool dma = cr2_ & DMAEN, transmitting = msl_ ? m_tra_ : tra_;
    tx_dma.set(dma && transmitting && (sr1_ & TXE));
    rx_dma.set(dma && (sr1_ & RXNE));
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
        sr1_seen_ = sr1_ & (ADDR | STOPF | SB | ADD10);
        break;
    case SR2:
        v = sr2();
        if (msl_ && (sr1_seen_ & ADDR) && (sr1_ & ADDR)) {  // master: the transfer goes on
            sr1_ &= ~ADDR;
            sr1_seen_ &= ~ADDR;
            if (m_tra_) sr1_ |= TXE;
            if (m_tra_ && dr_tx_full_) {
                dr_tx_full_ = false;
                m_begin_byte(dr_tx_, true);
            } else if (!m_tra_) {
                m_next();
            }
            break;
        }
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
        if (msl_ && !m_tra_) {
            v = dr_rx_;
            if (m_rx_held_) {  // the byte in the shift register moves up; the transfer goes on
                dr_rx_ = m_held_, m_rx_held_ = false;
                sr1_ &= ~BTF;
                m_next();
            } else {
                sr1_ &= ~RXNE;
            }
            break;
        }
        if (tra_) {
            v = dr_tx_;
            break;
        }
        v = dr_rx_;
        if (sr1_ & RXNE) {
            if (shift_rx_full_) {
                dr_rx_ = shift_rx_, shift_rx_full_ = false;
                sr1_ &= ~BTF;
                ack_ = (cr1_ & ACK) && !pec_nack_, ack_ready_ = true;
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
        if (value & SMBUS) notice_once(std::string(name_) + ": SMBus mode (timeouts, SMBA, ARP addresses) is not modelled");
        if ((value & ENPEC) && (cr2_ & DMAEN)) notice_once(std::string(name_) + ": PEC with DMA is not modelled");
        bool pec_asked = (value & PEC) && !(cr1_ & PEC);
        cr1_ = value & ~STOP;
        if (!(cr1_ & ENPEC) || !(cr1_ & PE)) cr1_ &= ~PEC;
        if (!(cr1_ & ENPEC)) pec_ = 0;
        if (sr1_seen_ & STOPF) sr1_ &= ~STOPF;
        sr1_seen_ &= ~STOPF;
        if (!(cr1_ & PE)) {
            if (was_on || sr1_) pe_off();
        } else if ((value & STOP) && addressed_ && !msl_) {
            drop_transfer();  // slave mode: release the lines
        } else {
            if (value & STOP) cr1_ |= STOP;  // master: the stop goes after the current byte
            if (pec_asked) pec_now();
            m_request();
        }
        break;
    }
    case CR2:
        cr2_ = value & 0x1F3F;
        break;
    case OAR1: oar1_ = value & 0xC3FF; break;
    case OAR2: oar2_ = value & 0xFF; break;
    case CCR: ccr_ = value & 0xCFFF; break;
    case TRISE: trise_ = value & 0x3F; break;
    case SR1: sr1_ &= ~(ERRORS & ~value); break;
    case DR: {
        if (msl_) {
            if ((sr1_ & SB) && (sr1_seen_ & SB)) {  // SR1 read, then DR: the address goes out
                sr1_ &= ~SB, sr1_seen_ &= ~SB;
                m_rw_ = value & 1;
                m_ten_bit_ = ten_bit_header(uint8_t(value)) && !m_rw_;  // a second address byte follows
                m_begin_byte(uint8_t(value), true);
            } else if ((sr1_ & ADD10) && (sr1_seen_ & ADD10)) {  // SR1 read, then DR: the address's low byte
                sr1_ &= ~ADD10, sr1_seen_ &= ~ADD10;
                m_ten_bit_ = false;
                m_begin_byte(uint8_t(value), true);
            } else if (m_tra_ && m_state_ == MState::Hold && !(sr1_ & (ADDR | AF))) {
                sr1_ &= ~BTF;
                m_begin_byte(uint8_t(value), true);  // straight to the shift register: TXE stays set
            } else {
                dr_tx_ = uint8_t(value), dr_tx_full_ = true;
                sr1_ &= ~TXE;
            }
            break;
        }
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
    if (phase_ == Phase::Address || phase_ == Phase::Address2) return !(bit_ == 8 && (addressed_ || header_acked_));
    if (!addressed_) return true;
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
    bool sda_low = on && (!sda_out() || m_sda_low_), scl_low = on && (hold_scl_ || m_scl_low_);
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
    if (addressed_ || header_acked_) drop_transfer();  // repeated start: wait for an address again
    gencall_ = dualf_ = false;
    if (!busy_) pec_ = 0;  // a new message; a repeated start goes on with its PEC
    cr1_ &= ~PEC;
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
    ten_bit_matched_ = false;
    busy_ = false;
    cr1_ &= ~PEC;
    phase_ = Phase::Idle;
    bit_ = 0;
    update();
}

// The falling edge of the eighth clock: the byte is in.
void I2c::byte_received(uint8_t b) {
    if (phase_ == Phase::Address && msl_) {  // this block's own address byte as master
        phase_ = Phase::Other;
        return;
    }
    if (phase_ == Phase::Address2) {  // the low byte of a 10-bit address
        if (b != (oar1_ & 0xFF)) {
            header_acked_ = false;
            phase_ = Phase::Other;
            return;
        }
        header_acked_ = false;
        ten_bit_matched_ = true;
        addressed_ = true;
        pec_add(0xF0 | ((oar1_ >> 7) & 6));
        pec_add(b);
        tra_ = false;
        tx_started_ = tx_done_ = false;
        shift_tx_full_ = false;
        sr1_ |= ADDR;
        return;
    }
    if (phase_ == Phase::Address) {
        uint8_t addr7 = b >> 1;
        bool rd = b & 1;
        bool ten = oar1_ & ADDMODE;
        bool header_match = ten && ten_bit_header(b) && ((b >> 1) & 3) == ((oar1_ >> 8) & 3);
        // A 10-bit slave addressed in full stays selected over a repeated
        // start: the header with R/W = 1 alone makes it the transmitter.
        bool read_again = header_match && rd && ten_bit_matched_;
        ten_bit_matched_ = false;
        if (header_match && !rd && (cr1_ & ACK)) {
            header_acked_ = true;  // in the PEC with the low byte, once that matches
            return;
        }
        bool own1 = !ten && ((oar1_ >> 1) & 0x7F) == addr7;
        bool own2 = !ten && (oar2_ & 1) && ((oar2_ >> 1) & 0x7F) == addr7;
        bool gc = addr7 == 0 && !rd && (cr1_ & ENGC);
        if (!(own1 || own2 || gc || read_again) || !(cr1_ & ACK)) {
            phase_ = Phase::Other;
            return;
        }
        ten_bit_matched_ = read_again;
        addressed_ = true;
        pec_add(b);
        tra_ = rd;
        tx_started_ = tx_done_ = false;
        shift_tx_full_ = false;
        gencall_ = gc;
        dualf_ = own2 && !own1;
        sr1_ |= ADDR;
        return;
    }
    if (phase_ != Phase::Data || !addressed_ || tra_) return;
    // PEC set: this byte is the PEC; a mismatch is PECERR and a NACK.
    bool pec_bad = pec_check(b);
    pec_add(b);
    if (!(sr1_ & RXNE)) {
        dr_rx_ = b;
        sr1_ |= RXNE;
        ack_ = (cr1_ & ACK) && !pec_bad, ack_ready_ = true;
    } else if (cr1_ & NOSTRETCH) {
        sr1_ |= OVR;  // the byte is lost
        ack_ = (cr1_ & ACK) && !pec_bad, ack_ready_ = true;
    } else {
        pec_nack_ = pec_bad;
        shift_rx_ = b, shift_rx_full_ = true;
        sr1_ |= BTF;  // acknowledge decided when DR is read
        ack_ready_ = false;
        hold_scl_ = true;
    }
}

// The falling edge of the ninth clock: the acknowledge is over.
void I2c::ack_clock_done() {
    if (phase_ == Phase::Address && header_acked_) {
        phase_ = Phase::Address2;
        bit_ = 0;
        hold_scl_ = needs_stretch();
        return;
    }
    if (phase_ == Phase::Address || phase_ == Phase::Address2) {
        if (!addressed_) return;
        phase_ = Phase::Data;
    } else if (phase_ != Phase::Data || !addressed_) {
        return;
    } else if (!tra_) {
        ack_ready_ = false;
    } else if (!tx_done_) {
        if (shift_tx_full_) pec_add(shift_tx_);
        shift_tx_full_ = false;
        if (sampled_) {  // the master's NACK
            tx_done_ = true;
            sr1_ |= AF;
        } else if ((cr1_ & PEC) && (cr1_ & ENPEC) && !dr_tx_full_) {  // the PEC after the last byte
            shift_tx_ = pec_, shift_tx_full_ = true;
            cr1_ &= ~PEC;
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

// ---- master mode ----

Cycles I2c::half_low() const {
    uint64_t c = std::max<uint32_t>(1, ccr_ & 0xFFF), n = !(ccr_ & FS) ? c : (ccr_ & DUTY) ? 16 * c : 2 * c;
    uint64_t hz = std::max<uint32_t>(1, rcc_.pclk1_hz());
    return Cycles((n * CPU_HZ + hz - 1) / hz);
}

Cycles I2c::half_high() const {
    uint64_t c = std::max<uint32_t>(1, ccr_ & 0xFFF), n = (ccr_ & FS) && (ccr_ & DUTY) ? 9 * c : c;
    uint64_t hz = std::max<uint32_t>(1, rcc_.pclk1_hz());
    return Cycles((n * CPU_HZ + hz - 1) / hz);
}

void I2c::m_off() {
    sched_.cancel(m_ev_);
    msl_ = m_tra_ = m_addr_phase_ = m_ten_bit_ = false;
    m_state_ = MState::Off;
    m_scl_low_ = m_sda_low_ = m_wait_high_ = false;
    m_rx_held_ = m_nacked_ = m_restart_ = false;
}

void I2c::m_after(Cycles delay) {
    sched_.cancel(m_ev_);
    m_ev_ = sched_.after(delay, [this] {
        m_ev_ = 0;
        m_step();
    });
}

void I2c::m_release_scl() {
    m_scl_low_ = false;
    drive();
    if (pins_->level(scl_pin())) m_after(half_high());
    else m_wait_high_ = true;  // a slave stretches the clock
}

// START with the bus free, or STOP or START while SCL is held between bytes.
void I2c::m_request() {
    if (!sees_bus()) return;
    if ((cr1_ & START) && m_state_ == MState::Off && !busy_) {
        m_restart_ = false;
        m_state_ = MState::Start, m_stage_ = 0;
        m_step();
    } else if (m_state_ == MState::Hold && (cr1_ & (STOP | START))) {
        m_next();
    }
}

void I2c::m_begin_byte(uint8_t b, bool tx) {
    m_shift_ = b, m_in_ = 0, m_tx_byte_ = tx, m_bit_ = 0;
    if (!tx) m_ack_next_ = cr1_ & ACK;
    m_state_ = MState::Byte, m_stage_ = 0;
    m_step();
}

bool I2c::m_bit_out() const { return (m_shift_ >> (7 - m_bit_)) & 1; }

void I2c::m_step() {
    switch (m_state_) {
    case MState::Start:
        switch (m_stage_) {
        case 0:
            if (m_restart_) {  // SCL is low: SDA up first, then SCL
                m_sda_low_ = false;
                drive();
                m_stage_ = 10;
                m_after(half_low());
                return;
            }
            [[fallthrough]];
        case 11:  // SDA falls while SCL is high: the start
            m_sda_low_ = true;
            drive();
            m_stage_ = 1;
            m_after(half_high());
            return;
        case 10:
            m_stage_ = 11;
            m_release_scl();
            return;
        case 1:  // SCL low: SB, and the master holds the clock
            m_scl_low_ = true;
            drive();
            msl_ = true;
            cr1_ &= ~START;
            sr1_ |= SB;
            m_state_ = MState::Hold;
            m_addr_phase_ = true;
            update();
            return;
        default: return;
        }
    case MState::Byte:
        switch (m_stage_) {
        case 0: {  // SCL is low: the next bit on SDA
            bool release = true;
            if (m_bit_ < 8) release = !m_tx_byte_ || m_bit_out();
            else if (!m_tx_byte_) {
                bool ack = (cr1_ & POS) ? m_ack_next_ : bool(cr1_ & ACK);
                if (pec_check(m_in_)) ack = false;
                // LAST: the byte the DMA's last transfer will take gets a NACK.
                if ((cr2_ & (DMAEN | LAST)) == (DMAEN | LAST) && rx_dma_left && rx_dma_left() == 1) ack = false;
                release = !ack;
            }
            m_sda_low_ = !release;
            drive();
            m_stage_ = 1;
            m_after(half_low());
            return;
        }
        case 1:
            m_stage_ = 2;
            m_release_scl();
            return;
        case 2: {  // the end of the high time: sample, then SCL low
            bool level = pins_->level(scl_pin() + 1);
            if (m_bit_ < 8 && m_tx_byte_ && m_bit_out() && !level) {
                m_lose();
                return;
            }
            if (m_bit_ < 8 && !m_tx_byte_) m_in_ = uint8_t(m_in_ << 1 | level);
            m_scl_low_ = true;
            drive();
            m_stage_ = 0;
            if (++m_bit_ <= 8) {
                m_step();
                return;
            }
            bool acked = m_tx_byte_ ? !level : m_sda_low_;
            m_sda_low_ = false;
            drive();
            m_byte_done(acked);
            return;
        }
        default: return;
        }
    case MState::Stop:
        switch (m_stage_++) {
        case 0:  // SCL low: SDA low first
            m_sda_low_ = true;
            drive();
            m_after(half_low());
            return;
        case 1: m_release_scl(); return;
        case 2:  // SDA rises while SCL is high: the stop
            m_sda_low_ = false;
            cr1_ &= ~STOP;
            m_off();
            drive();
            update();
            return;
        default: return;
        }
    default: return;
    }
}

void I2c::m_byte_done(bool acked) {
    m_state_ = MState::Hold;
    if (m_tx_byte_ ? acked : true) pec_add(m_tx_byte_ ? m_shift_ : m_in_);
    if (m_addr_phase_) {
        if (acked && m_ten_bit_) {  // the header is in: the low byte next
            sr1_ |= ADD10;
            update();
            return;
        }
        m_addr_phase_ = false;
        m_ten_bit_ = false;
        if (acked) {
            m_tra_ = !m_rw_;
            sr1_ |= ADDR;
        } else {
            sr1_ |= AF;
        }
        update();
        return;
    }
    if (m_tx_byte_) {
        if (!acked) {
            sr1_ |= AF;
        } else if (!(cr1_ & (STOP | START)) && dr_tx_full_) {
            dr_tx_full_ = false;
            sr1_ |= TXE;
            update();
            m_begin_byte(dr_tx_, true);
            return;
        } else if ((cr1_ & PEC) && (cr1_ & ENPEC) && !dr_tx_full_) {  // the PEC after DR's last byte
            cr1_ &= ~PEC;
            update();
            m_begin_byte(pec_, true);
            return;
        } else {
            sr1_ |= TXE | BTF;
        }
        if (cr1_ & (STOP | START)) m_next();
        update();
        return;
    }
    m_nacked_ = !acked;
    if (sr1_ & RXNE) {
        m_held_ = m_in_, m_rx_held_ = true;
        sr1_ |= BTF;
    } else {
        dr_rx_ = m_in_;
        sr1_ |= RXNE;
    }
    m_next();
    update();
}

// SCL is held low between bytes: a stop or a repeated start asked for, the
// receiver's next byte, or nothing until software acts.
void I2c::m_next() {
    if (m_state_ != MState::Hold) return;
    if (cr1_ & STOP) {
        sr1_ &= ~(BTF | TXE | ADD10);
        m_state_ = MState::Stop, m_stage_ = 0;
        m_step();
        return;
    }
    if (cr1_ & START) {
        sr1_ &= ~(BTF | TXE | ADD10);
        m_restart_ = true;
        m_state_ = MState::Start, m_stage_ = 0;
        m_step();
        return;
    }
    if (!m_tra_ && !m_addr_phase_ && !(sr1_ & (ADDR | SB | AF | ADD10)) && !m_nacked_ && !m_rx_held_) m_begin_byte(0, false);
}

// ---- packet error checking ----

void I2c::pec_add(uint8_t b) {
    if (cr1_ & ENPEC) pec_ = crc8(pec_, b);
}

// A received byte while PEC is set is the PEC: PEC cleared, and on a
// mismatch PECERR; true then (the receiver NACKs it whatever ACK says).
bool I2c::pec_check(uint8_t b) {
    if (!(cr1_ & ENPEC) || !(cr1_ & PEC)) return false;
    cr1_ &= ~PEC;
    if (b == pec_) return false;
    sr1_ |= PECERR;
    return true;
}

// PEC set with the transmitter's shift register empty and SCL held (BTF):
// the PEC goes out now.
void I2c::pec_now() {
    if (!(cr1_ & ENPEC) || !(sr1_ & BTF)) return;
    if (msl_ && m_tra_ && m_state_ == MState::Hold && !(sr1_ & (ADDR | AF))) {
        cr1_ &= ~PEC;
        sr1_ &= ~BTF;
        m_begin_byte(pec_, true);
    } else if (!msl_ && addressed_ && tra_ && tx_started_ && !tx_done_ && !shift_tx_full_) {
        cr1_ &= ~PEC;
        sr1_ &= ~BTF;
        shift_tx_ = pec_, shift_tx_full_ = true;
    }
}

void I2c::m_lose() {
    sr1_ |= ARLO;
    m_off();
    drive();
    update();
}

}  // namespace emu
