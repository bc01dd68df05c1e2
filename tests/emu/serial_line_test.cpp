// The USART and the terminal at the far end of the cable see only the pins:
// what reaches a 115200 8N1 terminal from the chip's TX, and what the USART
// makes of the terminal's frames on RX, for each pin mode, rate and format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock_72mhz.h"
#include "stm32f103/rcc.h"
#include "world/serial_terminal.h"
#include "stm32f103/usart.h"

using namespace emu;

namespace {

constexpr int TX = pin_id('A', 9), RX = pin_id('A', 10);

struct SerialLine : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    Usart u{s, pins, rcc};
    SerialTerminal term{s, pins, TX, RX};
    std::vector<uint8_t> got;

    void SetUp() override {
        clock_72mhz_with_usart1(s, rcc);
        term.on_byte = [this](uint8_t b) { got.push_back(b); };
    }
    void run_for(Cycles c) { s.run_until(s.now() + c); }
    void setup(uint32_t brr, uint32_t cr1, uint32_t cr2, uint8_t tx_config) {
        pins.set_config(TX, tx_config, false);
        pins.set_config(RX, 0x4, false);  // floating input
        u.write(Usart::CR1, 0, 4);
        u.write(Usart::BRR, brr, 4);
        u.write(Usart::CR2, cr2, 4);
        u.write(Usart::CR1, cr1 | Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE, 4);
        run_for(from_ms(1));  // the idle frame
        got.clear();
    }
};

enum : uint32_t { M = Usart::CR1_M, PCE = Usart::CR1_PCE, PS = Usart::CR1_PS };
constexpr uint32_t STOP2 = 2u << 12;
constexpr uint8_t AF_PP = 0xB, OUT_PP = 0x3, FLOATING = 0x4;

TEST_F(SerialLine, WhatATerminalAt115200ReadsFromTx) {
    struct Case {
        const char *what;
        uint32_t brr, cr1, cr2;
        uint8_t tx_config;
        std::vector<uint8_t> sent, seen;
    } cases[] = {
        {"8N1", 625, 0, 0, AF_PP, {'A', 'C', 0xFF}, {'A', 'C', 0xFF}},
        {"two stop bits", 625, 0, STOP2, AF_PP, {'A', 'C'}, {'A', 'C'}},
        {"TX left an input", 625, 0, 0, FLOATING, {'A'}, {}},
        {"TX a plain output", 625, 0, 0, OUT_PP, {'A'}, {}},
        // Parity replaces the MSB: 'C' has three ones, so even parity sets bit 7.
        {"7 bits even parity", 625, PCE, 0, AF_PP, {'A', 'C'}, {'A', 0xC3}},
        {"7 bits odd parity", 625, PCE | PS, 0, AF_PP, {'A', 'C'}, {0xC1, 'C'}},
        // 8 data bits and parity: the terminal takes the parity bit for the
        // stop bit; a 0 there is a framing error (NUL).
        {"8 bits even parity", 625, M | PCE, 0, AF_PP, {'A', 'C'}, {0, 'C'}},
        // 9600 baud: each bit spans twelve of the terminal's.  The start bit,
        // the run of five 0s and bit 7 each look like a frame with a low
        // stop bit; never the byte.
        {"9600 baud", 7500, 0, 0, AF_PP, {'A'}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setup(c.brr, c.cr1, c.cr2, c.tx_config);
        for (uint8_t b : c.sent) {
            while (!(u.read(Usart::SR, 4) & Usart::SR_TXE)) run_for(100);
            u.write(Usart::DR, b, 4);
        }
        run_for(from_ms(20));
        EXPECT_EQ(got, c.seen);
    }
}

TEST_F(SerialLine, WhatTheUsartMakesOfTheTerminalsFrames) {
    struct Case {
        const char *what;
        uint32_t brr, cr1;
        uint8_t rx_config;
        char sent;
        uint32_t rdr, errors;  // errors: SR_PE | SR_FE | SR_NE
        bool received;
    } cases[] = {
        {"8N1", 625, 0, FLOATING, 'x', 'x', 0, true},
        {"9 bits: the stop bit is bit 8", 625, M, FLOATING, 'x', 0x100 | 'x', 0, true},
        {"7 bits even parity, parity right", 625, PCE, FLOATING, 'x', 'x', 0, true},
        {"7 bits even parity, parity wrong", 625, PCE, FLOATING, 'y', 'y', Usart::SR_PE, true},
        // Analog mode: the input reads 0, a falling edge when the idle line
        // was high, so a frame of 0s with a low stop bit; 'x' never gets in.
        {"RX in analog mode", 625, 0, 0x0, 'x', 0, Usart::SR_FE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setup(c.brr, c.cr1, 0, AF_PP);
        pins.set_config(RX, c.rx_config, false);
        u.read(Usart::SR, 4), u.read(Usart::DR, 4);
        term.send(std::string(1, c.sent));
        run_for(from_ms(1));
        uint32_t sr = u.read(Usart::SR, 4);
        EXPECT_EQ(bool(sr & Usart::SR_RXNE), c.received);
        if (!c.received) continue;
        EXPECT_EQ(sr & (Usart::SR_PE | Usart::SR_FE | Usart::SR_NE), c.errors);
        EXPECT_EQ(u.read(Usart::DR, 4), c.rdr);
    }
    // At 9600 baud the terminal's 'x' is a burst within the first bit: a
    // start bit, data of 1s where the line went back high, or a framing error;
    // never 'x'.
    setup(7500, 0, 0, AF_PP);
    u.read(Usart::SR, 4), u.read(Usart::DR, 4);
    term.send("x");
    run_for(from_ms(2));
    uint32_t sr = u.read(Usart::SR, 4);
    if (sr & Usart::SR_RXNE) EXPECT_NE(u.read(Usart::DR, 4), uint32_t('x'));
}

// SBK: after the character being sent, a break (0 for a whole frame, then a
// stop bit), which a terminal reads as a NUL with a framing error, then the
// next character; SBK clears with the break's stop bit.
TEST_F(SerialLine, BreakAfterTheCurrentCharacter) {
    setup(625, 0, 0, AF_PP);
    u.write(Usart::DR, 'A', 4);
    run_for(100);
    u.write(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | Usart::CR1_SBK, 4);
    EXPECT_TRUE(u.read(Usart::CR1, 4) & Usart::CR1_SBK);
    u.write(Usart::DR, 'B', 4);  // waits for the break
    run_for(from_ms(1));
    EXPECT_EQ(got, (std::vector<uint8_t>{'A', 0, 'B'}));
    EXPECT_EQ(term.framing_errors(), 1u);
    EXPECT_FALSE(u.read(Usart::CR1, 4) & Usart::CR1_SBK);
}

// A pulse low for less than half a bit is noise: both receivers look for the
// next falling edge at once, and the frame that follows right after it is
// read whole.
TEST_F(SerialLine, GlitchBeforeAFrameIsIgnored) {
    setup(625, 0, 0, FLOATING);  // the chip leaves PA9 alone: the test drives it
    int tx_line = pins.attach(TX), rx_line = pins.attach(RX);
    pins.drive(tx_line, Drive::High);
    auto glitch = [&](int line) {
        pins.drive(line, Drive::Low);
        run_for(100);
        pins.drive(line, line == tx_line ? Drive::High : Drive::Z);
        run_for(400);
    };
    glitch(tx_line);
    const uint16_t frame = uint16_t('K') << 1 | 1u << 9;  // start, 8 data bits, stop
    for (int k = 0; k < 10; k++) {
        pins.drive(tx_line, (frame >> k) & 1 ? Drive::High : Drive::Low);
        run_for(625);
    }
    run_for(from_ms(1));
    EXPECT_EQ(got, std::vector<uint8_t>{'K'});
    u.read(Usart::SR, 4), u.read(Usart::DR, 4);
    glitch(rx_line);
    term.send("x");
    run_for(from_ms(1));
    EXPECT_EQ(u.read(Usart::SR, 4) & (Usart::SR_RXNE | Usart::SR_FE | Usart::SR_NE), Usart::SR_RXNE);
    EXPECT_EQ(u.read(Usart::DR, 4), uint32_t('x'));
}

}  // namespace
