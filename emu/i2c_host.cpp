/*
 * Steps an I2C master through a queue of transactions as a chain of scheduled callbacks, and
 * builds character LCD writes on top of it. Queued work is started by kick when the bus is idle;
 * begin loads cur_ and res_, the address and data steps call the slave in wire order, and finish
 * reports the result and lets the next one start. busy_ protects cur_, res_ and waiting_, which
 * the callbacks of one transaction share. The draw functions schedule pin changes alongside and
 * take no part in the protocol steps.
 */
#include "i2c_host.h"

#include <cstdio>
#include <iterator>

#include "i2c.h"

namespace emu {

I2cHost::I2cHost(Scheduler &sched, I2c &slave) : sched_(sched), slave_(slave) {
    // The continuation is moved out and waiting_ cleared before it is scheduled, so a second
    // release cannot run it twice. The zero delay lets the next master step run from the
    // scheduler, not inside the slave's own call.
    slave_.on_release = [this] {
        if (!waiting_) return;
        auto fn = std::move(waiting_);
        waiting_ = nullptr;
        sched_.after(0, std::move(fn));
    };
}

void I2cHost::write(uint8_t addr, std::vector<uint8_t> bytes, Done done) {
    Txn t;
    t.kind = Txn::Write;
    t.addr = addr, t.bytes = std::move(bytes), t.done = std::move(done);
    queue_.push_back(std::move(t));
    kick();
}

void I2cHost::read(uint8_t addr, unsigned n, Done done) {
    Txn t;
    t.kind = Txn::Read;
    t.addr = addr, t.n = n, t.done = std::move(done);
    queue_.push_back(std::move(t));
    kick();
}

void I2cHost::pause(Cycles c) {
    Txn t;
    t.kind = Txn::Pause;
    t.pause = c;
    queue_.push_back(std::move(t));
    kick();
}

void I2cHost::kick() {
    // Work pushed while a transaction runs just stays queued; the end of a transaction or pause
    // clears busy_ and calls this again.
    if (busy_ || queue_.empty()) return;
    Txn t = std::move(queue_.front());
    queue_.pop_front();
    begin(std::move(t));
}

void I2cHost::later(unsigned bits, std::function<void()> fn) { sched_.after(Cycles(bits) * bit(), std::move(fn)); }

void I2cHost::when_released(std::function<void()> fn) {
    // One slot is enough because a transaction has a single step pending at a time. Without
    // stretching, fn runs at once inside the caller.
    if (slave_.stretching()) waiting_ = std::move(fn);
    else fn();
}

void I2cHost::begin(Txn t) {
    busy_ = true;
    cur_ = std::move(t);
    res_ = Result{};
    res_.start = sched_.now();
    if (cur_.kind == Txn::Pause) {
        // A pause touches neither slave nor wires and does not go through finish. It returns
        // before fault_ is taken, so an armed fault stays for the next read or write.
        sched_.after(cur_.pause, [this] {
            busy_ = false;
            kick();
        });
        return;
    }
    res_.addr = cur_.addr;
    res_.read = cur_.kind == Txn::Read;
    // Taking the fault here uses it up even if the address is not acknowledged and the fault never
    // strikes.
    cur_fault_ = fault_;
    fault_ = Fault::None;
    draw_start();
    slave_.bus_start();
    later(1, [this] { address_phase(); });
}

void I2cHost::address_phase() {
    // The read flag sits below the address: 0x27 goes out as 0x4E for a write and 0x4F for a read.
    draw_bits(unsigned(cur_.addr) << 1 | res_.read, 8, HOST_SDA);
    later(8, [this] {
        bool a = slave_.bus_address(cur_.addr, res_.read);
        res_.addr_ack = a;
        // An acknowledge is a low level, so the bit drawn is the inverse of the flag.
        draw_bits(!a, 1, BOARD_SDA);
        later(1, [this, a] {
            if (!a) return stop();
            when_released([this] {
                if (count() > 0) data_byte(0);
                else if (cur_fault_ != Fault::None) fault_now(0);
                else stop();
            });
        });
    });
}

void I2cHost::data_byte(unsigned i) {
    unsigned n = count();
    // With n = 4 the fault strikes at index 2, with n = 1 at index 0. The check precedes the
    // exchange with the slave, so the faulted byte appears in neither acks nor data.
    if (cur_fault_ != Fault::None && i == n / 2) return fault_now(i);
    if (!res_.read) {
        uint8_t b = cur_.bytes[i];
        draw_bits(b, 8, HOST_SDA);
        later(8, [this, i, n, b] {
            slave_.bus_write_byte(b);
            when_released([this, i, n] {
                // The acknowledge is valid only after release, because the slave may decide it
                // late, when its data register is freed.
                bool a = slave_.write_acked();
                res_.acks.push_back(a);
                draw_bits(!a, 1, BOARD_SDA);
                later(1, [this, i, n, a] {
                    if (!a) {
                        res_.nack_at = int(i);
                        stop();
                    } else if (i + 1 < n) {
                        data_byte(i + 1);
                    } else {
                        stop();
                    }
                });
            });
        });
        return;
    }
    // A read waits before the byte, since the slave may still have nothing to shift out.
    when_released([this, i, n] {
        res_.data.push_back(slave_.bus_read_byte());
        draw_bits(res_.data.back(), 8, BOARD_SDA);
        later(8, [this, i, n] {
            bool more = i + 1 < n;  // the master NACKs its last byte
            slave_.bus_read_ack(more);
            draw_bits(!more, 1, HOST_SDA);
            later(1, [this, i, more] {
                if (more) data_byte(i + 1);
                else stop();
            });
        });
    });
}

// Half-way through byte i.
void I2cHost::fault_now(unsigned i) {
    // A bus error goes to finish without bus_stop. After lost arbitration, five more bits complete
    // the nine of a byte and its acknowledge, then the usual stop follows.
    later(4, [this, i] {
        res_.fault = cur_fault_;
        res_.fault_at = int(i);
        draw_cut();
        if (cur_fault_ == Fault::Berr) {
            draw_stop();
            slave_.bus_error();
            later(1, [this] { finish(); });
        } else {
            slave_.bus_arbitration_lost();
            later(5, [this] { stop(); });
        }
    });
}

void I2cHost::stop() {
    draw_stop();
    slave_.bus_stop();
    later(1, [this] { finish(); });
}

void I2cHost::finish() {
    waiting_ = nullptr;
    res_.end = sched_.now();
    // busy_ is still true when the callback runs, so a transaction it queues waits for the bus
    // free time.
    Done done = std::move(cur_.done);
    Result r = res_;
    // Bus free time before the next start.
    later(1, [this] {
        busy_ = false;
        kick();
    });
    if (done) done(r);
}

// ---- the bus on the pins ----

void I2cHost::draw_on(Pins &pins) {
    wires_.pins = &pins;
    const int scl = pin_id('B', 6), sda = pin_id('B', 7);
    // The pull-up driver ids are not kept, so the pull-ups stay on; the three stored drivers
    // switch between Low and Z.
    pins.drive(pins.attach(scl), Drive::PullUp);  // the bus pull-up resistors
    pins.drive(pins.attach(sda), Drive::PullUp);
    wires_.drv[SCL] = pins.attach(scl);
    wires_.drv[HOST_SDA] = pins.attach(sda);
    wires_.drv[BOARD_SDA] = pins.attach(sda);
}

void I2cHost::draw(Cycles t, int wire, bool low) {
    if (!wires_.pins) return;
    // Searching from the back and stopping at an equal time keeps changes for the same moment in
    // call order.
    auto at = wires_.todo.end();
    while (at != wires_.todo.begin() && std::prev(at)->t > t) --at;
    wires_.todo.insert(at, {t, wire, low});
    // The new change may be due before the one the pending event was set for, so the event is set
    // again.
    sched_.cancel(wires_.ev);
    draw_next();
}

void I2cHost::draw_next() {
    wires_.ev = 0;
    while (!wires_.todo.empty() && wires_.todo.front().t <= sched_.now()) {
        const Wires::Change &c = wires_.todo.front();
        wires_.pins->drive(wires_.drv[c.wire], c.low ? Drive::Low : Drive::Z);
        wires_.todo.pop_front();
    }
    if (!wires_.todo.empty()) wires_.ev = sched_.at(wires_.todo.front().t, [this] { draw_next(); });
}

void I2cHost::draw_cut() {
    if (!wires_.pins) return;
    while (!wires_.todo.empty() && wires_.todo.back().t > sched_.now()) wires_.todo.pop_back();
    draw(sched_.now(), BOARD_SDA, false);
}

// Start: SDA falls while SCL is high, then SCL falls.
void I2cHost::draw_start() {
    if (!wires_.pins) return;
    Cycles t = sched_.now(), b = bit();
    draw(t, HOST_SDA, true);
    draw(t + b / 2, SCL, true);
}

// Each bit cell starts with SCL low: SDA changes a quarter in, SCL is high
// for the second half.  The other end's SDA output is released.
void I2cHost::draw_bits(unsigned value, int n, int wire) {
    if (!wires_.pins) return;
    Cycles t = sched_.now(), b = bit();
    draw(t, wire == HOST_SDA ? BOARD_SDA : HOST_SDA, false);
    for (int i = 0; i < n; i++, t += b) {
        // For 0x4E with n = 8, i = 0 shifts by 7 and gives 0, which pulls the wire low; a 1
        // releases it.
        draw(t + b / 4, wire, !((value >> (n - 1 - i)) & 1));
        draw(t + b / 2, SCL, false);
        draw(t + b, SCL, true);
    }
    // The sender lets go of SDA at the end of its last bit.
    draw(t + b / 8, wire, false);
}

// Stop: SDA low while SCL is low, SCL rises, then SDA rises.
void I2cHost::draw_stop() {
    if (!wires_.pins) return;
    Cycles t = sched_.now(), b = bit();
    draw(t, BOARD_SDA, false);
    draw(t + b / 8, HOST_SDA, true);
    draw(t + b / 2, SCL, false);
    draw(t + 3 * b / 4, HOST_SDA, false);
}

std::string I2cHost::describe(const Result &r) {
    auto at = [](const char *what, int i) { return std::string(what) + " at byte " + std::to_string(i + 1); };
    if (!r.addr_ack) return "nack";
    if (r.fault == Fault::Berr) return at("bus error", r.fault_at);
    if (r.fault == Fault::Arlo) return at("arbitration lost", r.fault_at);
    if (r.nack_at >= 0) return at("nack", r.nack_at);
    if (!r.read || r.data.empty()) return "ack";
    std::string s;
    for (uint8_t b : r.data) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

// ---- the LCD backpack driver ----

std::vector<uint8_t> LcdFeeder::nibble_bytes(uint8_t n, bool rs) const {
    // E rises and falls around unchanged data: n = 0x30 with the backlight on and rs false gives
    // 0x38, 0x3C, 0x38.
    uint8_t v = uint8_t((n & 0xF0) | bl_ | (rs ? RS : 0));
    return {v, uint8_t(v | E), v};
}

void LcdFeeder::nibble(uint8_t n, bool rs) {
    for (uint8_t b : nibble_bytes(n, rs)) host_.write(addr_, {b});
}

void LcdFeeder::command(uint8_t c) {
    // The high nibble goes first: 0x28 is sent as 0x20, then 0x80. The pause after it leaves time
    // for execution, longer for clear and home.
    nibble(c & 0xF0, false);
    nibble(uint8_t(c << 4), false);
    host_.pause(c == 0x01 || c == 0x02 || c == 0x03 ? from_us(2000) : from_us(37));
}

void LcdFeeder::data(uint8_t c) {
    nibble(c & 0xF0, true);
    nibble(uint8_t(c << 4), true);
    host_.pause(from_us(37));
}

void LcdFeeder::init() {
    host_.pause(from_ms(50));
    host_.write(addr_, {bl_});  // all outputs low but the backlight
    host_.pause(from_ms(1));
    // Until the interface is 4 bits wide, the controller takes each E pulse as a whole command, so
    // these are single nibbles and not calls to command.
    nibble(0x30, false);
    host_.pause(from_us(4500));
    nibble(0x30, false);
    host_.pause(from_us(150));
    nibble(0x30, false);
    nibble(0x20, false);  // 4-bit interface from here on
    command(0x28);        // function set: 4 bits, two lines, 5x8 dots
    command(0x08);        // display off
    command(0x01);        // clear
    command(0x06);        // entry mode: increment, no shift
    command(0x0C);        // display on, no cursor
}

void LcdFeeder::set_row(int row) {
    static const uint8_t start[4] = {0x00, 0x40, 0x14, 0x54};
    // The row wraps modulo 4. Row 2 gives 0x80 | 0x14 = 0x94.
    command(uint8_t(0x80 | start[row & 3]));
}

void LcdFeeder::show(const std::string &text) {
    init();
    // Everything is only queued here. An empty line still uses up its row, and text past the
    // fourth row is ignored.
    size_t pos = 0;
    for (int row = 0; row < 4 && pos < text.size(); row++) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 40) line.resize(40);
        set_row(row);
        for (char c : line) data(uint8_t(c));
    }
}

}  // namespace emu
