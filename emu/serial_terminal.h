// The far end of a serial cable: a terminal at a fixed rate and framing
// (8 data bits, no parity, 1 stop bit).  Its receiver reads the line it is
// connected to, nothing else: a falling edge while idle starts a frame, each
// bit is sampled in its middle, and a frame whose stop bit is low is a
// framing error, delivered as a NUL byte as a POSIX terminal does.  Its
// transmitter drives the other line, high while idle.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"

namespace emu {

class SerialTerminal {
public:
    // line_in: the pin the terminal listens to (the chip's TX); line_out: the
    // pin it drives (the chip's RX), or -1.
    SerialTerminal(Scheduler &sched, Pins &pins, int line_in, int line_out, uint32_t baud = 115200);
    ~SerialTerminal();

    std::function<void(uint8_t)> on_byte;  // a received byte (NUL for a framing error)
    void send(const std::string &bytes);   // queued, sent back to back
    unsigned framing_errors() const { return framing_errors_; }
    void settle();  // drops what is still queued; the line back to idle

private:
    Cycles bit_point(uint64_t halves) const;  // half bits from a frame's start
    void edge(bool level);
    void sample();
    bool level_at(Cycles t) const;
    void send_next();
    void tx_step();

    Scheduler &sched_;
    Pins &pins_;
    int in_, out_ = -1, driver_ = -1;
    uint32_t baud_;
    // Receiver.
    bool busy_ = false;
    Cycles start_ = 0;
    EdgeRecord edges_;
    Scheduler::Id rx_ev_ = 0;
    unsigned framing_errors_ = 0;
    // Transmitter.
    std::string queue_;
    size_t pos_ = 0;
    Cycles tx_start_ = 0;
    unsigned tx_bit_ = 0;
    uint16_t tx_frame_ = 0;  // start, 8 data, stop as bits 0..9
    Scheduler::Id tx_ev_ = 0;
};

}  // namespace emu
