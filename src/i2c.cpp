// Host link over I2C.
//
// IRQ_i2c_event queues every written byte in d_ring and, at each write
// address match, the data count where that transaction starts in t_ring.
// i2c_process (main loop) decodes the queue as OSD commands or hands it to
// the LCD emulation (lcd.cpp) as an expander byte stream.
#include "i2c.h"

#include "intrinsics.h"
#include "lcd.h"
#include "stm32f10x_regs.h"
#include "stm32f10x.h"

bool_t i2c_osd_protocol;
struct display i2c_display;
uint8_t i2c_buttons_rx;
struct i2c_status i2c_osd_info;

volatile uint8_t d_ring[I2C_D_RING_SIZE];
volatile uint16_t d_prod, d_cons;
volatile uint16_t t_ring[I2C_T_RING_SIZE];
volatile uint16_t t_prod, t_cons;

namespace {

// I2C1 register bits.
constexpr uint32_t CR1_PE = 1u << 0;
constexpr uint32_t CR1_ACK = 1u << 10;
constexpr uint32_t CR1_RUN = CR1_ACK | CR1_PE;  // 0x401
constexpr uint32_t CR2_FREQ_36MHZ = 36;
constexpr uint32_t CR2_ITERREN = 1u << 8;
constexpr uint32_t CR2_ITEVTEN = 1u << 9;
constexpr uint32_t CR2_ITBUFEN = 1u << 10;
constexpr uint32_t SR1_ADDR = 1u << 1;
constexpr uint32_t SR1_STOPF = 1u << 4;
constexpr uint32_t SR1_RXNE = 1u << 6;
constexpr uint32_t SR1_TXE = 1u << 7;
constexpr uint32_t SR1_ERRORS = 0xDF00;  // BERR ARLO AF OVR PECERR TIMEOUT SMBALERT
constexpr uint32_t SR2_TRA = 1u << 2;
static_assert((CR2_ITBUFEN | CR2_ITEVTEN | CR2_ITERREN | CR2_FREQ_36MHZ) == 0x724);

constexpr uint8_t IRQ_PRI_I2C = 0x40;
constexpr uint32_t RCC_APB1ENR_I2C1EN = 1u << 21;

constexpr uint16_t D_MASK = I2C_D_RING_SIZE - 1;
constexpr uint16_t T_MASK = I2C_T_RING_SIZE - 1;
static_assert((I2C_D_RING_SIZE & D_MASK) == 0 && (I2C_T_RING_SIZE & T_MASK) == 0);
static_assert(I2C_MAX_BACKLOG <= I2C_D_RING_SIZE / 2);

constexpr int MAX_ROWS = 4, MAX_COLS = 40;

// OSD command decoder.  kq_osd_y: 0 command mode, r + 1 text into row r.
// kq_osd_resync: after an overrun, bytes are dropped until the next
// transaction start.
uint8_t kq_osd_x, kq_osd_y;
bool_t kq_osd_resync;

void nvic_start(unsigned irq, uint8_t pri) {
    nvic_set_priority(irq, pri);
    nvic_clear_pending(irq);
    nvic_enable(irq);
}

// Same effect as gpio_configure_pin: output-data bit first, then the field.
void pin_configure(stm32::gpio *gpio, unsigned pin, unsigned mode) {
    gpio->bsrr = (mode & 0x10) ? 1u << pin : 1u << (pin + 16);
    volatile uint32_t &cr = pin < 8 ? gpio->crl : gpio->crh;
    unsigned sh = (pin & 7) * 4;
    cr = (cr & ~(0xFu << sh)) | ((mode & 0xFu) << sh);
}

// ---- OSD command protocol ----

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

}  // namespace

void i2c_init() {
    // The protocol jumper is sensed once; a change takes effect at the next reset.
    i2c_osd_protocol = gpio_pins_connected(gpioa, 0, gpioa, 1);

    i2c_osd_info.protocol_ver = 0;
    char *p;
    i2c_osd_info.fw_major = uint8_t(strtol(fw_ver, &p, 10));
    i2c_osd_info.fw_minor = uint8_t(*p ? strtol(p + 1, nullptr, 10) : 0);

    // Empty queues, decoders in their start state.
    d_prod = d_cons = 0;
    t_prod = t_cons = 0;
    kq_osd_x = kq_osd_y = 0;
    kq_osd_resync = FALSE;
    if (!i2c_osd_protocol) lcd_init();  // the one screen with custom glyphs and a cursor

    rcc->apb1enr |= RCC_APB1ENR_I2C1EN;
    pin_configure(gpiob, 6, GPIO_AF_OD_2MHZ);  // SCL
    pin_configure(gpiob, 7, GPIO_AF_OD_2MHZ);  // SDA
    nvic_start(IRQ_NR_I2C1_EV, IRQ_PRI_I2C);
    nvic_start(IRQ_NR_I2C1_ER, IRQ_PRI_I2C);

    i2c1->cr1 = 0;
    i2c1->oar1 = i2c_osd_protocol ? I2C_OAR1_OSD : I2C_OAR1_LCD;
    i2c1->cr2 = CR2_ITBUFEN | CR2_ITEVTEN | CR2_ITERREN | CR2_FREQ_36MHZ;
    i2c1->cr1 = CR1_RUN;
}

void i2c_process() {
    if (i2c_osd_protocol)
        kq_osd_process();
    else
        lcd_process();
}

// Acts on one snapshot of SR1.  Reading SR2 after SR1 clears ADDR; writing
// CR1 after reading SR1 clears STOPF.
//
// One snapshot can hold the last byte of a write, its stop and the address
// of the next transaction when the handler ran late (the core stalls during
// a flash erase).  Their order on the bus is always byte, stop, address: a
// pending ADDR stretches SCL, so no byte of the new transaction can have
// arrived yet.  The byte is therefore queued before the new start.
extern "C" void IRQ_i2c_event() {
    static uint8_t rp;  // next status byte on a read
    uint32_t sr1 = i2c1->sr1;
    bool_t write_start = FALSE;
    if (sr1 & SR1_ADDR) {
        uint32_t sr2 = i2c1->sr2;
        write_start = !(sr2 & SR2_TRA);
        rp = 0;
    }
    if (sr1 & SR1_RXNE) {
        uint16_t d = d_prod;
        d_ring[d & D_MASK] = uint8_t(i2c1->dr);
        d_prod = uint16_t(d + 1);
    }
    if (sr1 & SR1_STOPF) i2c1->cr1 = CR1_RUN;
    if (write_start) {
        uint16_t t = t_prod;
        t_ring[t & T_MASK] = d_prod;
        t_prod = uint16_t(t + 1);
    }
    if (sr1 & SR1_TXE) {
        uint8_t v = 0;
        if (rp < sizeof i2c_osd_info) v = reinterpret_cast<const uint8_t *>(&i2c_osd_info)[rp++];
        i2c1->dr = v;
    }
}

// Error flags are cleared by writing 0; the others ignore the write.  Also
// clears the acknowledge failure that ends every host read.
extern "C" void IRQ_i2c_error() { i2c1->sr1 = i2c1->sr1 & ~SR1_ERRORS; }

extern "C" void IRQ_31() __attribute__((alias("IRQ_i2c_event")));
extern "C" void IRQ_32() __attribute__((alias("IRQ_i2c_error")));
