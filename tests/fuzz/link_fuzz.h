// Shared body of the host-link fuzz targets.
//
// An input describes a bus history the board can see: write transactions
// (with or without data, ended by a stop or by a repeated start), host reads,
// bus errors, the drive buttons the main loop publishes, and decoder passes.
// Events that a slow interrupt finds pending together arrive in one status
// snapshot, in the order they happened on the bus: the last byte of a
// transaction, its stop, the next address.  A pass may be interrupted at any
// instruction (the CPU is single-stepped up to that point), and the bytes
// queued between two passes stay within what a host can send before the
// watchdog would have reset the board.
//
// After every pass the host's screen, the host buttons and the decoder's
// consumer counts are compared with a reference model fed the same bus
// history.  The same history is then run again with the passes in other
// places: the screen must not depend on where they fall.
#pragma once
#if defined(__x86_64__) && defined(__linux__)
#include <signal.h>
#include <ucontext.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_chip.h"

#include "config.h"
#include "host_link.h"
#include "lcd.h"
#include "util.h"

#include "lcd_model.h"
#include "osd_model.h"

#ifndef FUZZ_OSD
#error "define FUZZ_OSD to 1 (OSD protocol) or 0 (LCD emulation)"
#endif

struct config config;
bool_t gpio_pins_connected(stm32::gpio *, unsigned int pin1, stm32::gpio *, unsigned int pin2) {
    return (pin1 == 0 && pin2 == 1) ? bool_t(FUZZ_OSD) : FALSE;
}

namespace {

constexpr uint32_t SR1_ADDR = I2C_SR1_ADDR, SR1_STOPF = I2C_SR1_STOPF, SR1_RXNE = I2C_SR1_RXNE, SR1_TXE = I2C_SR1_TXE;
constexpr uint32_t SR2_TRA = I2C_SR2_TRA;

// At 400 kHz a byte takes 22.5 us: a host sends about 14,000 of them in the
// 320 ms after which a main loop that made no pass would be reset by the
// watchdog.
constexpr size_t MAX_BYTES_BETWEEN_PASSES = 14000;
// Below these the decoder must keep every byte: the backlog it is built for,
// and transaction starts that fit the start ring beside the one it may hold
// (a write with no byte yet).
constexpr unsigned CLEAN_BACKLOG = 512;
constexpr unsigned CLEAN_STARTS = I2C_T_RING_SIZE - 1;
// Single-stepping costs a signal per instruction: a few interrupted passes
// per input, the rest run whole with their snapshots after them.
constexpr unsigned MAX_STEPPED_PASSES = 8;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "host link: %s\n", what);
    abort();
}
#define CHECK(p) \
    do {         \
        if (!(p)) fail(#p); \
    } while (0)

// ---- The bus history ----

// What the interrupt finds in one status snapshot.
struct Snapshot {
    enum Kind : uint8_t { EVENT, TXE, ERROR, BUTTONS, PASS } kind = EVENT;
    bool has_byte = false, stop = false, addr = false, read = false;
    uint8_t byte = 0;
    uint16_t value = 0;     // ERROR: SR1 error flags; BUTTONS: the drive buttons
    uint16_t step_at = 0;   // PASS: interrupted after this many instructions (0: not)
    uint8_t mid_events = 0; // PASS: how many of the following snapshots arrive then
};

// Reads the input; past its end everything reads as 0.
struct Input {
    const uint8_t *p;
    size_t n, at = 0;
    bool more() const { return at < n; }
    uint8_t take() { return at < n ? p[at++] : 0; }
};

struct Settings {
    int rows = 2, min_cols = 16, max_cols = 40;
    unsigned stride = 1;  // the second run: a pass after every this many snapshots
};

struct History {
    std::vector<Snapshot> snaps;
    size_t since_pass = 0;  // bytes written since the last pass
    bool in_write = false;  // a write transaction is open

    void push(const Snapshot &s) { snaps.push_back(s); }
    void pass(uint16_t step_at = 0, uint8_t mid = 0) {
        Snapshot s;
        s.kind = Snapshot::PASS;
        s.step_at = step_at;
        s.mid_events = mid;
        push(s);
        since_pass = 0;
    }
    // A byte of the open write; a pass first when the host could not have
    // sent more without the board's watchdog firing.
    void byte(uint8_t b) {
        if (since_pass >= MAX_BYTES_BETWEEN_PASSES) pass();
        Snapshot s;
        s.has_byte = true;
        s.byte = b;
        push(s);
        since_pass++;
    }
    // Ends the open write with a stop; `merge` lets the interrupt find the
    // last byte and the stop in one snapshot.
    void stop(bool merge) {
        if (merge && !snaps.empty() && snaps.back().kind == Snapshot::EVENT && snaps.back().has_byte &&
            !snaps.back().stop && !snaps.back().addr) {
            snaps.back().stop = true;
        } else {
            Snapshot s;
            s.stop = true;
            push(s);
        }
        in_write = false;
    }
    // An address match; `merge` lets it share the snapshot of what came just
    // before it on the bus (a pending last byte, a stop).
    void address(bool read, bool merge) {
        if (merge && !snaps.empty() && snaps.back().kind == Snapshot::EVENT && !snaps.back().addr) {
            snaps.back().addr = true;
            snaps.back().read = read;
        } else {
            Snapshot s;
            s.addr = true;
            s.read = read;
            push(s);
        }
        in_write = !read;
    }
};

// Port bytes of one LCD command or character as a backpack driver writes
// them: each nibble with E high, then E low.
void lcd_byte(History &h, uint8_t value, uint8_t flags) {
    for (uint8_t nib : {uint8_t(value >> 4), uint8_t(value & 15)}) {
        h.byte(uint8_t(nib << 4 | flags | 0x04));
        h.byte(uint8_t(nib << 4 | flags));
    }
}

// Turns the input into settings and a history.
void build(Input &in, Settings &set, History &h) {
    uint8_t s = in.take();
    set.rows = (s & 1) ? 4 : 2;
    int widest = 80 / set.rows;
    set.min_cols = 1 + in.take() % widest;
    set.max_cols = set.min_cols + in.take() % (widest - set.min_cols + 1);
    set.stride = 1 + (s >> 1) % 16;

    while (in.more()) {
        uint8_t op = in.take();
        bool merge = op & 0x80;
        switch (op & 0x0F) {
        case 0: case 1: case 2: case 3: {  // a write: address, data, stop or repeated start
            h.address(false, merge);
            unsigned n = in.take();
            if (op & 0x40) n = n * 4;  // long ones build up a backlog
            uint8_t pattern = in.take();
            for (unsigned k = 0; k < n && in.more(); k++) {
                uint8_t b = (op & 0x40) ? uint8_t(pattern + k * ((op >> 4) & 3)) : in.take();
                if (!FUZZ_OSD && (op & 0x20)) {
                    lcd_byte(h, b, uint8_t(0x08 | ((op >> 4) & 1)));
                } else {
                    h.byte(b);
                }
            }
            if ((op & 0x03) != 3) h.stop(op & 0x10);  // else the next address is a repeated start
            break;
        }
        case 4:  // an address-only write, as a bus scan sends
            h.address(false, merge);
            h.stop(false);
            break;
        case 5: {  // a host read of up to 7 bytes, ended by the host's NACK and a stop
            if (h.in_write && !(op & 0x40)) h.stop(merge);  // else a repeated start turns the write into a read
            h.address(true, merge);
            unsigned n = in.take() % 8;
            for (unsigned k = 0; k < n; k++) {
                Snapshot t;
                t.kind = Snapshot::TXE;
                h.push(t);
            }
            Snapshot af;
            af.kind = Snapshot::ERROR;
            af.value = 1u << 10;
            h.push(af);
            h.stop(false);
            break;
        }
        case 6: case 7: h.pass(); break;
        case 8: {  // a pass interrupted after some instructions by the next few snapshots
            uint16_t at = uint16_t(1 + in.take());
            h.pass(at, uint8_t(1 + in.take() % 8));
            break;
        }
        case 9: {  // a bus error or another error flag; the transfer goes on
            Snapshot e;
            e.kind = Snapshot::ERROR;
            e.value = uint16_t(in.take() << 8) & 0xDF00;
            h.push(e);
            break;
        }
        case 10: {
            Snapshot b;
            b.kind = Snapshot::BUTTONS;
            b.value = in.take() & 7;
            h.push(b);
            break;
        }
        default:  // more bytes of the open write
            if (!h.in_write) h.address(false, merge);
            if (!FUZZ_OSD && (op & 0x10))
                lcd_byte(h, in.take(), uint8_t(0x08 | ((op >> 5) & 1)));
            else
                h.byte(in.take());
            break;
        }
    }
    if (h.in_write) h.stop(true);
    h.pass();
}

// ---- Running it ----

#if FUZZ_OSD
using Model = OsdModel;
#else
using Model = LcdModel;
#endif

struct Run {
    Model model;
    // Every byte queued so far, with whether a write began just before it.
    std::vector<uint8_t> bytes;
    std::vector<bool> starts;
    bool start_pending = false;
    size_t fed = 0;         // bytes the model has taken
    size_t consumed = 0;    // bytes the decoder has taken
    size_t starts_since_pass = 0;
    unsigned stepped_passes = 0;
    bool clean = true;      // the decoder has had no reason to drop anything
    uint8_t drive_buttons = 0;
};

Run *run_now;
bool mid_delivery;

// FUZZ_TRACE=1 in the environment prints the history as it is played, for
// reading a crash input.
bool tracing() {
    static int on = -1;
    if (on < 0) on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const Snapshot &s, bool mid) {
    if (!tracing()) return;
    const char *when = mid ? "  (mid-pass)" : "";
    switch (s.kind) {
    case Snapshot::EVENT:
        fprintf(stderr, "irq:%s%s%s%s", s.has_byte ? " byte" : "", s.stop ? " stop" : "",
                s.addr ? (s.read ? " addr-read" : " addr-write") : "", when);
        if (s.has_byte) fprintf(stderr, "  [%02x]", s.byte);
        fprintf(stderr, "\n");
        break;
    case Snapshot::TXE: fprintf(stderr, "irq: txe%s\n", when); break;
    case Snapshot::ERROR: fprintf(stderr, "irq: error %04x%s\n", s.value, when); break;
    case Snapshot::BUTTONS: fprintf(stderr, "main: drive buttons %u\n", s.value); break;
    case Snapshot::PASS: break;
    }
}

void isr(const Snapshot &s) {
    Run &r = *run_now;
    trace(s, mid_delivery);
    switch (s.kind) {
    case Snapshot::EVENT: {
        uint32_t sr1 = (s.addr ? SR1_ADDR : 0) | (s.stop ? SR1_STOPF : 0) | (s.has_byte ? SR1_RXNE : 0);
        i2c1->sr1 = sr1;
        i2c1->sr2 = s.read ? SR2_TRA : 0;
        i2c1->dr = s.byte;
        i2c1->cr1 = 0;
        IRQ_i2c_event();
        if (s.stop) CHECK(i2c1->cr1 == 0x401u);
        // On the bus the byte came first, then the stop, then the address.
        if (s.has_byte) {
            r.bytes.push_back(s.byte);
            r.starts.push_back(r.start_pending);
            r.start_pending = false;
        }
        if (s.addr && !s.read) {
            r.start_pending = true;
            r.starts_since_pass++;
        }
        break;
    }
    case Snapshot::TXE:
        i2c1->sr1 = SR1_TXE;
        i2c1->dr = 0xEE;
        IRQ_i2c_event();
        break;
    case Snapshot::ERROR:
        i2c1->sr1 = s.value;
        IRQ_i2c_error();
        CHECK((i2c1->sr1 & 0xDF00u) == 0);
        break;
    case Snapshot::BUTTONS:
        i2c_osd_info.buttons = uint8_t(s.value);
        r.drive_buttons = uint8_t(s.value);
        break;
    case Snapshot::PASS: break;
    }
}

// ---- Interrupting a pass: single-step the CPU, then run the interrupt ----

volatile int steps_left;
const Snapshot *mid_first;
size_t mid_count;

void deliver_mid() {
    mid_delivery = true;
    for (size_t k = 0; k < mid_count; k++) isr(mid_first[k]);
    mid_delivery = false;
    mid_count = 0;
}

#if defined(__x86_64__) && defined(__linux__)
// The trap flag makes the CPU raise SIGTRAP after every instruction.
void on_step(int, siginfo_t *, void *ctx) {
    auto *uc = static_cast<ucontext_t *>(ctx);
    if (--steps_left > 0) return;
    uc->uc_mcontext.gregs[REG_EFL] &= ~0x100;
    deliver_mid();
}

void install_step_handler() {
    static bool done;
    if (done) return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_step;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTRAP, &sa, nullptr);
    done = true;
}

__attribute__((noinline)) void stepped_process(int steps) {
    steps_left = steps;
    asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
    i2c_process();
    asm volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
    deliver_mid();  // the pass ended before the interrupt came
}
#else
// Elsewhere the interrupt comes just after the pass.
void install_step_handler() {}
void stepped_process(int) {
    i2c_process();
    deliver_mid();
}
#endif

// ---- The comparison ----

void print_screens(const Run &r) {
    const display &d = i2c_display;
    const Model &m = r.model;
    fprintf(stderr, "after %zu bytes (d_prod %u d_cons %u t_prod %u t_cons %u):\n  decoder rows %d cols %d on %d heights %x buttons %x\n", r.consumed, unsigned(d_prod),
            unsigned(d_cons), unsigned(t_prod), unsigned(t_cons), d.rows, d.cols, d.on, d.heights, i2c_buttons_rx);
#if FUZZ_OSD
    fprintf(stderr, "  model   rows %d cols %d on %d heights %x buttons %x\n", m.rows, m.cols, m.on, m.heights, m.buttons);
#else
    fprintf(stderr, "  model   rows %d cols %d on %d heights %x\n", m.rows, m.cols, m.on, m.heights);
    fprintf(stderr, "  cursor  decoder %d,%d %x  model %d,%d %x\n", lcd_shown.cursor_row, lcd_shown.cursor_col,
            lcd_shown.cursor, m.cursor_row, m.cursor_col, m.cursor);
#endif
    for (int row = 0; row < 4; row++) {
        fprintf(stderr, "  row %d decoder |", row);
        for (int c = 0; c < 40; c++) fputc(d.text[row][c] >= 32 && d.text[row][c] < 127 ? d.text[row][c] : '.', stderr);
        fprintf(stderr, "|\n        model   |");
        for (int c = 0; c < 40; c++) fputc(m.text[row][c] >= 32 && m.text[row][c] < 127 ? m.text[row][c] : '.', stderr);
        fprintf(stderr, "|\n");
    }
}

void compare(const Run &r) {
    const display &d = i2c_display;
    const Model &m = r.model;
    if (tracing()) print_screens(r);
    CHECK(d.rows == m.rows);
    CHECK(d.cols == m.cols);
    CHECK(d.on == m.on);
    CHECK(d.heights == m.heights);
    for (int row = 0; row < 4; row++)
        for (int col = 0; col < 40; col++) CHECK(uint8_t(d.text[row][col]) == m.text[row][col]);
#if FUZZ_OSD
    CHECK(i2c_buttons_rx == m.buttons);
    CHECK(d.lcd == nullptr);
#else
    CHECK(i2c_buttons_rx == 0);
    CHECK(d.lcd == &lcd_shown);
    for (int g = 0; g < 8; g++)
        for (int k = 0; k < 8; k++) CHECK(lcd_shown.glyphs[g][k] == m.glyph_cells[g][k]);
    CHECK(lcd_shown.cursor_row == m.cursor_row);
    if (m.cursor_row >= 0) CHECK(lcd_shown.cursor_col == m.cursor_col);
    CHECK(lcd_shown.cursor == m.cursor);
#endif
}

// What must hold whatever the decoder dropped.
void check_bounds() {
    const display &d = i2c_display;
    CHECK(d.rows >= 0 && d.rows <= 4);
    CHECK(d.cols >= 0 && d.cols <= 40);
    CHECK(d.on == 0 || d.on == 1);
    CHECK(d.heights <= 0x0F);
    CHECK(i2c_buttons_rx <= 0x0F);
    CHECK(i2c_osd_info.protocol_ver == 0 && i2c_osd_info.fw_major == 1 && i2c_osd_info.fw_minor == 9);
}

void pass(Run &r, const Snapshot *mid, size_t n_mid, int steps) {
    if (tracing()) fprintf(stderr, steps > 0 && n_mid > 0 ? "pass, interrupted after %d instructions\n" : "pass\n", steps);
    // What the decoder may find when it looks, the interrupt's share
    // included.
    size_t mid_starts = 0, mid_bytes = 0;
    for (size_t k = 0; k < n_mid; k++) {
        if (mid[k].kind != Snapshot::EVENT) continue;
        mid_starts += mid[k].addr && !mid[k].read;
        mid_bytes += mid[k].has_byte;
    }
    const size_t backlog = r.bytes.size() - r.consumed + mid_bytes;
    if (backlog >= CLEAN_BACKLOG || r.starts_since_pass + mid_starts > CLEAN_STARTS) r.clean = false;
    r.starts_since_pass = 0;  // the interrupt's starts count again for the next pass
    const uint16_t before = d_cons;
    const uint16_t queued = d_prod;
    if (steps > 0 && n_mid > 0 && r.stepped_passes++ < MAX_STEPPED_PASSES) {
        mid_first = mid;
        mid_count = n_mid;
        stepped_process(steps);
    } else {
        i2c_process();
        for (size_t k = 0; k < n_mid; k++) isr(mid[k]);
    }
    // The pass takes at least what was queued when it began (more only if
    // the interrupt came before it looked), never what is not there yet.
    const uint16_t took = uint16_t(d_cons - before);
    CHECK(took <= uint16_t(d_prod - before));
    r.consumed += took;
    check_bounds();
    if (!r.clean) return;
    CHECK(took >= uint16_t(queued - before));
    while (r.fed < r.consumed) {
#if FUZZ_OSD
        r.model.byte(r.bytes[r.fed], r.starts[r.fed]);
#else
        r.model.port(r.bytes[r.fed]);
#endif
        r.fed++;
    }
#if !FUZZ_OSD
    r.model.layout();
#endif
    compare(r);
}

void reset_board(const Settings &set) {
    host_chip_reset();
    memset(&i2c_display, 0, sizeof i2c_display);
    i2c_buttons_rx = 0;
    i2c_osd_info.buttons = 0;
    memset(&config, 0, sizeof config);
    config.rows = uint16_t(set.rows);
    config.min_cols = uint16_t(set.min_cols);
    config.max_cols = uint16_t(set.max_cols);
    i2c_init();
    if (!FUZZ_OSD) {  // as the settings give the LCD screen at start-up
        i2c_display.rows = set.rows;
        i2c_display.cols = set.min_cols > 40 ? 40 : set.min_cols;
    }
}

// Runs the history; stride 0 keeps its own passes, otherwise a pass follows
// every `stride` snapshots and no pass is interrupted.  Returns whether the
// decoder never had reason to drop anything.
bool replay(const Settings &set, const History &h, unsigned stride, Run &r) {
    reset_board(set);
#if !FUZZ_OSD
    r.model.setup(set.rows, set.min_cols, set.max_cols);
#endif
    run_now = &r;
    const std::vector<Snapshot> &v = h.snaps;
    unsigned since = 0;
    for (size_t i = 0; i < v.size(); i++) {
        const Snapshot &s = v[i];
        if (s.kind == Snapshot::TXE) {
            // A read answers the status record, then zeros.
            static const uint8_t head[3] = {0, 1, 9};
            size_t k = 0;
            while (i > k && v[i - 1 - k].kind == Snapshot::TXE) k++;
            isr(s);
            uint8_t want = k < 3 ? head[k] : k == 3 ? r.drive_buttons : 0;
            CHECK(i2c1->dr == want);
            continue;
        }
        if (s.kind == Snapshot::PASS) {
            if (stride) continue;
            size_t n_mid = 0;
            if (s.step_at) {
                while (n_mid < s.mid_events && i + 1 + n_mid < v.size() && v[i + 1 + n_mid].kind != Snapshot::PASS &&
                       v[i + 1 + n_mid].kind != Snapshot::TXE)
                    n_mid++;
            }
            pass(r, &v[i + 1], n_mid, s.step_at);
            i += n_mid;
            continue;
        }
        isr(s);
        if (stride && ++since >= stride) {
            since = 0;
            pass(r, nullptr, 0, 0);
        }
    }
    pass(r, nullptr, 0, 0);
    return r.clean;
}

void fuzz_one(const uint8_t *data, size_t n) {
    install_step_handler();
    Input in{data, n};
    Settings set;
    History h;
    build(in, set, h);

    Run first;
    bool clean = replay(set, h, 0, first);
    display shown = i2c_display;
    uint8_t buttons = i2c_buttons_rx;
    lcd_screen lcd = lcd_shown;

    if (tracing()) fprintf(stderr, "---- again, a pass after every %u snapshots\n", set.stride);
    Run second;
    bool clean2 = replay(set, h, set.stride, second);
    if (clean && clean2) {
        CHECK(memcmp(&shown, &i2c_display, sizeof shown) == 0);
        CHECK(buttons == i2c_buttons_rx);
        CHECK(memcmp(&lcd, &lcd_shown, sizeof lcd) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t n) {
    fuzz_one(in, n);
    return 0;
}
