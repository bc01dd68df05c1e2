// A host driving the board's LCD emulation as the common PCF8574 backpack
// driver does, written out as script actions.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The byte stream of the common PCF8574 backpack driver (P0 RS, P1 R/W, P2 E,
// P3 backlight, P4-P7 D4-D7), as script actions: every port write is a
// one-byte transaction of its own, a nibble the port state with E low, E
// high, E low, the backlight bit in every byte.  Writes at the same time run
// one after another.
class Backpack {
public:
    static constexpr uint8_t RS = 0x01, E = 0x04, BL = 0x08;
    explicit Backpack(double ms) : t_(ms) {}
    Backpack &at(double ms) { return t_ = ms, ports_ = 0, *this; }
    Backpack &port(uint8_t v) {
        char b[48];
        std::snprintf(b, sizeof b, "%.3f i2c-write 27 %02x\n", t_, v);
        text_ += b;
        ports_++;
        return *this;
    }
    // When the writes since the last at() are through at 400 kHz (a
    // one-byte write takes about 60 us there), with room to spare.
    double done_ms() const { return t_ + ports_ * 0.1 + 1; }
    Backpack &nibble(uint8_t n, bool rs) {
        uint8_t v = uint8_t(n << 4 | bl_ | (rs ? RS : 0));
        return port(v).port(uint8_t(v | E)).port(v);
    }
    Backpack &command(uint8_t c) { return nibble(c >> 4, false).nibble(c & 0xF, false); }
    Backpack &print(const std::string &s) {
        for (char c : s) nibble(uint8_t(c) >> 4, true).nibble(c & 0xF, true);
        return *this;
    }
    // begin(): the power-on nibbles 3, 3, 3, 2 (4-bit interface from the 2
    // on), function set for two lines, display on, clear, entry mode, home.
    Backpack &begin() {
        port(bl_);
        for (uint8_t n : {3, 3, 3, 2}) nibble(n, false);
        for (uint8_t c : {0x28, 0x0C, 0x01, 0x06, 0x02}) command(c);
        return *this;
    }
    Backpack &set_cursor(int col, int row) {
        static const uint8_t start[4] = {0x00, 0x40, 0x14, 0x54};
        return command(uint8_t(0x80 | (col + start[row & 3])));
    }
    Backpack &create_char(int location, const std::vector<uint8_t> &rows) {
        command(uint8_t(0x40 | (location & 7) << 3));
        for (uint8_t r : rows) nibble(r >> 4, true).nibble(r & 0xF, true);
        return *this;
    }
    // backlight() / noBacklight(): the new level in a single E-low write.
    Backpack &backlight(bool on) {
        bl_ = on ? BL : 0;
        return port(bl_);
    }
    Backpack &frame_text() { return action("frame-text"); }
    Backpack &frame_pixels() { return action("frame-pixels"); }
    Backpack &action(const std::string &what) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f ", t_);
        text_ += b + what + "\n";
        return *this;
    }
    std::string script(double end_ms) const { return text_ + std::to_string(end_ms) + " end\n"; }

private:
    double t_;
    int ports_ = 0;
    uint8_t bl_ = BL;
    std::string text_;
};

