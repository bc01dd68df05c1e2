// The Amiga keyboard and the computer at the far end of its cable, both on
// the two open-collector lines KCLK and KDAT (pulled up at both ends; either
// side only pulls low or lets go).  The board sits on the same two nets and
// sees, like both ends, the wired-AND level.
//
// Keyboard: each code is sent as eight bits in the order 6, 5, 4, 3, 2, 1, 0,
// 7 (the up flag), a low KDAT being a 1: KDAT set, KCLK low after the set-up
// time for the clock-low time, KDAT held after the rising edge.  It then lets
// go of KDAT and waits for the handshake, a low of at least 85 us on KDAT as
// seen from its release (a low already there at a release later than the
// book's 20 us hold counts from the end of that 20 us).  Without one within 143 ms it loses sync: it clocks
// out single 1 bits, 143 ms apart, until a handshake arrives, then sends 0xF9
// and the code again.  Up to 10 codes wait in its buffer; beyond that codes
// are lost and 0xFA (buffer overflow) is sent instead.
//
// Reset (Ctrl and both Amiga keys): the keyboard sends the Ctrl and Left
// Amiga presses, then the reset warning 0x78 in place of the third key.  If
// it is not acknowledged within 250 ms the keyboard goes straight to the hard
// reset; otherwise it sends 0x78 again and waits for the handshake to end
// (the computer may hold it while it prepares).  The hard reset: KCLK held
// low for 500 ms; the keys are let go; 100 ms later the power-up stream.
// Keys pressed or released meanwhile are not seen.
// Line noise: a low pulse of a given width on KCLK or KDAT, from the cable.
//
// Computer: its CIA shifts KDAT in on each rising edge of KCLK; after the
// eighth bit the data register takes the byte and the interrupt is raised;
// the handler reads it (logs the byte) and answers with its handshake pulse.
// While it drives the handshake its serial port is an output and shifts
// nothing in.  Its program may stop handshaking for a while (the keyboard
// interrupt off: bytes completed meanwhile are missed, neither logged nor
// acknowledged), handshake short (85 us), long (400 us) or late (the
// handler running a given time after the eighth bit: a byte completed
// before it overwrites the one waiting, and the serial port goes on
// shifting until the handshake).  The second reset warning in
// a row is acknowledged with a 200 ms low (the computer preparing for the
// reset); a KCLK low of 250 ms resets the computer: its serial port starts
// empty (the rising edge that ends the reset shifts nothing in), it forgets
// its keys and handshakes normally again.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "core/sim.h"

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
    enum : uint8_t { RESET_WARNING = 0x78, LOST_SYNC = 0xF9, OVERFLOW = 0xFA, POWERUP_START = 0xFD, POWERUP_END = 0xFE };
    static constexpr uint8_t CTRL = 0x63, LEFT_AMIGA = 0x66, RIGHT_AMIGA = 0x67;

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
    // Bit phases (set-up, clock low, hold) scaled from the book's 20 us.
    void set_timing_factor(double f);
    // Ctrl and both Amiga keys: the reset warnings, the hard reset, the
    // power-up stream.
    void hard_reset();
    // A low pulse of noise on KCLK (clock) or KDAT.
    void line_glitch(bool clock, Cycles width);

    // Every code the keys asked it to send (before any loss on the wire),
    // since the last call.
    std::vector<uint8_t> take_intended();

    bool idle() const { return state_ == State::Idle && queue_.empty(); }
    bool in_sync() const { return !out_of_sync_; }
    size_t queued() const { return queue_.size(); }
    const std::set<uint8_t> &down() const { return down_; }

    // Statistics.
    unsigned acknowledged = 0;  // bytes that got their handshake
    unsigned sync_losses = 0;   // times the keyboard went into resync mode
    unsigned resync_bits = 0;   // single bits clocked out while out of sync
    unsigned lost = 0;          // codes dropped because the buffer was full
    unsigned sent = 0;          // codes put on the wire (resent ones again)
    unsigned hard_resets = 0;
    std::function<void(uint8_t byte)> on_acknowledged;

private:
    enum class State { Idle, Sending, WaitAck, Resetting };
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
    void clock_reset();

    Scheduler &sched_;
    Pins &pins_;
    Timing t_, base_;
    int kclk_, kdat_;
    int clk_drv_, dat_drv_, noise_drv_[2];
    int reset_stage_ = 0;        // 1: first reset warning under way, 2: the second
    State state_ = State::Idle;
    std::deque<uint8_t> queue_;  // front: the code on the wire or waiting for its handshake
    std::set<uint8_t> down_;
    std::vector<uint8_t> intended_;
    size_t intended_taken_ = 0;
    uint8_t wire_ = 0;           // the current byte in wire order, MSB first
    int nbits_ = 8;              // 8, or 1 for a resync bit
    int pulses_ = 0;             // clock pulses of the current byte so far
    int visible_ = 8;            // pulses of it that reach the cable
    int glitch_ = -1;            // pending glitch for the next byte
    bool out_of_sync_ = false;   // resync mode: the front code is resent after 0xF9
    Cycles released_at_ = 0, low_since_ = 0;  // when KDAT was let go; start of the low seen
    bool low_seen_ = false;
    Scheduler::Id ev_ = 0, timeout_ = 0, noise_ev_[2] = {};
};

class AmigaComputer {
public:
    struct Timing {
        Cycles ack_delay = from_us(15);  // interrupt latency after the eighth bit
        Cycles ack_len = from_us(95);
        Cycles reset_hold = from_ms(200);  // the handshake of a second reset warning
        Cycles reset_low = from_ms(250);   // KCLK low that resets the computer
    };
    enum class Handshake { On, Off, Short, Long, Late };
    AmigaComputer(Scheduler &s, Pins &pins, int kclk, int kdat);
    AmigaComputer(Scheduler &s, Pins &pins, int kclk, int kdat, Timing t);

    // Every byte received, as key bytes (code | 0x80 for a release).
    const std::vector<uint8_t> &log() const { return log_; }
    // The bytes received since the last call.
    std::vector<uint8_t> take();
    int bits_pending() const { return bits_; }  // bits of a byte not yet complete
    unsigned handshakes = 0;
    unsigned missed = 0;  // bytes completed while the handshake was off
    unsigned resets = 0;  // hard resets from the keyboard
    unsigned overwritten = 0;  // bytes completed before the handler read the one before
    bool acknowledging() const { return acking_; }
    // Keys down as the computer's log has them.
    const std::set<uint8_t> &down() const { return down_; }
    void set_handshake(Handshake h, Cycles late = 0);

    // Decodes a byte as shifted in (MSB first, 1 = high line) to a key byte.
    static uint8_t decode(uint8_t shifted);

private:
    void on_kclk(bool level);
    void handshake(Cycles delay, Cycles len);
    void read_byte();

    Scheduler &sched_;
    Pins &pins_;
    Timing t_;
    int kclk_, kdat_;
    int dat_drv_;
    bool clk_ = true;
    uint8_t sr_ = 0, sdr_ = 0;  // shift register; data register, read by the handler
    int bits_ = 0;
    bool acking_ = false;
    Handshake mode_ = Handshake::On;
    Cycles late_ = 0;
    bool in_reset_ = false;
    Scheduler::Id reset_ev_ = 0, handler_ev_ = 0;
    std::set<uint8_t> down_;
    std::vector<uint8_t> log_;
    size_t taken_ = 0;
};

}  // namespace emu
