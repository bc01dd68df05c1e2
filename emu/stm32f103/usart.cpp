#include "stm32f103/usart.h"

#include <algorithm>
#include <string>

#include "core/unmodelled.h"

namespace emu {

namespace {
constexpr uint32_t SR_RC_W0 = Usart::SR_CTS | Usart::SR_LBD | Usart::SR_TC | Usart::SR_RXNE;
constexpr uint32_t SR_RX_ERRORS = Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE | Usart::SR_IDLE;
constexpr uint32_t CR2_LBCL = 1u << 8, CR2_CPHA = 1u << 9, CR2_CPOL = 1u << 10, CR2_CLKEN = 1u << 11;
constexpr uint32_t CR2_ADD = 0xF, CR2_LBDL = 1u << 5, CR2_LBDIE = 1u << 6, CR2_LINEN = 1u << 14;
constexpr uint32_t CR1_RWU = 1u << 1, CR1_WAKE = 1u << 11;
constexpr uint32_t CR3_IREN = 1u << 1, CR3_HDSEL = 1u << 3, CR3_NACK = 1u << 4, CR3_SCEN = 1u << 5;

// The CK pin of each block out of reset (a remap moves it: set_ck_pin).
constexpr int ck_pin_of(uint32_t base) {
    return base == Usart::USART1_BASE ? pin_id('A', 8) : base == 0x40004400 ? pin_id('A', 4) : pin_id('B', 12);
}
}  // namespace

Usart::Usart(Scheduler &s, Pins &pins, const Rcc &rcc, uint32_t base, int tx_pin, int bus, int rx_pin)
    : sched_(s), pins_(pins), rcc_(rcc), base_(base), tx_pin_(-1), bus_(bus), ck_pin_(ck_pin_of(base)) {
    if (rx_pin < 0 && tx_pin >= 0 && tx_pin % 16 < 15) rx_pin = tx_pin + 1;  // RX is TX's neighbour on every mapping
    set_pins(tx_pin, rx_pin);
    reset();
}

void Usart::set_pins(int tx_pin, int rx_pin) {
    if (tx_pin != tx_pin_ && tx_pin_ >= 0) pins_.set_af_enabled(tx_pin_, true);
    if (tx_pin != tx_pin_ && tx_pin >= 0) pins_.set_af(tx_pin, tx_bits_.empty() || tx_bit_ >= tx_bits_.size() || tx_bits_[tx_bit_]);
    tx_pin_ = tx_pin;
    rx_pin_ = rx_pin;
    listen_rx(rx_pin);
    if (half_duplex()) listen_rx(tx_pin);
    hd_drive();
}

// The receiver's input: RX, or TX in half-duplex mode.
int Usart::rx_source() const { return half_duplex() ? tx_pin_ : rx_pin_; }

void Usart::listen_rx(int pin) {
    if (pin < 0 || std::find(listened_.begin(), listened_.end(), pin) != listened_.end()) return;
    listened_.push_back(pin);
    pins_.listen_input(pin, [this, pin](bool level) {
        if (pin == rx_source()) rx_edge(level);
    });
}

// Half-duplex: the transmitter drives TX only while it sends a frame and
// lets go of it otherwise, so another device can drive the line.
void Usart::hd_drive() {
    if (tx_pin_ >= 0) pins_.set_af_enabled(tx_pin_, !half_duplex() || shifting_);
}

void Usart::set_flow_pins(int cts_pin, int rts_pin) {
    bool rts_moved = rts_pin != rts_pin_;
    cts_pin_ = cts_pin, rts_pin_ = rts_pin;
    if (rts_moved && (cr3_ & CR3_RTSE) && rts_pin >= 0) pins_.set_af(rts_pin, sr_ & SR_RXNE);
    if (cts_pin < 0 || std::find(cts_listened_.begin(), cts_listened_.end(), cts_pin) != cts_listened_.end()) return;
    cts_listened_.push_back(cts_pin);
    pins_.listen_input(cts_pin, [this, cts_pin](bool) {
        if (cts_pin != cts_pin_ || !(cr3_ & CR3_CTSE) || !rcc_.enabled(base_)) return;
        sr_ |= SR_CTS;
        try_load();  // nCTS low: a waiting frame goes
        update_lines();
    });
}

// CK where the remap puts it, at the level it has now; -1: none.
void Usart::set_ck_pin(int ck_pin) {
    if (ck_pin == ck_pin_) return;
    ck_pin_ = ck_pin;
    if (ck_pin >= 0) pins_.set_af(ck_pin, ck_level_);
}

void Usart::set_ck(bool level) {
    ck_level_ = level;
    if (ck_pin_ >= 0) pins_.set_af(ck_pin_, level);
}

void Usart::reset() {
    sched_.cancel(tx_ev_);
    sched_.cancel(idle_ev_);
    sched_.cancel(tx_bit_ev_);
    sched_.cancel(rx_ev_);
    sched_.cancel(ck_ev_);
    sched_.cancel(lbd_ev_);
    lin_active_ = false;
    bool ck_was_on = cr2_ & CR2_CLKEN;
    tx_bits_.clear();
    tx_bit_ = 0;
    rx_busy_ = false;
    rx_edges_.clear();
    sr_ = SR_TXE | SR_TC;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    tdr_ = rdr_ = shift_ = 0;
    shifting_ = shifting_idle_ = shifting_break_ = false;
    sr_seen_ = 0;
    idle_armed_ = false;
    if (tx_pin_ >= 0) pins_.set_af(tx_pin_, true);  // idle line
    if (ck_was_on) set_ck(true);
    hd_drive();
    update_lines();
}

bool Usart::synchronous() const { return cr2_ & CR2_CLKEN; }

// The clock pulses of a data frame on CK: one per data bit (the last one
// only with LBCL), none in the start and stop bits.  The data changes at
// the bit boundaries; the capture edge is in the middle of each bit, the
// pulse's first transition with CPHA = 0 and its second with CPHA = 1.
void Usart::start_clock() {
    unsigned n = (cr1_ & CR1_M) ? 9 : 8, pulses = (cr2_ & CR2_LBCL) ? n : n - 1;
    bool idle = cr2_ & CR2_CPOL, late = !(cr2_ & CR2_CPHA);
    ck_plan_.clear();
    for (unsigned k = 1; k <= pulses; k++) {
        ck_plan_.push_back({16 * k + (late ? 8 : 0), !idle});
        ck_plan_.push_back({16 * k + (late ? 16 : 8), idle});
    }
    ck_next_ = 0;
    sched_.cancel(ck_ev_);
    ck_step();
}

void Usart::ck_step() {
    ck_ev_ = 0;
    Cycles now = sched_.now();
    while (ck_next_ < ck_plan_.size() && tx_start_ + sixteenths(ck_plan_[ck_next_].first) <= now)
        set_ck(ck_plan_[ck_next_++].second);
    if (ck_next_ < ck_plan_.size())
        ck_ev_ = sched_.at(tx_start_ + sixteenths(ck_plan_[ck_next_].first), [this] { ck_step(); });
}

// Synchronous receive: RX sampled at each data bit's capture edge of the
// frame just sent (no oversampling, so no noise or framing errors).
void Usart::sync_receive() {
    rx_busy_ = false;
    unsigned n = (cr1_ & CR1_M) ? 9 : 8;
    uint16_t word = 0;
    bool ones = false;
    for (unsigned k = 1; k <= n; k++) {
        bool b = rx_level_at(tx_start_ + sixteenths(16 * k + 8));
        word |= uint16_t(b) << (k - 1);
        ones ^= b;
    }
    rx_edges_.clear();
    receive(word, (cr1_ & CR1_PCE) && ones != bool(cr1_ & CR1_PS) ? SR_PE : 0);
}

Cycles Usart::frame_cycles() const {
    uint64_t pclk = bus_ == 1 ? rcc_.pclk1_hz() : rcc_.pclk2_hz();
    if (!pclk) pclk = 1;
    uint64_t brr = std::max<uint32_t>(brr_, 16);  // USARTDIV below 1 is not a valid setting
    static constexpr unsigned STOP_HALVES[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    uint64_t halves = 2 * (1 + (cr1_ & CR1_M ? 9 : 8)) + STOP_HALVES[(cr2_ >> 12) & 3];
    // One bit lasts BRR cycles of the peripheral clock (oversampling by 16).
    return halves * brr * CPU_HZ / (2 * pclk);
}

void Usart::update_lines() {
    bool i = ((cr1_ & CR1_TXEIE) && (sr_ & SR_TXE)) || ((cr1_ & CR1_TCIE) && (sr_ & SR_TC)) ||
             ((cr1_ & CR1_RXNEIE) && (sr_ & (SR_RXNE | SR_ORE))) || ((cr1_ & CR1_IDLEIE) && (sr_ & SR_IDLE)) ||
             ((cr1_ & CR1_PEIE) && (sr_ & SR_PE)) ||
             ((cr3_ & CR3_EIE) && (cr3_ & CR3_DMAR) && (sr_ & (SR_FE | SR_NE | SR_ORE)));
    i = i || ((cr3_ & CR3_CTSIE) && (sr_ & SR_CTS)) || ((cr2_ & CR2_LBDIE) && (sr_ & SR_LBD));
    irq.set(i);
    if ((cr3_ & CR3_RTSE) && rts_pin_ >= 0) pins_.set_af(rts_pin_, sr_ & SR_RXNE);  // nRTS: low while ready
    tx_dma.set((cr3_ & CR3_DMAT) && (sr_ & SR_TXE));
    rx_dma.set((cr3_ & CR3_DMAR) && (sr_ & SR_RXNE));
}

// Sixteenths of a bit (the receiver's sampling clocks) from the frame's
// start to cycles, at the current BRR and APB clock.
Cycles Usart::sixteenths(uint64_t k) const {
    uint64_t pclk = bus_ == 1 ? rcc_.pclk1_hz() : rcc_.pclk2_hz();
    if (!pclk) pclk = 1;
    uint64_t brr = std::max<uint32_t>(brr_, 16);
    return Cycles((k * brr * CPU_HZ + 16 * pclk - 1) / (16 * pclk));
}

void Usart::start_frame(bool idle_frame, bool break_frame) {
    shifting_ = true;
    shifting_idle_ = idle_frame;
    shifting_break_ = break_frame;
    tx_start_ = sched_.now();
    tx_bits_.clear();
    tx_bit_ = 0;
    hd_drive();
    if (break_frame) {
        // A break: 0 for a whole frame (start, data and stop bit times), or
        // 13 bits in LIN mode, then a stop bit.
        tx_bits_.assign((cr2_ & CR2_LINEN) ? 13 : (cr1_ & CR1_M) ? 11 : 10, false);
        tx_bits_.push_back(true);
        sched_.cancel(tx_bit_ev_);
        tx_step();
    } else if (!idle_frame) {
        unsigned n = (cr1_ & CR1_M) ? 9 : 8;
        tx_bits_.push_back(false);  // start bit
        bool ones = false;
        for (unsigned i = 0; i < n; i++) {
            bool b = (shift_ >> i) & 1;
            if ((cr1_ & CR1_PCE) && i == n - 1) b = ones != bool(cr1_ & CR1_PS);  // even: an even count of ones
            ones ^= b;
            tx_bits_.push_back(b);
        }
        tx_bits_.push_back(true);  // stop bits
        sched_.cancel(tx_bit_ev_);
        tx_step();
        if (synchronous()) {
            start_clock();
            if ((cr1_ & CR1_UE) && (cr1_ & CR1_RE) && rx_source() >= 0) {  // the receiver shifts with the clock
                sched_.cancel(rx_ev_);
                rx_busy_ = true;
                rx_edges_.clear();
                rx_edges_.add(tx_start_, pins_.input(rx_source()));
            }
        }
    }
    Cycles length = !break_frame ? frame_cycles()
                    : (cr2_ & CR2_LINEN) ? sixteenths(16 * tx_bits_.size())
                                         : frame_cycles() + sixteenths(16);
    tx_ev_ = sched_.after(length, [this] {
        tx_ev_ = 0;
        frame_done();
    });
}

// Puts the current bit on TX and waits for the next change of level.
void Usart::tx_step() {
    tx_bit_ev_ = 0;
    if (tx_bit_ >= tx_bits_.size()) return;
    bool level = tx_bits_[tx_bit_];
    if (tx_pin_ >= 0) pins_.set_af(tx_pin_, level);
    size_t next = tx_bit_ + 1;
    while (next < tx_bits_.size() && tx_bits_[next] == level) next++;
    if (next >= tx_bits_.size()) return;
    tx_bit_ = next;
    tx_bit_ev_ = sched_.at(tx_start_ + sixteenths(16 * next), [this] { tx_step(); });
}

// TDR to the shift register when the shifter is free.
void Usart::try_load() {
    if (!tx_enabled() || shifting_) return;
    if ((cr3_ & CR3_CTSE) && cts_pin_ >= 0 && pins_.input(cts_pin_)) return;  // nCTS high: wait
    if (cr1_ & CR1_SBK) {  // a break comes after the current character
        start_frame(false, true);
        return;
    }
    if (sr_ & SR_TXE) return;
    shift_ = tdr_;
    sr_ |= SR_TXE;
    start_frame(false);
}

void Usart::frame_done() {
    bool data = !shifting_idle_ && !shifting_break_;
    if (shifting_break_) cr1_ &= ~CR1_SBK;  // cleared with the break's stop bit
    uint8_t byte = uint8_t(shift_);
    if (data && synchronous() && rx_busy_) sync_receive();
    shifting_ = shifting_idle_ = shifting_break_ = false;
    try_load();
    if (!shifting_ && (sr_ & SR_TXE)) sr_ |= SR_TC;
    hd_drive();
    update_lines();
    if (data && on_tx) on_tx(byte);
}

// RX: a falling edge of the input while no frame is being received starts one.
void Usart::rx_edge(bool level) {
    if (cr2_ & CR2_LINEN) lin_edge(level);
    if (rx_busy_) {
        rx_edges_.add(sched_.now(), level);
        return;
    }
    if (level || !rcc_.enabled(base_) || !(cr1_ & CR1_UE) || !(cr1_ & CR1_RE) || synchronous()) return;
    rx_busy_ = true;
    rx_start_ = sched_.now();
    rx_edges_.clear();
    sched_.cancel(idle_ev_);
    // Samples 8 to 10 of the start bit: mostly low, or it was noise and the
    // receiver looks for the next falling edge.
    rx_ev_ = sched_.at(rx_start_ + sixteenths(9), [this] {
        rx_ev_ = 0;
        int high = 0;
        for (unsigned j = 7; j <= 9; j++) high += rx_level_at(rx_start_ + sixteenths(j));
        if (high >= 2) {
            rx_busy_ = false;
            return;
        }
        unsigned n = (cr1_ & CR1_M) ? 9 : 8;
        // The last sample of the first stop bit: sample 10 of bit n + 1.
        rx_ev_ = sched_.at(rx_start_ + sixteenths(16 * (n + 1) + 9), [this] { rx_sample(); });
    });
}

// LIN break detection, beside the receiver: from a falling edge, the bits
// sampled 0 (at sample 9 of each) until the line rises; 10 of them (11 with
// LBDL) followed by a 1, the delimiter, set LBD at that 1's sample.
void Usart::lin_edge(bool level) {
    if (!rcc_.enabled(base_) || !(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;
    Cycles now = sched_.now();
    if (!level) {
        if (!lin_active_) lin_active_ = true, lin_start_ = now;
        return;
    }
    if (!lin_active_) return;
    lin_active_ = false;
    uint64_t zeros = 0;
    while (lin_start_ + sixteenths(16 * zeros + 8) < now) zeros++;
    if (zeros < ((cr2_ & CR2_LBDL) ? 11u : 10u)) return;
    sched_.cancel(lbd_ev_);
    lbd_ev_ = sched_.at(lin_start_ + sixteenths(16 * zeros + 8), [this] {
        lbd_ev_ = 0;
        int src = rx_source();
        if (!(cr2_ & CR2_LINEN) || src < 0 || !pins_.input(src)) return;
        sr_ |= SR_LBD;
        update_lines();
    });
}

bool Usart::rx_level_at(Cycles t) const { return rx_edges_.level_at(t); }

void Usart::rx_sample() {
    rx_ev_ = 0;
    rx_busy_ = false;
    if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;
    unsigned n = (cr1_ & CR1_M) ? 9 : 8;
    uint32_t errors = 0;
    uint16_t word = 0;
    bool ones = false;
    for (unsigned k = 0; k <= n + 1; k++) {
        int high = 0;
        for (unsigned j = 7; j <= 9; j++) {
            // Sample j (0-based) of bit k: 16 sampling clocks per bit.
            high += rx_level_at(rx_start_ + sixteenths(16 * k + j));
        }
        bool b = high >= 2;
        if (high == 1 || high == 2) errors |= SR_NE;
        if (k >= 1 && k <= n) {
            word |= uint16_t(b) << (k - 1);
            ones ^= b;
        }
        if (k == n + 1 && !b) errors |= SR_FE;
    }
    if ((cr1_ & CR1_PCE) && ones != bool(cr1_ & CR1_PS)) errors |= SR_PE;
    rx_edges_.clear();
    receive(word, errors);
}

void Usart::receive(uint16_t word, uint32_t errors) {
    if (!rcc_.enabled(base_) || !(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;
    if (cr1_ & CR1_WAKE) {
        // Address mark: a word with its MSB set carries an address in its
        // 4 LSBs; ours wakes the receiver (and is received), another mutes it.
        if ((word >> ((cr1_ & CR1_M) ? 8 : 7)) & 1) {
            if ((word & CR2_ADD) == (cr2_ & CR2_ADD)) cr1_ &= ~CR1_RWU;
            else cr1_ |= CR1_RWU;
        }
    }
    if (cr1_ & CR1_RWU) {  // mute: no flags, no requests; the idle line is still watched
        arm_idle();
        return;
    }
    if (sr_ & SR_RXNE) {
        sr_ |= SR_ORE;  // RDR keeps the unread word; the new one is lost
    } else {
        rdr_ = word & 0x1FF;
        sr_ |= SR_RXNE | (errors & (SR_PE | SR_FE | SR_NE));
    }
    arm_idle();
    update_lines();
}

// IDLE: the line stays high for a whole character after this one.  In mute
// mode with idle-line wake-up it wakes the receiver instead (IDLE not set).
void Usart::arm_idle() {
    idle_armed_ = true;
    sched_.cancel(idle_ev_);
    idle_ev_ = sched_.after(frame_cycles(), [this] {
        idle_ev_ = 0;
        if (!idle_armed_ || !(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;
        idle_armed_ = false;
        if (cr1_ & CR1_RWU) {
            if (!(cr1_ & CR1_WAKE)) cr1_ &= ~CR1_RWU;
            return;
        }
        sr_ |= SR_IDLE;
        update_lines();
    });
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(base_)) return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case SR:
        v = sr_;
        sr_seen_ = sr_;
        break;
    case DR:
        v = rdr_ & (cr1_ & CR1_M ? 0x1FF : 0xFF);
        sr_ &= ~SR_RXNE;
        sr_ &= ~(sr_seen_ & SR_RX_ERRORS);  // read SR, then DR
        sr_seen_ &= ~SR_RX_ERRORS;
        update_lines();
        break;
    case BRR: v = brr_; break;
    case CR1: v = cr1_; break;
    case CR2: v = cr2_; break;
    case CR3: v = cr3_; break;
    case GTPR: v = gtpr_; break;
    default: break;
    }
    return read_lanes(v, offset, size);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.writable(base_)) return;
    uint32_t mask = write_lanes(value, offset, size);
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & ~3u) {
    case SR: {
        uint32_t v = merge(sr_);
        sr_ &= v | ~SR_RC_W0;  // CTS, LBD, TC and RXNE clear by writing 0
        break;
    }
    case DR:
        tdr_ = uint16_t(merge(tdr_) & 0x1FF);
        sr_ &= ~SR_TXE;
        if (sr_seen_ & SR_TC) sr_ &= ~SR_TC;  // read SR, then write DR
        sr_seen_ &= ~SR_TC;
        try_load();
        break;
    case BRR: brr_ = merge(brr_) & 0xFFFF; break;
    case CR1: {
        bool was_tx = tx_enabled();
        uint32_t old = cr1_;
        cr1_ = merge(cr1_) & 0x3FFF;
        // Address-mark wake-up: RWU cannot be changed while RXNE is set.
        if ((cr1_ & CR1_WAKE) && (sr_ & SR_RXNE)) cr1_ = (cr1_ & ~CR1_RWU) | (old & CR1_RWU);
        if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_RE))
            sched_.cancel(idle_ev_), sched_.cancel(rx_ev_), sched_.cancel(lbd_ev_), rx_busy_ = lin_active_ = false;
        if (!(cr1_ & CR1_UE)) sched_.cancel(tx_bit_ev_), sched_.cancel(ck_ev_), tx_bits_.clear();
        // Enabling the transmitter first sends an idle character.
        if (!was_tx && tx_enabled() && !shifting_) start_frame(true);
        if ((cr1_ & CR1_SBK) && !shifting_) try_load();
        break;
    }
    case CR2: {
        bool was_sync = synchronous();
        cr2_ = merge(cr2_) & 0x7F6F;
        if (synchronous() != was_sync) {  // CK takes its idle level, or is let go
            sched_.cancel(ck_ev_);
            if (!synchronous() && rx_busy_ && !rx_ev_) rx_busy_ = false, rx_edges_.clear();
            if (synchronous()) sched_.cancel(rx_ev_), rx_busy_ = false, rx_edges_.clear();
            set_ck(synchronous() ? bool(cr2_ & CR2_CPOL) : true);
        } else if (synchronous() && !sched_.pending(ck_ev_)) {
            set_ck(cr2_ & CR2_CPOL);
        }
        if (!(cr2_ & CR2_LINEN)) sched_.cancel(lbd_ev_), lin_active_ = false;
        break;
    }
    case CR3: {
        bool was_hd = half_duplex();
        cr3_ = merge(cr3_) & 0x7FF;
        if (cr3_ & CR3_IREN) notice_once(std::string(name()) + ": IrDA mode is not modelled");
        if (cr3_ & (CR3_SCEN | CR3_NACK)) notice_once(std::string(name()) + ": smartcard mode is not modelled");
        if (half_duplex() != was_hd) {  // the receiver changes input
            listen_rx(tx_pin_);
            sched_.cancel(rx_ev_), sched_.cancel(lbd_ev_), rx_busy_ = lin_active_ = false, rx_edges_.clear();
            hd_drive();
        }
        try_load();  // CTSE cleared: a waiting frame goes
        break;
    }
    case GTPR: gtpr_ = merge(gtpr_) & 0xFFFF; break;
    default: return;
    }
    update_lines();
}

}  // namespace emu
