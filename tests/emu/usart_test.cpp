#include <gtest/gtest.h>

#include <vector>

#include "clock_72mhz.h"
#include "stm32f103/rcc.h"
#include "stm32f103/usart.h"

using namespace emu;

namespace {

struct UsartTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    Usart u{s, pins, rcc};
    std::vector<std::pair<Cycles, uint8_t>> sent;
    static constexpr Cycles FRAME = 6250;  // 10 bits of 625 cycles: 86.8 us at 115200 baud

    void SetUp() override {
        clock_72mhz_with_usart1(s, rcc);
        ASSERT_EQ(rcc.pclk2_hz(), 72'000'000u);
        u.on_tx = [this](uint8_t b) { sent.push_back({s.now(), b}); };
        wr(Usart::BRR, 625);
    }
    uint32_t rd(uint32_t off) { return u.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { u.write(off, v, 4); }
    void run_for(Cycles c) { s.run_until(s.now() + c); }
    void enable_tx() {
        wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
        run_for(FRAME);  // the idle character sent first
    }
};

TEST_F(UsartTest, FrameTimeFollowsBrrAndFormat) {
    EXPECT_EQ(u.frame_cycles(), FRAME);
    struct Case {
        uint32_t cr1, cr2;
        Cycles cycles;
    } cases[] = {
        {Usart::CR1_M, 0, 11 * 625},          // 9 data bits
        {0, 2u << 12, 11 * 625},              // 2 stop bits
        {0, 3u << 12, 10 * 625 + 625 / 2},    // 1.5 stop bits
        {Usart::CR1_M, 2u << 12, 12 * 625},
    };
    for (const Case &c : cases) {
        wr(Usart::CR1, c.cr1);
        wr(Usart::CR2, c.cr2);
        EXPECT_EQ(u.frame_cycles(), c.cycles);
    }
    wr(Usart::CR1, 0);
    wr(Usart::CR2, 0);
    rcc.write(Rcc::CFGR, 0x001D2402, 4);  // APB2 /2: 36 MHz, twice as long
    EXPECT_EQ(u.frame_cycles(), 2 * FRAME);
}

TEST_F(UsartTest, TxeTcSequence) {
    EXPECT_EQ(rd(Usart::SR), Usart::SR_TXE | Usart::SR_TC);
    enable_tx();
    EXPECT_TRUE(sent.empty());  // the idle character is no data
    ASSERT_TRUE(rd(Usart::SR) & Usart::SR_TC);  // read SR ...
    Cycles t0 = s.now();
    wr(Usart::DR, 'A');                          // ... then write DR: TC clears
    EXPECT_EQ(rd(Usart::SR), Usart::SR_TXE);    // moved on to the shift register
    wr(Usart::DR, 'B');
    EXPECT_EQ(rd(Usart::SR), 0u);
    s.run_until(t0 + FRAME - 1);
    EXPECT_TRUE(sent.empty());
    s.run_until(t0 + FRAME);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(t0 + FRAME, uint8_t('A')));
    EXPECT_EQ(rd(Usart::SR), Usart::SR_TXE);
    s.run_until(t0 + 2 * FRAME);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::make_pair(t0 + 2 * FRAME, uint8_t('B')));
    EXPECT_EQ(rd(Usart::SR), Usart::SR_TXE | Usart::SR_TC);
    wr(Usart::SR, ~Usart::SR_TC);  // TC also clears by writing 0
    EXPECT_EQ(rd(Usart::SR), Usart::SR_TXE);
}

TEST_F(UsartTest, WriteWithoutReadingSrKeepsTc) {
    enable_tx();
    wr(Usart::DR, 'x');
    EXPECT_TRUE(u.sr() & Usart::SR_TC);
}

TEST_F(UsartTest, NothingSentWhileDisabled) {
    struct Case {
        uint32_t cr1;
    } cases[] = {{0}, {Usart::CR1_TE}, {Usart::CR1_UE}};
    for (const Case &c : cases) {
        u.reset();
        wr(Usart::BRR, 625);
        wr(Usart::CR1, c.cr1);
        wr(Usart::DR, 'z');
        run_for(10 * FRAME);
        EXPECT_TRUE(sent.empty());
        EXPECT_FALSE(rd(Usart::SR) & Usart::SR_TXE);
    }
    // Enabling sends the idle character, then the waiting byte.
    pins.set_config(pin_id('A', 9), 0xB, false);  // alternate-function push-pull
    Cycles t0 = s.now();
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
    run_for(2 * FRAME);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, t0 + 2 * FRAME);
    EXPECT_TRUE(pins.level(pin_id('A', 9)));  // TX pin stays at idle
}

TEST_F(UsartTest, TxDmaRequestFollowsTxe) {
    enable_tx();
    EXPECT_FALSE(u.tx_dma.level());
    wr(Usart::CR3, Usart::CR3_DMAT);
    EXPECT_TRUE(u.tx_dma.level());
    wr(Usart::DR, 1);  // the DMA's write: into the shifter, TDR free again
    EXPECT_TRUE(u.tx_dma.level());
    wr(Usart::DR, 2);
    EXPECT_FALSE(u.tx_dma.level());
    run_for(FRAME);
    EXPECT_TRUE(u.tx_dma.level());
}

TEST_F(UsartTest, TxInterruptSources) {
    enable_tx();
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_TXEIE);
    EXPECT_TRUE(u.irq.level());
    rd(Usart::SR);
    wr(Usart::DR, 1);
    wr(Usart::DR, 2);
    EXPECT_FALSE(u.irq.level());
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_TCIE);
    run_for(FRAME);
    EXPECT_FALSE(u.irq.level());  // TXE only
    run_for(FRAME);
    EXPECT_TRUE(u.irq.level());   // TC
}

TEST_F(UsartTest, ReceiveOverrunAndClearing) {
    u.receive('q');  // receiver off: lost
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_RXNE);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_RXNEIE);
    wr(Usart::CR3, Usart::CR3_DMAR);
    u.receive('a');
    EXPECT_TRUE(rd(Usart::SR) & Usart::SR_RXNE);
    EXPECT_TRUE(u.irq.level());
    EXPECT_TRUE(u.rx_dma.level());
    u.receive('b');  // RXNE still set: overrun, 'a' kept
    EXPECT_TRUE(rd(Usart::SR) & Usart::SR_ORE);
    EXPECT_EQ(rd(Usart::DR), uint32_t('a'));  // SR read, then DR: RXNE and ORE clear
    EXPECT_EQ(rd(Usart::SR) & (Usart::SR_RXNE | Usart::SR_ORE), 0u);
    EXPECT_FALSE(u.irq.level());
    EXPECT_FALSE(u.rx_dma.level());
}

TEST_F(UsartTest, OverrunStaysWithoutTheSrRead) {
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_RXNEIE);
    u.receive('a');
    u.receive('b');
    rd(Usart::DR);  // no SR read before: ORE stays and keeps the interrupt up
    EXPECT_EQ(u.sr() & (Usart::SR_RXNE | Usart::SR_ORE), Usart::SR_ORE);
    EXPECT_TRUE(u.irq.level());
    u.receive('c');
    EXPECT_EQ(rd(Usart::DR), uint32_t('c'));
}

TEST_F(UsartTest, IdleLineOnceAfterReception) {
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_IDLEIE);
    u.receive('a');
    run_for(FRAME / 2);
    u.receive('b');  // the line was not idle for a whole character
    run_for(FRAME - 1);
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_IDLE);
    run_for(1);
    EXPECT_TRUE(rd(Usart::SR) & Usart::SR_IDLE);
    EXPECT_TRUE(u.irq.level());
    rd(Usart::DR);
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_IDLE);
    run_for(10 * FRAME);
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_IDLE);  // not again until a new byte
}

TEST_F(UsartTest, ClockOffReadsZeroAndIgnoresWrites) {
    rcc.write(Rcc::APB2ENR, 0, 4);
    EXPECT_EQ(rd(Usart::SR), 0u);
    wr(Usart::BRR, 1234);
    rcc.write(Rcc::APB2ENR, 1u << 14, 4);
    EXPECT_EQ(rd(Usart::BRR), 625u);
}

// Synchronous mode: USART1's CK on PA8, TX on PA9, RX on PA10 driven from outside.
struct UsartSyncTest : UsartTest {
    static constexpr int CK = pin_id('A', 8), TX = pin_id('A', 9), RX = pin_id('A', 10);
    static constexpr uint32_t LBCL = 1u << 8, CPHA = 1u << 9, CPOL = 1u << 10, CLKEN = 1u << 11;
    static constexpr Cycles BIT = 625;
    std::vector<std::pair<Cycles, bool>> ck;  // CK's edges
    EdgeRecord tx;
    int rx_driver = -1;

    void SetUp() override {
        UsartTest::SetUp();
        pins.set_config(CK, 0xB, false);  // alternate-function push-pull
        pins.set_config(TX, 0xB, false);
        pins.set_config(RX, 0x4, false);  // floating input
        rx_driver = pins.attach(RX);
        pins.drive(rx_driver, Drive::High);
        pins.listen(CK, [this](bool level) { ck.push_back({s.now(), level}); });
        pins.listen(TX, [this](bool level) { tx.add(s.now(), level); });
    }
    // Enables the block in synchronous mode with `cr2` and sends `byte`;
    // the frame's start time.
    Cycles send(uint32_t cr2, uint8_t byte, uint32_t cr1 = Usart::CR1_UE | Usart::CR1_TE) {
        wr(Usart::CR2, cr2 | CLKEN);
        wr(Usart::CR1, cr1);
        run_for(FRAME);  // the idle character: no clock
        EXPECT_TRUE(ck.empty());
        rd(Usart::SR);
        tx.clear();
        tx.add(s.now(), true);
        wr(Usart::DR, byte);
        Cycles start = s.now();
        run_for(FRAME + BIT);
        return start;
    }
};

// Each CPOL/CPHA/LBCL: CK idles at CPOL, a pulse per data bit (the last only
// with LBCL), none in the start and stop bits, and at each capture edge TX
// carries that bit.
TEST_F(UsartSyncTest, ClockPulsesPerPolarityPhaseAndLastBit) {
    for (uint32_t cr2 : {0u, CPHA, CPOL, CPOL | CPHA, LBCL, LBCL | CPHA | CPOL}) {
        SCOPED_TRACE(cr2);
        ck.clear();
        bool idle = cr2 & CPOL;
        wr(Usart::CR1, 0);
        wr(Usart::CR2, cr2 | CLKEN);
        ck.clear();
        EXPECT_EQ(pins.level(CK), idle);
        Cycles start = send(cr2, 0xA5);
        ASSERT_EQ(ck.size(), (cr2 & LBCL) ? 16u : 14u);
        EXPECT_EQ(pins.level(CK), idle);
        EXPECT_GE(ck.front().first, start + BIT);          // not in the start bit
        EXPECT_LE(ck.back().first, start + 9 * BIT);       // nor in the stop bit
        for (size_t i = 0; i < ck.size(); i++) {
            EXPECT_EQ(ck[i].second, i % 2 == 0 ? !idle : idle);
            // The capture edge: the first transition of a pulse with CPHA = 0, the second with CPHA = 1.
            bool capture = (i % 2 == 1) == bool(cr2 & CPHA);
            if (!capture) continue;
            Cycles bit = (ck[i].first - start) / BIT;
            EXPECT_NEAR(double((ck[i].first - start) % BIT), BIT / 2.0, 1.0) << i;  // mid-bit
            EXPECT_EQ(int(bit), int(i / 2 + 1));
            EXPECT_EQ(tx.level_at(ck[i].first), bool((0xA5 >> (bit - 1)) & 1)) << i;
        }
    }
}

// The receiver samples RX on CK's capture edges of the frames sent: a
// device that shifts its bit out after each capture edge is read in every
// clock mode; RX edges with no frame sent receive nothing.
TEST_F(UsartSyncTest, ReceiveSampledOnTheClock) {
    constexpr uint8_t reply = 0x3C;
    int next = 8;
    // The device: bit 0 with the start bit, the next one a little after each capture edge.
    pins.listen(TX, [&next, this](bool level) {
        if (!level && next == 0) pins.drive(rx_driver, reply & 1 ? Drive::High : Drive::Low), next = 1;
    });
    for (uint32_t cr2 : {LBCL, LBCL | CPHA, LBCL | CPOL, LBCL | CPOL | CPHA}) {
        SCOPED_TRACE(cr2);
        wr(Usart::CR1, 0);
        bool idle = cr2 & CPOL;
        size_t seen = 0;
        auto shift = [&, this] {
            for (; seen < ck.size(); seen++) {
                bool capture = (ck[seen].second != idle) != bool(cr2 & CPHA);
                if (capture && next > 0 && next < 8) {
                    bool b = (reply >> next++) & 1;
                    s.after(BIT / 8, [&, b] { pins.drive(rx_driver, b ? Drive::High : Drive::Low); });
                }
            }
        };
        ck.clear(), seen = 0;
        wr(Usart::CR2, cr2 | CLKEN);
        wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
        run_for(FRAME);
        rd(Usart::SR);
        next = 0;
        wr(Usart::DR, 0xA5);
        for (int t = 0; t < 80; t++) run_for(BIT / 8), shift();
        run_for(FRAME);
        EXPECT_TRUE(rd(Usart::SR) & Usart::SR_RXNE);
        EXPECT_EQ(rd(Usart::DR), 0x3Cu);
        EXPECT_EQ(rd(Usart::SR) & (Usart::SR_FE | Usart::SR_NE | Usart::SR_PE), 0u);
        next = 8;
        // An asynchronous-looking frame on RX with nothing sent: ignored.
        for (bool level : {false, true, false, true}) pins.drive(rx_driver, level ? Drive::High : Drive::Low), run_for(2 * BIT);
        run_for(FRAME);
        EXPECT_FALSE(rd(Usart::SR) & Usart::SR_RXNE);
        pins.drive(rx_driver, Drive::High);
    }
}

// Clearing CLKEN lets CK go and the receiver is asynchronous again.
TEST_F(UsartSyncTest, AsynchronousAgainWithoutClken) {
    send(CPOL, 0x55, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
    EXPECT_TRUE(pins.level(CK));
    wr(Usart::CR2, CPOL);
    ck.clear();
    rd(Usart::SR), rd(Usart::DR);
    rd(Usart::SR);
    wr(Usart::DR, 0x0F);
    run_for(FRAME + BIT);
    EXPECT_TRUE(ck.empty());
    pins.drive(rx_driver, Drive::Low);  // an asynchronous 0x00 with a stop bit
    run_for(9 * BIT);
    pins.drive(rx_driver, Drive::High);
    run_for(2 * BIT);
    EXPECT_TRUE(rd(Usart::SR) & Usart::SR_RXNE);
    EXPECT_EQ(rd(Usart::DR), 0u);
}

// The modes on TX and RX with a device outside driving RX (PA10) and
// reading TX (PA9).
struct UsartLineTest : UsartTest {
    static constexpr int TX = pin_id('A', 9), RX = pin_id('A', 10);
    static constexpr Cycles BIT = 625;
    static constexpr uint32_t HDSEL = 1u << 3, LINEN = 1u << 14, LBDL = 1u << 5, LBDIE = 1u << 6;
    static constexpr uint32_t RWU = 1u << 1, WAKE = 1u << 11;
    EdgeRecord tx;
    int dev = -1;  // the device's driver on its pin

    void SetUp() override {
        UsartTest::SetUp();
        pins.set_config(TX, 0xB, false);  // alternate-function push-pull
        pins.set_config(RX, 0x4, false);
        pins.listen(TX, [this](bool level) { tx.add(s.now(), level); });
    }
    void attach(int pin) {
        dev = pins.attach(pin);
        pins.drive(dev, Drive::High);
    }
    // One 8N1 frame (or `low_bits` of 0 and a 1) from the device, at BRR 625.
    void send_word(uint16_t word, unsigned bits = 8) {
        pins.drive(dev, Drive::Low);
        run_for(BIT);
        for (unsigned i = 0; i < bits; i++) {
            pins.drive(dev, (word >> i) & 1 ? Drive::High : Drive::Low);
            run_for(BIT);
        }
        pins.drive(dev, Drive::High);
        run_for(BIT);
    }
    void send_low(unsigned low_bits) {
        pins.drive(dev, Drive::Low);
        run_for(low_bits * BIT);
        pins.drive(dev, Drive::High);
        run_for(2 * BIT);
    }
};

// Half-duplex: TX is driven only while a frame goes out (push-pull or
// not), the receiver reads the TX pin (its own frames too) and ignores RX.
TEST_F(UsartLineTest, HalfDuplexSharesTheTxPin) {
    attach(TX);
    pins.drive(dev, Drive::Z);
    pins.set_config(TX, 0xF, false);  // alternate-function open-drain
    int pull = pins.attach(TX);
    pins.drive(pull, Drive::PullUp);
    wr(Usart::CR3, HDSEL);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
    run_for(FRAME);
    EXPECT_FALSE(pins.driven_by_mcu(TX));
    rd(Usart::SR);
    wr(Usart::DR, 0x5A);
    run_for(BIT / 2);
    EXPECT_TRUE(pins.driven_by_mcu(TX));  // the start bit
    run_for(FRAME);
    EXPECT_FALSE(pins.driven_by_mcu(TX));
    EXPECT_EQ(rd(Usart::SR) & (Usart::SR_RXNE | Usart::SR_FE), Usart::SR_RXNE);
    EXPECT_EQ(rd(Usart::DR), 0x5Au);  // its own frame, from the line
    // The other device answers on the same wire.
    send_word(0xC3);
    run_for(BIT);
    EXPECT_EQ(rd(Usart::SR) & (Usart::SR_RXNE | Usart::SR_FE | Usart::SR_NE), Usart::SR_RXNE);
    EXPECT_EQ(rd(Usart::DR), 0xC3u);
    // RX is not used.
    int rx = pins.attach(RX);
    pins.drive(rx, Drive::Low);
    run_for(FRAME);
    pins.drive(rx, Drive::High);
    run_for(FRAME);
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_RXNE);
    // Without HDSEL: TX driven all the time, the receiver on RX again.
    pins.set_config(TX, 0xB, false);
    EXPECT_FALSE(pins.driven_by_mcu(TX));
    wr(Usart::CR3, 0);
    EXPECT_TRUE(pins.driven_by_mcu(TX));
}

// LIN: SBK sends 13 bits of 0 and a 1; a low of 10 bits (11 with LBDL)
// and the delimiter set LBD (interrupt with LBDIE), a shorter one does not.
// The receiver sees a 0 (with a framing error once the stop bit is low).
TEST_F(UsartLineTest, LinBreakSentAndDetected) {
    wr(Usart::CR2, LINEN);
    enable_tx();
    tx.clear();
    tx.add(s.now(), true);
    Cycles t0 = s.now();
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_SBK);
    run_for(16 * BIT);
    EXPECT_FALSE(rd(Usart::CR1) & Usart::CR1_SBK);
    EXPECT_EQ(tx.level_at(t0 + BIT / 2), false);
    EXPECT_EQ(tx.level_at(t0 + 13 * BIT - 10), false);
    EXPECT_EQ(tx.level_at(t0 + 13 * BIT + 10), true);

    attach(RX);
    struct Case {
        uint32_t lbdl;
        unsigned low;
        bool lbd;
    } cases[] = {{0, 9, false}, {0, 10, true}, {LBDL, 10, false}, {LBDL, 11, true}, {LBDL, 13, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.low);
        wr(Usart::CR2, LINEN | LBDIE | c.lbdl);
        wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE);
        send_low(c.low);
        EXPECT_EQ(bool(rd(Usart::SR) & Usart::SR_LBD), c.lbd);
        EXPECT_EQ(u.irq.level(), c.lbd);
        EXPECT_EQ(rd(Usart::SR) & (Usart::SR_RXNE | Usart::SR_FE), Usart::SR_RXNE | (c.low >= 10 ? Usart::SR_FE : 0));
        EXPECT_EQ(rd(Usart::DR), 0u);
        wr(Usart::SR, ~Usart::SR_LBD);
        EXPECT_FALSE(u.irq.level());
    }
    // Without LINEN, no break detection.
    wr(Usart::CR2, LBDIE);
    send_low(13);
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_LBD);
}

// Mute mode, idle-line wake-up: frames while muted set nothing; an idle
// line wakes the receiver (RWU cleared, IDLE not set).
TEST_F(UsartLineTest, MuteUntilIdleLine) {
    attach(RX);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_RXNEIE);
    send_word(0x11);
    rd(Usart::SR), rd(Usart::DR);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_RXNEIE | RWU);
    send_word(0x22);
    EXPECT_EQ(rd(Usart::SR) & (Usart::SR_RXNE | Usart::SR_IDLE), 0u);
    EXPECT_FALSE(u.irq.level());
    EXPECT_TRUE(rd(Usart::CR1) & RWU);
    run_for(FRAME + BIT);
    EXPECT_FALSE(rd(Usart::CR1) & RWU);
    EXPECT_FALSE(rd(Usart::SR) & Usart::SR_IDLE);
    send_word(0x33);
    EXPECT_TRUE(rd(Usart::SR) & Usart::SR_RXNE);
    EXPECT_EQ(rd(Usart::DR), 0x33u);
}

// Address-mark wake-up: a word with its MSB set is an address (4 LSBs);
// ours wakes the receiver and is received, another one mutes it; RWU is
// not writable while RXNE is set.
TEST_F(UsartLineTest, MuteUntilAddressMark) {
    attach(RX);
    wr(Usart::CR2, 0x5);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | WAKE | RWU);
    std::vector<uint32_t> got;
    for (uint16_t w : {0x01, 0x83, 0x02, 0x85, 0x03, 0x04, 0x86, 0x07, 0x85}) {
        send_word(w);
        if (rd(Usart::SR) & Usart::SR_RXNE) got.push_back(rd(Usart::DR));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{0x85, 0x03, 0x04, 0x85}));
    EXPECT_FALSE(rd(Usart::CR1) & RWU);
    send_word(0x08);
    ASSERT_TRUE(rd(Usart::SR) & Usart::SR_RXNE);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | WAKE | RWU);
    EXPECT_FALSE(rd(Usart::CR1) & RWU);  // RXNE set: no change
    rd(Usart::DR);
    wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | WAKE | RWU);
    EXPECT_TRUE(rd(Usart::CR1) & RWU);
}

}  // namespace
