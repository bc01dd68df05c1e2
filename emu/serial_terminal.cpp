#include "serial_terminal.h"

namespace emu {

namespace {
constexpr unsigned FRAME_BITS = 10;  // start, 8 data, stop
}

SerialTerminal::SerialTerminal(Scheduler &sched, Pins &pins, int line_in, int line_out, uint32_t baud)
    : sched_(sched), pins_(pins), in_(line_in), out_(line_out), baud_(baud) {
    if (in_ >= 0) pins_.listen(in_, [this](bool level) { edge(level); });
    if (out_ >= 0) {
        driver_ = pins_.attach(out_);
        pins_.drive(driver_, Drive::High);
    }
}

SerialTerminal::~SerialTerminal() {
    sched_.cancel(rx_ev_);
    sched_.cancel(tx_ev_);
}

Cycles SerialTerminal::bit_point(uint64_t halves) const { return Cycles((halves * CPU_HZ + baud_) / (2 * baud_)); }

// A falling edge on an idle line starts a frame; the edges after it are kept
// until the middle of its stop bit.
void SerialTerminal::edge(bool level) {
    if (busy_) {
        edges_.add(sched_.now(), level);
        return;
    }
    if (level) return;
    busy_ = true;
    start_ = sched_.now();
    edges_.clear();
    // The middle of the start bit: still low, or it was noise and the
    // receiver looks for the next falling edge at once.
    rx_ev_ = sched_.at(start_ + bit_point(1), [this] {
        rx_ev_ = 0;
        if (level_at(sched_.now())) {
            busy_ = false;
            return;
        }
        rx_ev_ = sched_.at(start_ + bit_point(2 * (FRAME_BITS - 1) + 1), [this] { sample(); });
    });
}

bool SerialTerminal::level_at(Cycles t) const { return edges_.level_at(t); }

void SerialTerminal::sample() {
    rx_ev_ = 0;
    busy_ = false;
    auto bit = [&](unsigned k) { return level_at(start_ + bit_point(2 * k + 1)); };
    uint8_t byte = 0;
    for (unsigned k = 1; k <= 8; k++) byte = uint8_t(byte | unsigned(bit(k)) << (k - 1));
    bool stop = bit(FRAME_BITS - 1);
    edges_.clear();
    if (!stop) framing_errors_++, byte = 0;
    if (on_byte) on_byte(byte);
}

void SerialTerminal::send(const std::string &bytes) {
    if (out_ < 0) return;
    queue_ += bytes;
    if (!tx_ev_) send_next();
}

void SerialTerminal::send_next() {
    tx_ev_ = 0;
    if (pos_ >= queue_.size()) {
        queue_.clear(), pos_ = 0;
        return;
    }
    tx_frame_ = uint16_t(uint16_t(uint8_t(queue_[pos_++])) << 1 | 1u << 9);
    tx_start_ = sched_.now();
    tx_bit_ = 0;
    tx_step();
}

// Drives the current bit and waits for the next change of level.
void SerialTerminal::tx_step() {
    tx_ev_ = 0;
    if (tx_bit_ >= FRAME_BITS) {
        send_next();
        return;
    }
    bool level = (tx_frame_ >> tx_bit_) & 1;
    pins_.drive(driver_, level ? Drive::High : Drive::Low);
    unsigned next = tx_bit_ + 1;
    while (next < FRAME_BITS && bool((tx_frame_ >> next) & 1) == level) next++;
    tx_bit_ = next;
    tx_ev_ = sched_.at(tx_start_ + bit_point(2 * next), [this] { tx_step(); });
}

void SerialTerminal::settle() {
    sched_.cancel(tx_ev_);
    queue_.clear(), pos_ = 0;
    if (driver_ >= 0) pins_.drive(driver_, Drive::High);
}

}  // namespace emu
