// Shared body of the host-link fuzz targets.  An input is a settings byte
// followed by (op, value) pairs that play the host and the main loop:
// written bytes, transaction starts and stops, reads, bus errors, bursts
// that build up a long backlog, and decoder passes.  After every pass the
// fields the decoders write are checked against their bounds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_chip.h"

#include "config.h"
#include "i2c.h"
#include "util.h"

#ifndef FUZZ_OSD
#error "define FUZZ_OSD to 1 (OSD protocol) or 0 (LCD emulation)"
#endif

struct config config;
bool_t gpio_pins_connected(stm32::gpio *, unsigned int pin1, stm32::gpio *, unsigned int pin2) {
    return (pin1 == 0 && pin2 == 1) ? bool_t(FUZZ_OSD) : FALSE;
}

namespace {

constexpr uint32_t ADDR = 1u << 1, STOPF = 1u << 4, RXNE = 1u << 6, TXE = 1u << 7;
constexpr uint32_t TRA = 1u << 2;

struct config config_before;
int start_cols;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "host-link invariant broken: %s\n", what);
    abort();
}
#define CHECK(p) \
    do {         \
        if (!(p)) fail(#p); \
    } while (0)

void event(uint32_t sr1, uint32_t sr2 = 0) {
    i2c1->sr1 = sr1;
    i2c1->sr2 = sr2;
    IRQ_i2c_event();
}
void data(uint8_t b) {
    i2c1->dr = b;
    event(RXNE);
}

void host_read(unsigned n) {
    event(ADDR, TRA);
    const uint8_t want[4] = {0, 1, 9, i2c_osd_info.buttons};
    for (unsigned i = 0; i < n; i++) {
        event(TXE);
        CHECK(i2c1->dr == (i < 4 ? want[i] : 0u));
    }
}

void check_record() {
    const display &d = i2c_display;
    CHECK(d.rows >= 0 && d.rows <= 4);
    CHECK(d.cols >= 0 && d.cols <= 40);
    CHECK(d.on == 0 || d.on == 1);
    CHECK(d.heights <= 0x0F);
    CHECK(i2c_buttons_rx <= 0x0F);
    CHECK(i2c_osd_info.protocol_ver == 0 && i2c_osd_info.fw_major == 1 && i2c_osd_info.fw_minor == 9);
    CHECK(memcmp(&config, &config_before, sizeof config) == 0);
    // Everything queued before the pass has been consumed.
    CHECK(d_cons == d_prod);
#if FUZZ_OSD
    // Only starts of writes with no byte yet stay pending, all at the
    // consumer.
    uint16_t pending = uint16_t(t_prod - t_cons);
    CHECK(pending <= I2C_T_RING_SIZE);
    for (uint16_t t = t_cons; t != t_prod; t++) CHECK(t_ring[t & (I2C_T_RING_SIZE - 1)] == d_cons);
    CHECK(d.rows <= 3);
    // Row 3 is beyond any row count the protocol can set.
    for (char c : d.text[3]) CHECK(c == 0);
#else
    CHECK(t_cons == t_prod);
    CHECK(d.rows == config.rows);
    CHECK(d.heights == 0);
    int max = config.max_cols > 40 ? 40 : int(config.max_cols);
    CHECK(d.cols == start_cols || (d.cols > start_cols && d.cols <= max));
    // Cells no display-RAM address maps to are only ever cleared.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 40; c++) {
            bool reachable = config.rows == 4 ? c < 20 : r < 2;
            if (!reachable) CHECK(d.text[r][c] == 0 || d.text[r][c] == ' ');  // clear fills all 4 x 40
        }
#endif
}

void pass() {
    i2c_process();
    check_record();
}

void run(const uint8_t *in, size_t n) {
    host_chip_reset();
    memset(&i2c_display, 0, sizeof i2c_display);
    i2c_buttons_rx = 0;
    i2c_osd_info.buttons = 0;
    memset(&config, 0, sizeof config);
    uint8_t s = n ? in[0] : 0;
    config.rows = (s & 1) ? 4 : 2;
    config.max_cols = uint16_t(s >> 1);  // 0..127: the decoder caps it
    config.min_cols = config.max_cols < 16 ? config.max_cols : 16;
    config_before = config;
    i2c_init();
    if (!FUZZ_OSD) {
        i2c_display.rows = config.rows;
        i2c_display.cols = config.min_cols > 40 ? 40 : config.min_cols;
    }
    start_cols = i2c_display.cols;

    for (size_t i = 1; i < n; i += 2) {
        uint8_t op = in[i], v = i + 1 < n ? in[i + 1] : 0;
        switch (op & 0x0F) {
        case 8: event(ADDR); data(v); break;
        case 9: i2c1->cr1 = 0; event(STOPF); CHECK(i2c1->cr1 == 0x401u); break;
        case 10: pass(); break;
        case 11: host_read(v & 7); break;
        case 12:
            i2c1->sr1 = uint32_t(v) << 8;
            IRQ_i2c_error();
            CHECK((i2c1->sr1 & 0xDF00u) == 0);
            break;
        case 13:
            for (unsigned k = 0; k < (v + 1u) * 4; k++) data(uint8_t(v + (op >> 4) * k));
            break;
        case 14: i2c_osd_info.buttons = v & 7; break;
        default: data(v); break;
        }
    }
    pass();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t n) {
    run(in, n);
    return 0;
}
