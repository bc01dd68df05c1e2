// Host link over I2C: the slave transport.
//
// IRQ_i2c_event queues every written byte in d_ring and, at each write
// address match, the data count where that transaction starts in t_ring;
// host reads get the status record.  i2c_process (main loop) hands the queue
// to the OSD command protocol (osd_protocol.cpp) or to the LCD emulation
// (lcd.cpp), which decode it.
#include "host_link.h"

#include "intrinsics.h"
#include "lcd.h"
#include "osd_protocol.h"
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

// I2C1 settings, from the register bits.
constexpr uint32_t CR1_RUN = I2C_CR1_ACK | I2C_CR1_PE;
constexpr uint32_t CR2_FREQ_36MHZ = stm32::field_prep(I2C_CR2_FREQ, 36);  // the APB1 clock
constexpr uint32_t CR2_RUN = I2C_CR2_ITBUFEN | I2C_CR2_ITEVTEN | I2C_CR2_ITERREN | CR2_FREQ_36MHZ;
constexpr uint32_t SR1_ERRORS = I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF | I2C_SR1_OVR | I2C_SR1_PECERR |
                                I2C_SR1_TIMEOUT | I2C_SR1_SMBALERT;
static_assert(CR1_RUN == 0x401 && CR2_RUN == 0x724 && SR1_ERRORS == 0xDF00);

constexpr uint8_t IRQ_PRI_I2C = 0x40;

constexpr uint16_t D_MASK = I2C_D_RING_SIZE - 1;
constexpr uint16_t T_MASK = I2C_T_RING_SIZE - 1;
static_assert((I2C_D_RING_SIZE & D_MASK) == 0 && (I2C_T_RING_SIZE & T_MASK) == 0);
static_assert(I2C_MAX_BACKLOG <= I2C_D_RING_SIZE / 2);

void nvic_start(unsigned irq, uint8_t pri) {
    nvic_set_priority(irq, pri);
    nvic_clear_pending(irq);
    nvic_enable(irq);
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
    kq_osd_init();
    if (!i2c_osd_protocol) lcd_init();  // the one screen with custom glyphs and a cursor

    rcc->apb1enr |= RCC_APB1ENR_I2C1EN;
    gpio_configure_pin(gpiob, 6, GPIO_AF_OD_2MHZ);  // SCL
    gpio_configure_pin(gpiob, 7, GPIO_AF_OD_2MHZ);  // SDA
    nvic_start(IRQ_NR_I2C1_EV, IRQ_PRI_I2C);
    nvic_start(IRQ_NR_I2C1_ER, IRQ_PRI_I2C);

    i2c1->cr1 = 0;
    i2c1->oar1 = i2c_osd_protocol ? I2C_OAR1_OSD : I2C_OAR1_LCD;
    i2c1->cr2 = CR2_RUN;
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
    if (sr1 & I2C_SR1_ADDR) {
        uint32_t sr2 = i2c1->sr2;
        write_start = !(sr2 & I2C_SR2_TRA);
        rp = 0;
    }
    if (sr1 & I2C_SR1_RXNE) {
        uint16_t d = d_prod;
        d_ring[d & D_MASK] = uint8_t(i2c1->dr);
        d_prod = uint16_t(d + 1);
    }
    if (sr1 & I2C_SR1_STOPF) i2c1->cr1 = CR1_RUN;
    if (write_start) {
        uint16_t t = t_prod;
        t_ring[t & T_MASK] = d_prod;
        t_prod = uint16_t(t + 1);
    }
    if (sr1 & I2C_SR1_TXE) {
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
