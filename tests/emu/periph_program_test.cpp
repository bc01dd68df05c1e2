// A bare-metal program of our own (tests/emu/programs/periph_checks.c) runs
// on the whole board and records what the peripherals did; the reference
// manual says what it must find.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "stm32f103/pwr.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

uint32_t result(Board &b, int i) {
    uint32_t v;
    std::memcpy(&v, b.cpu().ram() + 0x4000 + 4 * i, 4);
    return v;
}

// The check program's image in `img`; the test is skipped when the cross
// compiler did not build it.
#define LOAD_CHECK_PROGRAM(img, elf) \
    Image img;                       \
    if (std::string err = img.load(elf); !err.empty()) GTEST_SKIP() << err

// Flash the image and power the board on.
void boot(Board &b) {
    b.program_image();
    b.power_on();
}

TEST(PeriphProgram, ResetsCycleCounterUnmodelledBlockAndResetFlags) {
    LOAD_CHECK_PROGRAM(img, PERIPH_CHECKS_ELF);
    Board b(img, Board::Options{});
    ::testing::internal::CaptureStderr();
    boot(b);
    b.run_until(from_ms(5));
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result(b, 0), 0x0B5E55EDu) << "the program did not finish; resets: " << b.resets(Board::Reset::Software);
    // APB2RSTR: GPIOA back to its reset state and writes ignored while held.
    EXPECT_EQ(result(b, 1), 0x44444444u);
    EXPECT_EQ(result(b, 2), 0x44444444u);
    // DWT: four comparators reported, CYCCNTENA set; the loop took cycles.
    EXPECT_EQ(result(b, 3), 0x40000001u);
    EXPECT_GT(result(b, 4), 100u);
    EXPECT_LT(result(b, 4), 100000u);
    // bxCAN has no model: reads 0 and says so once, with its address.
    EXPECT_EQ(result(b, 5), 0u);
    EXPECT_NE(said.find("bxCAN at 0x40006400 has no model"), std::string::npos) << said;
    EXPECT_EQ(said.find("bxCAN", said.find("bxCAN") + 1), std::string::npos) << said;
    // PA15 belongs to the debug port (JTDI, pulled up) until SWJ_CFG frees it.
    EXPECT_TRUE(result(b, 8) & (1u << 15));
    EXPECT_FALSE(result(b, 9) & (1u << 15));
    // The software reset: SFTRSTF and PINRSTF (NRST is driven by the reset
    // circuit), the power-on flags cleared before; BKP kept its register.
    EXPECT_EQ(result(b, 6) & 0xFC000000u, (1u << 28) | (1u << 26));
    EXPECT_EQ(result(b, 7), 0xA55Au);
    EXPECT_EQ(b.resets(Board::Reset::Software), 1u);
}

// The console's terminal reads PA9: nothing while PA9 is an input, the line
// at 115200, never the byte sent at 9600 (garbage or framing errors); the
// byte it types on PA10 reaches RDR without errors and comes back.
TEST(PeriphProgram, ConsoleSeesOnlyWhatPa9Carries) {
    LOAD_CHECK_PROGRAM(img, CONSOLE_CHECKS_ELF);
    Board b(img, Board::Options{});
    std::string seen;
    b.on_console = [&](uint8_t c) { seen += char(c); };
    boot(b);
    for (int i = 0; i < 100 && result(b, 0) < 3; i++) b.run_until(b.sched.now() + from_ms(1));
    ASSERT_EQ(result(b, 0), 3u);
    ASSERT_GE(seen.size(), 4u) << seen;
    EXPECT_EQ(seen.substr(0, 3), "ok\n");
    std::string garbage = seen.substr(3);
    EXPECT_EQ(garbage.find('Z'), std::string::npos);
    EXPECT_EQ(garbage.find('A'), std::string::npos);
    seen.clear();
    b.type("x");
    b.run_until(b.sched.now() + from_ms(2));
    EXPECT_EQ(result(b, 0), 4u);
    EXPECT_EQ(result(b, 1), uint32_t('x'));
    EXPECT_EQ(result(b, 2), 0u);
    EXPECT_EQ(seen, "x");
}

}  // namespace

// An EXTI event (EMR) reaches the core's event input: WFE returns without
// any interrupt.
TEST(PeriphProgram, ExtiEventWakesWfe) {
    LOAD_CHECK_PROGRAM(img, EVENT_CHECKS_ELF);
    Board b(img, Board::Options{});
    boot(b);
    b.run_until(from_ms(1));
    EXPECT_EQ(result(b, 0), 2u);
}

// MCO on PA8: the selected clock as a wave whose rising edges TIM1 counts
// from the same pin over 100 us; no clock selected, no edge.
TEST(PeriphProgram, McoClockMeasuredOnPa8) {
    LOAD_CHECK_PROGRAM(img, MCO_CHECKS_ELF);
    Board::Options opt;
    opt.video = VideoMode::None;  // PA8 is the board's sync input: nothing drives it
    Board b(img, opt);
    boot(b);
    b.run_until(from_ms(10));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_NEAR(result(b, 1), 800, 3);   // HSI 8 MHz
    EXPECT_NEAR(result(b, 2), 800, 3);   // HSE 8 MHz
    EXPECT_NEAR(result(b, 3), 3600, 8);  // PLL / 2 = 36 MHz
    EXPECT_EQ(result(b, 4), 0u);
}

// ADC1 converts the voltages the world holds on the pins: an analog source
// on PA1 and PA4, and PA3 wired to PA2, a push-pull output.
TEST(PeriphProgram, AdcConvertsDrivenAnalogPins) {
    LOAD_CHECK_PROGRAM(img, ANALOG_CHECKS_ELF);
    Board b(img, Board::Options{});
    b.drive_pin_analog(pin_id('A', 1), 1.2);
    b.drive_pin_analog(pin_id('A', 4), 3.3);
    b.wire_pins(pin_id('A', 2), pin_id('A', 3));
    boot(b);
    b.run_until(from_ms(5));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 1489u);  // 1.2 V of 3.3 V in 4096 steps
    EXPECT_EQ(result(b, 2), 4095u);
    EXPECT_EQ(result(b, 3), 0u);
    EXPECT_EQ(result(b, 4), 4095u);
}

// ADC1 and ADC2 in regular simultaneous mode with ADC1's DMA (both results
// in one word), then in injected simultaneous mode.
TEST(PeriphProgram, AdcDualModes) {
    LOAD_CHECK_PROGRAM(img, ADC_DUAL_CHECKS_ELF);
    Board b(img, Board::Options{});
    b.drive_pin_analog(pin_id('A', 1), 1.2);
    b.drive_pin_analog(pin_id('A', 4), 3.3);
    boot(b);
    b.run_until(from_ms(5));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), (4095u << 16) | 1489u);  // ADC2 channel 4, ADC1 channel 1
    EXPECT_EQ(result(b, 2), (1489u << 16) | 4095u);
    EXPECT_EQ(result(b, 3), 0u);
    EXPECT_EQ(result(b, 4), 4095u);
    EXPECT_EQ(result(b, 5), 1489u);
}

// The RTC from LSE: with the crystal fitted LSERDY comes 1 s after LSEON and
// the counter counts seconds; without one LSERDY never sets.
TEST(PeriphProgram, RtcFromTheLseCrystal) {
    LOAD_CHECK_PROGRAM(img, LSE_CHECKS_ELF);
    for (bool lse : {true, false}) {
        SCOPED_TRACE(lse ? "--lse" : "no crystal");
        Board::Options opt;
        opt.lse = lse;
        Board b(img, opt);
        boot(b);
        b.run_until(from_ms(7000));
        ASSERT_EQ(result(b, 0), 1u);
        EXPECT_EQ(result(b, 1), lse ? 1u : 0u);
        if (lse) {
            EXPECT_NEAR(result(b, 2), 1000, 10);
            EXPECT_EQ(result(b, 3), 3u);
        }
    }
}

// The NUCLEO-F103RB around the same chip: HSE only in bypass mode, 128 KB
// of flash, the console on USART2, the LSE crystal, and B1 (PC13) toggling
// LD2 (PA5) through EXTI line 13 on each press, none on a release.
TEST(PeriphProgram, NucleoBoardClockFlashConsoleAndButton) {
    LOAD_CHECK_PROGRAM(img, NUCLEO_CHECKS_ELF);
    Board::Options opt;
    opt.board = BoardKind::NucleoF103rb;
    Board b(img, opt);
    std::string console;
    b.on_console = [&](uint8_t c) { console += char(c); };
    boot(b);
    b.run_until(from_ms(1200));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 0u);
    EXPECT_EQ(result(b, 2), 1u);
    EXPECT_EQ(result(b, 3), 2u);
    EXPECT_EQ(result(b, 4), 128u);
    EXPECT_EQ(result(b, 5), 0x1234u);
    EXPECT_EQ(result(b, 6), 1u);
    EXPECT_EQ(console, "nucleo up\r\n");
    const int ld2 = pin_id('A', 5), b1 = pin_id('C', 13);
    EXPECT_TRUE(b.pins.level(b1));  // the pull-up
    EXPECT_FALSE(b.pins.level(ld2));
    b.button(true);
    b.run_until(from_ms(1210));
    EXPECT_FALSE(b.pins.level(b1));
    EXPECT_TRUE(b.pins.level(ld2));
    b.button(false);
    b.run_until(from_ms(1220));
    EXPECT_TRUE(b.pins.level(ld2));
    b.button(true);
    b.run_until(from_ms(1230));
    EXPECT_FALSE(b.pins.level(ld2));
    EXPECT_EQ(result(b, 7), 2u);
}

namespace {

Board::Options nucleo() {
    Board::Options opt;
    opt.board = BoardKind::NucleoF103rb;
    return opt;
}

}  // namespace

// Stop mode: the core sleeps through SysTick's interrupt and wakes on the
// button's EXTI line; HSI is then the system clock, HSE and the PLL off.
// TIM2 and SysTick stop counting while the clocks are stopped.
TEST(PeriphProgram, StopModeWokenByTheButton) {
    LOAD_CHECK_PROGRAM(img, STOP_CHECKS_ELF);
    Board b(img, nucleo());
    boot(b);
    ::testing::internal::CaptureStderr();
    b.run_until(from_ms(20));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 2u);  // the PLL
    EXPECT_LE(result(b, 6), result(b, 5) + 1);  // at most the one pending when it slept
    b.button(true);
    b.run_until(from_ms(21));
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("Stop mode"), std::string::npos) << said;
    // The counts held through the 10 ms or so of Stop: a few microseconds of code around the WFI.
    EXPECT_LT(result(b, 8) - result(b, 7), 20u);
    EXPECT_LT(result(b, 9) - result(b, 10), 72u * 20);
    ASSERT_EQ(result(b, 0), 2u);
    EXPECT_EQ(result(b, 2), 1u);
    EXPECT_EQ(result(b, 3) & (Rcc::CR_HSEON | Rcc::CR_HSERDY | Rcc::CR_PLLON | Rcc::CR_PLLRDY), 0u);
    EXPECT_TRUE(result(b, 3) & Rcc::CR_HSION);
    EXPECT_EQ(result(b, 4), 0u);  // HSI
}

// The timers' external trigger inputs on their pins (TIM2 on PA0 and, remapped,
// PA15; TIM1 on PA12), clocked by a 10 kHz PWM; a hall sensor interface.
TEST(PeriphProgram, TimerExternalTriggerPinsAndHallSensors) {
    LOAD_CHECK_PROGRAM(img, TIM_ETR_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('A', 6), pin_id('A', 0));
    b.wire_pins(pin_id('A', 6), pin_id('A', 12));
    b.wire_pins(pin_id('A', 6), pin_id('A', 15));
    for (int i = 0; i < 3; i++) b.wire_pins(pin_id('C', i), pin_id('B', 6 + i));
    boot(b);
    b.run_until(from_ms(70));
    ASSERT_EQ(result(b, 0), 1u);
    const uint32_t want[6] = {0, 50, 100, 100, 100, 0};
    for (int i = 1; i <= 5; i++) EXPECT_NEAR(double(result(b, i)), want[i], 1) << i;
    for (int i = 9; i < 14; i++) EXPECT_NEAR(double(result(b, i)), 1000, 15) << i;
}

// Standby: ended by a rising edge on WKUP, as a reset with SRAM lost,
// PWR_CSR.SBF and WUF set and the backup domain kept.
TEST(PeriphProgram, StandbyEndedByTheWakeupPin) {
    LOAD_CHECK_PROGRAM(img, STANDBY_CHECKS_ELF);
    Board b(img, nucleo());
    boot(b);
    b.run_until(from_ms(5));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_FALSE(b.pins.level(pin_id('A', 0)));  // EWUP: pulled down
    b.run_until(from_ms(10));
    EXPECT_EQ(result(b, 0), 1u);  // still in Standby
    b.drive_pin(pin_id('A', 0), Drive::High);
    b.run_until(from_ms(15));
    ASSERT_EQ(result(b, 0), 2u);
    EXPECT_EQ(result(b, 1) & (Pwr::WUF | Pwr::SBF), Pwr::WUF | Pwr::SBF);
    EXPECT_EQ(result(b, 2), 0x5AB1u);
    EXPECT_EQ(result(b, 3), 0u);
}

// TIM1's complementary PWM measured on the pins: OC1 (PA8) and OC1N (PB13)
// never high together, each high 360 - 72 cycles of every 720, the dead
// time of 72 cycles between one falling and the other rising; the break
// input (PB12 high) then puts both at their idle levels and clears MOE.
TEST(PeriphProgram, ComplementaryPwmWithDeadTimeAndBreak) {
    LOAD_CHECK_PROGRAM(img, TIM1_CHECKS_ELF);
    Board b(img, nucleo());
    boot(b);
    b.run_until(from_ms(2));
    ASSERT_EQ(result(b, 0), 1u);
    const int oc1 = pin_id('A', 8), oc1n = pin_id('B', 13);
    std::vector<std::pair<Cycles, int>> edges;  // (time, pin index 0/1 * 2 + level)
    b.pins.listen(oc1, [&](bool l) { edges.push_back({b.sched.now(), 0 + l}); });
    b.pins.listen(oc1n, [&](bool l) { edges.push_back({b.sched.now(), 2 + l}); });
    b.run_until(from_ms(2) + 720 * 10);
    ASSERT_GE(edges.size(), 36u);
    bool level[2] = {b.pins.level(oc1), b.pins.level(oc1n)};
    Cycles last[4] = {};
    int checked = 0;
    for (auto [t, e] : edges) {
        int pin = e / 2, l = e % 2;
        last[e] = t;
        if (l && pin == 0 && last[2]) EXPECT_EQ(t - last[2], 72u) << t;  // OC1N fell, OC1 rises after the dead time
        if (l && pin == 1 && last[0]) EXPECT_EQ(t - last[0], 72u) << t;
        if (!l && last[pin * 2 + 1]) {
            EXPECT_EQ(t - last[pin * 2 + 1], 288u) << t;
            checked++;
        }
        level[pin] = l;
        EXPECT_FALSE(level[0] && level[1]) << t;
    }
    EXPECT_GE(checked, 16);
    b.drive_pin(pin_id('B', 12), Drive::High);
    b.run_until(from_ms(3));
    EXPECT_EQ(result(b, 1), 1u);
    EXPECT_FALSE(result(b, 2) & (1u << 15));  // MOE
    EXPECT_FALSE(b.pins.level(oc1));
    EXPECT_TRUE(b.pins.level(oc1n));
}

// I2C1 as master and I2C2 as slave over two wires with their pull-ups:
// a write of three bytes, a repeated start and a read of two (POS), a stop,
// and an address nobody acknowledges (AF).
TEST(PeriphProgram, I2cMasterToSlaveOverWires) {
    LOAD_CHECK_PROGRAM(img, I2C_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('B', 6), pin_id('B', 10));
    b.wire_pins(pin_id('B', 7), pin_id('B', 11));
    b.pull(pin_id('B', 6), Drive::PullUp);
    b.pull(pin_id('B', 7), Drive::PullUp);
    boot(b);
    b.run_until(from_ms(20));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 9), 0u);  // no wait timed out
    EXPECT_EQ(result(b, 4), 3u);
    EXPECT_EQ(result(b, 1), 0x11u);
    EXPECT_EQ(result(b, 2), 0x22u);
    EXPECT_EQ(result(b, 3), 0x33u);
    EXPECT_EQ(result(b, 6), 0xA5u);
    EXPECT_EQ(result(b, 7), 0x5Au);
    EXPECT_TRUE(result(b, 8) & (1u << 10));  // AF
    // No STOPF: the write ended in a repeated start, the read in the
    // master's NACK (AF) before its stop, as the slave transmitter's sequence goes.
    EXPECT_EQ(result(b, 5), 0u);
    EXPECT_EQ(result(b, 10) & 3u, 0u);  // neither MSL nor BUSY at the end
}

// SPI1 as master and SPI2 as slave over three wires, full duplex: each
// frame each way, in clock modes 0 and 3.
TEST(PeriphProgram, SpiMasterToSlaveFullDuplex) {
    LOAD_CHECK_PROGRAM(img, SPI_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('A', 5), pin_id('B', 13));
    b.wire_pins(pin_id('A', 7), pin_id('B', 15));
    b.wire_pins(pin_id('A', 6), pin_id('B', 14));
    boot(b);
    b.run_until(from_ms(5));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 0x3CC3u);
    EXPECT_EQ(result(b, 2), 0x817Eu);
    EXPECT_EQ(result(b, 3), 0x00FFu);
    EXPECT_EQ(result(b, 4), 0xA50Fu);
    EXPECT_EQ(result(b, 5), 0x1234u);
}

// Receive-only and one-line SPI over wires: SCK, and a single data net
// joining both blocks' MISO and MOSI.  Each frame arrives only if the
// receiving block lets go of the net.
TEST(PeriphProgram, SpiReceiveOnlyAndOneLineModes) {
    LOAD_CHECK_PROGRAM(img, SPI_MODES_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('A', 5), pin_id('B', 13));
    b.wire_pins(pin_id('A', 6), pin_id('B', 14));
    b.wire_pins(pin_id('A', 7), pin_id('B', 14));
    b.wire_pins(pin_id('A', 7), pin_id('B', 15));
    boot(b);
    b.run_until(from_ms(5));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 0x5Au);  // RXONLY master
    EXPECT_EQ(result(b, 2), 0xC3u);
    EXPECT_EQ(result(b, 3), 0x96u);  // one line, master receiving
    EXPECT_EQ(result(b, 4), 0x3Cu);
    EXPECT_EQ(result(b, 5), 0xE7u);  // one line, slave receiving
    EXPECT_EQ(result(b, 6), 0x18u);
    EXPECT_EQ(result(b, 7), 0xA5u);  // RXONLY slave
    EXPECT_EQ(result(b, 8), 0xA5u);
}

// The hardware CRC and NSS between SPI1 and SPI2 over four wires: CRC8 by
// CRCNEXT and CRC16 after the DMA's last transfer, each side checking the
// other's; the master's NSS output selecting the slave; a mode fault.
TEST(PeriphProgram, SpiCrcAndNssOverWires) {
    LOAD_CHECK_PROGRAM(img, SPI_CRC_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('A', 4), pin_id('B', 12));
    b.wire_pins(pin_id('A', 5), pin_id('B', 13));
    b.wire_pins(pin_id('A', 6), pin_id('B', 14));
    b.wire_pins(pin_id('A', 7), pin_id('B', 15));
    boot(b);
    b.run_until(from_ms(10));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 0x88u);  // CRC-8 of 5A 96 3C
    EXPECT_EQ(result(b, 2), 0x01u);  // of A1 B2 C3
    EXPECT_EQ(result(b, 3), 0u);
    EXPECT_EQ(result(b, 4), 0x1010u);  // the polynomials differ: CRCERR on both sides
    EXPECT_EQ(result(b, 5), 0xC28Du);  // CRC16 (0x1021) of CAFE 0F0F
    EXPECT_EQ(result(b, 6), 0xDE69u);  // of 1234 BEEF
    EXPECT_EQ(result(b, 7), 0u);
    EXPECT_EQ(result(b, 8), 0xCAFE0F0Fu);
    EXPECT_EQ(result(b, 9), 5u);  // NSS high, low while SPE, high again
    EXPECT_EQ(result(b, 10), 0x7788u);
    EXPECT_EQ(result(b, 11), 0x20u);  // MODF, MSTR and SPE cleared
    EXPECT_EQ(result(b, 12), 0x44u);  // MODF gone, MSTR and SPE set
}

// USART hardware flow control over wires: with nRTS wired to nCTS the
// second byte waits until the receiver's RDR is read; without, it overruns.
TEST(PeriphProgram, UsartFlowControlOverWires) {
    LOAD_CHECK_PROGRAM(img, USART_FLOW_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('A', 9), pin_id('A', 3));
    b.wire_pins(pin_id('A', 1), pin_id('A', 11));
    boot(b);
    b.run_until(from_ms(40));
    ASSERT_EQ(result(b, 0), 1u);
    constexpr uint32_t RXNE = 1u << 5, ORE = 1u << 3, CTS = 1u << 9;
    EXPECT_EQ(result(b, 1) & (RXNE | ORE), RXNE);
    EXPECT_EQ(result(b, 2), 0x5Au);
    EXPECT_EQ(result(b, 3) & (RXNE | ORE), RXNE);  // sent once RDR was read
    EXPECT_EQ(result(b, 4), 0xA5u);
    EXPECT_TRUE(result(b, 9) & CTS);
    EXPECT_EQ(result(b, 5) & (RXNE | ORE), RXNE | ORE);  // no flow control: the second byte is lost
    EXPECT_EQ(result(b, 6), 0x5Au);
}

// USART modes on one open-drain wire (PA9, PA2, PA3, a pull-up):
// half-duplex both ways, a LIN break and sync byte, address-mark mute mode.
TEST(PeriphProgram, UsartModesOnOneWire) {
    LOAD_CHECK_PROGRAM(img, USART_MODES_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('A', 9), pin_id('A', 2));
    b.wire_pins(pin_id('A', 9), pin_id('A', 3));
    b.pull(pin_id('A', 9), Drive::PullUp);
    ::testing::internal::CaptureStderr();
    boot(b);
    b.run_until(from_ms(60));
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 1), 0x5Au);
    EXPECT_EQ(result(b, 2), 0x5Au);  // its own frame, from the line
    EXPECT_EQ(result(b, 3), 0xA5u);
    constexpr uint32_t FE = 1u << 1, RXNE = 1u << 5, LBD = 1u << 8;
    EXPECT_EQ(result(b, 4) & (LBD | RXNE | FE), LBD | RXNE | FE);
    EXPECT_EQ(result(b, 5), 0x55u);
    for (int k = 0; k < 4; k++) EXPECT_EQ(result(b, 6 + k), (std::vector<uint32_t>{0x102, 0x022, 0x102, 0x044})[size_t(k)]) << k;
    EXPECT_EQ(said.find("not modelled"), std::string::npos) << said;
}

// ADC1 conversions started by the timers: the regular group by TIM3's
// update every 100 us, the injected one by TIM1's compare 4 every 200 us.
TEST(PeriphProgram, AdcStartedByTimerTriggers) {
    LOAD_CHECK_PROGRAM(img, ADC_TRIGGER_CHECKS_ELF);
    Board b(img, nucleo());
    b.drive_pin_analog(pin_id('A', 1), 1.0);
    boot(b);
    b.run_until(from_ms(3));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_NEAR(result(b, 1), 20, 1);
    EXPECT_NEAR(result(b, 2), 10, 1);
    EXPECT_EQ(result(b, 3), 1241u);  // 1.0 V of 3.3 V
    EXPECT_EQ(result(b, 4), 1241u);
}

// Then EXTI lines 11 and 15 start the groups: the edge of a pin a line
// follows, or SWIER, with the line's event mask set; its interrupt mask
// alone starts nothing.
TEST(PeriphProgram, AdcStartedByExtiLines) {
    LOAD_CHECK_PROGRAM(img, ADC_TRIGGER_CHECKS_ELF);
    Board b(img, nucleo());
    b.drive_pin_analog(pin_id('A', 1), 1.0);
    b.wire_pins(pin_id('B', 0), pin_id('B', 11));
    b.wire_pins(pin_id('B', 1), pin_id('B', 15));
    boot(b);
    b.run_until(from_ms(4));
    ASSERT_EQ(result(b, 11), 1u);
    EXPECT_EQ(result(b, 5), 0u);
    EXPECT_EQ(result(b, 6), 1u);
    EXPECT_EQ(result(b, 7), 1241u);
    EXPECT_EQ(result(b, 8), 1u);
    EXPECT_EQ(result(b, 9), 1241u);
    EXPECT_EQ(result(b, 10), 1u);
}

// The I2C master with DMA: four bytes out, a repeated start, three bytes in
// with LAST, so the slave is asked for three and the third gets a NACK.
TEST(PeriphProgram, I2cMasterWithDma) {
    LOAD_CHECK_PROGRAM(img, I2C_DMA_CHECKS_ELF);
    Board b(img, nucleo());
    b.wire_pins(pin_id('B', 6), pin_id('B', 10));
    b.wire_pins(pin_id('B', 7), pin_id('B', 11));
    b.pull(pin_id('B', 6), Drive::PullUp);
    b.pull(pin_id('B', 7), Drive::PullUp);
    boot(b);
    b.run_until(from_ms(20));
    ASSERT_EQ(result(b, 0), 1u);
    EXPECT_EQ(result(b, 9), 0u);
    EXPECT_EQ(result(b, 12), 4u);
    for (int k = 0; k < 4; k++) EXPECT_EQ(result(b, 1 + k), 0x11u * (k + 1)) << k;
    uint8_t got[3];
    std::memcpy(got, b.cpu().ram() + 0x4000 + 4 * 6, 3);
    EXPECT_EQ(got[0], 0xA5);
    EXPECT_EQ(got[1], 0x5A);
    EXPECT_EQ(got[2], 0x3C);
    EXPECT_EQ(result(b, 13), 3u);
    EXPECT_EQ(result(b, 14), 1u);  // LAST: the third byte got the NACK
    EXPECT_EQ(result(b, 10) & 3u, 0u);
}
