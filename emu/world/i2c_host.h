// The host on the I2C bus (SCL and SDA, with their pull-ups): a master
// at 100 kHz or 400 kHz that runs queued transactions one after another on
// the pins.  It drives both lines open-drain and reads the board's
// acknowledges and data bits from the SDA level, as any master does.  A
// start and a stop take one bit time each, every byte plus its acknowledge
// nine, and the bus stays free for one bit time between transactions.  Each
// bit cell starts with SCL low: SDA is set a quarter in, SCL released at
// half; while SCL stays low (the board stretches it) the master waits, and
// SCL is high for half a bit from the moment it rises.
//
// Faults (for the next transaction only), in the middle of it: from bit 4
// of data byte n/2 of an n-byte transaction (a byte of released bits right
// after the address when n is 0)
//  - berr: a misplaced start (SDA falls while SCL is high, at the first bit
//    of the byte from there on that the board leaves high, else at the
//    acknowledge), then a stop; the transaction ends there;
//  - arlo: another master pulls SDA low from there to the acknowledge.  In a
//    write the host loses arbitration and the other master stops at once;
//    in a read the board loses SDA to it when it sends a 1, and the host
//    ends with a stop.
// A stop that finds SDA held low clocks SCL with SDA released until it is
// free, then stops again, as a master clears a stuck bus (up to 18 clocks).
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

#include "core/sim.h"

namespace emu {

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

    I2cHost(Scheduler &sched, Pins &pins, int scl, int sda);  // the bus's pins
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

private:
    // The wire: open-drain outputs of the host and of the other master.
    void scl_low(bool low);
    void sda_low(bool low);
    bool sda_level() const;
    // One byte plus its acknowledge: nine cells, MSB first.  out holds the
    // nine levels the host sends (1: released); byte_done gets what it read.
    enum class Wait : uint8_t { Cell, Stop, Clear };  // what runs once SCL is high
    void release_scl(Wait then);
    void scl_high();
    void byte(unsigned out9);
    void cell_data();
    void cell_high();
    void cell_fall();
    void byte_done();
    bool fault_here() const { return fault_active_ && cell_ >= 4; }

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
    void data_byte(unsigned i);
    void stop();
    void stop_high();
    void clear_high();
    void finish();
    Cycles bit() const { return CPU_HZ / speed_hz_; }
    unsigned count() const { return cur_.kind == Txn::Read ? cur_.n : unsigned(cur_.bytes.size()); }

    Scheduler &sched_;
    Pins &pins_;
    const int scl_, sda_;             // pin ids
    int scl_drv_ = 0, sda_drv_ = 0;   // the host's outputs
    int other_drv_ = 0;               // the other master's SDA output
    unsigned speed_hz_ = 100'000;
    std::deque<Txn> queue_;
    Txn cur_;
    Result res_;
    Fault fault_ = Fault::None, cur_fault_ = Fault::None;
    bool busy_ = false;
    // The transfer on the wire.
    enum class Stage : uint8_t { Address, Data, Dummy } stage_ = Stage::Address;
    unsigned byte_i_ = 0;           // data byte index
    unsigned out_ = 0, in_ = 0;     // nine bits out and in
    int cell_ = 0;                  // cell of the byte, 0..8
    bool fault_active_ = false;     // the fault hits this byte
    bool waiting_ = false;          // SCL released, still held low by the board
    Wait wait_ = Wait::Cell;
    int clears_ = 0;                // clocks given to free SDA in this transaction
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
