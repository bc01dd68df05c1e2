// The host on the I2C bus (PB6 SCL, PB7 SDA): a master at 100 kHz or
// 400 kHz that runs queued transactions one after another against the I2C1
// slave model with the wire's timing: a start condition and a stop condition
// take one bit time each, every byte plus its acknowledge nine, the bus stays
// free for one bit time between transactions, and the master waits while the
// slave stretches SCL.
//
// Faults (for the next transaction only), in the middle of it: during data
// byte n/2 of an n-byte transaction (or right after the address when n is 0)
//  - berr: a misplaced stop; the transaction ends there;
//  - arlo: the slave loses arbitration on SDA and releases the bus; the
//    transaction ends with the other master's stop.
//
// LcdFeeder drives a character LCD behind a PCF8574 backpack (P0 RS, P1 R/W,
// P2 E, P3 backlight, P4..P7 D4..D7) as a common Arduino driver does: every
// nibble is three one-byte write transactions (E low, E high, E low), the
// backlight bit on every byte.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"

namespace emu {

class I2c;

class I2cHost {
public:
    enum class Fault { None, Berr, Arlo };
    struct Result {
        uint8_t addr = 0;
        bool read = false;
        bool addr_ack = false;
        int nack_at = -1;  // index of the first data byte not acknowledged (writes)
        Fault fault = Fault::None;
        int fault_at = -1;  // data byte index where the fault hit
        std::vector<bool> acks;     // per data byte written
        std::vector<uint8_t> data;  // bytes read
        Cycles start = 0, end = 0;
        bool ok() const { return addr_ack && nack_at < 0 && fault == Fault::None; }
    };
    using Done = std::function<void(const Result &)>;

    I2cHost(Scheduler &sched, I2c &slave);
    void set_speed(unsigned hz) { speed_hz_ = hz ? hz : 100'000; }  // takes effect at the next transaction
    unsigned speed() const { return speed_hz_; }

    void write(uint8_t addr, std::vector<uint8_t> bytes, Done done = {});
    void read(uint8_t addr, unsigned n, Done done = {});
    void pause(Cycles t);  // the bus stays idle this long after what is queued before
    void fault(Fault f) { fault_ = f; }
    bool idle() const { return !busy_ && queue_.empty(); }
    size_t queued() const { return queue_.size() + (busy_ ? 1 : 0); }

    // The result as the script prints it after "i2c-write ADDR: " /
    // "i2c-read ADDR: ": "ack", "nack", "nack at byte K", "bus error at byte
    // K", "arbitration lost at byte K" (K counts data bytes from 1), or the
    // bytes read as two-digit hex separated by spaces.
    static std::string describe(const Result &r);

    // Draw the bus on PB6 (SCL) and PB7 (SDA), where the board wires it, as
    // a probe sees it: the pull-ups, the host's open-drain outputs, and the
    // board's acknowledge and data bits as the transaction decides them.
    void draw_on(Pins &pins);

private:
    // One bus wire's drivers; the changes still to come, in time order.
    struct Wires {
        Pins *pins = nullptr;
        int drv[3] = {};  // scl, host sda, board sda
        struct Change {
            Cycles t;
            int wire;
            bool low;
        };
        std::deque<Change> todo;
        Scheduler::Id ev = 0;
    };
    enum { SCL, HOST_SDA, BOARD_SDA };
    void draw(Cycles t, int wire, bool low);
    void draw_start();
    void draw_bits(unsigned value, int n, int wire);  // MSB first, one bit cell each
    void draw_stop();
    void draw_cut();  // the rest of what was drawn does not happen
    void draw_next();

    struct Txn {
        enum Kind { Write, Read, Pause } kind = Pause;
        uint8_t addr = 0;
        std::vector<uint8_t> bytes;
        unsigned n = 0;
        Cycles pause = 0;
        Done done;
    };
    void kick();
    void begin(Txn t);
    void address_phase();
    void data_byte(unsigned i);
    void fault_now(unsigned i);
    void stop();
    void finish();
    void later(unsigned bits, std::function<void()> fn);
    void when_released(std::function<void()> fn);
    Cycles bit() const { return CPU_HZ / speed_hz_; }
    unsigned count() const { return cur_.kind == Txn::Read ? cur_.n : unsigned(cur_.bytes.size()); }

    Scheduler &sched_;
    I2c &slave_;
    unsigned speed_hz_ = 100'000;
    std::deque<Txn> queue_;
    Txn cur_;
    Result res_;
    Fault fault_ = Fault::None, cur_fault_ = Fault::None;
    bool busy_ = false;
    std::function<void()> waiting_;
    Scheduler::Id ev_ = 0;
    Wires wires_;
};

class LcdFeeder {
public:
    static constexpr uint8_t RS = 0x01, E = 0x04, BACKLIGHT = 0x08;
    explicit LcdFeeder(I2cHost &host, uint8_t addr = 0x27) : host_(host), addr_(addr) {}

    // The driver's power-on wait and 4-bit initialisation: function set
    // (two lines), display off, clear, entry mode, display on.
    void init();
    void command(uint8_t c);
    void data(uint8_t c);
    void backlight(bool on) { bl_ = on ? BACKLIGHT : 0; }
    void set_row(int row);  // DDRAM address 0x00, 0x40, 0x14, 0x54
    // init, then up to four lines of text, one per display row.
    void show(const std::string &text);
    // The expander bytes of one nibble (high four bits of n).
    std::vector<uint8_t> nibble_bytes(uint8_t n, bool rs) const;

private:
    void nibble(uint8_t n, bool rs);
    I2cHost &host_;
    uint8_t addr_;
    uint8_t bl_ = BACKLIGHT;
};

}  // namespace emu
