#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stm32f103/afio.h"
#include "stm32f103/dma.h"
#include "stm32f103/exti.h"
#include "stm32f103/rcc.h"
#include "stm32f103/spi.h"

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
    dma.write(Dma::ch_of(3) + Dma::CNDTR, 4, 4);
    dma.write(Dma::ch_of(3) + Dma::CPAR, Spi::SPI1_BASE + Spi::DR, 4);
    dma.write(Dma::ch_of(3) + Dma::CMAR, 0x20000000, 4);
    dma.write(Dma::ch_of(3) + Dma::CCR, Dma::CCR_EN | Dma::CCR_DIR | Dma::CCR_MINC, 4);  // bytes
    spi.write(Spi::CR1, MSTR | SSM | SSI | SPE | BR(3), 4);
    Cycles period = pclk_cycles * 16;
    Cycles t0 = s.now() + (Dma::XFER_HCLK * CPU_HZ + rcc.hclk_hz() - 1) / rcc.hclk_hz();
    spi.write(Spi::CR2, 2, 4);  // TXDMAEN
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

namespace {

enum : uint32_t { CRCNEXT = 1u << 12, CRCEN = 1u << 13, CRCERR = 0x10, MODF = 0x20 };

// The hardware CRC over frames looped back from MOSI: TXCRCR and RXCRCR
// follow each frame (CRC8 with 8-bit frames, CRC16 with 16-bit ones, from
// the most significant bit, starting at 0), and CRCNEXT after the last data
// sends TXCRCR as one more frame, whose reception is checked against RXCRCR
// and lands in DR.  A corrupted CRC frame sets CRCERR.
TEST_F(SpiTest, CrcAfterTheLastDataAndItsCheck) {
    struct Case {
        uint32_t dff, poly;
        std::vector<uint16_t> data;
        uint16_t crc;
    };
    const Case cases[] = {
        {0, 7, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xF4},  // CRC-8 check value
        {DFF, 0x8005, {0x3132, 0x3334, 0x3536, 0x3738}, 0x95FD},
        {DFF, 0x1021, {0x1234, 0xBEEF}, 0xDE69},
    };
    for (const Case &c : cases)
        for (bool corrupt : {false, true}) {
            SCOPED_TRACE(c.poly * 2 + corrupt);
            spi.reset();
            bool crc_frame = false;
            spi.on_frame = [&](uint16_t sent) { return uint16_t(crc_frame && corrupt ? sent ^ 1 : sent); };
            unsigned bits = c.dff ? 16 : 8;
            Cycles period = 2 * pclk_cycles;
            spi.write(Spi::CRCPR, c.poly, 4);
            spi.write(Spi::CR1, MSTR | SSM | SSI | CRCEN | c.dff, 4);
            spi.write(Spi::CR1, MSTR | SSM | SSI | CRCEN | c.dff | SPE, 4);
            for (size_t i = 0; i < c.data.size(); i++) {
                while (!(spi.read(Spi::SR, 4) & TXE)) run(1);
                spi.write(Spi::DR, c.data[i], 4);
                if (i + 1 == c.data.size()) spi.write(Spi::CR1, MSTR | SSM | SSI | CRCEN | CRCNEXT | c.dff | SPE, 4);
                while (!(spi.read(Spi::SR, 4) & RXNE)) run(1);
                EXPECT_EQ(spi.read(Spi::DR, 4), c.data[i]);
            }
            EXPECT_EQ(spi.read(Spi::TXCRCR, 4), c.crc);
            EXPECT_EQ(spi.read(Spi::RXCRCR, 4), c.crc);
            EXPECT_FALSE(spi.read(Spi::CR1, 4) & CRCNEXT);  // back to the data phase
            crc_frame = true;
            while (!(spi.read(Spi::SR, 4) & RXNE)) run(1);
            EXPECT_EQ(spi.read(Spi::DR, 4), corrupt ? c.crc ^ 1 : c.crc);
            EXPECT_EQ(bool(spi.read(Spi::SR, 4) & CRCERR), corrupt);
            run(4 * bits * period);
            size_t sent = 0;
            for (const Spi::Segment &seg : spi.segments()) sent += seg.bits.size();
            EXPECT_EQ(sent, (c.data.size() + 1) * bits);  // nothing after the CRC
            EXPECT_EQ(bits_at(spi.segments().back().end() - bits * period, period, bits), msb(c.crc, bits));
            EXPECT_EQ(spi.read(Spi::TXCRCR, 4), c.crc);  // unchanged by the CRC frame
            spi.write(Spi::SR, 0, 4);
            EXPECT_FALSE(spi.read(Spi::SR, 4) & CRCERR);
            // Clearing and setting CRCEN (with SPE clear) resets both registers.
            spi.write(Spi::CR1, MSTR | SSM | SSI | c.dff, 4);
            EXPECT_EQ(spi.read(Spi::RXCRCR, 4), c.crc);
            spi.write(Spi::CR1, MSTR | SSM | SSI | CRCEN | c.dff, 4);
            EXPECT_EQ(spi.read(Spi::RXCRCR, 4), 0u);
            EXPECT_EQ(spi.read(Spi::TXCRCR, 4), 0u);
        }
}

// With the transmit DMA the CRC goes out by itself after the frame of the
// channel's last transfer; CRCNEXT stays clear.
TEST_F(SpiTest, CrcFollowsTheLastDmaTransfer) {
    const uint8_t data[4] = {0xC3, 0x5A, 0x00, 0xFF};
    std::memcpy(ram.bytes, data, 4);
    spi.tx_dma.connect(&dma, 3);
    spi.tx_dma_left = [&] { return dma.remaining(3); };
    dma.write(Dma::ch_of(3) + Dma::CNDTR, 4, 4);
    dma.write(Dma::ch_of(3) + Dma::CPAR, Spi::SPI1_BASE + Spi::DR, 4);
    dma.write(Dma::ch_of(3) + Dma::CMAR, 0x20000000, 4);
    dma.write(Dma::ch_of(3) + Dma::CCR, Dma::CCR_EN | Dma::CCR_DIR | Dma::CCR_MINC, 4);  // bytes
    spi.write(Spi::CR1, MSTR | SSM | SSI | CRCEN | BR(3), 4);
    spi.write(Spi::CR1, MSTR | SSM | SSI | CRCEN | SPE | BR(3), 4);
    Cycles period = pclk_cycles * 16;
    spi.write(Spi::CR2, 2, 4);  // TXDMAEN
    run(80 * period);
    ASSERT_EQ(spi.segments().size(), 1u);
    const Spi::Segment &seg = spi.segments()[0];
    std::vector<bool> want = msb(0xC35A00FF, 32), crc = msb(0xC0, 8);  // CRC-8 of the four
    want.insert(want.end(), crc.begin(), crc.end());
    EXPECT_EQ(bits_at(seg.start, period, 40), want);
    EXPECT_EQ(seg.bits.size(), 40u);
    EXPECT_FALSE(spi.read(Spi::CR1, 4) & CRCNEXT);
}

// SSOE on a master with hardware NSS: the NSS pin (an alternate-function
// output) is low while SPE is set.  Without SSOE the NSS pin is the
// master's input, and low there is a mode fault: MODF, MSTR and SPE
// cleared, and MODF leaves on an SR access followed by a CR1 write.
TEST_F(SpiTest, NssOutputAndModeFaultFromThePin) {
    const int nss = pin_id('A', 4);
    spi.set_slave_pins(pin_id('A', 6), nss);
    pins.set_config(nss, 0xB, false);
    spi.write(Spi::CR2, 4, 4);  // SSOE
    spi.write(Spi::CR1, MSTR, 4);
    EXPECT_TRUE(pins.level(nss));
    spi.write(Spi::CR1, MSTR | SPE, 4);
    EXPECT_FALSE(pins.level(nss));
    spi.write(Spi::DR, 0x55, 4);
    run(100 * pclk_cycles);
    EXPECT_FALSE(pins.level(nss));  // kept low between frames
    EXPECT_EQ(spi.read(Spi::SR, 4) & MODF, 0u);
    spi.write(Spi::CR1, MSTR, 4);
    EXPECT_TRUE(pins.level(nss));
    // NSS as the input, held low from outside.
    spi.write(Spi::CR2, 0, 4);
    pins.set_config(nss, 0x4, false);  // floating input
    int drv = pins.attach(nss);
    pins.drive(drv, Drive::High);
    spi.write(Spi::CR1, MSTR | SPE, 4);
    EXPECT_EQ(spi.read(Spi::CR1, 4) & (MSTR | SPE), MSTR | SPE);
    pins.drive(drv, Drive::Low);
    EXPECT_EQ(spi.read(Spi::CR1, 4) & (MSTR | SPE), 0u);
    EXPECT_TRUE(spi.read(Spi::SR, 4) & MODF);
    EXPECT_TRUE(spi.read(Spi::SR, 4) & MODF);  // the read alone does not clear it
    pins.drive(drv, Drive::High);
    spi.write(Spi::CR1, MSTR | SPE, 4);
    EXPECT_FALSE(spi.read(Spi::SR, 4) & MODF);
    EXPECT_EQ(spi.read(Spi::CR1, 4) & (MSTR | SPE), MSTR | SPE);
}

}  // namespace

// Narrow reads take their own lanes; the upper half of a register is
// reserved and reads 0.
TEST_F(SpiTest, NarrowReadsTakeTheirLanes) {
    const uint32_t cr1 = 0x0304;  // SSM, SSI, MSTR
    spi.write(Spi::CR1, cr1, 4);
    EXPECT_EQ(spi.read(Spi::CR1, 2), cr1);
    EXPECT_EQ(spi.read(Spi::CR1 + 1, 1), cr1 >> 8);
    EXPECT_EQ(spi.read(Spi::CR1 + 2, 2), 0u);
}
