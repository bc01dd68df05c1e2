/*
 * Runs the SPI model as a bus master on simulated time and checks, to the cycle, what it puts on
 * MOSI and SCK. The SPI records what it shifted out as segments, runs of bits without a gap, and
 * the earlier tests sample that record after the fact, while the later ones watch the pins as the
 * frame goes by. Expected times are multiples of the PCLK2 period in scheduler cycles, taken from
 * the Rcc once it is powered on. The clocks, pins, bus, DMA and EXTI are the emulator's own
 * models; only the RAM is a small substitute.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "afio.h"
#include "dma.h"
#include "exti.h"
#include "rcc.h"
#include "spi.h"

using namespace emu;

namespace {

// The 256 bytes at the start of SRAM that the DMA reads its data from. A read that does not fit
// wholly inside is refused with false, and so is every write, since data flows only from memory to
// the SPI here.
struct Ram : Bus::Memory {
    uint8_t bytes[256] = {};
    bool mem_read(uint32_t a, void *buf, unsigned n) override {
        if (a < 0x20000000 || a + n > 0x20000000 + sizeof bytes) return false;
        std::memcpy(buf, bytes + (a - 0x20000000), n);
        return true;
    }
    bool mem_write(uint32_t, const void *, unsigned) override { return false; }
};

enum : uint32_t { MSTR = 4, SPE = 0x40, LSBFIRST = 0x80, SSI = 0x100, SSM = 0x200, DFF = 0x800 };
// The rate field sits in CR1 bits 5:3 and divides PCLK by 2^(b + 1): BR(3) is 0x18 and gives 16
// PCLK cycles per bit.
constexpr uint32_t BR(unsigned b) { return b << 3; }
enum : uint32_t { RXNE = 1, TXE = 2, OVR = 0x40, BSY = 0x80 };

struct SpiTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Pins pins;
    Bus bus;
    Ram ram;
    const int mosi = pin_id('A', 7);
    Spi spi{s, pins, rcc, 2, mosi};
    Dma dma{s, bus, rcc};
    Cycles pclk_cycles = 0;

    // The clocks are enabled before the SPI is used, because with its clock off its registers read
    // 0. Mapping the SPI and the RAM on the bus gives the DMA both ends of its transfers.
    // pclk_cycles stays right only while a test leaves the clock source and prescalers as they are
    // here.
    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::AHBENR, rcc.read(Rcc::AHBENR, 4) | 1, 4);
        rcc.write(Rcc::APB2ENR, 1u << 12, 4);  // SPI1EN
        bus.map(Spi::SPI1_BASE, 0x400, &spi);
        bus.set_memory(&ram);
        spi.reset();
        dma.reset();
        pins.set_config(mosi, 0xB, false);  // alternate function push-pull
        pclk_cycles = CPU_HZ / rcc.pclk2_hz();
    }
    void run(Cycles c) { s.run_until(s.now() + c); }
    // Samples half a period into each bit, well away from the edges. The start may lie in the
    // past, because the level comes from the recorded segments.
    std::vector<bool> bits_at(Cycles start, Cycles period, int n) {
        std::vector<bool> v;
        for (int i = 0; i < n; i++) v.push_back(spi.mosi_level_at(start + i * period + period / 2));
        return v;
    }
    static std::vector<bool> msb(uint32_t v, int n) {
        std::vector<bool> b;
        for (int i = n - 1; i >= 0; i--) b.push_back((v >> i) & 1);
        return b;
    }
};

TEST_F(SpiTest, FrameTimingAndBitstreamAtEachRate) {
    for (unsigned br : {0u, 2u, 7u}) {
        // Empties the record and drops the RXNE left unread by the previous round; the exact SR
        // comparison and the single segment expected below depend on both.
        spi.reset();
        Cycles period = pclk_cycles << (br + 1);
        spi.write(Spi::CR1, MSTR | SSM | SSI | SPE | BR(br), 4);
        Cycles t0 = s.now();
        spi.write(Spi::DR, 0xA5, 4);
        EXPECT_EQ(spi.read(Spi::SR, 4), TXE | BSY);  // moved straight into the shift register
        run(8 * period - 1);
        EXPECT_TRUE(spi.busy());
        run(1);
        EXPECT_EQ(spi.read(Spi::SR, 4), TXE | RXNE);
        ASSERT_EQ(spi.segments().size(), 1u);
        EXPECT_EQ(spi.segments()[0].start, t0);
        EXPECT_EQ(spi.segments()[0].end(), t0 + 8 * period);
        EXPECT_EQ(bits_at(t0, period, 8), msb(0xA5, 8)) << br;
        EXPECT_TRUE(spi.mosi_level_at(t0 + 100 * period));  // keeps the last bit
        EXPECT_TRUE(pins.level(mosi));
        run(period);
    }
}

TEST_F(SpiTest, FramesWrittenInTimeAreBackToBack) {
    Cycles period = pclk_cycles * 4;  // BR = 1
    spi.write(Spi::CR1, MSTR | SSM | SSI | SPE | BR(1), 4);
    Cycles t0 = s.now();
    spi.write(Spi::DR, 0x0F, 4);
    // The first byte is already in the shift register, so this one waits in DR and TXE stays clear
    // until the first frame ends. Its bits then follow without a gap, which is why all 16 form one
    // segment.
    spi.write(Spi::DR, 0x80, 4);  // TXE was set again at once
    EXPECT_FALSE(spi.read(Spi::SR, 4) & TXE);
    run(16 * period);
    ASSERT_EQ(spi.segments().size(), 1u);
    EXPECT_EQ(bits_at(t0, period, 16), msb(0x0F80, 16));
    EXPECT_EQ(spi.read(Spi::SR, 4) & (RXNE | OVR | BSY), RXNE | OVR);  // second frame overran
    // Reading DR and then SR, in that order, is what clears OVR.
    spi.read(Spi::DR, 4);
    spi.read(Spi::SR, 4);
    EXPECT_FALSE(spi.read(Spi::SR, 4) & OVR);
    // Three idle cycles are enough to break the stream. The look-up at t0 + 16 * period + 1 falls
    // into this gap and finds the low last bit of 0x80 still held.
    run(3);
    spi.write(Spi::DR, 0xFF, 4);  // late: a new segment
    run(8 * period);
    EXPECT_EQ(spi.segments().size(), 2u);
    EXPECT_FALSE(spi.mosi_level_at(t0 + 16 * period + 1));
    // The second segment ends exactly now and is kept; the first ended earlier and goes.
    spi.drop_before(s.now());
    EXPECT_EQ(spi.segments().size(), 1u);
    EXPECT_FALSE(spi.mosi_level_at(t0));  // the level before what is kept
}

TEST_F(SpiTest, SixteenBitLsbFirst) {
    spi.write(Spi::CR1, MSTR | SSM | SSI | SPE | DFF | LSBFIRST | BR(0), 4);
    Cycles t0 = s.now(), period = 2 * pclk_cycles;
    // With DFF set, one write to DR is a 16-bit frame. Bits 0 and 15 of 0x8001 are set, so the
    // first and last bit times are high.
    spi.write(Spi::DR, 0x8001, 4);
    run(16 * period);
    std::vector<bool> want(16, false);
    want[0] = want[15] = true;
    EXPECT_EQ(bits_at(t0, period, 16), want);
    EXPECT_EQ(spi.segments()[0].bits.size(), 16u);
}

TEST_F(SpiTest, DmaFeedsAContinuousStream) {
    const uint8_t data[4] = {0xC3, 0x5A, 0x00, 0xFF};
    std::memcpy(ram.bytes, data, 4);
    spi.tx_dma.connect(&dma, 3);
    // Channel register blocks are 20 bytes apart from offset 0x08, so channel 3 starts at 0x08 + 2
    // * 20 = 0x30. Count and addresses are set before the control register, whose EN bit starts
    // the channel.
    dma.write(0x08 + 2 * 20 + 4, 4, 4);             // CNDTR3
    dma.write(0x08 + 2 * 20 + 8, Spi::SPI1_BASE + Spi::DR, 4);
    dma.write(0x08 + 2 * 20 + 12, 0x20000000, 4);
    dma.write(0x08 + 2 * 20, 1 | 0x10 | 0x80, 4);  // EN, DIR, MINC, bytes
    spi.write(Spi::CR1, MSTR | SSM | SSI | SPE | BR(3), 4);
    Cycles period = pclk_cycles * 16;
    // The first frame starts when the DMA's first write reaches DR, XFER_HCLK bus cycles after the
    // request. That delay is converted to scheduler cycles, and adding hclk_hz() - 1 before the
    // division rounds it up.
    Cycles t0 = s.now() + (Dma::XFER_HCLK * CPU_HZ + rcc.hclk_hz() - 1) / rcc.hclk_hz();
    spi.write(Spi::CR2, 2, 4);  // TXDMAEN
    // Covers the 32 bits and the DMA's delay. A single segment for four bytes means each refill
    // arrived before the running frame ended.
    run(40 * period);
    ASSERT_EQ(spi.segments().size(), 1u);
    EXPECT_EQ(spi.segments()[0].start, t0);
    EXPECT_EQ(bits_at(t0, period, 32), msb(0xC35A00FF, 32));
    EXPECT_EQ(dma.remaining(3), 0u);
}

TEST_F(SpiTest, ModeFaultAndClockGate) {
    spi.write(Spi::CR1, MSTR | SSM | SPE, 4);  // SSI low: NSS low on a master
    // The mode fault clears MSTR and SPE and sets MODF (0x20), so the DR write below sends
    // nothing.
    EXPECT_FALSE(spi.read(Spi::CR1, 4) & (MSTR | SPE));
    EXPECT_TRUE(spi.read(Spi::SR, 4) & 0x20);
    spi.write(Spi::DR, 0x55, 4);
    run(10000);
    EXPECT_TRUE(spi.segments().empty());
    rcc.write(Rcc::APB2ENR, 0, 4);
    EXPECT_EQ(spi.read(Spi::SR, 4), 0u);
}

}  // namespace

namespace {

// The pins carry the frame as it shifts: each bit on MOSI for its bit time,
// SCK idle at CPOL and active for the bit's second half (CPHA 0) or first
// half (CPHA 1).  A pin that is a plain output carries its output bit instead.
TEST_F(SpiTest, PinsCarryMosiAndSckAsTheFrameShifts) {
    const int sck = pin_id('A', 5);
    pins.set_config(sck, 0xB, false);
    const uint8_t byte = 0xA6;
    for (unsigned mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        bool cpol = mode & 2, cpha = mode & 1;
        // The mode number drops straight into CR1 bits 1:0, CPHA and CPOL. It is written with SPE
        // clear first, because the clock format must not change while the SPI is enabled.
        spi.write(Spi::CR1, MSTR | SSI | SSM | BR(1) | mode, 4);
        spi.write(Spi::CR1, MSTR | SPE | SSI | SSM | BR(1) | mode, 4);
        run(100);
        EXPECT_EQ(pins.level(sck), cpol);
        Cycles bit = 4 * pclk_cycles, t0 = s.now();
        spi.write(Spi::DR, byte, 1);
        for (int i = 0; i < 8; i++)
            for (int half = 0; half < 2; half++) {
                // Looks a quarter and three quarters of the way into the bit, the middle of each
                // SCK half.
                s.run_until(t0 + i * bit + half * bit / 2 + bit / 4);
                EXPECT_EQ(pins.level(mosi), bool((byte >> (7 - i)) & 1)) << i;
                // SCK differs from its idle level exactly in the active half. Mode 0 idles low and
                // is active second, mode 3 idles high and is active first, so both go low, then
                // high within a bit.
                bool active = cpha ? half == 0 : half == 1;
                EXPECT_EQ(pins.level(sck), cpol != active) << i << " " << half;
            }
        run(8 * bit);
        EXPECT_EQ(pins.level(sck), cpol);
        EXPECT_FALSE(spi.read(Spi::SR, 4) & BSY);
        // Clears RXNE, so that the next mode's frame does not overrun.
        spi.read(Spi::DR, 4);
    }
    // MOSI as a general-purpose output: the pin holds its output bit.
    pins.set_config(mosi, 0x3, true);
    Cycles t0 = s.now();
    // A frame of 0s would pull the pin low in every bit if the SPI still drove it.
    spi.write(Spi::DR, 0x00, 1);
    for (int i = 0; i < 8; i++) {
        s.run_until(t0 + i * 4 * pclk_cycles + pclk_cycles);
        EXPECT_TRUE(pins.level(mosi));
    }
}

}  // namespace

namespace {

// An enabled EXTI line on MOSI wants every edge: the pin's listeners then see
// each bit change as it shifts (0xA5 after a low line: four rising edges).
TEST_F(SpiTest, ListenersThatWantEdgesSeeEveryBit) {
    Afio afio{s, rcc};
    Exti exti{s, pins, afio};
    rcc.write(Rcc::APB2ENR, (1u << 12) | 1, 4);  // SPI1EN, AFIOEN
    EXPECT_FALSE(pins.edges_wanted(mosi));
    exti.write(Exti::RTSR, 1u << 7, 4);
    exti.write(Exti::IMR, 1u << 7, 4);
    EXPECT_TRUE(pins.edges_wanted(mosi));
    std::vector<Cycles> rises;
    pins.listen(mosi, [&](bool level) {
        if (level) rises.push_back(s.now());
    });
    spi.write(Spi::CR1, MSTR | SPE | SSI | SSM | BR(1), 4);
    Cycles t0 = s.now(), bit = 4 * pclk_cycles;
    spi.write(Spi::DR, 0xA5, 1);
    run(16 * bit);
    // 0xA5 is sent as 1 0 1 0 0 1 0 1, so the line rises at the start of bits 0, 2, 5 and 7.
    EXPECT_EQ(rises, (std::vector<Cycles>{t0, t0 + 2 * bit, t0 + 5 * bit, t0 + 7 * bit}));
    EXPECT_TRUE(exti.read(Exti::PR, 4) & (1u << 7));
    // Masking the line is enough to withdraw the request for edges, although its RTSR bit is still
    // set.
    exti.write(Exti::IMR, 0, 4);
    EXPECT_FALSE(pins.edges_wanted(mosi));
}

}  // namespace
