// OSD command protocol over the host link.
//
// The transport (host_link.cpp) queues the written bytes in d_ring and the
// data count of each write transaction's start in t_ring; kq_osd_process
// (main loop) decodes them as commands and text into i2c_display and
// i2c_buttons_rx.
#include "osd_protocol.h"

#include "host_link.h"

namespace {

constexpr uint16_t D_MASK = I2C_D_RING_SIZE - 1;
constexpr uint16_t T_MASK = I2C_T_RING_SIZE - 1;

constexpr int MAX_ROWS = 4, MAX_COLS = 40;

// kq_osd_y: 0 command mode, r + 1 text into row r.  kq_osd_resync: after an
// overrun, bytes are dropped until the next transaction start.
uint8_t kq_osd_x, kq_osd_y;
bool_t kq_osd_resync;

void kq_osd_command(uint8_t b) {
    kq_osd_y = 0;
    if ((b & 0xC0) == 0x40) {
        unsigned c = b & 0x3F;
        i2c_display.cols = c > MAX_COLS ? MAX_COLS : int(c);
        return;
    }
    switch (b & 0xF0) {
    case 0x00:
        if (b == 0x00) {
            i2c_display.on = 0;
        } else if (b == 0x01) {
            i2c_display.on = 1;
        } else if (b == 0x02) {
            kq_osd_x = 0;
            kq_osd_y = 1;
        }
        break;
    case 0x10: i2c_display.rows = b & 0x03; break;
    case 0x20: i2c_display.heights = uint8_t(b & 0x0F); break;
    case 0x30: i2c_buttons_rx = uint8_t(b & 0x0F); break;
    default: break;
    }
}

void kq_osd_text(uint8_t b) {
    unsigned row = kq_osd_y - 1u, col = kq_osd_x;
    if (row >= MAX_ROWS || col >= MAX_COLS) {  // never with rows/cols in range
        kq_osd_y = 0;
        return;
    }
    i2c_display.text[row][col] = char(b);
    if (++kq_osd_x >= i2c_display.cols) {
        kq_osd_x = 0;
        if (++kq_osd_y > i2c_display.rows) kq_osd_y = 0;
    }
}

// The transaction starts pending at a decoder pass, copied out of t_ring so
// that the event interrupt may reuse their slots meanwhile.  at[next] is the
// oldest start not yet reached.
struct pending_starts {
    uint16_t at[I2C_T_RING_SIZE];
    unsigned n, next;
};

// Copies the starts from t_c up to the current t_prod.  With more pending
// than t_ring holds the oldest are lost: decoding then resumes at the newest
// complete transaction (the one before the newest start).
void kq_osd_take_starts(pending_starts *st, uint16_t *t_c, uint16_t *d_c) {
    for (;;) {
        uint16_t t_p = t_prod;
        if (uint16_t(t_p - *t_c) > I2C_T_RING_SIZE) {
            *t_c = uint16_t(t_p - 2);
            *d_c = t_ring[*t_c & T_MASK];
            kq_osd_y = 0;
            kq_osd_resync = FALSE;
        }
        st->n = uint16_t(t_p - *t_c);
        st->next = 0;
        for (unsigned i = 0; i < st->n; i++) st->at[i] = t_ring[(*t_c + i) & T_MASK];
        // Slots overwritten while they were copied: take them again.
        if (uint16_t(t_prod - *t_c) <= I2C_T_RING_SIZE) return;
    }
}

// Overrun: the backlog (d_p - *d_c) is I2C_MAX_BACKLOG or more, or the
// resume point lies past the d_prod snapshot.  Decoding resumes at the
// oldest pending transaction start that is among the newest
// I2C_MAX_BACKLOG - 1 bytes; a start past the snapshot is waited for; with
// no usable start the backlog is dropped and so is everything up to the
// next transaction start.
void kq_osd_overrun(uint16_t *d_c, uint16_t *d_p, pending_starts *st) {
    kq_osd_y = 0;
    for (; st->next < st->n; st->next++) {
        uint16_t s = st->at[st->next];
        if (uint16_t(*d_p - s) < I2C_MAX_BACKLOG) {
            *d_c = s;
            kq_osd_resync = FALSE;
            return;
        }
        if (uint16_t(s - *d_p) <= uint16_t(d_prod - *d_p)) {  // recorded after the snapshot
            *d_c = *d_p = s;
            kq_osd_resync = FALSE;
            return;
        }
    }
    *d_c = *d_p;
    kq_osd_resync = TRUE;
}

}  // namespace

void kq_osd_init() {
    kq_osd_x = kq_osd_y = 0;
    kq_osd_resync = FALSE;
}

// Every transaction still held is decoded, in order; each one's first byte
// is a command whatever mode the previous one ended in.
void kq_osd_process() {
    uint16_t d_p = d_prod, d_c = d_cons;  // d_prod first: later starts stay pending
    uint16_t t_c = t_cons;
    pending_starts st;
    kq_osd_take_starts(&st, &t_c, &d_c);
    if (uint16_t(d_p - d_c) >= I2C_MAX_BACKLOG) kq_osd_overrun(&d_c, &d_p, &st);

    for (; d_c != d_p; d_c++) {
        uint8_t b = d_ring[d_c & D_MASK];
        // Address-only writes (a bus scan) leave starts at the same count
        // as the next write's: they all end here.
        bool_t first = FALSE;
        while (st.next < st.n && st.at[st.next] == d_c) {
            st.next++;
            first = TRUE;
        }
        if (first) {
            kq_osd_resync = FALSE;
            kq_osd_command(b);
        } else if (kq_osd_resync) {
            // dropped
        } else if (kq_osd_y != 0) {
            kq_osd_text(b);
        } else {
            kq_osd_command(b);
        }
    }
    // Starts left at the end with the next one at the same count belong to
    // writes that ended with no byte (a bus scan): done with, so that a few
    // more before the next pass cannot look like a full ring.  The newest
    // start may still get bytes, and one recorded after the snapshot may
    // have them already past it.
    while (st.n - st.next > 1 && st.at[st.next] == d_p && st.at[st.next + 1] == d_p) st.next++;
    d_cons = d_p;
    t_cons = uint16_t(t_c + st.next);
}
