// The Amiga keyboard and the computer at the far end of its cable, both on
// the two open-collector lines KCLK and KDAT (pulled up at both ends; either
// side only pulls low or lets go).  The board sits on the same two nets and
// sees, like both ends, the wired-AND level.
//
// Keyboard: each code is sent as eight bits in the order 6, 5, 4, 3, 2, 1, 0,
// 7 (the up flag), a low KDAT being a 1: KDAT set, KCLK low after the set-up
// time for the clock-low time, KDAT held after the rising edge.  It then lets
// go of KDAT and waits for the handshake, a low of at least 85 us on KDAT as
// seen from its release.  Without one within 143 ms it loses sync: it clocks
// out single 1 bits, 143 ms apart, until a handshake arrives, then sends 0xF9
// and the code again.  Up to 10 codes wait in its buffer; beyond that codes
// are lost and 0xFA (buffer overflow) is sent instead.
//
// Computer: its CIA shifts KDAT in on each rising edge of KCLK; after the
// eighth bit it answers with its own handshake pulse and logs the byte.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "sim.h"

namespace emu {

class AmigaKeyboard {
public:
    struct Timing {
        Cycles setup = from_us(20);     // KDAT valid before KCLK falls
        Cycles clock_low = from_us(20);
        Cycles hold = from_us(20);      // KDAT kept after KCLK rises
        Cycles handshake_min = from_us(85);
        Cycles sync_timeout = from_ms(143);
        Cycles gap = from_us(200);      // after a handshake, before the next code
    };
    static constexpr size_t BUFFER = 10;
    enum : uint8_t { LOST_SYNC = 0xF9, OVERFLOW = 0xFA, POWERUP_START = 0xFD, POWERUP_END = 0xFE };

    AmigaKeyboard(Scheduler &s, Pins &pins, int kclk, int kdat);
    AmigaKeyboard(Scheduler &s, Pins &pins, int kclk, int kdat, Timing t);

    // Key events by raw code 0x00..0x7F; a press of a key already down and
    // a release of a key that is up do nothing, as with a real key matrix.
    void key_down(uint8_t code);
    void key_up(uint8_t code);
    // Sends a code as it is (special codes); the low 7 bits and the up flag
    // in bit 7.
    void send(uint8_t byte);
    // The power-up stream: 0xFD, the codes of the keys held now, 0xFE.
    void power_up();
    // Unplugged and plugged in again with exactly these keys held: whatever
    // was on the wire or buffered is gone, then the power-up stream.
    void restart(const std::vector<uint8_t> &held);
    // The next byte is sent whole, but only its first n clock pulses reach
    // the cable.
    void glitch(int n);

    bool idle() const { return state_ == State::Idle && queue_.empty(); }
    bool in_sync() const { return !out_of_sync_; }
    size_t queued() const { return queue_.size(); }
    const std::set<uint8_t> &down() const { return down_; }

    // Statistics.
    unsigned acknowledged = 0;  // bytes that got their handshake
    unsigned sync_losses = 0;   // times the keyboard went into resync mode
    unsigned resync_bits = 0;   // single bits clocked out while out of sync
    unsigned lost = 0;          // codes dropped because the buffer was full
    std::function<void(uint8_t byte)> on_acknowledged;

private:
    enum class State { Idle, Sending, WaitAck };
    void enqueue(uint8_t byte);
    void kick();
    void start_byte();
    void bit(int i);
    void clock(bool low);
    void released_data();
    void resync_bit();
    void on_kdat(bool level);
    void timeout();
    void acknowledged_now();

    Scheduler &sched_;
    Pins &pins_;
    Timing t_;
    int kclk_, kdat_;
    int clk_drv_, dat_drv_;
    State state_ = State::Idle;
    std::deque<uint8_t> queue_;  // front: the code on the wire or waiting for its handshake
    std::set<uint8_t> down_;
    uint8_t wire_ = 0;           // the current byte in wire order, MSB first
    int nbits_ = 8;              // 8, or 1 for a resync bit
    int pulses_ = 0;             // clock pulses of the current byte so far
    int visible_ = 8;            // pulses of it that reach the cable
    int glitch_ = -1;            // pending glitch for the next byte
    bool out_of_sync_ = false;   // resync mode: the front code is resent after 0xF9
    Cycles released_at_ = 0, low_since_ = 0;  // when KDAT was let go; start of the low seen
    bool low_seen_ = false;
    Scheduler::Id ev_ = 0, timeout_ = 0;
};

class AmigaComputer {
public:
    struct Timing {
        Cycles ack_delay = from_us(15);  // interrupt latency after the eighth bit
        Cycles ack_len = from_us(95);
    };
    AmigaComputer(Scheduler &s, Pins &pins, int kclk, int kdat);
    AmigaComputer(Scheduler &s, Pins &pins, int kclk, int kdat, Timing t);

    // Every byte received, as key bytes (code | 0x80 for a release).
    const std::vector<uint8_t> &log() const { return log_; }
    // The bytes received since the last call.
    std::vector<uint8_t> take();
    int bits_pending() const { return bits_; }  // bits of a byte not yet complete
    unsigned handshakes = 0;
    bool acknowledging() const { return acking_; }

    // Decodes a byte as shifted in (MSB first, 1 = high line) to a key byte.
    static uint8_t decode(uint8_t shifted);

private:
    void on_kclk(bool level);

    Scheduler &sched_;
    Pins &pins_;
    Timing t_;
    int kclk_, kdat_;
    int dat_drv_;
    bool clk_ = true;
    uint8_t sr_ = 0;
    int bits_ = 0;
    bool acking_ = false;
    std::vector<uint8_t> log_;
    size_t taken_ = 0;
};

}  // namespace emu
