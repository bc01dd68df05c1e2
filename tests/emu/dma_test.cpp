/*
 * Drives the DMA controller through its registers and request lines and checks what arrives in a
 * small RAM and at a peripheral that records writes. The fixture puts them all on one bus and
 * connects a request line to each of channels 1 to 7. A test programs a channel with setup(),
 * usually raises a request, then moves the shared scheduler forward with run(), because a transfer
 * is a timed event and nothing is copied before its cycle comes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stm32f103/dma.h"
#include "stm32f103/rcc.h"

using namespace emu;

namespace {

struct Ram : Bus::Memory {
    uint8_t bytes[4096] = {};
    bool in(uint32_t a, unsigned n) const { return a >= 0x20000000 && a + n <= 0x20000000 + sizeof bytes; }
    bool mem_read(uint32_t a, void *buf, unsigned n) override {
        if (!in(a, n)) return false;
        std::memcpy(buf, bytes + (a - 0x20000000), n);
        return true;
    }
    bool mem_write(uint32_t a, const void *buf, unsigned n) override {
        if (!in(a, n)) return false;
        std::memcpy(bytes + (a - 0x20000000), buf, n);
        return true;
    }
};

// A peripheral register block that records every access; a write drops the
// request line, as a data register write drops TXE.
struct Target : Device {
    struct Access {
        uint32_t off, value;
        unsigned size;
    };
    std::vector<Access> writes;
    uint32_t read_value = 0xA1B2C3D4;
    DmaLine *line = nullptr;
    const char *name() const override { return "target"; }
    uint32_t read(uint32_t, unsigned) override { return read_value; }
    void write(uint32_t off, uint32_t v, unsigned size) override {
        writes.push_back({off, v, size});
        // Dropping the line inside the write leaves one transfer per raise. Tests that use pulse()
        // keep the pointer null, as their request is already low by then.
        if (line) line->set(false);
    }
    void reset() override {}
};

constexpr uint32_t TGT = 0x40013800;
constexpr uint32_t SRAM = 0x20000000;
enum : uint32_t {
    EN = Dma::CCR_EN, TCIE = Dma::CCR_TCIE, HTIE = Dma::CCR_HTIE, TEIE = Dma::CCR_TEIE, DIR = Dma::CCR_DIR,
    CIRC = Dma::CCR_CIRC, PINC = Dma::CCR_PINC, MINC = Dma::CCR_MINC, MEM2MEM = Dma::CCR_MEM2MEM,
};
constexpr uint32_t size_field(unsigned s) { return s == 1 ? Dma::SIZE_8 : s == 2 ? Dma::SIZE_16 : Dma::SIZE_32; }
// The number of trailing zeros in a field's mask is its lowest bit position, so a mask of 0x300
// would shift the value by 8.
constexpr uint32_t PSIZE(unsigned s) { return size_field(s) << __builtin_ctz(Dma::CCR_PSIZE); }
constexpr uint32_t MSIZE(unsigned s) { return size_field(s) << __builtin_ctz(Dma::CCR_MSIZE); }
constexpr uint32_t PL(unsigned p) { return p << __builtin_ctz(Dma::CCR_PL); }
constexpr uint32_t CCR(int n) { return Dma::ch_of(n) + Dma::CCR; }
constexpr uint32_t CNDTR(int n) { return Dma::ch_of(n) + Dma::CNDTR; }
constexpr uint32_t CPAR(int n) { return Dma::ch_of(n) + Dma::CPAR; }
constexpr uint32_t CMAR(int n) { return Dma::ch_of(n) + Dma::CMAR; }
// Channel n's ISR / IFCR bits.
constexpr uint32_t flags(int n, uint32_t bits) { return bits << Dma::isr_shift(n); }

struct DmaTest : ::testing::Test {
    Scheduler s;
    Rcc rcc{s};
    Bus bus;
    Ram ram;
    Target tgt;
    Dma dma{s, bus, rcc};
    DmaLine req[8];
    Cycles xfer = 0;

    void SetUp() override {
        rcc.power_on();
        rcc.write(Rcc::AHBENR, rcc.read(Rcc::AHBENR, 4) | 1, 4);  // DMA1EN
        bus.map(TGT, 0x400, &tgt);
        bus.map(Dma::BASE, 0x400, &dma);
        bus.set_memory(&ram);
        dma.reset();
        for (int n = 1; n <= 7; n++) req[n].connect(&dma, n);
        // Converts the bus clocks of one transfer to CPU cycles, rounding up as (10 + 3) / 4 gives
        // 3, so that run(xfer) does not stop short of the transfer. It holds for the clock set up
        // here; a test that changes HCLK must compute it again.
        xfer = (Dma::XFER_HCLK * CPU_HZ + rcc.hclk_hz() - 1) / rcc.hclk_hz();
    }
    void setup(int n, uint32_t ccr, uint32_t count, uint32_t par, uint32_t mar) {
        dma.write(CNDTR(n), count, 4);
        dma.write(CPAR(n), par, 4);
        dma.write(CMAR(n), mar, 4);
        // CCR comes last because it may set EN, after which the count and addresses no longer
        // accept writes. To set up an enabled channel again, clear its CCR first.
        dma.write(CCR(n), ccr, 4);
    }
    uint32_t isr() { return dma.read(Dma::ISR, 4); }
    void pulse(int n) {
        // Both edges fall in the same cycle, so a transfer after a pulse depends on the controller
        // remembering the request.
        req[n].set(true);
        req[n].set(false);
    }
    void run(Cycles c) { s.run_until(s.now() + c); }
};

TEST_F(DmaTest, TransferIsScheduledNotPerformedInsideTheRequest) {
    for (int i = 0; i < 4; i++) ram.bytes[i] = uint8_t(0x10 + i);
    setup(4, EN | DIR | MINC | PSIZE(1) | MSIZE(1), 4, TGT + 4, SRAM);
    tgt.line = &req[4];
    req[4].set(true);
    EXPECT_TRUE(tgt.writes.empty());
    run(xfer - 1);
    EXPECT_TRUE(tgt.writes.empty());
    run(1);
    ASSERT_EQ(tgt.writes.size(), 1u);
    EXPECT_EQ(tgt.writes[0].value, 0x10101010u);  // a byte on every lane of the peripheral bus
    EXPECT_EQ(dma.read(CNDTR(4), 4), 3u);
    // The write dropped the request: nothing more until it rises again.
    run(10 * xfer);
    EXPECT_EQ(tgt.writes.size(), 1u);
    for (int i = 0; i < 3; i++) {
        req[4].set(true);
        run(xfer);
    }
    ASSERT_EQ(tgt.writes.size(), 4u);
    EXPECT_EQ(tgt.writes[3].value, 0x13131313u);
    EXPECT_EQ(dma.read(CNDTR(4), 4), 0u);
    EXPECT_TRUE(isr() & flags(4, Dma::ISR_TCIF));
    EXPECT_TRUE(dma.read(CCR(4), 4) & EN);          // stays enabled, count 0 serves nothing
    req[4].set(true);
    run(10 * xfer);
    EXPECT_EQ(tgt.writes.size(), 4u);
}

struct Packing {
    unsigned msize, psize;
    uint32_t mem_word;
    uint32_t want_value;  // what the 32-bit peripheral sees
};

// The source is cut to the memory width, zero-extended or cut to the peripheral width, then
// repeated across the 32-bit bus. For 1 to 2 bytes, 0xB0 becomes 0x00B0 and is seen as 0x00B000B0;
// for 4 to 2, 0xB3B2B1B0 is cut to 0xB1B0 and seen as 0xB1B0B1B0.
TEST_F(DmaTest, SizePackingFollowsTheWidthTable) {
    const Packing cases[] = {
        {1, 1, 0x000000B0, 0xB0B0B0B0}, {1, 2, 0x000000B0, 0x00B000B0}, {1, 4, 0x000000B0, 0x000000B0},
        {2, 1, 0x0000B1B0, 0xB0B0B0B0}, {2, 2, 0x0000B1B0, 0xB1B0B1B0}, {2, 4, 0x0000B1B0, 0x0000B1B0},
        {4, 1, 0xB3B2B1B0, 0xB0B0B0B0}, {4, 2, 0xB3B2B1B0, 0xB1B0B1B0}, {4, 4, 0xB3B2B1B0, 0xB3B2B1B0},
    };
    for (const auto &c : cases) {
        tgt.writes.clear();
        std::memcpy(ram.bytes, &c.mem_word, 4);
        // The channel from the last case is still enabled with count 0; without this write setup()
        // could not load a new count.
        dma.write(CCR(3), 0, 4);
        setup(3, EN | DIR | PSIZE(c.psize) | MSIZE(c.msize), 1, TGT + 8, SRAM);
        pulse(3);
        run(xfer);
        ASSERT_EQ(tgt.writes.size(), 1u) << c.msize << "->" << c.psize;
        EXPECT_EQ(tgt.writes[0].value, c.want_value) << c.msize << "->" << c.psize;
        EXPECT_EQ(tgt.writes[0].off, 8u);
    }
}

TEST_F(DmaTest, PeripheralToMemoryTakesTheLaneAndIncrements) {
    // Peripheral half-words into memory bytes: low byte kept; both sides increment.
    tgt.read_value = 0x5566A1B2;
    setup(2, EN | PINC | MINC | PSIZE(2) | MSIZE(1), 2, TGT + 0, SRAM + 0x10);
    pulse(2);
    run(xfer);
    pulse(2);
    run(xfer);
    EXPECT_EQ(ram.bytes[0x10], 0xB2);  // offset 0: lanes 0-1
    EXPECT_EQ(ram.bytes[0x11], 0x66);  // offset 2: lanes 2-3
    // A half-word store at 0x11 would have left 0x55 here.
    EXPECT_EQ(ram.bytes[0x12], 0x00);
}

TEST_F(DmaTest, CircularModeReloadsCountAndAddresses) {
    for (int i = 0; i < 3; i++) ram.bytes[i] = uint8_t(1 + i);
    setup(6, EN | DIR | MINC | CIRC | TCIE | HTIE | PSIZE(2) | MSIZE(1), 3, TGT + 0x3C, SRAM);
    dma.irq[6].connect(nullptr, 16);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 5; i++) {
        pulse(6);
        run(xfer);
        // A half-word is repeated in both halves of the bus, so 1 arrives as 0x00010001 and the
        // mask keeps one copy.
        seen.push_back(tgt.writes.back().value & 0xFFFF);
        if (i == 1) {
            EXPECT_EQ(isr() & flags(6, Dma::ISR_CH_FLAGS), flags(6, Dma::ISR_HTIF | Dma::ISR_GIF));  // after 2 of 3
            EXPECT_TRUE(dma.irq[6].level());
            dma.write(Dma::IFCR, flags(6, Dma::ISR_HTIF), 4);
            EXPECT_FALSE(dma.irq[6].level());
        }
        if (i == 2) {
            EXPECT_TRUE(isr() & flags(6, Dma::ISR_TCIF));
            EXPECT_EQ(dma.read(CNDTR(6), 4), 3u);  // reloaded
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 1, 2}));
    // TCIF from the third item and HTIF from the second lap are both pending here, so the zero
    // check below covers more than one flag.
    dma.write(Dma::IFCR, flags(6, Dma::ISR_GIF), 4);  // clears all four
    EXPECT_EQ(isr(), 0u);
    EXPECT_FALSE(dma.irq[6].level());
}

TEST_F(DmaTest, CountIsReadOnlyWhileEnabled) {
    setup(1, EN | DIR, 5, TGT, SRAM);
    dma.write(CNDTR(1), 9, 4);
    dma.write(CPAR(1), 0x1234, 4);
    EXPECT_EQ(dma.read(CNDTR(1), 4), 5u);
    EXPECT_EQ(dma.read(CPAR(1), 4), TGT);
}

TEST_F(DmaTest, PriorityThenLowerChannelNumber) {
    // Each channel writes its own register offset; all requests rise together.
    setup(7, EN | DIR | PL(1), 1, TGT + 7 * 4, SRAM);
    setup(2, EN | DIR | PL(1), 1, TGT + 2 * 4, SRAM);
    setup(5, EN | DIR | PL(3), 1, TGT + 5 * 4, SRAM);
    setup(1, EN | DIR | PL(0), 1, TGT + 1 * 4, SRAM);
    // No time passes between the pulses, so all four requests wait together and the order of
    // raising must not matter: 5 has the highest PL, 2 beats 7 at equal PL by its lower number,
    // and 1 comes last.
    for (int n : {1, 7, 2, 5}) pulse(n);
    run(10 * xfer);
    std::vector<uint32_t> order;
    for (auto &w : tgt.writes) order.push_back(w.off / 4);
    EXPECT_EQ(order, (std::vector<uint32_t>{5, 2, 7, 1}));
}

TEST_F(DmaTest, BusErrorSetsTeifAndDisablesTheChannel) {
    setup(5, EN | DIR | TEIE, 2, 0x60000000, SRAM);
    dma.irq[5].connect(nullptr, 15);
    pulse(5);
    run(xfer);
    EXPECT_EQ(isr() & flags(5, Dma::ISR_CH_FLAGS), flags(5, Dma::ISR_TEIF | Dma::ISR_GIF));
    EXPECT_FALSE(dma.read(CCR(5), 4) & EN);
    EXPECT_TRUE(dma.irq[5].level());
}

TEST_F(DmaTest, MemToMemRunsWithoutRequests) {
    for (int i = 0; i < 8; i++) ram.bytes[i] = uint8_t(0x40 + i);
    // With DIR clear the CPAR side is the source, so two words go from SRAM to SRAM + 0x100.
    // Setting EN starts the copy with no request line raised.
    setup(1, EN | MEM2MEM | PINC | MINC | PSIZE(4) | MSIZE(4), 2, SRAM, SRAM + 0x100);
    run(2 * xfer);
    EXPECT_EQ(std::memcmp(ram.bytes, ram.bytes + 0x100, 8), 0);
    EXPECT_EQ(dma.transfers(), 2u);
}

TEST_F(DmaTest, ClockOffReadsZeroAndIgnoresWrites) {
    // EN stays clear so that only the stopped clock can block the later write of 7; the count of 5
    // must survive the gap.
    setup(1, DIR, 5, TGT, SRAM);
    rcc.write(Rcc::AHBENR, rcc.read(Rcc::AHBENR, 4) & ~1u, 4);
    EXPECT_EQ(dma.read(CNDTR(1), 4), 0u);
    dma.write(CNDTR(1), 7, 4);
    rcc.write(Rcc::AHBENR, rcc.read(Rcc::AHBENR, 4) | 1u, 4);
    EXPECT_EQ(dma.read(CNDTR(1), 4), 5u);
}

}  // namespace

// Byte and halfword reads return their own lanes of a register.
TEST_F(DmaTest, NarrowReadsTakeTheirLanes) {
    // Bytes are numbered from the low end: 0x1234 has 0x12 at offset 1, and the upper half of
    // 0x40013000, at offset 2, is 0x4001.
    setup(2, 0, 0x1234, 0x40013000, 0x20000000);
    EXPECT_EQ(dma.read(CNDTR(2) + 1, 1), 0x12u);
    EXPECT_EQ(dma.read(CPAR(2) + 2, 2), 0x4001u);
    EXPECT_EQ(dma.read(CMAR(2) + 3, 1), 0x20u);
}
