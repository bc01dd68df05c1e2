/*
 * Models a serial port one whole character at a time, while also drawing the transmitted bits on
 * the TX pin. A DR write fills tdr_, try_load moves it to shift_, start_frame times the character,
 * and frame_done loads the next one and hands the finished byte to on_tx. receive takes complete
 * bytes and restarts the idle timer. Both directions share sr_, so a change to it must be followed
 * by update_lines, which derives the interrupt and DMA requests afresh.
 */
#include "usart.h"

#include <algorithm>

namespace emu {

namespace {
constexpr uint32_t SR_RC_W0 = Usart::SR_CTS | Usart::SR_LBD | Usart::SR_TC | Usart::SR_RXNE;
constexpr uint32_t SR_RX_ERRORS = Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE | Usart::SR_IDLE;
}  // namespace

Usart::Usart(Scheduler &s, Pins &pins, const Rcc &rcc, uint32_t base, int tx_pin, int bus)
    : sched_(s), pins_(pins), rcc_(rcc), base_(base), tx_pin_(tx_pin), bus_(bus) {
    reset();
}

void Usart::reset() {
    // A leftover event would otherwise finish a character, or raise IDLE, for a state that reset
    // has already cleared.
    sched_.cancel(tx_ev_);
    sched_.cancel(idle_ev_);
    sched_.cancel(tx_pin_ev_);
    tx_levels_.clear();
    sr_ = SR_TXE | SR_TC;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    tdr_ = rdr_ = shift_ = 0;
    shifting_ = shifting_idle_ = false;
    sr_seen_ = 0;
    idle_armed_ = false;
    if (tx_pin_ >= 0) pins_.set_af(tx_pin_, true);  // idle line
    update_lines();
}

// Counts in half bits so that 0.5 and 1.5 stop bits stay whole: 8 data bits and 1 stop bit give 2
// * 9 + 2 = 20 halves, which at BRR 625 and a peripheral clock equal to CPU_HZ is 6250 cycles. A
// stopped clock counts as 1 Hz to avoid dividing by zero.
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
    // An overrun also interrupts through RXNEIE, while EIE reports FE, NE and ORE only with DMAR
    // set.
    bool i = ((cr1_ & CR1_TXEIE) && (sr_ & SR_TXE)) || ((cr1_ & CR1_TCIE) && (sr_ & SR_TC)) ||
             ((cr1_ & CR1_RXNEIE) && (sr_ & (SR_RXNE | SR_ORE))) || ((cr1_ & CR1_IDLEIE) && (sr_ & SR_IDLE)) ||
             ((cr1_ & CR1_PEIE) && (sr_ & SR_PE)) ||
             ((cr3_ & CR3_EIE) && (cr3_ & CR3_DMAR) && (sr_ & (SR_FE | SR_NE | SR_ORE)));
    irq.set(i);
    tx_dma.set((cr3_ & CR3_DMAT) && (sr_ & SR_TXE));
    rx_dma.set((cr3_ & CR3_DMAR) && (sr_ & SR_RXNE));
}

// Start bit low, the data bits LSB first (the last one the parity bit with
// PCE), stop bits high: each bit BRR peripheral clocks long.
void Usart::shift_out() {
    uint64_t pclk = bus_ == 1 ? rcc_.pclk1_hz() : rcc_.pclk2_hz();
    if (!pclk || tx_pin_ < 0) return;
    uint64_t brr = std::max<uint32_t>(brr_, 16);
    unsigned bits = cr1_ & CR1_M ? 9 : 8;
    uint16_t word = shift_;
    if (cr1_ & CR1_PCE) {
        // Parity replaces the top bit: 0x41 in an 8-bit frame has two ones in its low seven bits,
        // so bit 7 goes out as 0, or as 1 with PS set.
        unsigned ones = unsigned(__builtin_popcount(word & ((1u << (bits - 1)) - 1)));
        bool parity = (ones & 1) ^ bool(cr1_ & CR1_PS);
        word = uint16_t((word & ((1u << (bits - 1)) - 1)) | unsigned(parity) << (bits - 1));
    }
    sched_.cancel(tx_pin_ev_);
    tx_levels_.clear();
    tx_level_next_ = 0;
    Cycles t0 = sched_.now();
    bool level = true;
    for (unsigned i = 0; i <= bits + 1; i++) {
        bool b = i == 0 ? false : i <= bits ? (word >> (i - 1)) & 1 : true;
        // Only level changes are stored: 0x41 without parity gives edges at bits 0, 1, 2, 7, 8 and
        // 9. Each time is reckoned from t0, so rounding does not add up.
        if (b != level) tx_levels_.push_back({t0 + Cycles(i * brr * CPU_HZ / pclk), b}), level = b;
    }
    next_tx_level();
}

void Usart::next_tx_level() {
    tx_pin_ev_ = 0;
    while (tx_level_next_ < tx_levels_.size() && tx_levels_[tx_level_next_].first <= sched_.now())
        pins_.set_af(tx_pin_, tx_levels_[tx_level_next_++].second);
    if (tx_level_next_ < tx_levels_.size())
        tx_pin_ev_ = sched_.at(tx_levels_[tx_level_next_].first, [this] { next_tx_level(); });
}

void Usart::start_frame(bool idle_frame) {
    shifting_ = true;
    shifting_idle_ = idle_frame;
    if (!idle_frame) shift_out();
    tx_ev_ = sched_.after(frame_cycles(), [this] {
        tx_ev_ = 0;
        frame_done();
    });
}

// TDR to the shift register when the shifter is free.
void Usart::try_load() {
    if (!tx_enabled() || shifting_ || (sr_ & SR_TXE)) return;
    shift_ = tdr_;
    sr_ |= SR_TXE;
    start_frame(false);
}

void Usart::frame_done() {
    // The finished character is copied first, because try_load may overwrite shift_. on_tx gets it
    // without the computed parity, and runs last so that a callback finds the flags settled.
    bool data = !shifting_idle_;
    uint8_t byte = uint8_t(shift_);
    shifting_ = shifting_idle_ = false;
    try_load();
    if (!shifting_ && (sr_ & SR_TXE)) sr_ |= SR_TC;
    update_lines();
    if (data && on_tx) on_tx(byte);
}

void Usart::receive(uint8_t byte, bool framing_error) {
    if (!rcc_.enabled(base_) || !(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) return;
    if (sr_ & SR_RXNE) {
        sr_ |= SR_ORE;  // RDR keeps the unread byte; the new one is lost
    } else {
        rdr_ = byte;
        sr_ |= SR_RXNE;
        if (framing_error) sr_ |= SR_FE;
    }
    // IDLE: the line stays high for a whole character after this one.
    idle_armed_ = true;
    sched_.cancel(idle_ev_);
    idle_ev_ = sched_.after(frame_cycles(), [this] {
        idle_ev_ = 0;
        if (idle_armed_ && (cr1_ & CR1_UE) && (cr1_ & CR1_RE)) {
            sr_ |= SR_IDLE;
            idle_armed_ = false;
            update_lines();
        }
    });
    update_lines();
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
    if (!rcc_.enabled(base_)) return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case SR:
        v = sr_;
        // Remembers which flags software has seen: a DR read clears just those errors, so an ORE
        // raised between the two reads survives.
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
    v >>= 8 * (offset & 3);
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!rcc_.enabled(base_)) return;
    uint32_t shift = 8 * (offset & 3);
    // A byte write at offset 1 gives shift 8 and mask 0xFF00, so merge keeps the other lanes. Size
    // 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    uint32_t mask = (size >= 4 ? ~0u : (1u << (8 * size)) - 1) << shift;
    value <<= shift;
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
        // With the shifter free this raises TXE again within the same write, so a second character
        // can wait behind the first.
        try_load();
        break;
    case BRR: brr_ = merge(brr_) & 0xFFFF; break;
    case CR1: {
        // Taken before the write to detect a change from off to on. A character waiting in TDR is
        // loaded when the idle frame ends; switching off does not cut short a frame in progress.
        bool was_tx = tx_enabled();
        cr1_ = merge(cr1_) & 0x3FFF;
        if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) sched_.cancel(idle_ev_);
        // Enabling the transmitter first sends an idle character.
        if (!was_tx && tx_enabled() && !shifting_) start_frame(true);
        break;
    }
    case CR2: cr2_ = merge(cr2_) & 0x7F6F; break;
    case CR3: cr3_ = merge(cr3_) & 0x7FF; break;
    case GTPR: gtpr_ = merge(gtpr_) & 0xFFFF; break;
    default: return;
    }
    update_lines();
}

}  // namespace emu
