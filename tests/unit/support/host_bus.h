// The host's side of the I2C bus for the host-link tests: the I2C1 slave
// transport driven through its interrupt handlers with SR1/SR2/DR set in
// RAM, and the test's stand-ins for the settings record and the jumper test
// (include it in one test file of an executable).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_chip.h"

#include "config.h"
#include "host_link.h"
#include "util.h"

// Only the host-link modules are linked from the firmware; the settings record
// and the jumper test are the test's own.
static bool jumper_a0_a1;
__attribute__((weak)) struct config config;
__attribute__((weak)) bool_t gpio_pins_connected(stm32::gpio *, unsigned int pin1, stm32::gpio *, unsigned int pin2) {
    return pin1 == 0 && pin2 == 1 && jumper_a0_a1;
}

extern "C" void IRQ_31();
extern "C" void IRQ_32();

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t ADDR = I2C_SR1_ADDR, STOPF = I2C_SR1_STOPF, RXNE = I2C_SR1_RXNE, TXE = I2C_SR1_TXE;
constexpr uint32_t BERR = I2C_SR1_BERR, ARLO = I2C_SR1_ARLO, AF = I2C_SR1_AF, OVR = I2C_SR1_OVR;
constexpr uint32_t TRA = I2C_SR2_TRA;

inline void event(uint32_t sr1, uint32_t sr2 = 0) {
    i2c1->sr1 = sr1;
    i2c1->sr2 = sr2;
    IRQ_i2c_event();
}
inline void write_start() { event(ADDR); }
inline void write_byte(uint8_t b) {
    i2c1->dr = b;
    event(RXNE);
}
inline void stop() {
    i2c1->cr1 = 0;
    event(STOPF);
    EXPECT_EQ(i2c1->cr1, 0x401u);
}
inline void write(const bytes &data) {
    write_start();
    for (uint8_t b : data) write_byte(b);
    stop();
}
// A read of n bytes; the host does not acknowledge the last one.
inline bytes read(unsigned n) {
    bytes got;
    event(ADDR, TRA);
    for (unsigned i = 0; i < n; i++) {
        i2c1->dr = 0xEE;
        event(TXE);
        got.push_back(uint8_t(i2c1->dr));
    }
    i2c1->sr1 = AF;
    IRQ_i2c_error();
    EXPECT_EQ(i2c1->sr1, 0u);
    return got;
}

inline std::string row(int r, int n) { return std::string(i2c_display.text[r], size_t(n)); }

class Link : public ::testing::Test {
protected:
    void boot(bool osd) {
        host_chip_reset();
        memset(&config, 0, sizeof config);
        config.rows = 2;
        config.min_cols = 16;
        config.max_cols = 40;
        memset(&i2c_display, 0, sizeof i2c_display);
        i2c_buttons_rx = 0;
        i2c_osd_info.buttons = 0;
        jumper_a0_a1 = osd;
        i2c_init();
    }
    void SetUp() override { boot(true); }
};

}  // namespace
