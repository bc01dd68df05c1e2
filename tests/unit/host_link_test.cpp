// Host link: the I2C1 slave transport driven through its interrupt handlers
// with SR1/SR2/DR set in RAM: set-up, reads of the status record, the rings,
// bus errors.
#include <gtest/gtest.h>

#include <string>

#include "host_bus.h"

#include "host_link.h"

namespace {

TEST_F(Link, InitSetsUpThePeripheralPinsAndInterrupts) {
    for (bool osd : {true, false}) {
        boot(osd);
        EXPECT_EQ(i2c_osd_protocol, osd ? TRUE : FALSE);
        EXPECT_EQ(i2c1->oar1, osd ? 0x20u : 0x4Eu);
        EXPECT_EQ(i2c1->cr2, 0x724u);
        EXPECT_EQ(i2c1->cr1, 0x401u);
        EXPECT_TRUE(rcc->apb1enr & RCC_APB1ENR_I2C1EN);
        EXPECT_EQ(gpiob->crl, 0xEE000000u);  // PB6, PB7: AF open-drain, 2 MHz
        EXPECT_EQ(nvic->ip[31], 0x40);
        EXPECT_EQ(nvic->ip[32], 0x40);
        EXPECT_EQ(nvic->iser[0], 1u << 31);
        EXPECT_EQ(nvic->iser[1], 1u << 0);
        EXPECT_EQ(nvic->icpr[0], 1u << 31);
        EXPECT_EQ(nvic->icpr[1], 1u << 0);
        EXPECT_EQ(i2c_osd_info.protocol_ver, 0);
        EXPECT_EQ(i2c_osd_info.fw_major, 1);
        EXPECT_EQ(i2c_osd_info.fw_minor, 9);
    }
}

TEST_F(Link, HandlersOwnTheirVectorSlots) {
    EXPECT_EQ(&IRQ_31, &IRQ_i2c_event);
    EXPECT_EQ(&IRQ_32, &IRQ_i2c_error);
}

TEST_F(Link, ReadReturnsTheStatusRecordThenZeros) {
    i2c_osd_info.buttons = B_SELECT | B_LEFT;
    EXPECT_EQ(read(6), (bytes{0x00, 0x01, 0x09, 0x05, 0x00, 0x00}));
    // An aborted read, then a new one: each starts at byte 0.
    EXPECT_EQ(read(1), bytes{0x00});
    EXPECT_EQ(read(300).size(), 300u);
    EXPECT_EQ(read(4), (bytes{0x00, 0x01, 0x09, 0x05}));
    EXPECT_EQ(t_prod, 0);  // reads record no transaction start
    EXPECT_EQ(d_prod, 0);
}

TEST_F(Link, WritesQueueBytesAndTransactionStarts) {
    write({});
    write({0x11, 0x22});
    write({0x33});
    EXPECT_EQ(t_prod, 3);
    EXPECT_EQ(t_ring[0], 0);  // the empty write still records its start
    EXPECT_EQ(t_ring[1], 0);
    EXPECT_EQ(t_ring[2], 2);
    EXPECT_EQ(d_prod, 3);
    EXPECT_EQ(d_ring[0], 0x11);
    EXPECT_EQ(d_ring[2], 0x33);
}

TEST_F(Link, CountsWrapAndSlotsStayInTheRings) {
    d_prod = 65534;
    d_cons = 65534;
    t_prod = 65535;
    t_cons = 65535;
    write({1, 2, 3, 4});
    EXPECT_EQ(d_prod, 2);
    EXPECT_EQ(t_prod, 0);
    EXPECT_EQ(t_ring[7], 65534);
    EXPECT_EQ(d_ring[1022], 1);
    EXPECT_EQ(d_ring[1023], 2);
    EXPECT_EQ(d_ring[0], 3);
    EXPECT_EQ(d_ring[1], 4);
}

TEST_F(Link, ErrorHandlerClearsOnlyTheErrorFlags) {
    i2c1->sr1 = 0xFFFF;
    IRQ_i2c_error();
    EXPECT_EQ(i2c1->sr1, 0x20FFu);
}

TEST_F(Link, BusFaultsMidTransactionLeaveTheLinkWorking) {
    for (uint32_t fault : {BERR, ARLO, OVR, AF}) {
        boot(true);
        write_start();
        write_byte(0x45);
        i2c1->sr1 = fault;
        IRQ_i2c_error();
        EXPECT_EQ(i2c1->sr1, 0u);
        EXPECT_EQ(i2c1->cr1, 0x401u);
        // The host starts over without a stop.
        write({0x44, 0x11, 0x01});
        i2c_process();
        EXPECT_EQ(i2c_display.cols, 4);
        EXPECT_EQ(i2c_display.rows, 1);
        EXPECT_EQ(i2c_display.on, 1);
        EXPECT_EQ(read(2), (bytes{0x00, 0x01}));
    }
}

}  // namespace
