#include "world/i2c_host.h"

#include <cstdio>
#include <iterator>


namespace emu {

I2cHost::I2cHost(Scheduler &sched, Pins &pins, int scl, int sda) : sched_(sched), pins_(pins), scl_(scl), sda_(sda) {
    pins_.drive(pins_.attach(scl_), Drive::PullUp);  // the bus pull-up resistors
    pins_.drive(pins_.attach(sda_), Drive::PullUp);
    scl_drv_ = pins_.attach(scl_);
    sda_drv_ = pins_.attach(sda_);
    other_drv_ = pins_.attach(sda_);
    pins_.listen(scl_, [this](bool high) {
        if (!high || !waiting_) return;
        waiting_ = false;
        scl_high();
    });
}

// SCL released; the next step runs once it is high (at once, or when the
// board stops stretching it).
void I2cHost::release_scl(Wait then) {
    scl_low(false);
    wait_ = then;
    if (pins_.level(scl_)) scl_high();
    else waiting_ = true;
}

void I2cHost::scl_high() {
    switch (wait_) {
    case Wait::Cell: return cell_high();
    case Wait::Stop: return stop_high();
    case Wait::Clear: return clear_high();
    }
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
    if (busy_ || queue_.empty()) return;
    Txn t = std::move(queue_.front());
    queue_.pop_front();
    begin(std::move(t));
}

void I2cHost::scl_low(bool low) { pins_.drive(scl_drv_, low ? Drive::Low : Drive::Z); }
void I2cHost::sda_low(bool low) { pins_.drive(sda_drv_, low ? Drive::Low : Drive::Z); }
bool I2cHost::sda_level() const { return pins_.level(sda_); }

// Start: SDA falls while SCL is high, SCL falls half a bit later, and the
// first cell begins a bit after the start.
void I2cHost::begin(Txn t) {
    busy_ = true;
    cur_ = std::move(t);
    res_ = Result{};
    res_.start = sched_.now();
    if (cur_.kind == Txn::Pause) {
        sched_.after(cur_.pause, [this] {
            busy_ = false;
            kick();
        });
        return;
    }
    res_.addr = cur_.addr;
    res_.read = cur_.kind == Txn::Read;
    cur_fault_ = fault_;
    fault_ = Fault::None;
    fault_active_ = false;
    clears_ = 0;
    sda_low(true);
    sched_.after(bit() / 2, [this] {
        scl_low(true);
        sched_.after(bit() - bit() / 2, [this] {
            stage_ = Stage::Address;
            byte((unsigned(cur_.addr) << 2) | (res_.read ? 2u : 0u) | 1u);
        });
    });
}

void I2cHost::byte(unsigned out9) {
    out_ = out9, in_ = 0, cell_ = 0;
    sched_.after(bit() / 4, [this] { cell_data(); });
}

void I2cHost::cell_data() {
    bool level = (out_ >> (8 - cell_)) & 1;
    if (fault_here()) {
        if (cur_fault_ == Fault::Berr) level = true;  // leave SDA to the board from here
        if (cur_fault_ == Fault::Arlo) {
            // The other master holds SDA low up to the acknowledge; in a
            // write the host has lost and lets go.
            pins_.drive(other_drv_, cell_ < 8 ? Drive::Low : Drive::Z);
            if (!res_.read && stage_ == Stage::Data) level = true;
        }
        if (res_.read && cell_ == 8) level = true;  // no acknowledge for a byte cut short
    }
    sda_low(!level);
    sched_.after(bit() / 2 - bit() / 4, [this] { release_scl(Wait::Cell); });
}

void I2cHost::cell_high() {
    Cycles q = bit() / 4;
    if (fault_here() && cur_fault_ == Fault::Berr && sda_level()) {
        // A start condition inside the byte, then a stop.
        res_.fault = Fault::Berr, res_.fault_at = int(byte_i_);
        fault_active_ = false;
        sched_.after(q, [this] {
            sda_low(true);
            sched_.after(bit() / 2 - bit() / 4, [this] {
                scl_low(true);
                stop();
            });
        });
        return;
    }
    if (fault_here() && cur_fault_ == Fault::Arlo && !res_.read && stage_ == Stage::Data) {
        // The other master, having won, ends with a stop right here.
        res_.fault = Fault::Arlo, res_.fault_at = int(byte_i_);
        fault_active_ = false;
        sched_.after(q, [this] {
            sda_low(false);
            pins_.drive(other_drv_, Drive::Z);
            sched_.after(bit() / 2 - bit() / 4, [this] { finish(); });
        });
        return;
    }
    sched_.after(bit() / 2, [this] { cell_fall(); });
}

void I2cHost::cell_fall() {
    in_ = (in_ << 1) | unsigned(sda_level());
    scl_low(true);
    if (++cell_ < 9) sched_.after(bit() / 4, [this] { cell_data(); });
    else byte_done();
}

void I2cHost::byte_done() {
    bool ack = !(in_ & 1);
    unsigned n = count();
    if (fault_active_) {  // the fault's byte ended before it could hit: count it anyway
        fault_active_ = false;
        res_.fault = cur_fault_, res_.fault_at = int(byte_i_);
        return stop();
    }
    if (stage_ == Stage::Address) {
        res_.addr_ack = ack;
        if (!ack) return stop();
        if (n > 0) return data_byte(0);
        if (cur_fault_ == Fault::None) return stop();
        stage_ = Stage::Dummy, byte_i_ = 0, fault_active_ = true;
        return byte(0x1FF);
    }
    if (stage_ == Stage::Dummy) return stop();
    unsigned i = byte_i_;
    if (res_.read) {
        res_.data.push_back(uint8_t(in_ >> 1));
    } else {
        res_.acks.push_back(ack);
        if (!ack) {
            res_.nack_at = int(i);
            return stop();
        }
    }
    if (i + 1 < n) data_byte(i + 1);
    else stop();
}

void I2cHost::data_byte(unsigned i) {
    unsigned n = count();
    stage_ = Stage::Data, byte_i_ = i;
    fault_active_ = cur_fault_ != Fault::None && i == n / 2 && res_.fault == Fault::None;
    if (!res_.read) return byte(unsigned(cur_.bytes[i]) << 1 | 1u);
    bool more = i + 1 < n;  // the master NACKs its last byte
    byte(0x1FEu | (more ? 0u : 1u));
}

// Stop: SDA low while SCL is low, SCL rises, then SDA rises.
void I2cHost::stop() {
    sched_.after(bit() / 8, [this] {
        sda_low(true);
        sched_.after(bit() / 2 - bit() / 8, [this] { release_scl(Wait::Stop); });
    });
}

void I2cHost::stop_high() {
    sched_.after(bit() / 4, [this] {
        sda_low(false);
        if (!sda_level() && clears_ < 18) {
            // Someone still holds SDA: clock with SDA released until it lets go.
            clears_++;
            sched_.after(bit() / 4, [this] {
                scl_low(true);
                sched_.after(bit() / 2, [this] { release_scl(Wait::Clear); });
            });
            return;
        }
        sched_.after(bit() / 4, [this] { finish(); });
    });
}

void I2cHost::clear_high() {
    sched_.after(bit() / 2, [this] {
        bool free = sda_level();
        scl_low(true);
        if (free || clears_++ >= 18) stop();
        else sched_.after(bit() / 2, [this] { release_scl(Wait::Clear); });
    });
}

void I2cHost::finish() {
    waiting_ = false;
    pins_.drive(other_drv_, Drive::Z);
    res_.end = sched_.now();
    Done done = std::move(cur_.done);
    Result r = res_;
    // Bus free time before the next start.
    sched_.after(bit(), [this] {
        busy_ = false;
        kick();
    });
    if (done) done(r);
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
    uint8_t v = uint8_t((n & 0xF0) | bl_ | (rs ? RS : 0));
    return {v, uint8_t(v | E), v};
}

void LcdFeeder::nibble(uint8_t n, bool rs) {
    for (uint8_t b : nibble_bytes(n, rs)) host_.write(addr_, {b});
}

void LcdFeeder::command(uint8_t c) {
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
    command(uint8_t(0x80 | start[row & 3]));
}

void LcdFeeder::show(const std::string &text) {
    init();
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
