#include "stm32f103/spi.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "stm32f103/rcc.h"
#include "core/unmodelled.h"

namespace emu {

namespace {
enum : uint32_t {
    CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, SPE = 1u << 6, LSBFIRST = 1u << 7, SSI = 1u << 8, SSM = 1u << 9,
    RXONLY = 1u << 10, DFF = 1u << 11, CRCNEXT = 1u << 12, CRCEN = 1u << 13, BIDIOE = 1u << 14, BIDIMODE = 1u << 15,
};
enum : uint32_t { RXDMAEN = 1, TXDMAEN = 2, SSOE = 4, ERRIE = 1u << 5, RXNEIE = 1u << 6, TXEIE = 1u << 7 };
enum : uint32_t { RXNE = 1, TXE = 2, CRCERR = 1u << 4, MODF = 1u << 5, OVR = 1u << 6, BSY = 1u << 7 };
}  // namespace

// The CRC register after one frame: the frame's bits from the most
// significant in, the polynomial CRCPR (its low byte for 8-bit frames).
uint16_t Spi::crc_step(uint16_t crc, uint16_t data) const {
    unsigned n = (cr1_ & DFF) ? 16 : 8;
    uint32_t top = 1u << (n - 1), mask = (1u << n) - 1, c = crc, poly = crcpr_ & mask;
    for (int i = int(n) - 1; i >= 0; i--) {
        bool fb = bool(c & top) != bool((data >> i) & 1);
        c = (c << 1) & mask;
        if (fb) c ^= poly;
    }
    return uint16_t(c);
}

bool Spi::crc_pending() const { return (cr1_ & CRCEN) && ((cr1_ & CRCNEXT) || crc_auto_); }

// The CRC phase begins: CRCNEXT goes back to the data phase.
void Spi::crc_begin() {
    cr1_ &= ~CRCNEXT;
    crc_auto_ = false;
}

// A received CRC frame against the CRC of the data received.
void Spi::crc_check(uint16_t in) {
    uint16_t mask = (cr1_ & DFF) ? 0xFFFF : 0xFF;
    if ((in & mask) != (rxcrc_ & mask)) sr_ |= CRCERR;
}

Spi::Spi(Scheduler &sched, Pins &pins, const Rcc &rcc, int apb_bus, int mosi_pin, int sck_pin)
    : sched_(sched), pins_(pins), rcc_(rcc), bus_(apb_bus), base_(apb_bus == 2 ? SPI1_BASE : SPI2_BASE), mosi_(-1),
      sck_(-1) {
    set_pins(mosi_pin, sck_pin >= 0 ? sck_pin : apb_bus == 2 ? pin_id('A', 5) : pin_id('B', 13));
}

void Spi::set_pins(int mosi_pin, int sck_pin) {
    if (mosi_ >= 0 && mosi_ != mosi_pin) pins_.set_af_wave(mosi_, nullptr);
    if (sck_ >= 0 && sck_ != sck_pin) pins_.set_af_wave(sck_, nullptr);
    mosi_ = mosi_pin, sck_ = sck_pin;
    attach_waves();
}

// Until software writes a register (its clock on) the SPI presents nothing
// on its pins, so another peripheral's output there is the pin's.
void Spi::attach_waves() {
    if (!in_use_) return;
    if (mosi_ >= 0) pins_.set_af(mosi_, mosi_level_at(sched_.now())), pins_.set_af_wave(mosi_, &mosi_wave_);
    if (sck_ >= 0) pins_.set_af(sck_, sck_level_at(sched_.now())), pins_.set_af_wave(sck_, &sck_wave_);
}

uint64_t Spi::pclk() const {
    uint64_t p = bus_ == 2 ? rcc_.pclk2_hz() : rcc_.pclk1_hz();
    return p ? p : 8'000'000;
}

void Spi::reset() {
    sched_.cancel(ev_);
    sched_.cancel(edge_ev_);
    cr1_ = cr2_ = 0;
    sr_ = TXE;
    crcpr_ = 7;
    txcrc_ = rxcrc_ = 0;
    crc_auto_ = crc_frame_ = slave_crc_ = false;
    modf_seen_ = false;
    if (nss_out_) {
        if (nss_ >= 0) pins_.set_af(nss_, true), pins_.set_af_enabled(nss_, true);
        nss_out_ = false;
    }
    txbuf_ = shift_ = rx_ = 0;
    ovr_dr_read_ = false;
    segments_.clear();
    level_before_ = false;
    if (in_use_) {
        if (mosi_ >= 0) pins_.set_af(mosi_, false), pins_.set_af_wave(mosi_, nullptr);
        if (sck_ >= 0) pins_.set_af(sck_, false), pins_.set_af_wave(sck_, nullptr);
    }
    in_use_ = false;
    sampling_miso_ = false;
    update_outputs();
    slave_update();
    update_lines();
}

// The i-th bit on the wire is bit frame_bit(i) of the data.
unsigned Spi::frame_bit(unsigned i) const {
    unsigned n = (cr1_ & DFF) ? 16 : 8;
    return (cr1_ & LSBFIRST) ? i : n - 1 - i;
}

// Each pin's listener is registered once; it acts while the pin is the
// block's in that role.
void Spi::set_slave_pins(int miso_pin, int nss_pin) {
    auto first_time = [this](int pin, int role) {
        for (auto [p, r] : listened_)
            if (p == pin && r == role) return false;
        listened_.push_back({pin, role});
        return true;
    };
    if (miso_pin >= 0 && first_time(miso_pin, 0))
        pins_.listen(miso_pin, [this, miso_pin](bool level) {
            if (sampling_miso_ && miso_pin == data_in_pin()) miso_record_.add(sched_.now(), level);
        });
    if (mosi_ >= 0 && first_time(mosi_, 3))  // the one-line master's data input
        pins_.listen(mosi_, [this, mosi = mosi_](bool level) {
            if (sampling_miso_ && mosi == data_in_pin()) miso_record_.add(sched_.now(), level);
        });
    if (sck_ >= 0 && first_time(sck_, 1))
        pins_.listen(sck_, [this, sck = sck_](bool level) {
            if (sck == sck_ && slave_wants_) slave_edge(level);
        });
    if (nss_pin >= 0 && first_time(nss_pin, 2))
        pins_.listen_input(nss_pin, [this, nss_pin](bool) {
            if (nss_pin == nss_) slave_update(), mode_fault();
        });
    if (slave_wants_) {  // the demand moves with the pins
        if (sck_ >= 0) pins_.want_edges(sck_, this, false);
        if (wanted_in_ >= 0) pins_.want_edges(wanted_in_, this, false);
        slave_wants_ = false, wanted_in_ = -1;
    }
    if (nss_out_ && nss_ >= 0 && nss_ != nss_pin) pins_.set_af(nss_, true), pins_.set_af_enabled(nss_, true);
    miso_ = miso_pin, nss_ = nss_pin;
    slave_update();
    update_nss();
}

bool Spi::slave_on() const { return (cr1_ & SPE) && !(cr1_ & MSTR); }

// One-line (BIDIMODE): the data line is the master's MOSI and the slave's
// MISO, the output on it enabled by BIDIOE.  RXONLY keeps the output off.
bool Spi::output_on() const { return !(cr1_ & RXONLY) && (!(cr1_ & BIDIMODE) || (cr1_ & BIDIOE)); }
int Spi::data_in_pin() const {
    bool master = cr1_ & MSTR;
    if (cr1_ & BIDIMODE) return master ? mosi_ : miso_;
    return master ? miso_ : mosi_;
}
bool Spi::master_receive_only() const { return (cr1_ & SPE) && (cr1_ & MSTR) && !output_on(); }

// The data output the block drives: the master's MOSI, the slave's MISO;
// receive-only, it lets go of it.  Only a block in such a mode touches the pins.
void Spi::update_outputs() {
    bool off = (cr1_ & SPE) && !output_on();
    if (!off && !outputs_off_) return;
    auto set = [this](int pin, bool on) {
        if (pin >= 0) pins_.set_af_enabled(pin, on);
    };
    bool master = cr1_ & MSTR;
    set(mosi_, !(off && master));
    set(miso_, !(off && !master));
    outputs_off_ = off;
}

// NSS low selects the slave: SSI with software NSS, else the pin.
void Spi::slave_update() {
    bool sel = slave_on() && ((cr1_ & SSM) ? !(cr1_ & SSI) : nss_ >= 0 && !pins_.input(nss_));
    if (sel != slave_selected_) {
        slave_selected_ = sel;
        slave_bits_ = 0, slave_in_ = 0, slave_loaded_ = false, slave_crc_ = false;
        last_sck_ = sck_ >= 0 && pins_.level(sck_);
        if (sel && !(cr1_ & CPHA) && (!(sr_ & TXE) || crc_pending())) slave_load(), slave_out(0);  // CPHA 0: the first bit at once
    }
    bool want = sel && sck_ >= 0;
    int in = want ? data_in_pin() : -1;
    if (want != slave_wants_ || in != wanted_in_) {
        if (want != slave_wants_) pins_.want_edges(sck_, this, want);
        slave_wants_ = want;
        if (wanted_in_ >= 0) pins_.want_edges(wanted_in_, this, false);
        wanted_in_ = in;
        if (in >= 0) pins_.want_edges(in, this, true);  // sampled at SCK's edges
    }
}

void Spi::slave_load() {
    slave_crc_ = false;
    if (!(sr_ & TXE)) {
        slave_shift_ = txbuf_;
        if (cr1_ & CRCEN) txcrc_ = crc_step(txcrc_, txbuf_);
        if (tx_last_) crc_auto_ = true, tx_last_ = false;
    } else if (crc_pending()) {  // the CRC after the last data
        slave_shift_ = txcrc_;
        slave_crc_ = true;
        crc_begin();
    } else {
        slave_shift_ = 0;  // an underrun sends 0
    }
    slave_loaded_ = true;
    sr_ |= TXE | BSY;
    update_lines();
}

void Spi::slave_out(unsigned bit) {
    if (miso_ < 0 || !output_on()) return;
    unsigned n = (cr1_ & DFF) ? 16 : 8;
    if (bit < n) pins_.set_af(miso_, (slave_shift_ >> frame_bit(bit)) & 1);
}

// The leading edge leaves CPOL; with CPHA 0 it samples and the trailing one
// shifts, with CPHA 1 the other way round.
void Spi::slave_edge(bool sck) {
    if (sck == last_sck_) return;
    last_sck_ = sck;
    bool leading = sck != bool(cr1_ & CPOL);
    bool samples = leading != bool(cr1_ & CPHA);
    unsigned n = (cr1_ & DFF) ? 16 : 8;
    if (!samples) {  // shift: the next bit out
        if (cr1_ & CPHA) {
            if (slave_bits_ == 0) slave_load();
            slave_out(slave_bits_);
        } else {
            slave_out(slave_bits_);
        }
        return;
    }
    if (slave_bits_ == 0 && !(cr1_ & CPHA) && !slave_loaded_) slave_load(), slave_out(0);
    int in_pin = data_in_pin();
    bool in = in_pin >= 0 && pins_.level(in_pin);
    if (in) slave_in_ |= uint16_t(1u << frame_bit(slave_bits_));
    if (++slave_bits_ < n) return;
    if (slave_crc_) crc_check(slave_in_);
    else if (cr1_ & CRCEN) rxcrc_ = crc_step(rxcrc_, slave_in_);
    if (sr_ & RXNE) sr_ |= OVR;
    else rx_ = slave_in_, sr_ |= RXNE;
    slave_bits_ = 0, slave_in_ = 0, slave_loaded_ = false, slave_crc_ = false;
    sr_ &= ~BSY;
    // CPHA 0: the next frame's first bit goes out at this frame's last
    // trailing edge, after the master has sampled the last bit.
    if (!(cr1_ & CPHA) && (!(sr_ & TXE) || crc_pending())) slave_load();
    update_lines();
}

bool Spi::master_on() const {
    bool transmits = !(cr1_ & RXONLY) && (!(cr1_ & BIDIMODE) || (cr1_ & BIDIOE));
    return (cr1_ & SPE) && (cr1_ & MSTR) && transmits;
}

// Moves the buffer into the shift register and records its bits, back to
// back with the previous frame when `continuing`.
void Spi::start_frame(bool continuing) {
    Cycles now = sched_.now();
    int in_pin = data_in_pin();
    if (in_pin >= 0 && !on_frame) {
        miso_record_.clear();
        miso_record_.add(now, pins_.level(in_pin));
        sampling_miso_ = true;
    }
    crc_frame_ = false;
    if (master_receive_only()) {  // the clock alone: the Tx buffer stays
        shift_ = 0;
        sr_ |= BSY;
        if (crc_pending()) crc_frame_ = true, crc_begin();  // the CRC comes in
    } else if (!(sr_ & TXE)) {
        shift_ = txbuf_;
        sr_ |= TXE | BSY;
        if (cr1_ & CRCEN) txcrc_ = crc_step(txcrc_, txbuf_);
        if (tx_last_) crc_auto_ = true, tx_last_ = false;  // the DMA's last: the CRC follows
    } else {  // CRCNEXT with the buffer empty: the CRC goes out
        shift_ = txcrc_;
        sr_ |= BSY;
        crc_frame_ = true;
        crc_begin();
    }
    frame_bits_ = (cr1_ & DFF) ? 16 : 8;
    uint64_t num = uint64_t(2u << ((cr1_ >> 3) & 7)) * CPU_HZ, den = pclk();
    if (num != rate_num_ || den != rate_den_) {  // the bit period in lowest terms, kept while the rate stays
        uint64_t g = std::gcd(num, den);
        rate_num_ = num, rate_den_ = den, bit_num_ = num / g, bit_den_ = den / g;
    }
    num = bit_num_, den = bit_den_;
    uint8_t mode = uint8_t(cr1_ & 3);
    if (!continuing || segments_.empty() || segments_.back().num != num || segments_.back().den != den ||
        segments_.back().clock_mode != mode) {
        if (history && now > history) drop_before(now - history);
        segments_.push_back(Segment{now, num, den, {}, mode});
        if (!spare_bits_.empty()) {  // a dropped segment's storage: no allocation in steady state
            segments_.back().bits.swap(spare_bits_.back());
            spare_bits_.pop_back();
            segments_.back().bits.clear();
        }
    }
    Segment &seg = segments_.back();
    bool frame[16];
    for (unsigned i = 0; i < frame_bits_; i++) {
        unsigned b = (cr1_ & LSBFIRST) ? i : frame_bits_ - 1 - i;
        frame[i] = (shift_ >> b) & 1;
    }
    seg.bits.insert(seg.bits.end(), frame, frame + frame_bits_);
    frame_end_bit_ = seg.bits.size();
    if (seg.bits.size() == frame_bits_ && mosi_ >= 0) pins_.set_af(mosi_, seg.bits.front());
    ev_ = sched_.at(seg.bit_time(frame_end_bit_), [this] { frame_end(); });
    if ((mosi_ >= 0 && pins_.edges_wanted(mosi_)) || (sck_ >= 0 && pins_.edges_wanted(sck_))) {
        edges_until_ = seg.bit_time(frame_end_bit_);
        if (!edge_ev_) drive_edges();
    }
    update_lines();
}

// Someone listens for every edge of MOSI or SCK (an EXTI line, a timer
// input): the pin's level is set at each change of the frame.
void Spi::drive_edges() {
    edge_ev_ = 0;
    Cycles now = sched_.now();
    bool m = mosi_ >= 0 && pins_.edges_wanted(mosi_), c = sck_ >= 0 && pins_.edges_wanted(sck_);
    if (m) pins_.set_af(mosi_, mosi_level_at(now));
    if (c) pins_.set_af(sck_, sck_level_at(now));
    if (now >= edges_until_) return;
    std::vector<Cycles> next;
    if (m) mosi_wave_.changes(now + 1, edges_until_ + 1, next);
    if (c) sck_wave_.changes(now + 1, edges_until_ + 1, next);
    if (next.empty()) return;
    edge_ev_ = sched_.at(*std::min_element(next.begin(), next.end()), [this] { drive_edges(); });
}

void Spi::frame_end() {
    ev_ = 0;
    uint16_t in = 0;
    if (on_frame) {
        in = on_frame(shift_);
    } else if ((cr1_ & BIDIMODE) && output_on()) {  // the one line carries the frame sent
        in = shift_;
    } else if (data_in_pin() >= 0 && miso_record_.edges.size() == 1) {  // MISO stayed put
        in = miso_record_.edges[0].second ? uint16_t(0xFFFF) : uint16_t(0);
    } else if (data_in_pin() >= 0) {  // MISO in the middle of each bit, as the pin carried it
        const Segment &seg = segments_.back();
        uint64_t first = frame_end_bit_ - frame_bits_;
        for (unsigned i = 0; i < frame_bits_; i++) {
            Cycles t = seg.start + Cycles(((2 * (first + i) + 1) * seg.num + 2 * seg.den - 1) / (2 * seg.den));
            if (miso_record_.level_at(t)) in |= uint16_t(1u << frame_bit(i));
        }
    }
    sampling_miso_ = false;
    if (frame_bits_ == 8) in &= 0xFF;
    if (crc_frame_) crc_check(in);
    else if (cr1_ & CRCEN) rxcrc_ = crc_step(rxcrc_, in);
    crc_frame_ = false;
    if (sr_ & RXNE) {
        sr_ |= OVR;  // the new frame is lost
    } else {
        rx_ = in;
        sr_ |= RXNE;
    }
    if (((!(sr_ & TXE) || crc_pending()) && master_on()) || master_receive_only()) {  // receive-only: SCK runs until SPE is cleared
        start_frame(true);
        return;
    }
    sr_ &= ~BSY;
    if (mosi_ >= 0) pins_.set_af(mosi_, segments_.back().bits.back());
    update_lines();
}

// The last segment that started at or before t.
const Spi::Segment *Spi::segment_at(Cycles t) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                               [](Cycles v, const Segment &s) { return v < s.start; });
    return it == segments_.begin() ? nullptr : &*(it - 1);
}

bool Spi::mosi_level_at(Cycles t) const {
    const Segment *s = segment_at(t);
    if (!s) return level_before_;
    uint64_t idx = uint64_t((unsigned __int128)(t - s->start) * s->den / s->num);
    return idx < s->bits.size() ? s->bits[idx] : s->bits.back();
}

// Half bit h of a segment: SCK leaves its idle level (CPOL) for the second
// half of each bit with CPHA 0, for the first half with CPHA 1.
bool Spi::sck_level_at(Cycles t) const {
    const Segment *s = segment_at(t);
    bool cpol = (s && t < s->end()) ? s->clock_mode & 2 : cr1_ & 2;
    if (!s || t >= s->end()) return cpol;
    uint64_t h = uint64_t((unsigned __int128)(t - s->start) * s->den * 2 / s->num);
    bool active = (s->clock_mode & 1) ? !(h & 1) : (h & 1);
    return cpol != active;
}

void Spi::Line::changes(Cycles a, Cycles b, std::vector<Cycles> &out) const {
    const auto &segs = spi.segments_;
    auto it = std::upper_bound(segs.begin(), segs.end(), a, [](Cycles v, const Segment &s) { return v < s.start; });
    if (it != segs.begin()) --it;
    for (; it != segs.end() && it->start < b; ++it) {
        const Segment &s = *it;
        if (s.end() < a || s.bits.empty()) continue;
        uint64_t steps = s.bits.size() * (clock ? 2 : 1);
        uint64_t num = s.num, den = s.den * (clock ? 2 : 1);
        uint64_t first = a > s.start ? uint64_t((unsigned __int128)(a - s.start) * den / num) : 0;
        for (uint64_t i = first; i <= steps; i++) {
            Cycles t = s.start + Cycles((i * num + den - 1) / den);
            if (t >= b) break;
            if (t >= a) out.push_back(t);
        }
    }
}

void Spi::drop_before(Cycles t) {
    Cycles limit = std::min(t, sched_.now());
    size_t n = 0;
    while (n + 1 < segments_.size() && segments_[n].end() <= limit) n++;  // the newest one stays
    if (n == 0) return;
    level_before_ = segments_[n - 1].bits.back();
    for (size_t k = 0; k < n; k++) {
        if (spare_bits_.size() < 8) spare_bits_.push_back(std::move(segments_.front().bits));
        segments_.pop_front();
    }
}

void Spi::update_lines() {
    irq.set(((sr_ & TXE) && (cr2_ & TXEIE)) || ((sr_ & RXNE) && (cr2_ & RXNEIE)) ||
            ((sr_ & (OVR | MODF | CRCERR)) && (cr2_ & ERRIE)));
    tx_dma.set((sr_ & TXE) && (cr2_ & TXDMAEN));
    rx_dma.set((sr_ & RXNE) && (cr2_ & RXDMAEN));
}

uint32_t Spi::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(base_)) return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CR1: v = cr1_; break;
    case CR2: v = cr2_; break;
    case SR:
        v = sr_;
        if (ovr_dr_read_) sr_ &= ~OVR, ovr_dr_read_ = false;  // DR then SR read clears OVR
        if (v & MODF) modf_seen_ = true;  // then a CR1 write clears MODF
        break;
    case DR:
        v = rx_;
        sr_ &= ~RXNE;
        ovr_dr_read_ = sr_ & OVR;
        if ((cr2_ & RXDMAEN) && (cr1_ & CRCEN) && rx_dma_left && rx_dma_left() == 1) rx_last();
        break;
    case CRCPR: v = crcpr_; break;
    case RXCRCR: v = rxcrc_; break;
    case TXCRCR: v = txcrc_; break;
    default: break;
    }
    update_lines();
    return read_lanes(v, offset, size);
}

void Spi::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(base_)) return;
    if (!in_use_) in_use_ = true, attach_waves();
    write_lanes(value, offset, size);  // the register's other lanes are written as 0
    value &= 0xFFFF;
    switch (offset & ~3u) {
    case CR1:
        if (modf_seen_) sr_ &= ~MODF, modf_seen_ = false;  // SR access then a CR1 write clears MODF
        if (sr_ & MODF) value &= ~(MSTR | SPE);  // neither can be set while MODF is
        if ((value & CRCEN) && !(cr1_ & CRCEN)) txcrc_ = rxcrc_ = 0, crc_auto_ = false;  // enabling the CRC clears it
        cr1_ = value;
        mode_fault();
        if (!(sr_ & BSY) && sck_ >= 0) pins_.set_af(sck_, cr1_ & 2);  // SCK idles at CPOL
        update_outputs();
        if (!(sr_ & BSY) && (((!(sr_ & TXE) || crc_pending()) && master_on()) || master_receive_only()))
            start_frame(false);
        slave_update();
        update_nss();
        break;
    case CR2:
        cr2_ = value & 0xE7;
        mode_fault();
        update_nss();
        break;
    case SR:
        sr_ &= ~CRCERR | value;
        if (sr_ & MODF) modf_seen_ = true;
        break;
    case DR:
        txbuf_ = uint16_t((cr1_ & DFF) ? value : value & 0xFF);
        sr_ &= ~TXE;
        // With DMA the CRC follows the frame of the channel's last transfer.
        tx_last_ = (cr2_ & TXDMAEN) && (cr1_ & CRCEN) && tx_dma_left && tx_dma_left() == 1;
        if (!(sr_ & BSY) && master_on()) start_frame(false);
        // A selected slave with CPHA 0 puts the first bit out as soon as it has it.
        if (slave_selected_ && !(cr1_ & CPHA) && slave_bits_ == 0 && !slave_loaded_) slave_load(), slave_out(0);
        break;
    case CRCPR: crcpr_ = value; break;
    case I2SCFGR:
        if (value & I2SCFGR_I2SMOD) notice_once(std::string(name()) + ": I2S mode is not modelled (the medium-density chip has no I2S)");
        break;
    default: break;
    }
    update_lines();
}

// Master with the NSS pin as its input (SSM and SSOE clear): NSS low is a
// mode fault, which clears MSTR and SPE.  SSM with SSI clear likewise.
void Spi::mode_fault() {
    if (!(cr1_ & MSTR) || !(cr1_ & SPE)) return;
    bool low = (cr1_ & SSM) ? !(cr1_ & SSI) : !(cr2_ & SSOE) && nss_ >= 0 && !pins_.input(nss_);
    if (!low) return;
    sr_ |= MODF;
    modf_seen_ = false;
    cr1_ &= ~(MSTR | SPE);
    update_outputs();
    update_lines();
}

// SSOE on a master: the NSS pin's alternate-function output is low while
// SPE is set, high otherwise.  SSOE clear: the output is off (NSS is an input).
void Spi::update_nss() {
    bool out = (cr2_ & SSOE) && (cr1_ & MSTR) && !(cr1_ & SSM);
    if (!out && !nss_out_) return;
    nss_out_ = true;
    if (nss_ < 0) return;
    pins_.set_af_enabled(nss_, out);
    pins_.set_af(nss_, !(out && (cr1_ & SPE)));
}

// The receive DMA took the last data frame: in a receive-only mode the CRC
// frame is the one now coming in (a master clocks straight on), else the next.
void Spi::rx_last() {
    if (output_on()) return;  // sending: the transmit side brings the CRC
    if ((cr1_ & MSTR) && (sr_ & BSY) && !crc_frame_) crc_frame_ = true, crc_begin();
    else if (!(cr1_ & MSTR) && slave_loaded_ && !slave_crc_) slave_crc_ = true, crc_begin();
    else crc_auto_ = true;
}

}  // namespace emu
