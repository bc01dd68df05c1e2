// Serial console on USART1 (115200 8N1): printk formats a message into a
// 2048-byte ring, DMA1 channel 4 drains it to the transmitter. For the fault
// path the console can be switched for good to polled output.
#include "util.h"

#include "intrinsics.h"
#include "stm32f10x.h"
#include "stm32f10x_regs.h"

namespace {

constexpr uint32_t RING_SIZE = 2048;
constexpr uint32_t RING_MASK = RING_SIZE - 1;
constexpr uint32_t MSG_SIZE = 128;  // formatting buffer: 127 characters and the NUL

constexpr uint32_t USART_BRR_115200 = 625;  // 72 MHz / 115200
constexpr uint32_t USART_CR1_UE_TE_RE = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE;  // 8 data bits, no parity
constexpr uint32_t DMA_CCR_CONSOLE_TX = DMA_CCR_EN | DMA_CCR_TCIE | DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_PSIZE_16 |
                                        DMA_CCR_MSIZE_8 | DMA_CCR_PL_LOW;
constexpr uint32_t DMA_IFCR_CGIF4 = dma_ifcr_cgif(4);
static_assert(USART_CR1_UE_TE_RE == 0x200C && DMA_CCR_CONSOLE_TX == 0x0193 && DMA_IFCR_CGIF4 == 0x1000);
constexpr uint8_t IRQ_PRI_CONSOLE = 0xE0;

uint8_t ring[RING_SIZE];
volatile uint32_t prod;    // bytes ever put into the ring
volatile uint32_t cons;    // bytes ever handed to the DMA or the UART
volatile uint32_t dma_sz;  // length of the transfer in flight, 0 when idle
volatile bool_t sync_console;

inline uint32_t ring_addr(uint32_t place) { return (uint32_t)(uintptr_t)&ring[place]; }

// Starts sending what is queued. Callers hold off the transfer-complete
// handler (BASEPRI 0x80, or all interrupts off in synchronous mode).
void kick_tx() {
    if (sync_console) {
        while (cons != prod) {
            while (!(usart1->sr & USART_SR_TXE)) {
            }
            usart1->dr = ring[cons & RING_MASK];
            cons = cons + 1;
        }
        return;
    }

    if (dma_sz != 0 || cons == prod) return;
    uint32_t start = cons & RING_MASK;
    uint32_t n = (prod - cons) & RING_MASK;
    if (n > RING_SIZE - start) n = RING_SIZE - start;  // never past the ring's end
    dma_sz = n;
    dma1->ch4.cmar = ring_addr(start);
    dma1->ch4.cndtr = n;
    dma1->ch4.ccr = DMA_CCR_CONSOLE_TX;
}

void transfer_done() {
    dma1->ch4.ccr = 0;
    dma1->ifcr = DMA_IFCR_CGIF4;
    cons = cons + dma_sz;
    dma_sz = 0;
    kick_tx();
}

}  // namespace

void console_init() {
    rcc->apb2enr |= RCC_APB2ENR_USART1EN;
    gpio_configure_pin(gpioa, 9, GPIO_AF_PP_10MHZ);
    gpio_configure_pin(gpioa, 10, GPIO_IN_PULL_UP);
    usart1->brr = USART_BRR_115200;
    usart1->cr1 = USART_CR1_UE_TE_RE;
    usart1->cr3 = USART_CR3_DMAT;
    dma1->ch4.cpar = (uint32_t)(uintptr_t)&usart1->dr;
    dma1->ifcr = DMA_IFCR_CGIF4;
    nvic_set_priority(IRQ_NR_DMA1_CH4, IRQ_PRI_CONSOLE);
    nvic_enable(IRQ_NR_DMA1_CH4);
}

int vprintk(const char *format, va_list ap) {
    static char str[MSG_SIZE];
    uint32_t old = irq_save(IRQ_PRI_TIMERS);

    int n = vsnprintf(str, sizeof str, format, ap);

    // Line feeds become CR LF, carriage returns are dropped. The ring keeps
    // at most RING_SIZE - 1 unsent bytes; the message is cut at the first
    // character that does not fit.
    uint32_t p = prod;
    const uint32_t c = cons;
    for (const char *s = str; *s; s++) {
        uint32_t used = p - c;
        if (*s == '\r') continue;
        if (*s == '\n') {
            if (used + 2 > RING_MASK) break;
            ring[p & RING_MASK] = '\r';
            ring[(p + 1) & RING_MASK] = '\n';
            p += 2;
        } else {
            if (used + 1 > RING_MASK) break;
            ring[p & RING_MASK] = (uint8_t)*s;
            p++;
        }
    }
    prod = p;

    kick_tx();
    irq_restore(old);
    return n;
}

int printk(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintk(format, ap);
    va_end(ap);
    return n;
}

// DMA1 channel 4 transfer complete: advance past the chunk just sent and
// start the next one. Masked like printk, since a timer callback (0x80) that
// prints may pre-empt this handler (0xE0) and must not find it half way
// through starting a transfer.
extern "C" void IRQ_dma1_ch4_tc() {
    uint32_t old = irq_save(IRQ_PRI_TIMERS);
    transfer_done();
    irq_restore(old);
}
extern "C" void IRQ_14() __attribute__((alias("IRQ_dma1_ch4_tc")));

void console_sync() {
    if (sync_console) return;
    irq_disable();  // for good: a reset follows
    sync_console = TRUE;
    while (dma1->ch4.cndtr != 0) {
    }
    transfer_done();  // now polls out everything still queued
}

void console_barrier() {
    const uint32_t target = prod;
    // cons may step past target in one chunk when more text was queued
    // meanwhile, so wait on the signed distance rather than on equality.
    while ((int32_t)(target - cons) > 0) {
    }
}

// The receiver is polled (no interrupt): the menu takes one key a call.
int console_getc() {
    if (!(usart1->sr & USART_SR_RXNE)) return -1;
    return int(usart1->dr & 0xFF);
}

void console_rx_drop() {
    uint32_t discard = usart1->dr;
    (void)discard;
}

#if defined(OSD_HOST)
// Test hooks: start from an empty, idle, asynchronous console.
void console_host_reset() {
    memset(ring, 0, sizeof ring);
    prod = cons = dma_sz = 0;
    sync_console = FALSE;
}
const uint8_t *console_host_ring() { return ring; }
#endif
