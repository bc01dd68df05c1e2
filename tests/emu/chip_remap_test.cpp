// The chip's wiring follows the AFIO remaps to port C's pins: TIM3's full
// remap (CH1..CH4 on PC6..PC9) and USART3's partial remap (TX, RX on
// PC10, PC11) on the 64-pin package; the 48-pin package has neither pin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sim.h"
#include "stm32f103/afio.h"
#include "stm32f103/chip.h"
#include "stm32f103/timer.h"
#include "stm32f103/usart.h"

using namespace emu;

namespace {

constexpr uint32_t RCC_APB2ENR = 0x40021018, RCC_APB1ENR = 0x4002101C;
constexpr uint32_t GPIOC_CRL = 0x40011000, GPIOC_CRH = 0x40011004;
constexpr uint32_t AFIO_MAPR = Afio::BASE + Afio::MAPR;
constexpr uint32_t TIM3 = 0x40000400, USART3 = 0x40004800;
constexpr uint32_t IOPC_AFIO = 1u << 4 | 1u << 0, TIM3EN = 1u << 1, USART3EN = 1u << 18;
constexpr uint32_t TIM3_FULL = 3u << 10, USART3_PARTIAL = 1u << 4;
constexpr uint32_t OC1M_FORCE_LOW = 4u << 4, OC1M_FORCE_HIGH = 5u << 4;

struct Rig {
    Scheduler sched;
    Pins pins;
    Bus bus;
    Chip chip;
    explicit Rig(bool all_of_port_c) : chip(sched, pins, bus, ChipOptions{64 * 1024, all_of_port_c, false, false, false}) {
        chip.power_loss();
        chip.reset_models();
    }
    void set(uint32_t addr, uint32_t value) { ASSERT_TRUE(bus.write(addr, 4, value)); }
    uint32_t get(uint32_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(bus.read(addr, 4, v));
        return v;
    }
};

struct Package {
    const char *name;
    bool all_of_port_c;
};
constexpr Package PACKAGES[] = {{"64-pin", true}, {"48-pin", false}};

}  // namespace

// CH1 forced low then high: PC6 follows on the 64-pin package only.
TEST(ChipRemap, Tim3FullRemapDrivesPc6) {
    for (const Package &p : PACKAGES) {
        SCOPED_TRACE(p.name);
        Rig r(p.all_of_port_c);
        const int pc6 = pin_id('C', 6);
        r.set(RCC_APB2ENR, IOPC_AFIO);
        r.set(RCC_APB1ENR, TIM3EN);
        r.set(GPIOC_CRL, (0x44444444u & ~(0xFu << 24)) | 0xBu << 24);  // PC6 alternate-function push-pull
        r.set(AFIO_MAPR, TIM3_FULL);
        r.set(TIM3 + Timer::CCER, 1);  // CC1E
        r.set(TIM3 + Timer::CCMR1, OC1M_FORCE_LOW);
        bool low = r.pins.level(pc6);
        r.set(TIM3 + Timer::CCMR1, OC1M_FORCE_HIGH);
        bool high = r.pins.level(pc6);
        if (p.all_of_port_c) {
            EXPECT_FALSE(low);
            EXPECT_TRUE(high);
        } else {
            EXPECT_EQ(low, high);  // no timer output on the pin
        }
    }
}

// CH1 as input capture on PC6: an edge there captures on the 64-pin package only.
TEST(ChipRemap, Tim3FullRemapCapturesFromPc6) {
    for (const Package &p : PACKAGES) {
        SCOPED_TRACE(p.name);
        Rig r(p.all_of_port_c);
        const int pc6 = pin_id('C', 6);
        int drv = r.pins.attach(pc6);
        r.pins.drive(drv, Drive::Low);
        r.set(RCC_APB2ENR, IOPC_AFIO);
        r.set(RCC_APB1ENR, TIM3EN);
        r.set(AFIO_MAPR, TIM3_FULL);
        r.set(TIM3 + Timer::CCMR1, 1);  // CC1S: TI1
        r.set(TIM3 + Timer::CCER, 1);   // capture enabled, rising edge
        r.set(TIM3 + Timer::CR1, 1);
        r.sched.run_until(r.sched.now() + 100);
        r.pins.drive(drv, Drive::High);
        r.sched.run_until(r.sched.now() + 100);
        EXPECT_EQ((r.get(TIM3 + Timer::SR) >> 1) & 1, p.all_of_port_c ? 1u : 0u);  // CC1IF
    }
}

// USART3 with the partial remap: a byte leaves on PC10 and one driven on
// PC11 is received, on the 64-pin package only.
TEST(ChipRemap, Usart3PartialRemapOnPc10Pc11) {
    for (const Package &p : PACKAGES) {
        SCOPED_TRACE(p.name);
        Rig r(p.all_of_port_c);
        const int pc10 = pin_id('C', 10), pc11 = pin_id('C', 11), pb10 = pin_id('B', 10);
        int rx = r.pins.attach(pc11);
        r.pins.drive(rx, Drive::High);
        r.set(RCC_APB2ENR, IOPC_AFIO | 1u << 3);  // and port B
        r.set(RCC_APB1ENR, USART3EN);
        r.set(GPIOC_CRH, (0x44444444u & ~(0xFu << 8)) | 0xBu << 8);  // PC10 alternate-function push-pull
        r.set(0x40010C04, (0x44444444u & ~(0xFu << 8)) | 0xBu << 8);  // PB10 too: USART3 must leave it
        r.set(AFIO_MAPR, USART3_PARTIAL);
        std::vector<int> tx_levels, pb10_levels;
        r.pins.listen(pc10, [&](bool level) { tx_levels.push_back(level); });
        r.pins.listen(pb10, [&](bool level) { pb10_levels.push_back(level); });
        r.set(USART3 + Usart::BRR, 833);  // 9600 Bd from HSI's 8 MHz
        r.set(USART3 + Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
        r.set(USART3 + Usart::DR, 0x00);
        const Cycles bit = 833 * 9;  // APB1 cycles to the core's
        r.sched.run_until(r.sched.now() + 25 * bit);
        EXPECT_EQ(tx_levels.empty(), !p.all_of_port_c);
        EXPECT_TRUE(pb10_levels.empty());
        // 0xA5 on PC11: start bit, LSB first, stop bit.
        const uint8_t byte = 0xA5;
        Cycles t0 = r.sched.now();
        for (int i = 0; i < 10; i++) {
            bool level = i == 0 ? false : i == 9 ? true : (byte >> (i - 1)) & 1;
            r.sched.at(t0 + Cycles(i) * bit, [&r, rx, level] { r.pins.drive(rx, level ? Drive::High : Drive::Low); });
        }
        r.sched.run_until(t0 + 12 * bit);
        uint32_t sr = r.get(USART3 + Usart::SR);
        EXPECT_EQ((sr & Usart::SR_RXNE) != 0, p.all_of_port_c);
        if (p.all_of_port_c) {
            EXPECT_EQ(r.get(USART3 + Usart::DR), byte);
        }
    }
}

// ADC1_ETRGREG_REMAP hands EXTSEL 110 from EXTI line 11 to TIM8's TRGO,
// which this chip lacks: the line's event then starts no conversion.
TEST(ChipRemap, AdcEtrgRemapTakesExtiLine11Away) {
    constexpr uint32_t ADC1 = 0x40012400, EXTI = 0x40010400;
    for (uint32_t mapr : {0u, uint32_t(Afio::ADC1_ETRGREG_REMAP)}) {
        SCOPED_TRACE(mapr);
        Rig r(true);
        r.set(RCC_APB2ENR, IOPC_AFIO | 1u << 9);  // and ADC1
        r.set(AFIO_MAPR, mapr);
        r.set(ADC1 + 0x08, 1);  // ADON
        r.sched.run_until(r.sched.now() + from_us(10));
        r.set(ADC1 + 0x08, 1u | 6u << 17 | 1u << 20);  // EXTSEL 110, EXTTRIG
        r.set(EXTI + 0x04, 1u << 11);                 // EMR: line 11's event
        r.set(EXTI + 0x10, 1u << 11);                 // SWIER
        r.sched.run_until(r.sched.now() + from_us(50));
        EXPECT_EQ((r.get(ADC1) >> 1) & 1, mapr ? 0u : 1u);  // EOC
    }
}

// The remaps of blocks without a model are said once, not silently ignored.
TEST(ChipRemap, UnmodelledRemapsSaidOnce) {
    Rig r(true);
    r.set(RCC_APB2ENR, IOPC_AFIO);
    ::testing::internal::CaptureStderr();
    r.set(AFIO_MAPR, 2u << 13);  // CAN_REMAP: PB8/PB9
    r.set(AFIO_MAPR, 2u << 13 | Afio::PD01_REMAP);
    r.set(AFIO_MAPR, Afio::PD01_REMAP);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("CAN_REMAP"), said.rfind("CAN_REMAP")) << said;
    EXPECT_NE(said.find("CAN_REMAP"), std::string::npos) << said;
    EXPECT_NE(said.find("PD01_REMAP"), std::string::npos) << said;
}
