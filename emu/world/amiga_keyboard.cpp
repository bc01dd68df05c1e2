#include "world/amiga_keyboard.h"

namespace emu {

// ---- keyboard ----

AmigaKeyboard::AmigaKeyboard(Scheduler &s, Pins &pins, int kclk, int kdat) : AmigaKeyboard(s, pins, kclk, kdat, Timing{}) {}

AmigaKeyboard::AmigaKeyboard(Scheduler &s, Pins &pins, int kclk, int kdat, Timing t)
    : sched_(s), pins_(pins), t_(t), base_(t), kclk_(kclk), kdat_(kdat) {
    clk_drv_ = pins_.attach(kclk_);
    dat_drv_ = pins_.attach(kdat_);
    noise_drv_[0] = pins_.attach(kclk_);
    noise_drv_[1] = pins_.attach(kdat_);
    // The keyboard's own pull-ups.
    pins_.drive(pins_.attach(kclk_), Drive::PullUp);
    pins_.drive(pins_.attach(kdat_), Drive::PullUp);
    pins_.listen(kdat_, [this](bool level) { on_kdat(level); });
}

void AmigaKeyboard::key_down(uint8_t code) {
    code &= 0x7F;
    if (state_ == State::Resetting) return;  // a resetting keyboard scans no keys
    if (!down_.insert(code).second) return;
    enqueue(code);
}

void AmigaKeyboard::key_up(uint8_t code) {
    code &= 0x7F;
    if (state_ == State::Resetting) return;
    if (!down_.erase(code)) return;
    enqueue(uint8_t(code | 0x80));
}

void AmigaKeyboard::send(uint8_t byte) { enqueue(byte); }

void AmigaKeyboard::power_up() {
    enqueue(POWERUP_START);
    for (uint8_t c : down_) enqueue(c);
    enqueue(POWERUP_END);
}

void AmigaKeyboard::restart(const std::vector<uint8_t> &held) {
    sched_.cancel(ev_);
    sched_.cancel(timeout_);
    state_ = State::Idle;
    out_of_sync_ = false;
    glitch_ = -1;
    queue_.clear();
    pins_.drive(clk_drv_, Drive::Z);
    pins_.drive(dat_drv_, Drive::Z);
    down_.clear();
    for (uint8_t c : held) down_.insert(uint8_t(c & 0x7F));
    power_up();
}

void AmigaKeyboard::glitch(int n) { glitch_ = n < 0 ? 0 : n > 8 ? 8 : n; }

void AmigaKeyboard::set_timing_factor(double f) {
    auto scale = [f](Cycles c) { return Cycles(double(c) * f + 0.5); };
    t_.setup = scale(base_.setup), t_.clock_low = scale(base_.clock_low), t_.hold = scale(base_.hold);
}

void AmigaKeyboard::line_glitch(bool clock, Cycles width) {
    int k = clock ? 0 : 1;
    sched_.cancel(noise_ev_[k]);
    pins_.drive(noise_drv_[k], Drive::Low);
    noise_ev_[k] = sched_.after(width, [this, k] {
        noise_ev_[k] = 0;
        pins_.drive(noise_drv_[k], Drive::Z);
    });
}

void AmigaKeyboard::hard_reset() {
    key_down(CTRL);
    key_down(LEFT_AMIGA);
    down_.insert(RIGHT_AMIGA);  // the third key sends the warning instead
    enqueue(RESET_WARNING);
    reset_stage_ = 1;
}

// KCLK low for 500 ms, then the keyboard starts again as at power-up.
void AmigaKeyboard::clock_reset() {
    sched_.cancel(ev_);
    sched_.cancel(timeout_);
    hard_resets++;
    state_ = State::Resetting;
    queue_.clear();
    reset_stage_ = 0;
    out_of_sync_ = false;
    pins_.drive(dat_drv_, Drive::Z);
    pins_.drive(clk_drv_, Drive::Low);
    ev_ = sched_.after(from_ms(500), [this] {
        pins_.drive(clk_drv_, Drive::Z);
        down_.clear();  // the user has let go by now
        ev_ = sched_.after(from_ms(100), [this] {
            ev_ = 0;
            state_ = State::Idle;
            power_up();
        });
    });
}

std::vector<uint8_t> AmigaKeyboard::take_intended() {
    std::vector<uint8_t> r(intended_.begin() + long(intended_taken_), intended_.end());
    intended_taken_ = intended_.size();
    return r;
}

// The buffer holds BUFFER codes; one more slot takes the overflow code.
void AmigaKeyboard::enqueue(uint8_t byte) {
    intended_.push_back(byte);
    if (queue_.size() >= BUFFER) {
        lost++;
        if (queue_.back() != OVERFLOW) queue_.push_back(OVERFLOW);
        return;
    }
    queue_.push_back(byte);
    kick();
}

void AmigaKeyboard::kick() {
    if (state_ == State::Idle && !queue_.empty() && !sched_.pending(ev_)) start_byte();
}

void AmigaKeyboard::start_byte() {
    uint8_t b = queue_.front();
    sent++;
    wire_ = uint8_t(b << 1 | b >> 7);  // bits 6..0, then the up flag
    nbits_ = 8;
    pulses_ = 0;
    visible_ = glitch_ >= 0 ? glitch_ : 8;
    glitch_ = -1;
    state_ = State::Sending;
    bit(0);
}

void AmigaKeyboard::resync_bit() {
    resync_bits++;
    wire_ = 0x80;  // a single 1
    nbits_ = 1;
    pulses_ = 0;
    visible_ = 8;
    state_ = State::Sending;
    bit(0);
}

void AmigaKeyboard::bit(int i) {
    bool one = wire_ >> (7 - i) & 1;
    pins_.drive(dat_drv_, one ? Drive::Low : Drive::Z);
    ev_ = sched_.after(t_.setup, [this, i] {
        clock(true);
        ev_ = sched_.after(t_.clock_low, [this, i] {
            clock(false);
            ev_ = sched_.after(t_.hold, [this, i] {
                ev_ = 0;
                if (i + 1 < nbits_) bit(i + 1);
                else released_data();
            });
        });
    });
}

void AmigaKeyboard::clock(bool low) {
    if (pulses_ < visible_) pins_.drive(clk_drv_, low ? Drive::Low : Drive::Z);
    if (!low) pulses_++;
}

// After the last bit: let go of KDAT and wait for the handshake.
void AmigaKeyboard::released_data() {
    state_ = State::WaitAck;
    low_seen_ = false;
    released_at_ = sched_.now();
    pins_.drive(dat_drv_, Drive::Z);
    if (!pins_.level(kdat_)) low_seen_ = true, low_since_ = sched_.now();  // someone already holds it low
    bool warning = reset_stage_ == 1 && nbits_ == 8 && queue_.front() == RESET_WARNING;
    timeout_ = sched_.after(warning ? from_ms(250) : t_.sync_timeout, [this] {
        timeout_ = 0;
        timeout();
    });
}

void AmigaKeyboard::on_kdat(bool level) {
    if (state_ != State::WaitAck) return;
    if (!level) {
        low_seen_ = true, low_since_ = sched_.now();
        return;
    }
    if (!low_seen_) return;
    low_seen_ = false;
    // A low already there when the keyboard let go counts from the end of
    // the book's hold time: a keyboard with a longer hold than the book's is
    // still served by the computer's usual pulse.
    Cycles from = low_since_;
    if (low_since_ == released_at_ && t_.hold > base_.hold) from = released_at_ - (t_.hold - base_.hold);
    if (sched_.now() - from >= t_.handshake_min) acknowledged_now();
}

void AmigaKeyboard::timeout() {
    if (state_ != State::WaitAck) return;
    if (low_seen_) {  // a low in progress: it may still turn out to be the handshake
        timeout_ = sched_.after(t_.handshake_min, [this] {
            timeout_ = 0;
            timeout();
        });
        return;
    }
    if (reset_stage_ == 1 && !out_of_sync_ && queue_.front() == RESET_WARNING) {  // no answer: reset at once
        clock_reset();
        return;
    }
    if (!out_of_sync_) {
        out_of_sync_ = true;
        sync_losses++;
    }
    resync_bit();
}

void AmigaKeyboard::acknowledged_now() {
    sched_.cancel(timeout_);
    state_ = State::Idle;
    if (out_of_sync_) {
        out_of_sync_ = false;
        queue_.push_front(LOST_SYNC);  // then the garbled code again
    } else {
        uint8_t b = queue_.front();
        queue_.pop_front();
        acknowledged++;
        if (on_acknowledged) on_acknowledged(b);
        if (b == RESET_WARNING && reset_stage_ == 2) {
            clock_reset();
            return;
        }
        if (b == RESET_WARNING && reset_stage_ == 1) {
            reset_stage_ = 2;
            queue_.push_front(RESET_WARNING);
            intended_.push_back(RESET_WARNING);
        }
    }
    ev_ = sched_.after(t_.gap, [this] {
        ev_ = 0;
        kick();
    });
}

// ---- computer ----

AmigaComputer::AmigaComputer(Scheduler &s, Pins &pins, int kclk, int kdat) : AmigaComputer(s, pins, kclk, kdat, Timing{}) {}

AmigaComputer::AmigaComputer(Scheduler &s, Pins &pins, int kclk, int kdat, Timing t)
    : sched_(s), pins_(pins), t_(t), kclk_(kclk), kdat_(kdat) {
    dat_drv_ = pins_.attach(kdat_);
    pins_.drive(pins_.attach(kclk_), Drive::PullUp);
    pins_.drive(pins_.attach(kdat_), Drive::PullUp);
    clk_ = pins_.level(kclk_);
    pins_.listen(kclk_, [this](bool level) { on_kclk(level); });
}

uint8_t AmigaComputer::decode(uint8_t shifted) {
    uint8_t v = uint8_t(~shifted);  // a low line is a 1
    return uint8_t(v >> 1 | v << 7);
}

std::vector<uint8_t> AmigaComputer::take() {
    std::vector<uint8_t> r(log_.begin() + long(taken_), log_.end());
    taken_ = log_.size();
    return r;
}

void AmigaComputer::set_handshake(Handshake h, Cycles late) { mode_ = h, late_ = late; }

void AmigaComputer::handshake(Cycles delay, Cycles len) {
    sched_.after(delay, [this, len] {
        acking_ = true;
        pins_.drive(dat_drv_, Drive::Low);
        sched_.after(len, [this] {
            acking_ = false;
            handshakes++;
            pins_.drive(dat_drv_, Drive::Z);
        });
    });
}

// The CIA's serial port in input mode: a bit on each rising edge of the
// clock; after eight, the interrupt, and the handler's acknowledge pulse.
void AmigaComputer::on_kclk(bool level) {
    bool rising = level && !clk_;
    clk_ = level;
    if (!level) {  // a long low is the keyboard's hard reset
        sched_.cancel(reset_ev_);
        reset_ev_ = sched_.after(t_.reset_low, [this] {
            reset_ev_ = 0;
            in_reset_ = true;
            resets++;
            bits_ = 0, sr_ = 0;
            sched_.cancel(handler_ev_);
            mode_ = Handshake::On;
            down_.clear();
        });
        return;
    }
    sched_.cancel(reset_ev_);
    if (in_reset_) {
        in_reset_ = false;
        return;
    }
    if (!rising || acking_) return;
    sr_ = uint8_t(sr_ << 1 | (pins_.level(kdat_) ? 1 : 0));
    if (++bits_ < 8) return;
    bits_ = 0;
    if (mode_ == Handshake::Off) {
        missed++;
        return;
    }
    // The serial data register takes the byte and the interrupt is raised;
    // bytes completed before the handler runs overwrite it.
    sdr_ = sr_;
    if (sched_.pending(handler_ev_)) {
        overwritten++;
        return;
    }
    Cycles delay = mode_ == Handshake::Late ? late_ : t_.ack_delay;
    handler_ev_ = sched_.after(delay, [this] {
        handler_ev_ = 0;
        read_byte();
    });
}

// The keyboard interrupt: read the data register, then the handshake.
void AmigaComputer::read_byte() {
    uint8_t key = decode(sdr_);
    bool second_warning = key == AmigaKeyboard::RESET_WARNING && !log_.empty() && log_.back() == key;
    log_.push_back(key);
    if (key == AmigaKeyboard::POWERUP_START) down_.clear();
    else if ((key & 0x7F) < 0x68) {
        if (key & 0x80) down_.erase(uint8_t(key & 0x7F));
        else down_.insert(key);
    }
    Cycles len = second_warning ? t_.reset_hold : mode_ == Handshake::Short ? from_us(85)
                 : mode_ == Handshake::Long ? from_us(400) : t_.ack_len;
    handshake(0, len);
}

}  // namespace emu
