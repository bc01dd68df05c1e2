#include <gtest/gtest.h>

#include "stm32f103/afio.h"
#include "stm32f103/gpio.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

struct GpioTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    Gpio a{s, pins, rcc, 0};
    Gpio b{s, pins, rcc, 1};
    void SetUp() override { rcc.write(Rcc::APB2ENR, 0x1D, 4); }  // AFIO, ports A to C
    uint32_t rd(Gpio &g, uint32_t off) { return g.read(off, 4); }
    void wr(Gpio &g, uint32_t off, uint32_t v) { g.write(off, v, 4); }
    // Sets one pin's 4-bit CNF/MODE field.
    void mode(Gpio &g, int pin, uint32_t field) {
        uint32_t off = pin < 8 ? Gpio::CRL : Gpio::CRH, sh = 4 * (pin & 7);
        wr(g, off, (rd(g, off) & ~(0xFu << sh)) | field << sh);
    }
};

TEST_F(GpioTest, ResetStateAndClockGate) {
    EXPECT_EQ(rd(a, Gpio::CRL), 0x44444444u);
    EXPECT_EQ(rd(a, Gpio::CRH), 0x44444444u);
    EXPECT_EQ(rd(a, Gpio::ODR), 0u);
    EXPECT_EQ(pins.config(pin_id('A', 3)), 0x4);
    rcc.write(Rcc::APB2ENR, 0, 4);
    wr(a, Gpio::CRL, 0x33333333);
    wr(a, Gpio::BSRR, 0xFFFF);
    EXPECT_EQ(rd(a, Gpio::CRL), 0u);  // reads 0 with the clock off
    rcc.write(Rcc::APB2ENR, 0x4, 4);
    EXPECT_EQ(rd(a, Gpio::CRL), 0x44444444u);
    EXPECT_EQ(rd(a, Gpio::ODR), 0u);
}

TEST_F(GpioTest, OutputDataSetResetSemantics) {
    struct Case {
        uint32_t reg, value;
        uint32_t odr_after;  // from ODR 0x00F0
    } cases[] = {
        {Gpio::BSRR, 0x0000000F, 0x00FF},  // set
        {Gpio::BSRR, 0x00300000, 0x00C0},  // reset
        {Gpio::BSRR, 0x00010001, 0x00F1},  // both: set wins
        {Gpio::BSRR, 0x00F00000 | 0x0100, 0x0100},
        {Gpio::BRR, 0x00000090, 0x0060},
        {Gpio::BRR, 0xFFFF0000, 0x00F0},  // upper half of BRR is reserved
        {Gpio::ODR, 0xFFFF1234, 0x1234},
    };
    for (const Case &c : cases) {
        wr(a, Gpio::ODR, 0x00F0);
        wr(a, c.reg, c.value);
        EXPECT_EQ(rd(a, Gpio::ODR), c.odr_after) << std::hex << c.reg << " " << c.value;
    }
    // Byte access to the reset half of BSRR.
    wr(a, Gpio::ODR, 0x00F0);
    a.write(Gpio::BSRR + 2, 0x10, 1);
    EXPECT_EQ(rd(a, Gpio::ODR), 0x00E0u);
}

TEST_F(GpioTest, PinLevelsFromConfiguration) {
    const int p = pin_id('A', 5);
    int ext = pins.attach(p);
    struct Case {
        uint8_t field;
        bool odr;
        Drive world;
        bool level, mcu_drives;
    } cases[] = {
        {0x3, true, Drive::Z, true, true},          // push-pull high
        {0x3, false, Drive::Z, false, true},        // push-pull low
        {0x2, false, Drive::PullUp, false, true},   // push-pull low beats a pull-up
        {0x7, true, Drive::PullUp, true, false},    // open drain released: the pull-up
        {0x7, true, Drive::Low, false, false},      // open drain released, someone else pulls low
        {0x7, false, Drive::PullUp, false, true},   // open drain low
        {0x8, true, Drive::Z, true, false},         // input pull-up
        {0x8, false, Drive::Z, false, false},       // input pull-down
        {0x8, true, Drive::Low, false, false},      // input pull-up, driven low from outside
        {0x4, false, Drive::High, true, false},     // floating input, driven high
    };
    for (const Case &c : cases) {
        pins.drive(ext, c.world);
        mode(a, 5, c.field);
        wr(a, Gpio::ODR, c.odr ? 1u << 5 : 0);
        EXPECT_EQ(pins.level(p), c.level) << int(c.field) << " " << c.odr;
        EXPECT_EQ(pins.driven_by_mcu(p), c.mcu_drives) << int(c.field) << " " << c.odr;
        EXPECT_EQ(bool(rd(a, Gpio::IDR) & (1u << 5)), c.level) << int(c.field) << " " << c.odr;
    }
}

TEST_F(GpioTest, AnalogInputReadsZero) {
    int ext = pins.attach(pin_id('B', 0));
    pins.drive(ext, Drive::High);
    EXPECT_EQ(rd(b, Gpio::IDR) & 1, 1u);
    mode(b, 0, 0x0);
    EXPECT_EQ(rd(b, Gpio::IDR) & 1, 0u);
}

TEST_F(GpioTest, PortsAreIndependent) {
    mode(b, 9, 0x1);
    wr(b, Gpio::BSRR, 1u << 9);
    EXPECT_TRUE(pins.level(pin_id('B', 9)));
    EXPECT_EQ(pins.config(pin_id('A', 9)), 0x4);
    EXPECT_EQ(rd(a, Gpio::ODR), 0u);
}

TEST_F(GpioTest, LockSequenceFreezesTheChosenPins) {
    const uint32_t k = 1u << 16, bits = 0x0003;
    wr(a, Gpio::LCKR, k | bits);
    wr(a, Gpio::LCKR, bits);
    wr(a, Gpio::LCKR, k | bits);
    EXPECT_EQ(rd(a, Gpio::LCKR) & k, 0u);
    EXPECT_EQ(rd(a, Gpio::LCKR) & k, k);
    EXPECT_TRUE(a.locked());
    wr(a, Gpio::CRL, 0x33333333);
    EXPECT_EQ(rd(a, Gpio::CRL), 0x33333344u);
    wr(a, Gpio::LCKR, 0);  // no longer writable
    EXPECT_EQ(rd(a, Gpio::LCKR), k | bits);
    a.reset();
    EXPECT_FALSE(a.locked());
}

// The confirming second read may be omitted: the first read after the three
// writes activates the lock.
TEST_F(GpioTest, LockHoldsWithoutTheConfirmingRead) {
    const uint32_t k = 1u << 16;
    wr(a, Gpio::LCKR, k | 0x1);
    wr(a, Gpio::LCKR, 0x1);
    wr(a, Gpio::LCKR, k | 0x1);
    EXPECT_EQ(rd(a, Gpio::LCKR), 0x1u);  // LCKK still reads 0
    EXPECT_TRUE(a.locked());
    wr(a, Gpio::CRL, 0x33333333);
    EXPECT_EQ(rd(a, Gpio::CRL), 0x33333334u);
    EXPECT_EQ(rd(a, Gpio::LCKR), k | 0x1);
}

TEST_F(GpioTest, BrokenLockSequenceDoesNotLock) {
    const uint32_t k = 1u << 16;
    wr(a, Gpio::LCKR, k | 1);
    wr(a, Gpio::LCKR, 2);  // bits changed
    wr(a, Gpio::LCKR, k | 2);
    rd(a, Gpio::LCKR);
    rd(a, Gpio::LCKR);
    EXPECT_FALSE(a.locked());
}

TEST(AfioTest, RemapExtiSelectionAndWriteOnlySwj) {
    Scheduler s;
    Rcc rcc{s};
    Afio afio{s, rcc};
    int changes = 0;
    afio.add_listener([&] { changes++; });
    afio.write(Afio::MAPR, 0x02000800, 4);  // SWJ_CFG = 2, TIM3 partial remap
    EXPECT_EQ(afio.mapr(), 0u);              // clock off: ignored
    rcc.write(Rcc::APB2ENR, 1, 4);
    afio.write(Afio::MAPR, 0x02000800, 4);
    EXPECT_EQ(afio.read(Afio::MAPR, 4), 0x800u);
    EXPECT_EQ(afio.swj_cfg(), 2u);
    afio.write(Afio::MAPR, 0x801, 2);  // half-word write keeps SWJ_CFG
    EXPECT_EQ(afio.swj_cfg(), 2u);
    EXPECT_EQ(afio.mapr() & 0xFFFF, 0x801u);
    afio.write(Afio::EXTICR1 + 8, 0x0010, 4);  // EXTICR3: line 9 from port B
    afio.write(Afio::EXTICR1 + 12, 0x0001, 4);  // EXTICR4: line 12 from port B
    EXPECT_EQ(afio.exti_port(9), 1);
    EXPECT_EQ(afio.exti_port(12), 1);
    EXPECT_EQ(afio.exti_port(8), 0);
    EXPECT_EQ(changes, 4);
}

}  // namespace
