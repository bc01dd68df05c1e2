// Serial console: hardware set-up, the transmit ring (CR LF expansion, cuts
// when full or too long), DMA chunking at the ring's end, synchronous mode.
// The DMA and USART are RAM here: a test plays the DMA by reading the chunk
// the registers describe and then calling the transfer-complete handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host_chip.h"
#include "register_watch.h"
#include "util.h"

void console_host_reset();
const uint8_t *console_host_ring();
extern "C" void IRQ_dma1_ch4_tc();
extern "C" void IRQ_14();

// Used only while the chip-support module is not linked in: sets the pin's
// 4-bit field the way the port configuration registers hold it.
__attribute__((weak)) void gpio_configure_pin(stm32::gpio *gpio, unsigned int pin, unsigned int mode) {
    volatile uint32_t &cr = pin < 8 ? gpio->crl : gpio->crh;
    unsigned sh = (pin & 7) * 4;
    cr = (cr & ~(0xFu << sh)) | ((mode & 0xFu) << sh);
}

namespace {

// Enabled, memory to the USART byte by byte, interrupt at the end.
constexpr uint32_t CCR_RUNNING = DMA_CCR_EN | DMA_CCR_TCIE | DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_PSIZE_16;

uint32_t ring_addr(uint32_t place) { return (uint32_t)(uintptr_t)(console_host_ring() + place); }

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        host_chip_reset();
        console_host_reset();
        console_init();
    }

    bool busy() const { return dma1->ch4.ccr == CCR_RUNNING; }

    uint32_t chunk_place() const { return dma1->ch4.cmar - ring_addr(0); }

    // Finishes the transfer in flight the way the DMA would; returns its bytes.
    std::string complete() {
        EXPECT_TRUE(busy());
        uint32_t place = chunk_place();
        uint32_t n = dma1->ch4.cndtr;
        EXPECT_LE(place + n, 2048u);
        std::string s((const char *)console_host_ring() + place, n);
        dma1->ch4.cndtr = 0;
        dma1->isr = dma_isr_gif(4) | dma_isr_tcif(4);
        dma1->ifcr = 0;
        IRQ_dma1_ch4_tc();
        EXPECT_EQ(dma1->ifcr, dma_ifcr_cgif(4));
        return s;
    }

    std::string drain() {
        std::string s;
        while (busy()) s += complete();
        return s;
    }

    // Sends n bytes of filler so the next text starts at place n (mod 2048).
    void advance(uint32_t n) {
        std::string filler(127, '.');
        while (n > 0) {
            uint32_t k = n < 127 ? n : 127;
            printk("%s", filler.substr(0, k).c_str());
            drain();
            n -= k;
        }
    }
};

TEST_F(Console, InitSetsUpUsartDmaAndInterrupt) {
    host_chip_reset();
    rcc->apb2enr = RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN;
    usart1->cr2 = 0x1234;
    console_init();
    EXPECT_EQ(rcc->apb2enr, RCC_APB2ENR_USART1EN | RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN);
    EXPECT_EQ((gpioa->crh >> 4) & GPIO_CR_PIN, GPIO_CR_CNF_AF_PP | GPIO_CR_MODE_OUTPUT_10MHZ);  // PA9
    EXPECT_EQ((gpioa->crh >> 8) & GPIO_CR_PIN, GPIO_CR_CNF_INPUT_PULL | GPIO_CR_MODE_INPUT);    // PA10
    EXPECT_EQ(usart1->brr, 625u);
    EXPECT_EQ(usart1->cr1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);  // 8 data bits, no parity
    EXPECT_EQ(usart1->cr2, 0x1234u);
    EXPECT_EQ(usart1->cr3, USART_CR3_DMAT);
    EXPECT_EQ(dma1->ch4.cpar, (uint32_t)(uintptr_t)&usart1->dr);
    EXPECT_EQ(dma1->ifcr, dma_ifcr_cgif(4));
    EXPECT_EQ(nvic->ip[14], 0xE0);
    EXPECT_EQ(nvic->iser[0], 1u << 14);
    EXPECT_FALSE(busy());
}

TEST_F(Console, LineFeedBecomesCrLfAndCarriageReturnIsDropped) {
    EXPECT_EQ(printk("a\nb"), 3);
    EXPECT_EQ(dma1->ch4.ccr, CCR_RUNNING);
    EXPECT_EQ(dma1->ch4.cmar, ring_addr(0));
    EXPECT_EQ(dma1->ch4.cndtr, 4u);
    EXPECT_EQ(complete(), "a\r\nb");
    EXPECT_FALSE(busy());
    EXPECT_EQ(dma1->ch4.ccr, 0u);

    EXPECT_EQ(printk("a\r\nb"), 4);
    EXPECT_EQ(dma1->ch4.cmar, ring_addr(4));
    EXPECT_EQ(drain(), "a\r\nb");
}

TEST_F(Console, TextQueuedDuringTransferFollowsIt) {
    printk("abc");
    printk("d%de", 5);
    EXPECT_EQ(dma1->ch4.cndtr, 3u);  // the first transfer is left alone
    EXPECT_EQ(complete(), "abc");
    EXPECT_EQ(dma1->ch4.cmar, ring_addr(3));
    EXPECT_EQ(complete(), "d5e");
    EXPECT_FALSE(busy());
}

TEST_F(Console, TextEndingAtRingEndIsOneTransfer) {
    advance(2040);
    printk("01234567");
    EXPECT_EQ(chunk_place(), 2040u);
    EXPECT_EQ(complete(), "01234567");
    EXPECT_FALSE(busy());
    printk("x");
    EXPECT_EQ(chunk_place(), 0u);
    EXPECT_EQ(drain(), "x");
}

TEST_F(Console, TextCrossingRingEndIsTwoTransfers) {
    advance(2044);
    printk("0123456789");
    EXPECT_EQ(chunk_place(), 2044u);
    EXPECT_EQ(complete(), "0123");
    EXPECT_EQ(chunk_place(), 0u);
    EXPECT_EQ(complete(), "456789");
    EXPECT_FALSE(busy());
}

TEST_F(Console, FullRingCutsMessagesAndKeepsEarlierText) {
    advance(1000);  // fill across the ring's end
    std::string expect;
    std::string line(127, 'q');
    for (int i = 0; i < 16; i++) {
        line[0] = (char)('A' + i);
        printk("%s", line.c_str());
        expect += line;
    }
    printk("%s", std::string(13, 'r').c_str());
    expect += std::string(13, 'r');  // 2045 bytes unsent
    EXPECT_EQ(printk("x\n"), 2);     // the line feed would need two places
    EXPECT_EQ(printk("yz"), 2);      // y takes the last place
    EXPECT_EQ(printk("w"), 1);
    expect += "xy";
    EXPECT_EQ(drain(), expect);

    printk("ok\n");
    EXPECT_EQ(drain(), "ok\r\n");
}

TEST_F(Console, LongMessageIsCutTo127Characters) {
    std::string s;
    for (int i = 0; i < 200; i++) s += (char)('a' + i % 26);
    EXPECT_EQ(printk("%s", s.c_str()), 200);
    EXPECT_EQ(drain(), s.substr(0, 127));
}

TEST_F(Console, PrintkRestoresBasePriority) {
    host_cpu::basepri = 0x40;
    printk("a");
    EXPECT_EQ(host_cpu::basepri, 0x40u);
    host_cpu::basepri = 0;
    printk("b");
    EXPECT_EQ(host_cpu::basepri, 0u);
    drain();
    EXPECT_EQ(host_cpu::basepri, 0u);
}

TEST_F(Console, VectorSlotIsTheHandler) {
    printk("ab");
    dma1->ch4.cndtr = 0;
    IRQ_14();
    EXPECT_FALSE(busy());
    printk("c");
    EXPECT_EQ(chunk_place(), 2u);
    drain();
}

// The bytes stored into the transmit data register, as the line carries them.
static std::string line_of(const RegisterWatch &dr) {
    std::string s;
    for (uint32_t v : dr.stores()) s += char(v);
    return s;
}

TEST_F(Console, SyncFinishesTransferThenPolls) {
    if (!RegisterWatch::usable()) GTEST_SKIP() << "register watch needs x86-64 Linux";
    printk("hello");
    printk("abc");
    usart1->sr = USART_SR_TXE | USART_SR_TC;
    dma1->ch4.cndtr = 0;  // the transfer in flight has finished
    {
        RegisterWatch dr(&usart1->dr);
        console_sync();
        EXPECT_EQ(line_of(dr), "abc");  // the DMA sent "hello"
    }
    EXPECT_EQ(host_cpu::primask, 1u);
    EXPECT_EQ(dma1->ch4.ccr, 0u);
    EXPECT_EQ(dma1->ifcr, dma_ifcr_cgif(4));

    {
        RegisterWatch dr(&usart1->dr);
        EXPECT_EQ(printk("Z\n"), 2);
        EXPECT_EQ(line_of(dr), "Z\r\n");
    }
    EXPECT_EQ(dma1->ch4.ccr, 0u);  // no DMA any more
    console_barrier();             // nothing outstanding

    // A second call returns at once and touches nothing.
    dma1->ch4.ccr = CCR_RUNNING;
    dma1->ifcr = 0;
    console_sync();
    EXPECT_EQ(dma1->ch4.ccr, CCR_RUNNING);
    EXPECT_EQ(dma1->ifcr, 0u);
}

// The receiver is polled: the data register is read only when RXNE says a
// character is there, and the drop reads it once whatever the flag says.
TEST_F(Console, ReceiverIsPolled) {
    if (!RegisterWatch::usable()) GTEST_SKIP() << "register watch needs x86-64 Linux";
    struct {
        uint32_t sr, dr;
        int want;
        unsigned reads;
    } const cases[] = {
        {USART_SR_TXE | USART_SR_TC, 'o', -1, 0},                  // nothing arrived
        {USART_SR_TXE | USART_SR_TC | USART_SR_RXNE, 'o', 'o', 1},
        {USART_SR_RXNE, 0x1FF, 0xFF, 1},                           // 8 data bits
    };
    for (const auto &c : cases) {
        usart1->sr = c.sr;
        usart1->dr = c.dr;
        RegisterWatch dr(&usart1->dr);
        EXPECT_EQ(console_getc(), c.want) << std::hex << c.sr;
        EXPECT_EQ(dr.reads(), c.reads) << std::hex << c.sr;
    }
    for (uint32_t sr : {USART_SR_TXE | USART_SR_TC, USART_SR_TXE | USART_SR_TC | USART_SR_RXNE}) {
        usart1->sr = sr;
        RegisterWatch dr(&usart1->dr);
        console_rx_drop();
        EXPECT_EQ(dr.reads(), 1u) << std::hex << sr;
    }
}

TEST_F(Console, BarrierReturnsWhenRingIsEmpty) {
    console_barrier();  // nothing queued: returns at once

    printk("abc");  // in flight
    printk("de");   // queued behind it
    std::atomic<bool> back{false};
    std::thread waiter([&] {
        console_barrier();
        back = true;
    });
    EXPECT_EQ(complete(), "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(back) << "returned with \"de\" still in the ring";
    EXPECT_EQ(complete(), "de");
    waiter.join();
    EXPECT_TRUE(back);
}

}  // namespace
